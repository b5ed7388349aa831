// Any bytes as an avatar of one format, read as a card's tile reads it:
// a tile of 32-bit pixels or one of the readers' orderly errors. The target
// is built once a format (MARVOLET_FUZZ_FORMAT); the input's first bytes are
// made that format's signature, so every run reaches its reader.
#include "AvatarCache.h"
#include "Errors.h"
#include "PictureReaders.h"

#include <QGuiApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::string_view Format = MARVOLET_FUZZ_FORMAT;

// The signature of the format, and where in the file it stands.
struct TSignature {
    const char* Bytes;
    size_t Size, At;
};

constexpr TSignature Signatures[] = {
    {"\x89PNG\r\n\x1a\n", 8, 0},
    {"RIFF", 4, 0},
    {"WEBP", 4, 8},
    {"ftypheic", 8, 4},
    {"\xFF\xD8\xFF", 3, 0},
    {"GIF89a", 6, 0},
    {"II*\0", 4, 0},
    {"\0\0\1\0", 4, 0},
    {"BM", 2, 0},
};

// The signatures this target's format needs.
std::span<const TSignature> SignaturesOf() {
    const auto of = [](size_t from, size_t n) {
        return std::span<const TSignature>(Signatures + from, n);
    };
    if (Format == "png") return of(0, 1);
    if (Format == "webp") return of(1, 2);
    if (Format == "heif") return of(3, 1);
    if (Format == "jpeg") return of(4, 1);
    if (Format == "gif") return of(5, 1);
    if (Format == "tiff") return of(6, 1);
    if (Format == "ico") return of(7, 1);
    return of(8, 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const TSignature& s : SignaturesOf()) {
        if (size_t(bytes.size()) < s.At + s.Size) bytes.resize(qsizetype(s.At + s.Size), '\0');
        std::memcpy(bytes.data() + s.At, s.Bytes, s.Size);
    }
    // Read by path, as an uploaded avatar is: from a file in memory.
    const int fd = ::memfd_create("fuzz-avatar", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) std::abort();
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    // The tile's sampling at 1x, 2x and 3x.
    const int side = 47 * (1 + int(size % 3));
    try {
        const QImage tile = LoadPictureFile(path, TSampling{side, side});
        if (!tile.isNull() && tile.depth() != 32) std::abort();
        if (tile.width() > side || tile.height() > side) std::abort();
    } catch (const Exception&) {
    }
    // The same bytes as a portrait's square: its size from the headers alone.
    try {
        const QImage square = LoadCoveredPicture(path, side);
        if (!square.isNull() && (square.depth() != 32 || square.width() != square.height()))
            std::abort();
        if (square.width() > side * 16) std::abort();
    } catch (const Exception&) {
    }
    ::close(fd);
    return 0;
}
