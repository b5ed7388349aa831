// A shared library opened on first use rather than linked, so that a
// process that never needs it (a card without a HEIF avatar, a server that
// fetches nothing) never maps it and what it needs. Header-only, free of Qt.
#pragma once

#include <dlfcn.h>

#include <string>

class TLateLibrary {
public:
    // Opens the library by its soname; it stays loaded for the process.
    explicit TLateLibrary(const char* soname) : FHandle(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (!FHandle) FError = ::dlerror();
    }
    TLateLibrary(const TLateLibrary&) = delete;
    TLateLibrary& operator=(const TLateLibrary&) = delete;

    // The loader's reason when it is not open, or a function was missing.
    const std::string& Error() const { return FError; }

    // The function of that name as into's type; false (and said in Error)
    // when the library is not open or has none.
    template <class TFunction> bool Resolve(TFunction& into, const char* name) {
        into = FHandle ? reinterpret_cast<TFunction>(::dlsym(FHandle, name)) : nullptr;
        if (!into && FError.empty()) FError = std::string("no function ") + name;
        return into != nullptr;
    }

private:
    void* FHandle;
    std::string FError;
};
