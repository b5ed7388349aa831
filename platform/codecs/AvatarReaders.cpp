#include "AvatarReaders.h"

#include "Errors.h"
#include "HeifSize.h"
#include "LateLibrary.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <libheif/heif.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The one side of a sampled picture: the sampling's where it is smaller.
int SampledSide(int side, int32_t wanted) {
    return wanted > 0 && wanted < side ? wanted : side;
}

} // namespace

QImage Sample(const QImage& image, TSampling sampling) {
    // Readers hand over what their decoder made: grey, 1-bit, palette, 16-bit
    // and float pictures among them. Every one leaves here as 32-bit pixels.
    const QImage::Format format =
        image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const int w = SampledSide(image.width(), sampling.Width);
    const int h = SampledSide(image.height(), sampling.Height);
    if (w == image.width() && h == image.height())
        return image.format() == format ? image : image.convertToFormat(format);
    QImage out = AllocateImage(w, h, format);
    std::vector<int> columns(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x)
        columns[size_t(x)] = int(StretchSource(x, image.width(), w));
    // Pictures already of 32-bit words are read as words; any other by
    // QImage::pixel, which knows every format's layout (a tile is small) and
    // gives a premultiplied format's pixels premultiplied.
    const bool words = image.format() == format;
    const bool premultiplied = image.pixelFormat().premultiplied() == QPixelFormat::Premultiplied;
    for (int y = 0; y < h; ++y) {
        const int sy = int(StretchSource(y, image.height(), h));
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        if (words) {
            Q_ASSERT(image.depth() == 32);
            const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(sy));
            for (int x = 0; x < w; ++x)
                dst[x] = src[columns[size_t(x)]];
        } else {
            for (int x = 0; x < w; ++x) {
                const QRgb p = image.pixel(columns[size_t(x)], sy);
                dst[x] = premultiplied ? qUnpremultiply(p) : p;
            }
        }
    }
    return out;
}

QImage OverWhite(QImage image) {
    if (image.hasAlphaChannel()) {
        QImage opaque = AllocateImage(image.width(), image.height(), QImage::Format_RGB32);
        opaque.fill(Qt::white);
        QPainter painter(&opaque);
        painter.drawImage(0, 0, image);
        painter.end();
        return opaque;
    }
    if (image.format() != QImage::Format_RGB32) return image.convertToFormat(QImage::Format_RGB32);
    return image;
}

namespace {

// What the PNG decoder works with; plain data, since libpng leaves by
// longjmp and no object with a destructor may live in that frame.
struct TPngJob {
    TSampling Sampling;
    QImage* Out;
    std::vector<uint8_t>* Row;
    char Error[160];
    int64_t Limit; // the bound in pixels the file is past, when it is
    uint32_t Width, Height;
};

// How to read one pixel of a row as libpng stores it, before any transform:
// the colour type and depth, the palette with its alpha, the transparent key.
struct TPngPixels {
    int Type, Depth;
    QRgb Palette[256];
    bool HasKey;
    uint16_t Key[3]; // grey, or red, green and blue
};

TPngPixels PixelsOf(png_structp png, png_infop info) {
    TPngPixels p{png_get_color_type(png, info), png_get_bit_depth(png, info), {}, false, {}};
    png_colorp palette = nullptr;
    int colours = 0;
    png_bytep alphas = nullptr;
    int keyed = 0;
    png_color_16p key = nullptr;
    if (p.Type == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png, info, &palette, &colours);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_get_tRNS(png, info, &alphas, &keyed, &key);
    // Indices past the palette are black, as libpng leaves them.
    std::fill(std::begin(p.Palette), std::end(p.Palette), qRgba(0, 0, 0, 255));
    for (int i = 0; i < colours && i < 256; ++i)
        p.Palette[i] =
            qRgba(palette[i].red, palette[i].green, palette[i].blue,
                  p.Type == PNG_COLOR_TYPE_PALETTE && alphas && i < keyed ? alphas[i] : 255);
    if (key && p.Type != PNG_COLOR_TYPE_PALETTE) {
        p.HasKey = true;
        p.Key[0] = p.Type == PNG_COLOR_TYPE_GRAY ? key->gray : key->red;
        p.Key[1] = key->green;
        p.Key[2] = key->blue;
    }
    return p;
}

// A 16-bit sample to 8 bits, rounded as png_set_scale_16 rounds it.
inline uint8_t Scaled16(uint32_t v) {
    const int32_t high = int32_t(v >> 8);
    return uint8_t(high + (((int32_t(v & 0xFF) - high + 128) * 65535) >> 24));
}

// Pixel x of a raw row as the BGRA libpng's transforms to 8 bits make of it
// (expanded, tRNS as alpha, 16 bits scaled, grey spread to RGB).
QRgb RawPixel(const TPngPixels& p, const uint8_t* row, uint32_t x) {
    const int d = p.Depth;
    if (d < 8) {
        const uint32_t bit = x * uint32_t(d);
        const uint32_t v = (row[bit >> 3] >> (8 - d - int(bit & 7))) & ((1u << d) - 1);
        if (p.Type == PNG_COLOR_TYPE_PALETTE) return p.Palette[v];
        const int g = int(v * (255 / ((1u << d) - 1)));
        return qRgba(g, g, g, p.HasKey && v == (p.Key[0] & ((1u << d) - 1)) ? 0 : 255);
    }
    const int channels = p.Type == PNG_COLOR_TYPE_PALETTE      ? 1
                         : p.Type == PNG_COLOR_TYPE_GRAY       ? 1
                         : p.Type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : p.Type == PNG_COLOR_TYPE_RGB        ? 3
                                                               : 4;
    const uint8_t* s = row + size_t(x) * size_t(channels) * size_t(d / 8);
    if (p.Type == PNG_COLOR_TYPE_PALETTE) return p.Palette[s[0]];
    uint32_t v[4];
    for (int c = 0; c < channels; ++c)
        v[c] = d == 16 ? uint32_t(s[2 * c] << 8 | s[2 * c + 1]) : s[c];
    const auto eight = [d](uint32_t value) { return d == 16 ? Scaled16(value) : uint8_t(value); };
    switch (p.Type) {
    case PNG_COLOR_TYPE_GRAY:
        return qRgba(eight(v[0]), eight(v[0]), eight(v[0]), p.HasKey && v[0] == p.Key[0] ? 0 : 255);
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return qRgba(eight(v[0]), eight(v[0]), eight(v[0]), eight(v[1]));
    case PNG_COLOR_TYPE_RGB:
        return qRgba(eight(v[0]), eight(v[1]), eight(v[2]),
                     p.HasKey && v[0] == p.Key[0] && v[1] == p.Key[1] && v[2] == p.Key[2] ? 0
                                                                                          : 255);
    default:
        return qRgba(eight(v[0]), eight(v[1]), eight(v[2]), eight(v[3]));
    }
}

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
    auto* job = static_cast<TPngJob*>(png_get_error_ptr(png));
    std::snprintf(job->Error, sizeof job->Error, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Inflating and unfiltering are what a large PNG costs, 2 to 7 ns a stored
// byte here by how it was compressed: at most 128 MiB of stored rows (44
// million RGB pixels) keeps an avatar near half a second.
constexpr int64_t MaxInflatedBytes = int64_t(1) << 27;
// What reading one row costs beside its bytes (libpng's call, the filter
// byte, the row's checks), in stored bytes: a tall thin file of few pixels
// is bounded by its rows.
constexpr int64_t RowCostBytes = 32;

// The picture the rows go to: the sampled size, or the whole one when the
// file is interlaced (its rows come in passes). False past the bound.
bool PreparePng(TPngJob* job, bool interlaced, bool alpha, int bitsPerPixel) {
    const int64_t w = job->Width, h = job->Height;
    const int64_t wide = int64_t(1) << 22;
    const int64_t inflatable = MaxInflatedBytes * 8 / bitsPerPixel;
    const int64_t rowCost = (w * bitsPerPixel + 7) / 8 + 1 + RowCostBytes;
    const int64_t rows = MaxInflatedBytes / rowCost; // the rows within the bound
    job->Limit = w > wide || w * h > MaxBitmapPixels      ? MaxBitmapPixels
                 : interlaced && w * h > MaxDecodedPixels ? MaxDecodedPixels
                 : w * h > inflatable                     ? inflatable
                 : h > rows                               ? rows * w
                                                          : 0;
    if (job->Limit) return false;
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    *job->Out = interlaced ? AllocateImage(w, h, format)
                           : AllocateImage(SampledSide(int(w), job->Sampling.Width),
                                           SampledSide(int(h), job->Sampling.Height), format);
    return true;
}

// Converts row y's sampled columns, as they are stored, to every output row
// that samples it; the rows between are only inflated, never converted.
void KeepRow(TPngJob* job, const TPngPixels& pixels, uint32_t y, int& next) {
    QImage& out = *job->Out;
    const uint8_t* row = job->Row->data();
    const int h = out.height(), w = out.width();
    if (next >= h || StretchSource(next, job->Height, h) != int64_t(y)) return;
    auto* first = reinterpret_cast<QRgb*>(out.scanLine(next));
    for (int x = 0; x < w; ++x)
        first[x] = RawPixel(pixels, row, uint32_t(StretchSource(x, job->Width, w)));
    for (++next; next < h && StretchSource(next, job->Height, h) == int64_t(y); ++next)
        std::memcpy(out.scanLine(next), first, size_t(w) * 4);
}

// 0 when read, 1 when libpng failed (job->Error says why), 2 past the bound.
int DecodePng(FILE* file, TPngJob* job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, PngError, PngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(job->Error, sizeof job->Error, "out of memory");
        return 1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 1;
    }
    png_init_io(png, file);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(png, 8 << 20);
    // The chunks a tile has no use for are passed over unread: libpng would
    // otherwise make room for a text or profile chunk of the length it
    // claims (1.6 GB in 158 bytes) before finding the file ends.
    static constexpr png_byte Unused[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0hIST\0pCAL\0sCAL\0"
                                         "sBIT\0cHRM\0gAMA\0sRGB\0bKGD\0pHYs\0oFFs\0tIME\0";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, Unused, int(sizeof Unused / 5));
    png_read_info(png, info);
    job->Width = png_get_image_width(png, info);
    job->Height = png_get_image_height(png, info);
    const int type = png_get_color_type(png, info);
    const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (!PreparePng(job, interlaced, alpha,
                    png_get_channels(png, info) * png_get_bit_depth(png, info))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 2;
    }
    if (interlaced) {
        // Every kind of pixel as 8-bit BGRA, the order of a QRgb in memory.
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_bgr(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t y = 0; y < job->Height; ++y)
                png_read_row(png, job->Out->scanLine(int(y)), nullptr);
    } else {
        // Rows are read as stored and only the sampled pixels converted;
        // rows after the last one sampled are never inflated.
        const TPngPixels pixels = PixelsOf(png, info);
        job->Row->resize(png_get_rowbytes(png, info));
        int next = 0;
        for (uint32_t y = 0; y < job->Height && next < job->Out->height(); ++y) {
            png_read_row(png, job->Row->data(), nullptr);
            KeepRow(job, pixels, y, next);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

struct TFileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The file's bytes, once its head (its first 4 KiB) has passed check: a
// picture past its bound costs no more than its head.
QByteArray ReadWhole(const QString& path, qint64 limit,
                     const std::function<void(const QByteArray&)>& check = {}) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileOpenError(QFileInfo(path).absoluteFilePath(), file.errorString());
    if (file.size() > limit)
        throw EOutOfResources(
            QStringLiteral("Cannot read a picture file of %1 bytes: it is larger than the "
                           "limit of %2 bytes")
                .arg(file.size())
                .arg(limit));
    if (check) check(file.peek(4096));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw StreamReadError(PathReason(QFileInfo(path).absoluteFilePath(), EIO));
    return data;
}

} // namespace

QImage ReadPngSampled(const QString& path, TSampling sampling) {
    const std::unique_ptr<FILE, TFileCloser> file(
        std::fopen(QFile::encodeName(path).constData(), "rbe"));
    if (!file) throw FileOpenError(QFileInfo(path).absoluteFilePath(), SysErrorMessage(errno));
    QImage out;
    std::vector<uint8_t> row;
    TPngJob job{sampling, &out, &row, "", 0, 0, 0};
    const int status = DecodePng(file.get(), &job);
    if (status == 2) {
        CheckBitmapSize(job.Width, job.Height);
        CheckBitmapSize(job.Width, job.Height, job.Limit);
    }
    if (status != 0)
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"),
                              QStringLiteral("libpng: %1").arg(QString::fromUtf8(job.Error)));
    return OverWhite(Sample(out, sampling));
}

QImage ReadWebpScaled(const QString& path, TSampling sampling) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw InvalidBitmapError("the WebP header is broken");
    const auto features = [&config](const QByteArray& bytes) {
        if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.constData()),
                            size_t(bytes.size()), &config.input) != VP8_STATUS_OK)
            throw InvalidBitmapError("the WebP header is broken");
        const int w = config.input.width, h = config.input.height;
        CheckBitmapSize(w, h);
        // libwebp decodes every pixel, even to a scaled output (60-70 ns a
        // pixel of a noisy photo here): bounded as the pictures decoded whole
        // are. A lossless one is held whole as 32-bit pixels while decoded.
        CheckBitmapSize(w, h, config.input.format == 2 ? MaxDecodedPixels / 2 : MaxDecodedPixels);
    };
    // The features are the head's: the file's first chunk holds them.
    const QByteArray data = ReadWhole(path, qint64(64) << 20, features);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const int w = config.input.width, h = config.input.height;
    // Decoded at four times the tile at most, then stretched to it.
    const int ow = sampling.Width > 0 ? std::min(w, 4 * sampling.Width) : w;
    const int oh = sampling.Height > 0 ? std::min(h, 4 * sampling.Height) : h;
    CheckBitmapSize(ow, oh, MaxDecodedPixels);
    const bool alpha = config.input.has_alpha;
    QImage out = AllocateImage(ow, oh, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (ow != w || oh != h) {
        config.options.use_scaling = 1;
        config.options.scaled_width = ow;
        config.options.scaled_height = oh;
    }
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.bits();
    config.output.u.RGBA.stride = int(out.bytesPerLine());
    config.output.u.RGBA.size = size_t(out.sizeInBytes());
    const VP8StatusCode status = WebPDecode(bytes, size_t(data.size()), &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_UNSUPPORTED_FEATURE) return QImage(); // animated: Qt's reader
    if (status != VP8_STATUS_OK) throw InvalidBitmapError("the WebP data is broken");
    return OverWhite(Sample(out, sampling));
}

namespace {

// libheif, loaded on the first HEIF or AVIF: it links the HEVC and AV1
// coders, which a card of any other avatar never needs to map. A machine
// without it refuses such a file as one no reader can read.
struct THeif {
    bool Loaded = false;
    QString Error;
    decltype(&::heif_context_alloc) context_alloc = nullptr;
    decltype(&::heif_context_free) context_free = nullptr;
    decltype(&::heif_context_get_primary_image_ID) context_get_primary_image_ID = nullptr;
    decltype(&::heif_context_get_primary_image_handle) context_get_primary_image_handle = nullptr;
    decltype(&::heif_context_read_from_memory_without_copy) context_read_from_memory_without_copy =
        nullptr;
    decltype(&::heif_decode_image) decode_image = nullptr;
    decltype(&::heif_image_get_bits_per_pixel_range) image_get_bits_per_pixel_range = nullptr;
    decltype(&::heif_image_get_chroma_format) image_get_chroma_format = nullptr;
    decltype(&::heif_image_get_height) image_get_height = nullptr;
    decltype(&::heif_image_get_plane_readonly) image_get_plane_readonly = nullptr;
    decltype(&::heif_image_get_width) image_get_width = nullptr;
    decltype(&::heif_image_handle_get_height) image_handle_get_height = nullptr;
    decltype(&::heif_image_handle_get_list_of_metadata_block_IDs)
        image_handle_get_list_of_metadata_block_IDs = nullptr;
    decltype(&::heif_image_handle_get_list_of_thumbnail_IDs)
        image_handle_get_list_of_thumbnail_IDs = nullptr;
    decltype(&::heif_image_handle_get_metadata) image_handle_get_metadata = nullptr;
    decltype(&::heif_image_handle_get_metadata_size) image_handle_get_metadata_size = nullptr;
    decltype(&::heif_image_handle_get_thumbnail) image_handle_get_thumbnail = nullptr;
    decltype(&::heif_image_handle_get_width) image_handle_get_width = nullptr;
    decltype(&::heif_image_handle_has_alpha_channel) image_handle_has_alpha_channel = nullptr;
    decltype(&::heif_image_handle_release) image_handle_release = nullptr;
    decltype(&::heif_image_release) image_release = nullptr;
};

const THeif& Heif() {
    static const THeif heif = [] {
        THeif h;
        TLateLibrary library("libheif.so.1");
        h.Loaded =
            library.Resolve(h.context_alloc, "heif_context_alloc") &&
            library.Resolve(h.context_free, "heif_context_free") &&
            library.Resolve(h.context_get_primary_image_ID, "heif_context_get_primary_image_ID") &&
            library.Resolve(h.context_get_primary_image_handle,
                            "heif_context_get_primary_image_handle") &&
            library.Resolve(h.context_read_from_memory_without_copy,
                            "heif_context_read_from_memory_without_copy") &&
            library.Resolve(h.decode_image, "heif_decode_image") &&
            library.Resolve(h.image_get_bits_per_pixel_range,
                            "heif_image_get_bits_per_pixel_range") &&
            library.Resolve(h.image_get_chroma_format, "heif_image_get_chroma_format") &&
            library.Resolve(h.image_get_height, "heif_image_get_height") &&
            library.Resolve(h.image_get_plane_readonly, "heif_image_get_plane_readonly") &&
            library.Resolve(h.image_get_width, "heif_image_get_width") &&
            library.Resolve(h.image_handle_get_height, "heif_image_handle_get_height") &&
            library.Resolve(h.image_handle_get_list_of_metadata_block_IDs,
                            "heif_image_handle_get_list_of_metadata_block_IDs") &&
            library.Resolve(h.image_handle_get_list_of_thumbnail_IDs,
                            "heif_image_handle_get_list_of_thumbnail_IDs") &&
            library.Resolve(h.image_handle_get_metadata, "heif_image_handle_get_metadata") &&
            library.Resolve(h.image_handle_get_metadata_size,
                            "heif_image_handle_get_metadata_size") &&
            library.Resolve(h.image_handle_get_thumbnail, "heif_image_handle_get_thumbnail") &&
            library.Resolve(h.image_handle_get_width, "heif_image_handle_get_width") &&
            library.Resolve(h.image_handle_has_alpha_channel,
                            "heif_image_handle_has_alpha_channel") &&
            library.Resolve(h.image_handle_release, "heif_image_handle_release") &&
            library.Resolve(h.image_release, "heif_image_release");
        h.Error = QString::fromStdString(library.Error());
        return h;
    }();
    if (!heif.Loaded)
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"),
                              QStringLiteral("libheif cannot be loaded: %1").arg(heif.Error));
    return heif;
}

void HeifContextFree(heif_context* context) {
    Heif().context_free(context);
}

void HeifHandleRelease(const heif_image_handle* handle) {
    Heif().image_handle_release(handle);
}

void HeifImageRelease(const heif_image* image) {
    Heif().image_release(image);
}

// The EXIF orientation (1 to 8) of a HEIF picture's Exif block, or 1.
int ExifOrientation(const heif_image_handle* handle) {
    heif_item_id id = 0;
    if (Heif().image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return 1;
    const size_t size = Heif().image_handle_get_metadata_size(handle, id);
    if (size < 4 + 8 || size > (1 << 20)) return 1;
    QByteArray block(qsizetype(size), '\0');
    if (Heif().image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return 1;
    const auto* b = reinterpret_cast<const uchar*>(block.constData());
    // A big-endian offset to the TIFF header, then the header and IFD 0.
    const size_t tiff = 4 + (size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3]);
    if (tiff + 8 > size) return 1;
    const bool little = b[tiff] == 'I';
    auto u16 = [&](size_t at) -> unsigned {
        return at + 2 > size ? 0 : little ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1];
    };
    auto u32 = [&](size_t at) -> size_t {
        return little ? u16(at) | size_t(u16(at + 2)) << 16 : size_t(u16(at)) << 16 | u16(at + 2);
    };
    const size_t ifd = tiff + u32(tiff + 4);
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries && i < 512; ++i) {
        const size_t entry = ifd + 2 + 12 * size_t(i);
        if (entry + 12 > size) break;
        if (u16(entry) == 0x0112) {
            const unsigned value = u16(entry + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

// Whether the file turns its picture itself (irot, imir), which then
// stands instead of any EXIF orientation.
bool HasOwnTransform(const QByteArray& file) {
    const QByteArray head = file.first(std::min<qsizetype>(file.size(), 1 << 16));
    return head.contains("irot") || head.contains("imir");
}

// The raw pixel an upright picture's (x, y) shows, for an EXIF orientation
// of a raw picture w x h.
QPoint Unturned(int orientation, int x, int y, int w, int h) {
    switch (orientation) {
    case 2:
        return {w - 1 - x, y};
    case 3:
        return {w - 1 - x, h - 1 - y};
    case 4:
        return {x, h - 1 - y};
    case 5:
        return {y, x};
    case 6:
        return {y, h - 1 - x};
    case 7:
        return {w - 1 - y, h - 1 - x};
    case 8:
        return {w - 1 - y, x};
    default:
        return {x, y};
    }
}

} // namespace

namespace {

using THeifHandle = std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)>;

[[noreturn]] void HeifFault(const heif_error& error) {
    throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"),
                          QStringLiteral("libheif: %1").arg(QString::fromUtf8(error.message)));
}

// The decoder makes the size the streams' own headers say, whatever the
// file's boxes claim: that is the size bounded, of the item decoded alone
// where its headers are known (a phone's photo past the bound is not
// decoded when its thumbnail serves), else of every coded picture.
void CheckHeifCodedSize(const THeifCodedSize& coded, heif_item_id decoded) {
    if (!coded.Found) return;
    if (const auto own = coded.Items.find(decoded); own != coded.Items.end()) {
        CheckBitmapSize(own->second.first, own->second.second);
        CheckBitmapSize(own->second.first, own->second.second, MaxDecodedPixels);
        return;
    }
    CheckBitmapSize(coded.Width, coded.Height);
    CheckBitmapSize(coded.Width, coded.Height, MaxDecodedPixels);
    // A grid decodes every tile: all of them together at most four times the
    // bound of one picture (a phone's 48 MP grid has a thumbnail, decoded
    // instead).
    CheckBitmapSize(coded.Width, coded.Height * coded.Pictures, MaxDecodedPixels * 4);
}

struct THeifPicture {
    THeifHandle Handle;
    heif_item_id Id = 0;
};

// The picture to decode: the primary one, or where that is past the bound the
// first thumbnail at least as large as the tile.
THeifPicture HeifPicture(heif_context* context, TSampling sampling) {
    heif_image_handle* primary = nullptr;
    heif_item_id primaryId = 0;
    heif_error error = Heif().context_get_primary_image_handle(context, &primary);
    if (error.code != heif_error_Ok) HeifFault(error);
    THeifHandle handle(primary, HeifHandleRelease);
    error = Heif().context_get_primary_image_ID(context, &primaryId);
    if (error.code != heif_error_Ok) HeifFault(error);
    const int w = Heif().image_handle_get_width(handle.get());
    const int h = Heif().image_handle_get_height(handle.get());
    CheckBitmapSize(w, h);
    if (int64_t(w) * h <= MaxDecodedPixels) return {std::move(handle), primaryId};
    heif_item_id ids[8];
    const int n = Heif().image_handle_get_list_of_thumbnail_IDs(handle.get(), ids, 8);
    for (int i = 0; i < n; ++i) {
        heif_image_handle* thumbnail = nullptr;
        if (Heif().image_handle_get_thumbnail(handle.get(), ids[i], &thumbnail).code !=
            heif_error_Ok)
            continue;
        const int tw = Heif().image_handle_get_width(thumbnail);
        const int th = Heif().image_handle_get_height(thumbnail);
        if (tw >= sampling.Width && th >= sampling.Height && sampling.Width > 0 &&
            int64_t(tw) * th <= MaxDecodedPixels)
            return {THeifHandle(thumbnail, HeifHandleRelease), ids[i]};
        Heif().image_handle_release(thumbnail);
    }
    CheckBitmapSize(w, h, MaxDecodedPixels); // no thumbnail serves: refused
    return {std::move(handle), primaryId};
}

// Only the sampled pixels of the decoded plane, turned upright as orientation
// says (an EXIF orientation, 1 for none).
QImage SampledHeif(const uint8_t* plane, int stride, int w, int h, bool alpha, int orientation,
                   TSampling sampling) {
    const bool across = orientation >= 5;
    const int uw = across ? h : w, uh = across ? w : h; // the upright picture
    const int ow = SampledSide(uw, sampling.Width), oh = SampledSide(uh, sampling.Height);
    QImage out = AllocateImage(ow, oh, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < oh; ++y) {
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        const int sy = int(StretchSource(y, uh, oh));
        for (int x = 0; x < ow; ++x) {
            const QPoint raw = Unturned(orientation, int(StretchSource(x, uw, ow)), sy, w, h);
            const uint8_t* p =
                plane + size_t(stride) * size_t(raw.y()) + size_t(raw.x()) * channels;
            dst[x] = qRgba(p[0], p[1], p[2], alpha ? p[3] : 255);
        }
    }
    return out;
}

} // namespace

QImage ReadHeif(const QString& path, TSampling sampling) {
    const std::unique_ptr<heif_context, void (*)(heif_context*)> context(Heif().context_alloc(),
                                                                         HeifContextFree);
    if (!context) throw EOutOfResources(QStringLiteral("Out of system resources"));
    const QByteArray data = ReadWhole(path, qint64(64) << 20);
    heif_error error = Heif().context_read_from_memory_without_copy(context.get(), data.constData(),
                                                                    size_t(data.size()), nullptr);
    if (error.code != heif_error_Ok) HeifFault(error);
    const THeifPicture picture = HeifPicture(context.get(), sampling);
    CheckHeifCodedSize(HeifCodedSize(data), picture.Id);
    const THeifHandle& handle = picture.Handle;
    const bool alpha = Heif().image_handle_has_alpha_channel(handle.get());
    heif_image* decoded = nullptr;
    error = Heif().decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                                alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                nullptr);
    const std::unique_ptr<heif_image, void (*)(const heif_image*)> image(decoded, HeifImageRelease);
    if (error.code != heif_error_Ok || !image) HeifFault(error);
    int stride = 0;
    const uint8_t* plane =
        Heif().image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int w = Heif().image_get_width(image.get(), heif_channel_interleaved);
    const int h = Heif().image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || w <= 0 || h <= 0) throw InvalidBitmapError("libheif gave no pixels");
    // The plane is read as 8-bit R, G, B (and A) bytes a pixel, rows stride apart.
    const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (Heif().image_get_chroma_format(image.get()) != chroma ||
        Heif().image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8 ||
        stride < w * (alpha ? 4 : 3))
        throw InvalidBitmapError("libheif gave pixels of another layout");
    // A file that does not turn its picture itself is turned as its EXIF
    // block says, as a camera's JPEG is.
    const int orientation = HasOwnTransform(data) ? 1 : ExifOrientation(handle.get());
    return OverWhite(SampledHeif(plane, stride, w, h, alpha, orientation, sampling));
}

QSize HeifPictureSize(const QString& path) {
    try {
        Heif();
    } catch (const Exception&) {
        return {}; // the reading proper says why
    }
    const std::unique_ptr<heif_context, void (*)(heif_context*)> context(Heif().context_alloc(),
                                                                         HeifContextFree);
    if (!context) return {};
    QByteArray data;
    try {
        data = ReadWhole(path, qint64(64) << 20);
    } catch (const Exception&) {
        return {}; // the reading proper says why
    }
    heif_image_handle* primary = nullptr;
    if (Heif().context_read_from_memory_without_copy(context.get(), data.constData(),
                                                     size_t(data.size()), nullptr)
                .code != heif_error_Ok ||
        Heif().context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok)
        return {};
    const THeifHandle handle(primary, HeifHandleRelease);
    QSize size(Heif().image_handle_get_width(handle.get()),
               Heif().image_handle_get_height(handle.get()));
    if (!HasOwnTransform(data) && ExifOrientation(handle.get()) >= 5) size.transpose();
    return size;
}

bool IsHeif(const QByteArray& head) {
    if (head.size() < 12 || head.mid(4, 4) != "ftyp") return false;
    const QByteArray brand = head.mid(8, 4);
    for (const char* known :
         {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"})
        if (brand == known) return true;
    return false;
}

QString UnsupportedFormatName(const QByteArray& head) {
    const struct {
        QByteArray Magic;
        int At;
        const char* Name;
    } known[] = {
        {QByteArray("\xFF\x0A", 2), 0, "JPEG XL"},
        {QByteArray("JXL \r\n\x87\n", 8), 4, "JPEG XL"},
        {QByteArray("jP  \r\n\x87\n", 8), 4, "JPEG 2000"},
        {QByteArray("\xFF\x4F\xFF\x51", 4), 0, "JPEG 2000"},
        {QByteArray("8BPS"), 0, "Photoshop"},
        {QByteArray("%PDF"), 0, "PDF"},
        {QByteArray("<svg"), 0, "SVG"},
        {QByteArray("<?xml"), 0, "SVG"},
        {QByteArray("II\x2A\x00\x10\x00\x00\x00\x43\x52", 10), 0, "Canon RAW"},
        {QByteArray("qoif"), 0, "QOI"},
    };
    for (const auto& k : known)
        if (head.size() >= k.At + k.Magic.size() && head.mid(k.At, k.Magic.size()) == k.Magic)
            return QString::fromLatin1(k.Name);
    return {};
}
