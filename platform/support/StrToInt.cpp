/*
 * Reads integers strictly. TryStrToInt goes through the text once, past spaces, sign and prefix,
 * and the prefix decides between hexadecimal and decimal digits; StrToInt calls it and turns false
 * into an exception. WholeNumberOf stands apart from both and checks a double before casting it.
 */
#include "StrToInt.h"

#include "Errors.h"

#include <cmath>
#include <limits>

namespace {

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

} // namespace

// Writes value only on success, so a caller's number survives a false. A trailing space is refused
// like any other non-digit.
bool TryStrToInt(const QString& text, int32_t& value) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    // Refuses text with no digits, such as "", "-" or "$".
    if (i >= n) return false;

    if (hex) {
        // At most eight significant digits: leading zeros do not count.
        uint32_t bits = 0;
        int significant = 0;
        for (; i < n; ++i) {
            const int d = HexDigit(text[i]);
            if (d < 0) return false;
            if (significant > 0 || d != 0) ++significant;
            if (significant > 8) return false;
            bits = (bits << 4) | uint32_t(d);
        }
        // The 32 bits are a signed number, negated after a minus sign.
        const int64_t signedBits = int32_t(bits);
        // "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1. The negation is done in 64 bits because
        // that of "$80000000" does not fit in 32.
        const int64_t result = negative ? -signedBits : signedBits;
        value = int32_t(uint32_t(uint64_t(result)));
        return true;
    }

    int64_t magnitude = 0;
    // The negative side reaches one further: "-2147483648" is read, "2147483648" is refused.
    const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < u'0' || u > u'9') return false;
        magnitude = magnitude * 10 + (u - u'0');
        // Tested after each digit, so a long run of digits stops here before the 64 bits can
        // overflow.
        if (magnitude > limit) return false;
    }
    value = int32_t(negative ? -magnitude : magnitude);
    return true;
}

int32_t StrToInt(const QString& text) {
    int32_t value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return value;
}

std::optional<int64_t> WholeNumberOf(double value) {
    constexpr double exact = 9007199254740992.0; // 2^53
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > exact)
        return std::nullopt;
    return int64_t(value);
}
