// Reads the system's font configuration on a thread of its own while the
// program's libraries and window system start: parsing it takes several
// milliseconds the first text would otherwise wait for. Free of Qt, so the
// renderer's front end can start it before loading the renderer.
#pragma once

#include "ThreadGroup.h"

#include <fontconfig/fontconfig.h>

#include <optional>

class TFontConfigWarmUp {
public:
    TFontConfigWarmUp() {
        FThread.emplace(1, [](int) { FcInit(); });
        if (FThread->Count() == 0) Wait(); // no thread: read when the first text asks
    }
    ~TFontConfigWarmUp() { Wait(); }
    TFontConfigWarmUp(const TFontConfigWarmUp&) = delete;
    TFontConfigWarmUp& operator=(const TFontConfigWarmUp&) = delete;

    // Call before the first text: fontconfig would otherwise read its
    // configuration a second time alongside.
    void Wait() { FThread.reset(); }

private:
    std::optional<TThreadGroup> FThread;
};
