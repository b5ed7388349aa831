// Any bytes: a picture or one of the reader's orderly errors.
#include "BmpCodec.h"
#include "Errors.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        // A smaller bound keeps runs fast; the bound's own check is the same code.
        DecodeBmp(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), 1 << 22);
    } catch (const EReadError&) {
    } catch (const EInvalidGraphic&) {
    } catch (const EOutOfResources&) {
    }
    return 0;
}
