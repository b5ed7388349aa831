// Any rows: the run coder's stream inflates (zlib checks every code and the
// Adler-32) to exactly those rows, in any bands, by one coder or by several
// one after another.
#include "RunStream.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t pixelBytes = data[0] & 1 ? 4 : 3;
    const size_t width = 1 + (size_t(data[1]) << 8 | data[2]) % 12000;
    const size_t band = 1 + data[3] % 16;
    const size_t apart = data[0] & 2 ? 1 + (data[3] >> 4) : 0; // rows a coder, or all
    const size_t rowBytes = width * pixelBytes + 1;
    const size_t height = (size - 4 + rowBytes - 1) / rowBytes;
    std::vector<uint8_t> rows(height * rowBytes);
    std::memcpy(rows.data(), data + 4, size - 4);
    const QByteArray back =
        ZlibInflated(RunDeflated(rows.data(), height, rowBytes, pixelBytes, band, apart),
                     rows.data(), rows.size());
    if (size_t(back.size()) != rows.size() ||
        std::memcmp(back.constData(), rows.data(), rows.size()))
        std::abort();
    return 0;
}
