#include "BmpCodec.h"

#include "Errors.h"
#include "Graphics.h"

#include <QBuffer>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads little-endian values and knows how much is left; running past the
// end is a read error, never a silent zero.
class TCursor {
public:
    TCursor(const QByteArray& data, size_t pos = 0)
        : FData(reinterpret_cast<const uint8_t*>(data.constData())), FSize(size_t(data.size())),
          FPos(pos) {}

    size_t Pos() const { return FPos; }
    size_t Left() const { return FPos <= FSize ? FSize - FPos : 0; }
    void Seek(size_t pos, const char* what) {
        if (pos > FSize) throw StreamReadError(QString::fromLatin1(what));
        FPos = pos;
    }
    void Need(size_t n, const char* what) const {
        if (Left() < n) throw StreamReadError(QString::fromLatin1(what));
    }
    uint8_t U8(const char* what) {
        Need(1, what);
        return FData[FPos++];
    }
    uint16_t U16(const char* what) {
        Need(2, what);
        const uint16_t v = uint16_t(FData[FPos] | (FData[FPos + 1] << 8));
        FPos += 2;
        return v;
    }
    uint32_t U32(const char* what) {
        Need(4, what);
        const uint32_t v = uint32_t(FData[FPos]) | (uint32_t(FData[FPos + 1]) << 8) |
                           (uint32_t(FData[FPos + 2]) << 16) | (uint32_t(FData[FPos + 3]) << 24);
        FPos += 4;
        return v;
    }
    int32_t I32(const char* what) { return int32_t(U32(what)); }
    const uint8_t* Bytes(size_t n, const char* what) {
        Need(n, what);
        const uint8_t* p = FData + FPos;
        FPos += n;
        return p;
    }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPos;
};

enum TCompression : uint32_t {
    BI_RGB = 0,
    BI_RLE8 = 1,
    BI_RLE4 = 2,
    BI_BITFIELDS = 3,
    BI_ALPHABITFIELDS = 6,
};

// One colour channel given by a bit mask, scaled to 8 bits by rounding.
struct TChannel {
    uint32_t Mask = 0;
    int Shift = 0;
    uint64_t Max = 0;
    explicit TChannel(uint32_t mask = 0) : Mask(mask) {
        if (mask == 0) return;
        Shift = std::countr_zero(mask);
        Max = mask >> Shift;
    }
    uint32_t Get(uint32_t pixel, uint32_t absent) const {
        if (Max == 0) return absent;
        const uint64_t v = (pixel & Mask) >> Shift;
        return uint32_t((v * 255 + Max / 2) / Max);
    }
};

// The information header's versions, told by its size.
enum class THeaderKind {
    Core,  // BITMAPCOREHEADER, 12 bytes: 16-bit sizes, 3-byte colour entries
    Os2V2, // OS/2 2.x, 16 to 64 bytes; compression 3 means Huffman there
    Info,  // BITMAPINFOHEADER, 40 bytes; bit-field masks may follow it
    V2,    // 52 bytes: red, green and blue masks
    V3,    // 56 bytes: and the alpha mask
    V4,    // BITMAPV4HEADER, 108 bytes
    V5,    // BITMAPV5HEADER, 124 bytes
};

// What the headers say, once checked.
struct TInfo {
    THeaderKind Kind = THeaderKind::Info;
    uint32_t PixelOffsetField = 0;
    size_t HeaderEnd = 0;
    int64_t Width = 0;
    int64_t Height = 0; // rows, always positive
    bool TopDown = false;
    uint32_t Planes = 0;
    int BitCount = 0;
    uint32_t Compression = BI_RGB;
    uint32_t Masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
    bool HasMasks = false;
    uint32_t ColoursUsed = 0;
    std::vector<QRgb> Palette;
    size_t PixelOffset = 0;
    int64_t MaxPixels = MaxBitmapPixels;
    bool Rle() const { return Compression == BI_RLE8 || Compression == BI_RLE4; }
};

constexpr size_t FileHeaderSize = 14;

// BITMAPFILEHEADER: "BM", file size, two reserved words, pixel offset.
uint32_t ReadFileHeader(TCursor& in) {
    in.Need(FileHeaderSize, "file header");
    const uint8_t* sig = in.Bytes(2, "signature");
    if (sig[0] != 'B' || sig[1] != 'M') throw InvalidBitmapError("signature is not BM");
    in.U32("file size"); // often wrong in the wild; the real length is used
    in.U32("reserved");
    return in.U32("pixel offset");
}

THeaderKind HeaderKindOf(uint32_t size) {
    switch (size) {
    case 12:
        return THeaderKind::Core;
    case 40:
        return THeaderKind::Info;
    case 52:
        return THeaderKind::V2;
    case 56:
        return THeaderKind::V3;
    case 108:
        return THeaderKind::V4;
    case 124:
        return THeaderKind::V5;
    default:
        if (size >= 16 && size <= 64 && size % 4 == 0) return THeaderKind::Os2V2;
        throw InvalidBitmapError("unknown info header size");
    }
}

// The information header's fields, as its kind lays them out.
TInfo ReadInfoHeader(TCursor& in) {
    const uint32_t headerSize = in.U32("info header size");
    TInfo info;
    info.Kind = HeaderKindOf(headerSize);
    in.Need(headerSize - 4, "info header");
    info.HeaderEnd = FileHeaderSize + headerSize;
    int64_t height = 0;
    if (info.Kind == THeaderKind::Core) {
        info.Width = in.U16("width");
        height = in.U16("height");
        info.Planes = in.U16("planes");
        info.BitCount = in.U16("bit count");
    } else {
        // OS/2 2.x headers may stop after 16 bytes; absent fields are zero.
        info.Width = in.I32("width");
        height = in.I32("height");
        info.Planes = in.U16("planes");
        info.BitCount = in.U16("bit count");
        const size_t fields = headerSize - 16;
        auto field = [&](size_t offset) -> uint32_t {
            if (offset + 4 > fields) return 0;
            TCursor at = in;
            at.Seek(in.Pos() + offset, "info header");
            return at.U32("info header");
        };
        info.Compression = field(0);
        info.ColoursUsed = field(16);
        if (info.Kind != THeaderKind::Info && info.Kind != THeaderKind::Os2V2) {
            info.Masks[0] = field(24);
            info.Masks[1] = field(28);
            info.Masks[2] = field(32);
            if (info.Kind != THeaderKind::V2) info.Masks[3] = field(36);
            info.HasMasks = true;
        }
    }
    in.Seek(info.HeaderEnd, "info header");
    if (height == INT32_MIN) throw InvalidBitmapError("height out of range");
    info.TopDown = height < 0;
    info.Height = height < 0 ? -height : height;
    return info;
}

// The checks on the fields, and the masks that follow a 40-byte header.
void CheckInfo(TCursor& in, TInfo& info) {
    const bool os2v2 = info.Kind == THeaderKind::Os2V2;
    if (info.Planes != 1) throw InvalidBitmapError("plane count is not 1");
    if (info.Width < 0) throw InvalidBitmapError("negative width");
    switch (info.BitCount) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    default:
        throw InvalidBitmapError("unsupported bit count");
    }
    switch (info.Compression) {
    case BI_RGB:
        break;
    case BI_RLE8:
        if (info.BitCount != 8 || os2v2) throw InvalidBitmapError("RLE8 needs 8 bits per pixel");
        break;
    case BI_RLE4:
        if (info.BitCount != 4 || os2v2) throw InvalidBitmapError("RLE4 needs 4 bits per pixel");
        break;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
        if (os2v2) throw InvalidBitmapError("OS/2 Huffman compression");
        if (info.BitCount != 16 && info.BitCount != 32)
            throw InvalidBitmapError("bit fields need 16 or 32 bits per pixel");
        if (!info.HasMasks) {
            info.Masks[0] = in.U32("red mask");
            info.Masks[1] = in.U32("green mask");
            info.Masks[2] = in.U32("blue mask");
            if (info.Compression == BI_ALPHABITFIELDS) info.Masks[3] = in.U32("alpha mask");
            info.HasMasks = true;
        }
        break;
    default:
        throw InvalidBitmapError("unsupported compression");
    }
    if (info.TopDown && info.Rle()) throw InvalidBitmapError("top-down rows with RLE compression");
    if (info.Compression == BI_RGB) {
        // Plain 16 and 32-bit pixels: X1R5G5B5 and X8R8G8B8, never alpha.
        static constexpr uint32_t m16[4] = {0x7C00, 0x03E0, 0x001F, 0};
        static constexpr uint32_t m32[4] = {0xFF0000, 0xFF00, 0xFF, 0};
        if (info.BitCount == 16) std::copy(m16, m16 + 4, info.Masks);
        if (info.BitCount == 32) std::copy(m32, m32 + 4, info.Masks);
    }
    if (info.ColoursUsed > 256) throw InvalidBitmapError("colour table over 256 entries");
}

// The colour table between the headers and the pixels; a short one is told
// by the pixel offset.
void ReadColourTable(TCursor& in, TInfo& info) {
    const size_t tableStart = in.Pos();
    if (info.BitCount <= 8) {
        const size_t entrySize = info.Kind == THeaderKind::Core ? 3 : 4;
        size_t entries = info.ColoursUsed ? info.ColoursUsed : (size_t(1) << info.BitCount);
        const uint32_t off = info.PixelOffsetField;
        if (off >= tableStart && off < tableStart + entries * entrySize)
            entries = (off - tableStart) / entrySize;
        const uint8_t* table = in.Bytes(entries * entrySize, "colour table");
        info.Palette.resize(entries);
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t* e = table + i * entrySize;
            info.Palette[i] = qRgb(e[2], e[1], e[0]);
        }
    }
    // The pixels are where the offset says, when it points past the headers.
    info.PixelOffset = info.PixelOffsetField >= info.HeaderEnd ? info.PixelOffsetField : in.Pos();
}

TInfo ReadHeaders(TCursor& in) {
    const uint32_t pixelOffset = ReadFileHeader(in);
    TInfo info = ReadInfoHeader(in);
    info.PixelOffsetField = pixelOffset;
    CheckInfo(in, info);
    ReadColourTable(in, info);
    return info;
}

QRgb PaletteColour(const TInfo& info, uint32_t index) {
    // Indices past a short table come out black rather than from outside it.
    return index < info.Palette.size() ? info.Palette[index] : qRgb(0, 0, 0);
}

uint64_t RowBytes(const TInfo& info) {
    return ((uint64_t(info.Width) * uint64_t(info.BitCount) + 31) / 32) * 4;
}

// Which source pixels the picture keeps: all of them, or, along a side
// longer than the sampling's, those a nearest-pixel stretch to it takes.
class TSampler {
public:
    TSampler(const TInfo& info, TSampling sampling)
        : FColumns(info.Width, sampling.Width), FRows(info.Height, sampling.Height) {}
    int64_t Width() const { return FColumns.Kept; }
    int64_t Height() const { return FRows.Kept; }
    // The source column or row (top-down) of a kept one.
    int64_t SourceColumn(int64_t t) const { return FColumns.Source(t); }
    int64_t SourceRow(int64_t t) const { return FRows.Source(t); }
    // The kept column or row of a source one, or -1 when it is not kept.
    int64_t Column(int64_t x) const { return FColumns.KeptIndex(x); }
    int64_t Row(int64_t y) const { return FRows.KeptIndex(y); }

private:
    struct TSide {
        int64_t All, Kept;
        TSide(int64_t all, int32_t target)
            : All(all), Kept(target > 0 && target < all ? target : all) {}
        int64_t Source(int64_t t) const { return Kept == All ? t : StretchSource(t, All, Kept); }
        int64_t KeptIndex(int64_t i) const {
            if (Kept == All) return i;
            const int64_t t = std::min(Kept - 1, i * Kept / All);
            for (const int64_t c : {t - 1, t, t + 1})
                if (c >= 0 && c < Kept && Source(c) == i) return c;
            return -1;
        }
    };
    TSide FColumns, FRows;
};

QImage NewImage(const TInfo& info, const TSampler& s, bool alpha) {
    // The bound holds for the picture the file describes, whatever is kept.
    if (info.Width * info.Height > info.MaxPixels)
        CheckBitmapSize(info.Width, info.Height, info.MaxPixels);
    return AllocateImage(s.Width(), s.Height(),
                         alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32, info.MaxPixels);
}

QImage DecodeUncompressed(TCursor& in, const TInfo& info, const TSampler& s) {
    const uint64_t rowBytes = RowBytes(info);
    // Proven against the real length before anything is allocated.
    if (rowBytes != 0 && uint64_t(info.Height) > in.Left() / rowBytes)
        throw StreamReadError(QStringLiteral("file ends before its pixels"));

    const bool alpha = info.BitCount >= 16 && info.Masks[3] != 0;
    QImage image = NewImage(info, s, alpha);
    const TChannel red(info.Masks[0]), green(info.Masks[1]), blue(info.Masks[2]),
        alphaChannel(info.Masks[3]);
    const uint8_t* pixels = in.Bytes(size_t(rowBytes * uint64_t(info.Height)), "pixel rows");
    for (int64_t oy = 0; oy < s.Height(); ++oy) {
        const int64_t y = s.SourceRow(oy);
        const int64_t stored = info.TopDown ? y : info.Height - 1 - y;
        const uint8_t* src = pixels + size_t(stored) * rowBytes;
        QRgb* dst = reinterpret_cast<QRgb*>(image.scanLine(int(oy)));
        for (int64_t ox = 0; ox < s.Width(); ++ox) {
            const int64_t x = s.SourceColumn(ox);
            switch (info.BitCount) {
            case 1:
            case 2:
            case 4:
            case 8: {
                const int bits = info.BitCount;
                const int64_t bit = x * bits;
                const uint32_t index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                dst[ox] = PaletteColour(info, index);
                break;
            }
            case 24:
                dst[ox] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
                break;
            default: {
                const uint8_t* p = src + size_t(x) * size_t(info.BitCount / 8);
                const uint32_t v = info.BitCount == 16
                                       ? uint32_t(p[0] | (p[1] << 8))
                                       : uint32_t(p[0]) | (uint32_t(p[1]) << 8) |
                                             (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
                dst[ox] = qRgba(int(red.Get(v, 0)), int(green.Get(v, 0)), int(blue.Get(v, 0)),
                                int(alphaChannel.Get(v, 255)));
                break;
            }
            }
        }
    }
    return image;
}

// Walks an RLE stream; paints the kept pixels into image when there is one.
// Without one it only proves the stream reaches the end of the picture, so a
// short or broken stream behind a huge header is refused before anything is
// allocated.
void WalkRle(TCursor& in, const TInfo& info, QImage* image, const TSampler& s) {
    const bool four = info.Compression == BI_RLE4;
    const int64_t width = info.Width, height = info.Height;
    int64_t x = 0, y = 0; // y counts rows from the bottom
    QRgb* line = nullptr;
    auto seekRow = [&] {
        const int64_t out = image && y < height ? s.Row(height - 1 - y) : -1;
        line = out >= 0 ? reinterpret_cast<QRgb*>(image->scanLine(int(out))) : nullptr;
    };
    seekRow();
    auto put = [&](uint32_t index) {
        if (x < width) {
            const int64_t out = s.Column(x);
            if (out >= 0) line[out] = PaletteColour(info, index);
        }
        ++x;
    };
    while (y < height) {
        if (in.Left() < 2)
            throw StreamReadError(QStringLiteral("RLE data ends before the end of the picture"));
        const uint8_t count = in.U8("RLE count");
        const uint8_t value = in.U8("RLE value");
        if (count > 0) {
            // A run: one index, or two alternating ones for RLE4.
            if (line)
                for (int i = 0; i < count && x < width; ++i)
                    put(four ? ((i % 2 == 0) ? value >> 4 : value & 0x0F) : value);
            else
                x += count;
            continue;
        }
        switch (value) {
        case 0: // end of line
            x = 0;
            ++y;
            seekRow();
            break;
        case 1: // end of picture
            return;
        case 2: // delta: move right and up
            x += in.U8("RLE delta");
            y += in.U8("RLE delta");
            seekRow();
            break;
        default: { // absolute run, padded to a 16-bit boundary
            const size_t bytes = four ? (value + 1u) / 2 : value;
            const uint8_t* p = in.Bytes(bytes + (bytes & 1), "RLE absolute run");
            if (line)
                for (int i = 0; i < value && x < width; ++i)
                    put(four ? ((i % 2 == 0) ? p[i / 2] >> 4 : p[i / 2] & 0x0F) : p[i]);
            else
                x += value;
            break;
        }
        }
    }
}

QImage DecodeRle(TCursor& in, const TInfo& info, const TSampler& s) {
    TCursor probe = in;
    WalkRle(probe, info, nullptr, s);
    // Pixels the stream skips or never reaches take colour index 0.
    QImage image = NewImage(info, s, false);
    image.fill(PaletteColour(info, 0));
    WalkRle(in, info, &image, s);
    return image;
}

} // namespace

QImage DecodeBmp(const QByteArray& data, int64_t maxPixels, TSampling sampling) {
    if (data.isEmpty()) return QImage();
    TCursor in(data);
    TInfo info = ReadHeaders(in);
    if (info.PixelOffset > size_t(data.size()))
        throw StreamReadError(QStringLiteral("pixel offset past the end"));
    info.MaxPixels = maxPixels;
    if (info.Width == 0 || info.Height == 0) return QImage();
    in.Seek(info.PixelOffset, "pixel offset");
    const TSampler sampler(info, sampling);
    return info.Rle() ? DecodeRle(in, info, sampler) : DecodeUncompressed(in, info, sampler);
}

namespace {

// The largest file worth reading: the pixels of the biggest allowed picture
// plus room for headers, colour table and a gap before the pixels.
constexpr qint64 MaxBmpFileBytes = MaxBitmapPixels * 4 + (qint64(16) << 20);
// Enough for the longest headers, masks and colour table.
constexpr qint64 HeaderBytes = 14 + 124 + 16 + 256 * 4;

// Appends up to limit bytes in all from the descriptor; false at its end.
void ReadUpTo(int fd, QByteArray& data, qint64 limit, const QString& fullPath) {
    char buffer[1 << 16];
    while (data.size() < limit) {
        const ssize_t n =
            ::read(fd, buffer, size_t(std::min<qint64>(sizeof buffer, limit - data.size())));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw StreamReadError(PathReason(fullPath, errno));
        }
        if (n == 0) return;
        data.append(buffer, n);
    }
}

} // namespace

QImage LoadBmpFile(const QString& path, TSampling sampling) {
    const QString fullPath = QFileInfo(path).absoluteFilePath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileOpenError(fullPath, SysErrorMessage(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileOpenError(fullPath, SysErrorMessage(errno));
    if (S_ISDIR(st.st_mode)) throw FileOpenError(fullPath, SysErrorMessage(EISDIR));

    // The headers first; then only the bytes they say the pixels need.
    QByteArray data;
    ReadUpTo(fd, data, HeaderBytes, fullPath);
    if (data.isEmpty()) return QImage();
    TCursor in(data);
    const TInfo info = ReadHeaders(in);
    if (!info.Rle() && S_ISREG(st.st_mode) && sampling.Height > 0 &&
        sampling.Height < info.Height && RowBytes(info) * uint64_t(info.Height) > (16u << 20) &&
        info.Kind != THeaderKind::Core) {
        // A large uncompressed picture: only the rows its tile samples are
        // read, into a file of just those rows, which decodes to the same
        // pixels as the whole would.
        ReadUpTo(fd, data, qint64(info.PixelOffset), fullPath);
        if (size_t(data.size()) < info.PixelOffset) throw StreamReadError(fullPath);
        const int64_t rows = sampling.Height;
        const uint64_t rowBytes = RowBytes(info);
        QByteArray small = data.left(qsizetype(info.PixelOffset));
        small.resize(qsizetype(info.PixelOffset + rowBytes * uint64_t(rows)));
        for (int64_t k = 0; k < rows; ++k) {
            const int64_t t = info.TopDown ? k : rows - 1 - k; // the tile's row
            const int64_t y = StretchSource(t, info.Height, rows);
            const int64_t fileRow = info.TopDown ? y : info.Height - 1 - y;
            char* at = small.data() + info.PixelOffset + rowBytes * uint64_t(k);
            const ssize_t n =
                ::pread(fd, at, rowBytes, off_t(info.PixelOffset + rowBytes * uint64_t(fileRow)));
            if (n != ssize_t(rowBytes))
                throw StreamReadError(PathReason(fullPath, n < 0 ? errno : EIO));
        }
        // The information header's height says the rows that are there.
        const int32_t height = int32_t(info.TopDown ? -rows : rows);
        std::memcpy(small.data() + FileHeaderSize + 8, &height, sizeof height);
        return DecodeBmp(small, MaxBitmapPixels, TSampling{sampling.Width, 0});
    }
    qint64 needed = MaxBmpFileBytes;
    if (!info.Rle()) {
        const uint64_t end = info.PixelOffset + RowBytes(info) * uint64_t(info.Height);
        needed = qint64(std::min<uint64_t>(end, uint64_t(MaxBmpFileBytes)));
    }
    if (S_ISREG(st.st_mode)) data.reserve(std::min<qint64>(needed, st.st_size));
    ReadUpTo(fd, data, needed, fullPath);
    return DecodeBmp(data, MaxBitmapPixels, sampling);
}

namespace {

void PutU16(char*& p, uint16_t v) {
    *p++ = char(v & 0xFF);
    *p++ = char(v >> 8);
}
void PutU32(char*& p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        *p++ = char((v >> (8 * i)) & 0xFF);
}

} // namespace

namespace {

constexpr int64_t BmpHeaderBytes = 14 + 40;

void PutAll(QIODevice& out, const char* data, qint64 size) {
    if (out.write(data, size) != size) throw StreamWriteError(out.errorString());
}

// The file and information headers of a picture of width x height (its
// pixel bytes already checked against the bound).
void PutBmpHeaders(QIODevice& out, int64_t width, int64_t height) {
    const int64_t pixelBytes = width * height * 4;
    char head[BmpHeaderBytes];
    char* p = head;
    // BITMAPFILEHEADER
    *p++ = 'B';
    *p++ = 'M';
    PutU32(p, uint32_t(BmpHeaderBytes + pixelBytes));
    PutU32(p, 0);
    PutU32(p, uint32_t(BmpHeaderBytes));
    // BITMAPINFOHEADER, 96 pixels per inch
    PutU32(p, 40);
    PutU32(p, uint32_t(width));
    PutU32(p, uint32_t(height));
    PutU16(p, 1);
    PutU16(p, 32);
    PutU32(p, BI_RGB);
    PutU32(p, uint32_t(pixelBytes));
    PutU32(p, 3780);
    PutU32(p, 3780);
    PutU32(p, 0);
    PutU32(p, 0);
    PutAll(out, head, BmpHeaderBytes);
}

// The rows of a 32-bit picture bottom-up as B, G, R and an unused byte, a
// few rows at a time: a pixel 0xAARRGGBB without its alpha, stored
// little-endian.
void PutBmpRows(QIODevice& out, const QImage& image, std::vector<uint32_t>& block) {
    const int64_t width = image.width(), height = image.height();
    const int64_t rowsPerBlock = std::max<int64_t>(1, (int64_t(1) << 20) / (width * 4));
    block.resize(size_t(width * std::min(rowsPerBlock, height)));
    for (int64_t y = height - 1; y >= 0;) {
        uint32_t* d = block.data();
        int64_t rows = 0;
        for (; rows < rowsPerBlock && y >= 0; ++rows, --y, d += width) {
            const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(int(y)));
            std::transform(row, row + width, d, [](QRgb pixel) {
                return qToLittleEndian(uint32_t(pixel & 0x00FFFFFFu));
            });
        }
        PutAll(out, reinterpret_cast<const char*>(block.data()), rows * width * 4);
    }
}

// Rows of a band at a time: about this many bytes, few enough to stay in
// the cache between drawing them and writing them.
constexpr int64_t BandBytes = int64_t(2) << 20;

} // namespace

void WriteBmp(const QImage& source, QIODevice& out) {
    CheckNotEmpty(source);
    const int64_t width = source.width(), height = source.height();
    if (BitmapByteCount(width, height) < 0) CheckBitmapSize(width, height);
    const QImage image =
        source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32
            ? source
            : source.convertToFormat(QImage::Format_RGB32);
    PutBmpHeaders(out, width, height);
    std::vector<uint32_t> block;
    PutBmpRows(out, image, block);
}

int WriteBmpBands(int32_t width, int32_t height, const TDrawBand& draw, QIODevice& out,
                  int32_t bandRows) {
    if (width <= 0 || height <= 0) CheckNotEmpty(QImage());
    if (BitmapByteCount(width, height) < 0) CheckBitmapSize(width, height);
    if (bandRows <= 0)
        bandRows = int32_t(std::clamp<int64_t>(BandBytes / (int64_t(width) * 4), 1, height));
    const int64_t rowBytes = int64_t(width) * 4;
    PutBmpHeaders(out, width, height);
    TBitmap band;
    std::vector<uint32_t> block;
    int bands = 0;
    for (int32_t top = 0; top < height; top += bandRows, ++bands) {
        const int32_t rows = std::min(bandRows, height - top);
        if (band.Height() != rows) band.SetSize(width, rows);
        draw(band, top);
        // The band's rows go where the bottom-up file keeps them.
        if (!out.seek(BmpHeaderBytes + (int64_t(height) - top - rows) * rowBytes))
            throw StreamWriteError(out.errorString());
        PutBmpRows(out, band.Image(), block);
    }
    return bands;
}

QByteArray EncodeBmp(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WriteBmp(image, buffer);
    return bytes;
}
