// Any text: a number or the conversion error, and both entry points agree.
#include "Errors.h"
#include "StrToInt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    int32_t value = 0;
    const bool ok = TryStrToInt(text, value);
    try {
        if (StrToInt(text) != value || !ok) std::abort();
    } catch (const EConvertError&) {
        if (ok) std::abort();
    }
    return 0;
}
