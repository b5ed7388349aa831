// Reads the system's font configuration on a thread of its own while the
// program's libraries and window system start: parsing it takes several
// milliseconds the first text would otherwise wait for. Free of Qt, so the
// renderer's front end can start it before loading the renderer.
#pragma once

#include <fontconfig/fontconfig.h>

#include <thread>

class TFontConfigWarmUp {
public:
    TFontConfigWarmUp() : FThread([] { FcInit(); }) {}
    ~TFontConfigWarmUp() { Wait(); }
    TFontConfigWarmUp(const TFontConfigWarmUp&) = delete;
    TFontConfigWarmUp& operator=(const TFontConfigWarmUp&) = delete;

    // Call before the first text: fontconfig would otherwise read its
    // configuration a second time alongside.
    void Wait() {
        if (FThread.joinable()) FThread.join();
    }

private:
    std::thread FThread;
};
