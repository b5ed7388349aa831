// marvolet-render: draws message cards into picture files, no window. This
// front end links no library of the GUI: it reads and checks the options,
// answers help, version and usage errors itself, and only then loads the
// renderer that sits beside it.
#include "Core.h"
#include "FontConfigWarmUp.h"
#include "Options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace {

void Print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// A renderer's module, in the folder of this program with links resolved.
std::string CorePath(const char* name) {
    char real[PATH_MAX];
    if (!::realpath("/proc/self/exe", real)) return name;
    std::string path = real;
    return path.substr(0, path.rfind('/') + 1) + name;
}

} // namespace

int main(int argc, char* argv[]) {
    TArguments arguments;
    TCheckedOptions checked;
    try {
        arguments = ParseArguments(argc, argv);
        if (arguments.IsSet("help")) {
            Print(stdout, HelpText());
            return 0;
        }
        if (arguments.IsSet("version")) {
            Print(stdout, VersionText());
            return 0;
        }
        checked = CheckOptions(arguments);
    } catch (const TArgumentError& e) {
        Print(stderr, UsageErrorText(e.Message));
        return ExitUsage;
    }
    TFontConfigWarmUp fonts; // meanwhile, the renderer and its libraries load
    const std::string path = CorePath(checked.Serve ? MARVOLET_SERVE_NAME : MARVOLET_CORE_NAME);
    void* core = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    fonts.Wait();
    const auto run =
        core ? reinterpret_cast<TRenderMain*>(::dlsym(core, MARVOLET_CORE_ENTRY)) : nullptr;
    const auto built =
        core ? reinterpret_cast<TRenderInterface*>(::dlsym(core, MARVOLET_CORE_INTERFACE))
             : nullptr;
    if (run) {
        const TCoreInterface ours = CoreInterface();
        const TCoreInterface theirs = built ? built() : TCoreInterface{"", 0, 0};
        if (std::string(theirs.Version) != ours.Version || theirs.Arguments != ours.Arguments ||
            theirs.Options != ours.Options) {
            const std::string version =
                *theirs.Version ? std::string("of version ") + theirs.Version : "older";
            Print(stderr, "marvolet-render: the renderer " + path + " is " + version +
                              " and this program " + ours.Version +
                              " (or built otherwise); install them together\n");
            return ExitFailure;
        }
    }
    if (!run) {
        const char* why = ::dlerror();
        Print(stderr, "marvolet-render: cannot load the renderer " + path + ": " +
                          (why ? why : "no entry point") + "\n");
        return ExitFailure;
    }
    return run(arguments, checked);
}
