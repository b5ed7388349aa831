// Any bytes as a batch, JSON Lines or CSV by the first byte: every record
// is read or refused by its number (its line or row), numbers only rise, and no record
// passes the length bound.
#include "Errors.h"
#include "FileDescriptor.h"
#include "RecordReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool csv = data[0] & 1;
    const TFd file(::memfd_create("records", MFD_CLOEXEC));
    if (!file || ::write(file.Get(), data + 1, size - 1) != ssize_t(size - 1)) std::abort();
    ::lseek(file.Get(), 0, SEEK_SET);
    constexpr qsizetype limit = 4096;
    TRecordReader reader(file.Get(), csv, limit);
    TRecord record;
    int64_t last = 0;
    while (reader.Next(record)) {
        if (record.Number <= last) std::abort();
        last = record.Number;
        if (!record.Error.isEmpty() && !record.Fields.isEmpty()) std::abort();
        qsizetype bytes = 0;
        for (const auto& [name, value] : record.Fields)
            bytes += name.size() + value.size();
        if (bytes > 2 * limit) std::abort();
        EscapeControls(record.Error);
    }
    return 0;
}
