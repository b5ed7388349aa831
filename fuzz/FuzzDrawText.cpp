// Any text, flags and rectangle: drawn or measured without fault.
#include "DrawText.h"

#include <QGuiApplication>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Qt picks its platform plugin while the application object is constructed, so this has to
    // come first; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static, so the application outlives this call and serves every later input.
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 4 bytes of flags, 4 of rectangle (signed, scaled), 1 of font size, then UTF-16 text.
    if (size < 9) return 0;
    // Kept between inputs and sized once; font name and size are set anew each time.
    static TBitmap picture;
    if (picture.Empty()) picture.SetSize(64, 48);
    TCanvas& canvas = picture.Canvas();
    canvas.Font.Name = (data[8] & 1) ? QStringLiteral("宋体") : QString();
    // Sizes run 0 to 39. As 40 is even, odd sizes go with the named font and even ones with the
    // empty name: 43 gives size 3, named.
    canvas.Font.Size = data[8] % 40;
    const unsigned flags = (data[0] & 1 ? unsigned(DT_WORDBREAK) : 0u) |
                           (data[1] & 1 ? unsigned(DT_CALCRECT) : 0u) |
                           (data[1] & 2 ? unsigned(DT_WORD_ELLIPSIS) : 0u);
    // Non-negative bytes stay 0 to 127, negative ones are scaled by 2^20: 0xFF gives -1048576, and
    // 0x80 gives -134217728, still within int32_t.
    auto edge = [](uint8_t b) { return int32_t(int8_t(b)) * (b & 0x80 ? 1 << 20 : 1); };
    TRect rect{edge(data[4]), edge(data[5]), edge(data[6]), edge(data[7])};
    const QString text =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(data + 9), qsizetype((size - 9) / 2));
    DrawTextW(canvas, text, rect, flags);
    return 0;
}
