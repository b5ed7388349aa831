// The renderer's entry point in its loadable module.
#pragma once

#include "Options.h"

// Cards and batches; the same with the server, for --serve.
#define MARVOLET_CORE_NAME "marvolet-render-core.so"
#define MARVOLET_SERVE_NAME "marvolet-render-serve.so"
#define MARVOLET_CORE_ENTRY "MarvoletRenderMain"
#define MARVOLET_CORE_INTERFACE "MarvoletRenderInterface"

#include <cstddef>

// What the module was built against: a front end of another version, or
// with other options, must not call it.
struct TCoreInterface {
    const char* Version;
    size_t Arguments, Options;
};
inline TCoreInterface CoreInterface() {
    return {MARVOLET_VERSION, sizeof(TArguments), sizeof(TCheckedOptions)};
}
using TRenderInterface = TCoreInterface();

// Draws what the arguments ask for, once the front end has checked them
// into options; the program's exit status.
using TRenderMain = int(const TArguments& arguments, const TCheckedOptions& options);
#ifndef MARVOLET_CORE_EXPORT
#define MARVOLET_CORE_EXPORT
#endif
extern "C" MARVOLET_CORE_EXPORT int MarvoletRenderMain(const TArguments& arguments,
                                                       const TCheckedOptions& options);
extern "C" MARVOLET_CORE_EXPORT TCoreInterface MarvoletRenderInterface();
