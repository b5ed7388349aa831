/*
 * Turns BMP bytes into a QImage and writes a QImage back as a 32-bit uncompressed BMP. Decoding
 * goes through DecodeBmp: ReadHeaders checks the headers and colour table and gathers them in a
 * TInfo, the cursor moves to the pixels, and DecodeRle or DecodeUncompressed paints them. One
 * TCursor carries the read position through these steps, so their order matters, and it turns
 * running out of data into a StreamReadError. Both decoders test the data against the claimed size
 * before they allocate. Writing sends a 54-byte header and then blocks of rows to the given
 * device.
 */
#include "BmpCodec.h"

#include "Graphics.h"
#include "PictureFiles.h"
#include "SysUtils.h"

#include <QBuffer>
#include <QFileInfo>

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
    // Keeps a bare pointer into data, so the byte array must outlive the cursor and stay
    // unchanged. A copied cursor has its own position over the same bytes, which ReadHeaders and
    // DecodeRle use to look ahead.
    TCursor(const QByteArray& data, size_t pos = 0)
        : FData(reinterpret_cast<const uint8_t*>(data.constData())), FSize(size_t(data.size())),
          FPos(pos) {}

    size_t Pos() const { return FPos; }
    // The constructor takes its position unchecked, so one past the end counts as nothing left
    // instead of wrapping to a huge size_t.
    size_t Left() const { return FPos <= FSize ? FSize - FPos : 0; }
    // Moving exactly to the end is allowed; the next read then fails in Need.
    void Seek(size_t pos, const char* what) {
        if (pos > FSize) throw StreamReadError(QString::fromLatin1(what));
        FPos = pos;
    }
    // Compares n with what is left rather than testing FPos + n, which could overflow for a large
    // n.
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
        // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24
        // does not fit a signed int. The bytes 78 56 34 12 give 0x12345678.
        const uint32_t v = uint32_t(FData[FPos]) | (uint32_t(FData[FPos + 1]) << 8) |
                           (uint32_t(FData[FPos + 2]) << 16) | (uint32_t(FData[FPos + 3]) << 24);
        FPos += 4;
        return v;
    }
    int32_t I32(const char* what) { return int32_t(U32(what)); }
    // The result points into the caller's bytes, not at a copy, and covers exactly n of them.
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
        // A zero mask has to leave here: countr_zero would give 32, and shifting a 32-bit value
        // that far is undefined. Max stays 0, which tells Get that the channel is absent.
        if (mask == 0) return;
        // For the mask 0x03E0, Shift is 5 and Max is 31, the largest value the channel can hold.
        Shift = std::countr_zero(mask);
        Max = mask >> Shift;
    }
    uint32_t Get(uint32_t pixel, uint32_t absent) const {
        if (Max == 0) return absent;
        const uint64_t v = (pixel & Mask) >> Shift;
        // Adding half of Max rounds to the nearest value: with Max 31, 16 becomes (4080 + 15) / 31
        // = 132 and 31 becomes 255. The 64-bit product cannot overflow even under a full 32-bit
        // mask.
        return uint32_t((v * 255 + Max / 2) / Max);
    }
};

// What the headers say, once checked.
struct TInfo {
    int64_t Width = 0;
    int64_t Height = 0; // rows, always positive
    bool TopDown = false;
    int BitCount = 0;
    uint32_t Compression = BI_RGB;
    uint32_t Masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
    bool HasMasks = false;
    int PaletteEntrySize = 4;
    uint32_t ColoursUsed = 0;
    // May hold fewer entries than the bit count can index, so look colours up through
    // PaletteColour.
    std::vector<QRgb> Palette;
    size_t PixelOffset = 0;
    // DecodeBmp replaces this with its caller's bound once ReadHeaders has returned; NewImage
    // hands it to AllocateImage.
    int64_t MaxPixels = MaxBitmapPixels;
};

constexpr size_t FileHeaderSize = 14;

// Accepts 16 to 64 in steps of four, less the three sizes that ReadHeaders takes as Windows
// headers: 16, 48 and 64 pass, 40 does not.
bool IsOs2V2Size(uint32_t size) {
    return size >= 16 && size <= 64 && size % 4 == 0 && size != 40 && size != 52 && size != 56;
}

TInfo ReadHeaders(TCursor& in, size_t fileSize) {
    // BITMAPFILEHEADER: "BM", file size, two reserved words, pixel offset.
    in.Need(FileHeaderSize, "file header");
    const uint8_t* sig = in.Bytes(2, "signature");
    if (sig[0] != 'B' || sig[1] != 'M') throw InvalidBitmapError("signature is not BM");
    in.U32("file size"); // often wrong in the wild; the real length is used
    in.U32("reserved");
    const uint32_t offBits = in.U32("pixel offset");

    // The information header: its size tells its version.
    const uint32_t headerSize = in.U32("info header size");
    const bool os2v1 = headerSize == 12;
    const bool os2v2 = IsOs2V2Size(headerSize);
    if (!os2v1 && !os2v2 && headerSize != 40 && headerSize != 52 && headerSize != 56 &&
        headerSize != 108 && headerSize != 124)
        throw InvalidBitmapError("unknown info header size");
    // Four of the header's bytes, its size field, are already read. Once this passes, the whole
    // header is known to be present.
    in.Need(headerSize - 4, "info header");
    const size_t headerEnd = FileHeaderSize + headerSize;

    TInfo info;
    int64_t height = 0;
    uint32_t planes = 0;
    if (os2v1) {
        // BITMAPCOREHEADER: 16-bit width and height, planes, bit count.
        info.Width = in.U16("width");
        height = in.U16("height");
        planes = in.U16("planes");
        info.BitCount = in.U16("bit count");
        info.PaletteEntrySize = 3;
    } else {
        // BITMAPINFOHEADER and its extensions (OS/2 2.x may stop after 16 bytes).
        info.Width = in.I32("width");
        height = in.I32("height");
        planes = in.U16("planes");
        info.BitCount = in.U16("bit count");
        // The cursor now stands 16 bytes into the header, and the offsets below count from there:
        // field(0) is header byte 16, field(16) is byte 32 and field(24) is byte 40. A header that
        // stops early gives 0 for what it lacks, so a 16-byte one comes out as BI_RGB with a
        // default colour table.
        const size_t fields = headerSize - 16;
        auto field = [&](size_t offset) -> uint32_t {
            if (offset + 4 > fields) return 0;
            // A copy does the reading, so in stays where it is and each offset keeps its meaning.
            TCursor at = in;
            at.Seek(in.Pos() + offset, "info header");
            return at.U32("info header");
        };
        info.Compression = field(0);
        info.ColoursUsed = field(16);
        if (headerSize >= 52) {
            info.Masks[0] = field(24);
            info.Masks[1] = field(28);
            info.Masks[2] = field(32);
            info.HasMasks = true;
        }
        if (headerSize >= 56) info.Masks[3] = field(36);
    }
    // Steps over the header bytes not read above, so that separate masks or the colour table are
    // read from their true start.
    in.Seek(headerEnd, "info header");

    if (planes != 1) throw InvalidBitmapError("plane count is not 1");
    if (info.Width < 0) throw InvalidBitmapError("negative width");
    // Its magnitude, 2147483648, would not fit the int row numbers the decoders use.
    if (height == INT32_MIN) throw InvalidBitmapError("height out of range");
    // A negative height means that rows are stored from the top down. After this only TopDown
    // remembers the sign.
    info.TopDown = height < 0;
    info.Height = height < 0 ? -height : height;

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
        // OS/2 2.x uses 3 for Huffman-coded fax pictures.
        if (os2v2) throw InvalidBitmapError("OS/2 Huffman compression");
        if (info.BitCount != 16 && info.BitCount != 32)
            throw InvalidBitmapError("bit fields need 16 or 32 bits per pixel");
        // Longer headers have already given the masks. Reading them here moves the cursor, so
        // tableStart below falls after them.
        if (!info.HasMasks) {
            // The masks follow a 40-byte header.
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
    // WalkRle counts rows from the bottom and does not look at TopDown.
    if (info.TopDown && (info.Compression == BI_RLE8 || info.Compression == BI_RLE4))
        throw InvalidBitmapError("top-down rows with RLE compression");
    if (info.Compression == BI_RGB) {
        // Plain 16 and 32-bit pixels: X1R5G5B5 and X8R8G8B8, never alpha.
        if (info.BitCount == 16) {
            const uint32_t m[4] = {0x7C00, 0x03E0, 0x001F, 0};
            std::copy(m, m + 4, info.Masks);
        } else if (info.BitCount == 32) {
            const uint32_t m[4] = {0xFF0000, 0xFF00, 0xFF, 0};
            std::copy(m, m + 4, info.Masks);
        }
    }

    // The colour table lies between the headers and the pixels.
    const size_t tableStart = in.Pos();
    if (info.ColoursUsed > 256) throw InvalidBitmapError("colour table over 256 entries");
    size_t entries = 0;
    if (info.BitCount <= 8) {
        // Zero colours used means a full table. With the table at 54, 4-byte entries and the
        // pixels at 62, an 8-bit picture gets (62 - 54) / 4 = 2 entries instead of 256.
        entries = info.ColoursUsed ? info.ColoursUsed : (size_t(1) << info.BitCount);
        // A short table is told by the pixel offset.
        if (offBits >= tableStart && offBits < tableStart + entries * info.PaletteEntrySize)
            entries = (offBits - tableStart) / info.PaletteEntrySize;
        const uint8_t* table = in.Bytes(entries * info.PaletteEntrySize, "colour table");
        info.Palette.resize(entries);
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t* e = table + i * info.PaletteEntrySize;
            // Entries are stored blue, green, red; the fourth byte of a 4-byte entry is ignored.
            info.Palette[i] = qRgb(e[2], e[1], e[0]);
        }
    }
    // The pixels are where the offset says, when it points past the headers.
    info.PixelOffset = offBits >= headerEnd ? offBits : in.Pos();
    if (info.PixelOffset > fileSize)
        throw StreamReadError(QStringLiteral("pixel offset past the end"));
    return info;
}

QRgb PaletteColour(const TInfo& info, uint32_t index) {
    // Indices past a short table come out black rather than from outside it.
    return index < info.Palette.size() ? info.Palette[index] : qRgb(0, 0, 0);
}

QImage NewImage(const TInfo& info, bool alpha) {
    return AllocateImage(info.Width, info.Height,
                         alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32, info.MaxPixels);
}

QImage DecodeUncompressed(TCursor& in, const TInfo& info) {
    // Rows are padded to four bytes: 3 pixels of 24 bits make 72 bits, (72 + 31) / 32 = 3 words,
    // so 12 bytes. The width is below 2^31, so the product fits 64 bits, and the test below
    // divides instead of multiplying so that it cannot overflow either.
    const uint64_t rowBytes = ((uint64_t(info.Width) * uint64_t(info.BitCount) + 31) / 32) * 4;
    // Proven against the real length before anything is allocated.
    if (rowBytes != 0 && uint64_t(info.Height) > in.Left() / rowBytes)
        throw StreamReadError(QStringLiteral("file ends before its pixels"));

    const bool alpha = info.BitCount >= 16 && info.Masks[3] != 0;
    QImage image = NewImage(info, alpha);
    const TChannel red(info.Masks[0]), green(info.Masks[1]), blue(info.Masks[2]),
        alphaChannel(info.Masks[3]);
    const int width = int(info.Width);
    for (int64_t r = 0; r < info.Height; ++r) {
        const uint8_t* src = in.Bytes(size_t(rowBytes), "pixel row");
        // Bottom-up files begin with the last row: at Height 3, row 0 of the file goes to y 2.
        const int y = int(info.TopDown ? r : info.Height - 1 - r);
        QRgb* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
        switch (info.BitCount) {
        case 1:
        case 2:
        case 4:
        case 8: {
            const int bits = info.BitCount;
            const uint32_t mask = (1u << bits) - 1;
            for (int x = 0; x < width; ++x) {
                const int64_t bit = int64_t(x) * bits;
                // Pixels are packed from the high bits down. At 4 bits, x 0 shifts by 4 and x 1 by
                // 0; at 1 bit, x 9 lies in byte 1 and shifts by 6.
                const uint32_t index = (src[bit / 8] >> (8 - bits - bit % 8)) & mask;
                dst[x] = PaletteColour(info, index);
            }
            break;
        }
        case 24:
            for (int x = 0; x < width; ++x)
                dst[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
            break;
        case 16:
        case 32: {
            const int step = info.BitCount / 8;
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = src + size_t(x) * step;
                const uint32_t v = step == 2 ? uint32_t(p[0] | (p[1] << 8))
                                             : uint32_t(p[0]) | (uint32_t(p[1]) << 8) |
                                                   (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
                // Without an alpha mask this writes 255, the top byte that Format_RGB32 expects.
                dst[x] = qRgba(int(red.Get(v, 0)), int(green.Get(v, 0)), int(blue.Get(v, 0)),
                               int(alphaChannel.Get(v, 255)));
            }
            break;
        }
        }
    }
    return image;
}

// Walks an RLE stream; paints into image when there is one. Without one it
// only proves the stream reaches the end of the picture, so a short or broken
// stream behind a huge header is refused before anything is allocated.
void WalkRle(TCursor& in, const TInfo& info, QImage* image) {
    const bool four = info.Compression == BI_RLE4;
    const int64_t width = info.Width, height = info.Height;
    // Only y decides when the walk ends; x matters for painting alone. A pass without an image
    // therefore reads the same bytes as one with it, although it does not advance x for runs.
    int64_t x = 0, y = 0; // y counts rows from the bottom
    auto put = [&](uint32_t index) {
        if (x < width && y < height)
            reinterpret_cast<QRgb*>(image->scanLine(int(height - 1 - y)))[x] =
                PaletteColour(info, index);
        ++x;
    };
    while (y < height) {
        if (in.Left() < 2)
            throw StreamReadError(QStringLiteral("RLE data ends before the end of the picture"));
        const uint8_t count = in.U8("RLE count");
        const uint8_t value = in.U8("RLE value");
        // A run that is longer than the row is cut at the right edge and does not continue on the
        // next row.
        if (count > 0) {
            // A run: one index, or two alternating ones for RLE4.
            if (image)
                for (int i = 0; i < count && x < width; ++i)
                    put(four ? ((i % 2 == 0) ? value >> 4 : value & 0x0F) : value);
            continue;
        }
        switch (value) {
        case 0: // end of line
            x = 0;
            ++y;
            break;
        case 1: // end of picture
            // The stream may stop before the last row; the rows it leaves out keep the fill from
            // DecodeRle.
            return;
        case 2: // delta: move right and up
            // Both moves are unsigned. Past the right edge nothing is painted until an end of line
            // resets x, and a y past the last row ends the loop.
            x += in.U8("RLE delta");
            y += in.U8("RLE delta");
            break;
        default: { // absolute run, padded to a 16-bit boundary
            // Five RLE4 pixels take (5 + 1) / 2 = 3 bytes and one of padding, so 4 are read. The
            // padding must be consumed or the next count would be read from the wrong byte.
            const size_t bytes = four ? (value + 1u) / 2 : value;
            const uint8_t* p = in.Bytes(bytes + (bytes & 1), "RLE absolute run");
            if (image)
                for (int i = 0; i < value && x < width; ++i)
                    put(four ? ((i % 2 == 0) ? p[i / 2] >> 4 : p[i / 2] & 0x0F) : p[i]);
            break;
        }
        }
    }
}

QImage DecodeRle(TCursor& in, const TInfo& info) {
    // The first pass runs on a copy, so in still stands at the start of the stream for the
    // painting pass.
    TCursor probe = in;
    WalkRle(probe, info, nullptr);
    // Pixels the stream skips or never reaches take colour index 0.
    QImage image = NewImage(info, false);
    image.fill(PaletteColour(info, 0));
    WalkRle(in, info, &image);
    return image;
}

} // namespace

QImage DecodeBmp(const QByteArray& data, int64_t maxPixels) {
    if (data.isEmpty()) return QImage();
    TCursor in(data);
    TInfo info = ReadHeaders(in, size_t(data.size()));
    // Has to be set before a decoder runs, since ReadHeaders leaves the default bound in place.
    info.MaxPixels = maxPixels;
    // A zero side gives an empty picture rather than an error, provided the headers passed their
    // checks.
    if (info.Width == 0 || info.Height == 0) return QImage();
    in.Seek(info.PixelOffset, "pixel offset");
    if (info.Compression == BI_RLE8 || info.Compression == BI_RLE4) return DecodeRle(in, info);
    return DecodeUncompressed(in, info);
}

namespace {

// The largest file worth reading: the pixels of the biggest allowed picture
// plus room for headers, colour table and a gap before the pixels.
constexpr qint64 MaxBmpFileBytes = MaxBitmapPixels * 4 + (qint64(16) << 20);

// Reads to the end of the file or to MaxBmpFileBytes, whichever comes first. A longer file is cut
// there without an error from this function.
QByteArray ReadWholeFile(const QString& path) {
    const QString fullPath = QFileInfo(path).absoluteFilePath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileOpenError(fullPath, SysErrorMessage(errno));
    struct Closer {
        int fd;
        // Closes the descriptor on every way out, including the throws below.
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw FileOpenError(fullPath, SysErrorMessage(errno));
    // A directory can be opened read-only, and only reading it would fail, so it is caught here
    // with a fitting reason.
    if (S_ISDIR(st.st_mode)) throw FileOpenError(fullPath, SysErrorMessage(EISDIR));

    QByteArray data;
    // Only a hint for reserve. Pipes and devices have no useful size and a file may change while
    // it is read, so the loop goes by what read returns.
    const qint64 expected = S_ISREG(st.st_mode) ? std::min<qint64>(st.st_size, MaxBmpFileBytes) : 0;
    data.reserve(expected);
    char buffer[1 << 16];
    while (data.size() < MaxBmpFileBytes) {
        const ssize_t n = ::read(
            fd, buffer, size_t(std::min<qint64>(sizeof buffer, MaxBmpFileBytes - data.size())));
        if (n < 0) {
            // A signal arrived before any data did; the read is simply repeated.
            if (errno == EINTR) continue;
            throw StreamReadError(QStringLiteral("read failed"));
        }
        if (n == 0) break;
        data.append(buffer, n);
    }
    return data;
}

void PutU16(char*& p, uint16_t v) {
    *p++ = char(v & 0xFF);
    *p++ = char(v >> 8);
}
// Moves the caller's pointer on, so successive calls lay the header fields out in order. The
// caller must have room for them.
void PutU32(char*& p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        *p++ = char((v >> (8 * i)) & 0xFF);
}

} // namespace

QImage LoadBmpFile(const QString& path) {
    return DecodeBmp(ReadWholeFile(path));
}

void WriteBmp(const QImage& source, QIODevice& out) {
    CheckNotEmpty(source);
    const int64_t width = source.width(), height = source.height();
    const int64_t pixelBytes = BitmapByteCount(width, height);
    if (pixelBytes < 0) CheckBitmapSize(width, height);
    // The row loop below reads pixels as QRgb, which both of these formats store directly.
    const QImage image =
        source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32
            ? source
            : source.convertToFormat(QImage::Format_RGB32);
    constexpr int64_t headers = 14 + 40;
    char head[headers];
    char* p = head;
    // BITMAPFILEHEADER
    *p++ = 'B';
    *p++ = 'M';
    PutU32(p, uint32_t(headers + pixelBytes));
    PutU32(p, 0);
    PutU32(p, uint32_t(headers));
    // BITMAPINFOHEADER, 96 pixels per inch
    PutU32(p, 40);
    PutU32(p, uint32_t(width));
    // A positive height declares bottom-up rows, so the loop below must start at the last one.
    PutU32(p, uint32_t(height));
    PutU16(p, 1);
    PutU16(p, 32);
    PutU32(p, BI_RGB);
    PutU32(p, uint32_t(pixelBytes));
    // Pixels per metre: 96 / 0.0254 is 3779.5, rounded up.
    PutU32(p, 3780);
    PutU32(p, 3780);
    PutU32(p, 0);
    PutU32(p, 0);
    auto put = [&](const char* data, qint64 size) {
        // A short write counts as a failure too, so a truncated picture is not passed over.
        if (out.write(data, size) != size) throw StreamWriteError(out.errorString());
    };
    put(head, headers);
    // Rows bottom-up as B, G, R and an unused byte, a few rows at a time.
    const int64_t rowBytes = width * 4;
    // Blocks hold about 1 MiB: a width of 1000 gives 4000-byte rows and 262 rows per block. A row
    // longer than that still gets a block of its own. Rows of 32-bit pixels need no padding.
    const int64_t rowsPerBlock = std::max<int64_t>(1, (int64_t(1) << 20) / rowBytes);
    std::vector<char> block(size_t(rowBytes * std::min(rowsPerBlock, height)));
    // y has no step here because the inner loop moves it down, and it carries over from one block
    // to the next.
    for (int64_t y = height - 1; y >= 0;) {
        char* d = block.data();
        int64_t rows = 0;
        for (; rows < rowsPerBlock && y >= 0; ++rows, --y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(int(y)));
            for (int64_t x = 0; x < width; ++x) {
                *d++ = char(qBlue(row[x]));
                *d++ = char(qGreen(row[x]));
                *d++ = char(qRed(row[x]));
                *d++ = 0;
            }
        }
        put(block.data(), rows * rowBytes);
    }
}

QByteArray EncodeBmp(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WriteBmp(image, buffer);
    return bytes;
}

void SaveBmpFile(const QImage& image, const QString& path) {
    SavePicture(image, path, TPictureFormat::Bmp);
}
