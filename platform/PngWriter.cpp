#include "PngWriter.h"

#include "FastPaths.h"
#include "SysUtils.h"
#include "ThreadBudget.h"

#include <QtEndian>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

void Put(QIODevice& out, const void* data, qint64 size) {
    if (out.write(static_cast<const char*>(data), size) != size)
        throw StreamWriteError(out.errorString());
}

// PNG: 8-bit RGB (RGBA for a picture with alpha), rows unfiltered and
// deflated at level 1. Measured on a 100,000-character card, this is the
// fastest choice and still smaller than libpng's defaults: anti-aliased
// text repeats along its rows, which the row filters only hide.
class TPngWriter {
public:
    TPngWriter(QIODevice& out) : FOut(out), FStream(ThreadStream()) {}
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
            // A raw deflate stream between the zlib header and the Adler-32
            // of the rows, taken by libdeflate's vector code (zlib's own
            // costs a tenth of the picture's deflating).
            Pending(ZlibHeader, 2);
            uint32_t adler = 1;
            std::vector<uint8_t> row(rowBytes + 1);
            for (uint32_t y = 0; y < h; ++y) {
                RowOf(image, int(y), alpha, row.data());
                adler = libdeflate_adler32(adler, row.data(), row.size());
                Deflate(row.data(), row.size(), Z_NO_FLUSH);
            }
            Deflate(nullptr, 0, Z_FINISH);
            uint8_t tail[4];
            qToBigEndian(adler, tail);
            Pending(tail, 4);
            Chunk("IDAT", FBuffer.data(), FUsed);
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

    // A row as PNG stores it: the filter byte (none), then the samples, from
    // pixels 0xAARRGGBB (little-endian: the bytes B G R A). For RGB one byte
    // swap gives the bytes A R G B; moved on a byte, they are written four
    // bytes a pixel three apart, the last pixel's three bytes alone.
    static void RowOf(const QImage& image, int y, bool alpha, uint8_t* out) {
        const auto* src = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
        *out++ = 0;
        const int w = image.width();
        if (alpha) {
            for (int x = 0; x < w; ++x, out += 4) {
                const uint32_t p = src[x]; // red and blue change places
                const uint32_t rgba = (p & 0xFF00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
                std::memcpy(out, &rgba, 4);
            }
            return;
        }
        for (int x = 0; x + 1 < w; ++x, out += 3) {
            const uint32_t rgb = qFromBigEndian(src[x]) >> 8;
            std::memcpy(out, &rgb, 4);
        }
        if (w > 0) {
            out[0] = uint8_t(qRed(src[w - 1]));
            out[1] = uint8_t(qGreen(src[w - 1]));
            out[2] = uint8_t(qBlue(src[w - 1]));
        }
    }

    // One worker's deflate state and buffers, kept from block to block.
    struct TWorker {
        z_stream Z{};
        bool Ready = false;
        static constexpr size_t Window = 32768;
        std::vector<uint8_t> Raw, Data; // a block's rows; them deflated, on a byte boundary
        std::vector<uint8_t> Dictionary;
        uLong Adler = 1;
        bool Failed = false;
        TWorker() = default;
        TWorker(const TWorker&) = delete;
        TWorker& operator=(const TWorker&) = delete;
        ~TWorker() {
            if (Ready) deflateEnd(&Z);
        }

        void Deflate(const QImage& image, int from, int to, bool alpha, size_t rowBytes,
                     bool last) {
            Raw.resize((rowBytes + 1) * size_t(to - from));
            for (int y = from; y < to; ++y)
                RowOf(image, y, alpha, Raw.data() + (rowBytes + 1) * size_t(y - from));
            Adler = libdeflate_adler32(1, Raw.data(), Raw.size());
            Failed = Ready
                         ? deflateReset(&Z) != Z_OK
                         : deflateInit2(&Z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK;
            Ready = Ready || !Failed;
            if (Failed) return;
            // The rows before the block prime the window, as if the stream ran on.
            if (from > 0) {
                const int before = std::min(from, int(Window / (rowBytes + 1)) + 1);
                Dictionary.resize((rowBytes + 1) * size_t(before));
                for (int y = from - before; y < from; ++y)
                    RowOf(image, y, alpha,
                          Dictionary.data() + (rowBytes + 1) * size_t(y - from + before));
                const size_t keep = std::min(Dictionary.size(), Window);
                Failed = deflateSetDictionary(&Z, Dictionary.data() + Dictionary.size() - keep,
                                              uInt(keep)) != Z_OK;
                if (Failed) return;
            }
            Data.resize(deflateBound(&Z, uLong(Raw.size())) + 16);
            Z.next_in = Raw.data();
            Z.avail_in = uInt(Raw.size());
            Z.next_out = Data.data();
            Z.avail_out = uInt(Data.size());
            const int status = deflate(&Z, last ? Z_FINISH : Z_SYNC_FLUSH);
            Failed = last ? status != Z_STREAM_END : (status != Z_OK || Z.avail_in != 0);
            Data.resize(Data.size() - Z.avail_out);
        }
    };

    void WriteBlocks(const QImage& image, size_t rowBytes, bool alpha) {
        const int h = image.height();
        const int rows = int(std::max<size_t>(1, BlockBytes / (rowBytes + 1)));
        const int blocks = (h + rows - 1) / rows;
        CountFastPath(TFastPath::PngBlock, uint64_t(blocks));
        const TExtraThreads extra(7);
        const int count = 1 + extra.Count();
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
            std::vector<std::thread> threads;
            for (int i = 1; i < n; ++i)
                threads.emplace_back(run, i);
            run(0);
            for (std::thread& t : threads)
                t.join();
            for (int i = 0; i < n; ++i) {
                const TWorker& w = *workers[size_t(i)];
                if (w.Failed) throw StreamWriteError(QStringLiteral("zlib"));
                Chunk("IDAT", w.Data.data(), w.Data.size());
                adler = adler32_combine(adler, w.Adler, z_off_t(w.Raw.size()));
            }
        }
        uint8_t tail[4];
        qToBigEndian(uint32_t(adler), tail);
        Chunk("IDAT", tail, 4);
    }

    static constexpr int Level = 1;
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

    // Bytes of the IDAT data that are not deflated, after those that are.
    void Pending(const uint8_t* data, size_t size) {
        if (FUsed + size > FBuffer.size()) {
            Chunk("IDAT", FBuffer.data(), FUsed);
            FUsed = 0;
        }
        std::memcpy(FBuffer.data() + FUsed, data, size);
        FUsed += size;
    }

    // The stream's last bytes stay in the buffer for the checksum to join.
    void Deflate(const uint8_t* data, size_t size, int flush) {
        FStream.next_in = const_cast<Bytef*>(data);
        FStream.avail_in = uInt(size);
        for (;;) {
            FStream.next_out = FBuffer.data() + FUsed;
            FStream.avail_out = uInt(FBuffer.size() - FUsed);
            const int status = deflate(&FStream, flush);
            FUsed = FBuffer.size() - FStream.avail_out;
            if (FUsed == FBuffer.size()) {
                Chunk("IDAT", FBuffer.data(), FUsed);
                FUsed = 0;
            }
            if (status == Z_STREAM_END) return;
            if (status != Z_OK && status != Z_BUF_ERROR)
                throw StreamWriteError(QStringLiteral("zlib"));
            if (flush == Z_NO_FLUSH && FStream.avail_in == 0 && FStream.avail_out > 0) return;
        }
    }

    // One deflate state per thread, reset for each picture: setting one up
    // costs more than deflating a small card.
    static z_stream& ThreadStream() {
        struct TStream {
            z_stream Z{};
            bool Ready = false;
            ~TStream() {
                if (Ready) deflateEnd(&Z);
            }
        };
        thread_local TStream stream;
        if (!stream.Ready) {
            if (deflateInit2(&stream.Z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw StreamWriteError(QStringLiteral("zlib"));
            stream.Ready = true;
        } else if (deflateReset(&stream.Z) != Z_OK) {
            throw StreamWriteError(QStringLiteral("zlib"));
        }
        return stream.Z;
    }

    QIODevice& FOut;
    z_stream& FStream;
    std::vector<uint8_t> FBuffer = std::vector<uint8_t>(ChunkBytes);
    size_t FUsed = 0;
};

} // namespace

void WritePng(const QImage& image, QIODevice& out, double scale) {
    TPngWriter(out).Write(image, scale);
}
