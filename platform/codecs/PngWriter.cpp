#include "PngWriter.h"

#include "Errors.h"
#include "FastPaths.h"
#include "RunDeflate.h"
#include "ThreadBudget.h"

#include <QtEndian>

#include <libdeflate.h>
#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
#define MARVOLET_SSSE3_ROWS 1
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

#ifdef MARVOLET_SSSE3_ROWS
// Pixels [0, w) of a row, four a step with one byte shuffle: the bytes
// B G R A to R G B A (alpha) or R G B. Stops where a step would write past
// the row (an RGB step writes 16 bytes for its 12), leaving the rest to the
// caller.
__attribute__((target("ssse3"))) int RowsSsse3(const uint32_t* src, int w, uint8_t* out,
                                               bool alpha) {
    const __m128i order =
        alpha ? _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
              : _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const size_t bytes = alpha ? 4 : 3;
    const int ahead = alpha ? 4 : 6;
    int x = 0;
    for (; x + ahead <= w; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + bytes * size_t(x)),
                         _mm_shuffle_epi8(pixels, order));
    }
    return x;
}

// Asked while the library's statics are made, perhaps before the compiler's
// own start-up has read the processor's features: it reads them first.
const bool HasSsse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
#endif

void Put(QIODevice& out, const void* data, qint64 size) {
    if (out.write(static_cast<const char*>(data), size) != size)
        throw StreamWriteError(out.errorString());
}

// PNG: 8-bit RGB (RGBA for a picture with alpha), rows unfiltered: anti-
// aliased text repeats along its rows, which the row filters only hide. A
// card is deflated by the run coder, which looks for the repeats cards are
// made of; a big picture by zlib at level 1, in blocks on several cores.
class TPngWriter {
public:
    explicit TPngWriter(QIODevice& out) : FOut(out) {}
    TPngWriter(const TPngWriter&) = delete;
    TPngWriter& operator=(const TPngWriter&) = delete;

    void Write(const QImage& image, double scale) {
        const bool alpha = image.hasAlphaChannel();
        const int channels = alpha ? 4 : 3;
        const uint32_t w = uint32_t(image.width()), h = uint32_t(image.height());
        Put(FOut, "\x89PNG\r\n\x1a\n", 8);
        std::array<uint8_t, 13> header{};
        qToBigEndian(w, header.data());
        qToBigEndian(h, header.data() + 4);
        header[8] = 8;
        header[9] = alpha ? 6 : 2;
        Chunk("IHDR", header.data(), header.size());
        std::array<uint8_t, 9> phys{};
        const auto perMetre = uint32_t(std::lround(96.0 * scale / 0.0254));
        qToBigEndian(perMetre, phys.data());
        qToBigEndian(perMetre, phys.data() + 4);
        phys[8] = 1;
        Chunk("pHYs", phys.data(), phys.size());

        const size_t rowBytes = size_t(w) * channels;
        if (size_t(image.sizeInBytes()) >= BlockWiseBytes) {
            WriteBlocks(image, rowBytes, alpha);
        } else {
            WriteRows(image, rowBytes + 1, alpha ? 4 : 3);
        }
        Chunk("IEND", nullptr, 0);
    }

private:
    // A big picture is deflated in blocks of rows, each on its own and on as
    // many cores as there are, then joined into one stream, as pigz does.
    // The blocks depend only on the picture, so the file is the same on any
    // machine.
    static constexpr size_t BlockWiseBytes = size_t(32) << 20;
    static constexpr size_t BlockBytes = size_t(1) << 20;
    static constexpr size_t BandBytes = size_t(256) << 10;

    // A row as PNG stores it: the filter byte (none), then the samples, from
    // pixels 0xAARRGGBB (little-endian: the bytes B G R A). For RGB one byte
    // swap gives the bytes A R G B; moved on a byte, they are written four
    // bytes a pixel three apart, the last pixel's three bytes alone.
    static void RowOf(const QImage& image, int y, bool alpha, uint8_t* out) {
        Q_ASSERT(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32);
        const auto* src = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
        *out++ = 0;
        const int w = image.width();
        if (alpha) {
            int x = 0;
#ifdef MARVOLET_SSSE3_ROWS
            if (HasSsse3) x = RowsSsse3(src, w, out, true);
            out += 4 * size_t(x);
#endif
            for (; x < w; ++x, out += 4) {
                const uint32_t p = src[x]; // red and blue change places
                const uint32_t rgba = (p & 0xFF00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
                std::memcpy(out, &rgba, 4);
            }
            return;
        }
        int x = 0;
#ifdef MARVOLET_SSSE3_ROWS
        if (HasSsse3) x = RowsSsse3(src, w, out, false);
        out += 3 * size_t(x);
#endif
        for (; x + 1 < w; ++x, out += 3) {
            const uint32_t rgb = qFromBigEndian(src[x]) >> 8;
            std::memcpy(out, &rgb, 4);
        }
        if (w > 0) {
            out[0] = uint8_t(qRed(src[w - 1]));
            out[1] = uint8_t(qGreen(src[w - 1]));
            out[2] = uint8_t(qBlue(src[w - 1]));
        }
    }

    // One worker's coder and buffers, kept from block to block.
    struct TWorker {
        TRunDeflater Deflater;
        std::vector<uint8_t> Raw, Data; // the rows before a block, then its own; it coded
        uLong Adler = 1;
        size_t Bytes = 0; // the block's own rows' bytes

        // Rows [from, to) coded as one stream's blocks: the rows within the
        // window before them are there to be referred to, as if the stream
        // ran on; a block that is not the last ends on a byte boundary.
        void Deflate(const QImage& image, int from, int to, bool alpha, size_t rowBytes,
                     bool last) {
            const size_t stride = rowBytes + 1;
            const int before = std::min(from, int(TRunDeflater::Window / stride) + 1);
            Raw.resize(stride * size_t(before + to - from));
            for (int y = from - before; y < to; ++y)
                RowOf(image, y, alpha, Raw.data() + stride * size_t(y - from + before));
            const uint8_t* own = Raw.data() + stride * size_t(before);
            Bytes = stride * size_t(to - from);
            Adler = libdeflate_adler32(1, own, Bytes);
            Deflater.Start(stride, alpha ? 4 : 3);
            Data.clear();
            // In bands, as a card's rows are coded: a block's Huffman codes fit its band.
            const int bandRows = int(std::max<size_t>(1, BandBytes / stride));
            for (int y = before; y < before + to - from;) {
                const int n = std::min(bandRows, before + to - from - y);
                const bool end = last && y + n == before + to - from;
                const auto coded = Deflater.Block(Raw.data(), size_t(y), size_t(y + n), end);
                Data.insert(Data.end(), coded.begin(), coded.end());
                y += n;
            }
            if (!last) {
                const auto aligned = Deflater.Align();
                Data.insert(Data.end(), aligned.begin(), aligned.end());
            }
        }
    };

    void WriteBlocks(const QImage& image, size_t rowBytes, bool alpha) {
        const int h = image.height();
        const int rows = int(std::max<size_t>(1, BlockBytes / (rowBytes + 1)));
        const int blocks = (h + rows - 1) / rows;
        CountFastPath(TFastPath::PngBlock, uint64_t(blocks));
        // As many blocks at a time as threads may run (eight at most).
        const int count = std::min(8, ThreadBudget());
        Chunk("IDAT", ZlibHeader, 2);
        uLong adler = 1;
        std::vector<std::unique_ptr<TWorker>> workers;
        for (int i = 0; i < count; ++i)
            workers.push_back(std::make_unique<TWorker>());
        for (int first = 0; first < blocks; first += count) {
            const int n = std::min(count, blocks - first);
            const auto run = [&](int i) {
                const int b = first + i;
                workers[size_t(i)]->Deflate(image, b * rows, std::min(h, (b + 1) * rows), alpha,
                                            rowBytes, b == blocks - 1);
            };
            ParallelParts(n, run);
            for (int i = 0; i < n; ++i) {
                const TWorker& w = *workers[size_t(i)];
                Chunk("IDAT", w.Data.data(), w.Data.size());
                adler = adler32_combine(adler, w.Adler, z_off_t(w.Bytes));
            }
        }
        uint8_t tail[4];
        qToBigEndian(uint32_t(adler), tail);
        Chunk("IDAT", tail, 4);
    }

    static constexpr size_t ChunkBytes = size_t(1) << 16;
    static constexpr uint8_t ZlibHeader[2] = {0x78, 0x01}; // deflate, 32 KiB window, fastest

    void Chunk(const char* type, const uint8_t* data, size_t size) {
        uint8_t head[8];
        qToBigEndian(uint32_t(size), head);
        std::copy(type, type + 4, head + 4);
        Put(FOut, head, 8);
        if (size) Put(FOut, data, qint64(size));
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        if (size) crc = libdeflate_crc32(crc, data, size);
        uint8_t tail[4];
        qToBigEndian(uint32_t(crc), tail);
        Put(FOut, tail, 4);
    }

    // IDAT data, sent in chunks of ChunkBytes.
    void Append(const uint8_t* data, size_t size) {
        while (size > 0) {
            const size_t take = std::min(size, ChunkBytes - FUsed);
            std::memcpy(FBuffer.get() + FUsed, data, take);
            FUsed += take;
            data += take;
            size -= take;
            if (FUsed == ChunkBytes) {
                Chunk("IDAT", FBuffer.get(), FUsed);
                FUsed = 0;
            }
        }
    }

    // A picture of cards' size: its rows in bands, each deflated as one
    // block by the run coder, which also sees the rows just before.
    void WriteRows(const QImage& image, size_t stride, size_t pixelBytes) {
        const auto h = size_t(image.height());
        const size_t bandRows = std::max<size_t>(1, BandBytes / stride);
        const size_t keepRows = std::min(h, (TRunDeflater::Window + stride - 1) / stride);
        thread_local TRunDeflater deflater;
        deflater.Start(stride, pixelBytes);
        thread_local std::vector<uint8_t> rows; // kept: the room is the cost
        uint32_t adler = 1;
        Append(ZlibHeader, 2);
        for (size_t y = 0, kept = 0; y < h;) {
            const size_t n = std::min(bandRows, h - y);
            rows.resize((kept + n) * stride);
            for (size_t k = 0; k < n; ++k)
                RowOf(image, int(y + k), pixelBytes == 4, rows.data() + (kept + k) * stride);
            adler = libdeflate_adler32(adler, rows.data() + kept * stride, n * stride);
            y += n;
            const auto coded = deflater.Block(rows.data(), kept, kept + n, y == h);
            Append(coded.data(), coded.size());
            const size_t keep = std::min(keepRows, kept + n);
            std::memmove(rows.data(), rows.data() + (kept + n - keep) * stride, keep * stride);
            kept = keep;
        }
        uint8_t tail[4];
        qToBigEndian(adler, tail);
        Append(tail, 4);
        Chunk("IDAT", FBuffer.get(), FUsed);
    }

    QIODevice& FOut;
    std::unique_ptr<uint8_t[]> FBuffer = std::make_unique_for_overwrite<uint8_t[]>(ChunkBytes);
    size_t FUsed = 0;
};

} // namespace

void WritePng(const QImage& image, QIODevice& out, double scale) {
    TPngWriter(out).Write(image, scale);
}
