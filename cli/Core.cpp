// The renderer's module for cards and batches, loaded by its front end once
// the options are read and checked.
#include "Core.h"
#include "Run.h"

TCoreInterface MarvoletRenderInterface() {
    return CoreInterface();
}

int MarvoletRenderMain(const TArguments& arguments, const TCheckedOptions& options) {
    return RunRenderer(arguments, options, nullptr);
}
