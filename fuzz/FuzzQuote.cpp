// Any bytes as quote-api's request: read or refused as quote-api refuses
// it, within the bounds; every entity kept lies inside its text, and only
// quote-api's own type words reach its header.
#include "AvatarFetch.h"
#include "Errors.h"
#include "QuoteApi.h"
#include "RecordReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    if (JsonShapeFault(body)) return 0;
    TRequestBounds bounds;
    bounds.Messages = 16;
    bounds.MessageChars = 1024;
    bounds.FieldChars = 128;
    try {
        const TQuoteRequest q = QuoteRequestOf(
            QuoteProps({{QStringLiteral("scale"), QStringLiteral("3")}}, body),
            [](size_t, TQuotePicture, const QString& address) { Base64Bytes(address); }, bounds);
        for (const TThreadMessage& m : q.Messages) {
            if (m.Nick.size() > bounds.FieldChars || m.Text.size() > bounds.MessageChars)
                std::abort();
            for (const TEntity& e : m.Entities)
                if (e.Offset < 0 || e.Length <= 0 || e.Offset > m.Text.size() - e.Length)
                    std::abort();
        }
        const QByteArray word = QuoteTypeWord(q.Type);
        if (word != "quote" && word != "image" && word != "stories" && word != "png") std::abort();
        if (!(q.Scale >= 1 && q.Scale <= 20) || q.Width < 1) std::abort();
    } catch (const Exception&) {
    }
    return 0;
}
