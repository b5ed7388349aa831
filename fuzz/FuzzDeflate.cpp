// Any rows: the run coder's stream inflates (zlib checks every code and the
// Adler-32) to exactly those rows, in any bands.
#include "RunDeflate.h"

#include <QByteArray>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t pixelBytes = data[0] & 1 ? 4 : 3;
    const size_t width = 1 + (size_t(data[1]) << 8 | data[2]) % 12000;
    const size_t band = 1 + data[3] % 16;
    const size_t rowBytes = width * pixelBytes + 1;
    const size_t height = (size - 4 + rowBytes - 1) / rowBytes;
    std::vector<uint8_t> rows(height * rowBytes);
    std::memcpy(rows.data(), data + 4, size - 4);
    TRunDeflater deflater;
    deflater.Start(rowBytes, pixelBytes);
    std::vector<uint8_t> out;
    for (size_t y = 0; y < height; y += band) {
        const auto coded =
            deflater.Block(rows.data(), y, std::min(height, y + band), y + band >= height);
        out.insert(out.end(), coded.begin(), coded.end());
    }
    uint32_t a = 1, b = 0;
    for (const uint8_t byte : rows) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    QByteArray stream(6, '\0');
    qToBigEndian(uint32_t(rows.size()), stream.data());
    stream[4] = '\x78';
    stream[5] = '\x01';
    stream.append(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
    QByteArray adler(4, '\0');
    qToBigEndian(b << 16 | a, adler.data());
    const QByteArray back = qUncompress(stream + adler);
    if (size_t(back.size()) != rows.size() ||
        std::memcmp(back.constData(), rows.data(), rows.size()))
        std::abort();
    return 0;
}
