/*
 * Encodes a 32-bit Qt image with libwebp, which hands its output piece by piece to a callback that
 * writes it to the device. The callback does not throw through the C library: it notes a failed
 * write in a small sink, and the encoding function raises the exception once the library has
 * returned.
 */
#include "WebpWriter.h"

#include "Errors.h"

#include <webp/encode.h>

#include <algorithm>
#include <memory>

namespace {

struct TSink {
    QIODevice* Out;
    bool Failed = false;
};

int Write(const uint8_t* data, size_t size, const WebPPicture* picture) {
    auto* sink = static_cast<TSink*>(picture->custom_ptr);
    if (sink->Out->write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
        // Returning 0 makes libwebp stop encoding; the flag tells a device failure from one of the
        // encoder's own.
        sink->Failed = true;
        return 0;
    }
    return 1;
}

} // namespace

void WriteWebp(const QImage& image, QIODevice& out, int quality) {
    Q_ASSERT(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32);
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        throw StreamWriteError(QStringLiteral("libwebp is not the version built against"));
    config.lossless = quality >= 100 ? 1 : 0;
    if (!config.lossless) config.quality = float(std::clamp(quality, 0, 100));
    config.thread_level = 0; // the drawing thread's work stays on it
    // Set before the import, which reads it: lossless keeps ARGB samples, lossy has them converted
    // to YUV there.
    picture.use_argb = config.lossless;
    picture.width = image.width();
    picture.height = image.height();
    // 32-bit pixels are B, G, R, A in memory on a little-endian machine, as Qt keeps them.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    // Frees the buffers the import allocates on every way out, exceptions included; the struct
    // itself is on the stack.
    const std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> owned(&picture, WebPPictureFree);
    const bool imported =
        image.hasAlphaChannel()
            ? WebPPictureImportBGRA(&picture, image.constBits(), int(image.bytesPerLine()))
            : WebPPictureImportBGRX(&picture, image.constBits(), int(image.bytesPerLine()));
    if (!imported) throw std::bad_alloc();
    TSink sink{&out};
    picture.writer = Write;
    picture.custom_ptr = &sink;
    if (!WebPEncode(&config, &picture)) {
        if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
        throw StreamWriteError(
            sink.Failed
                ? out.errorString()
                : QStringLiteral("WebP encoding failed (error %1)").arg(int(picture.error_code)));
    }
}
