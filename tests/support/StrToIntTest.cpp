/*
 * Runs StrToInt over a table of texts, each paired with the integer it gives or with nullopt when
 * it must be refused. One parameterised body serves both kinds: it compares the value, or it
 * expects an EConvertError that quotes the text. PrintTo is found by googletest through the case's
 * type and makes blanks and full-width digits readable in the output.
 */
#include "StrToInt.h"
#include "Errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>

namespace {

struct TCase {
    const char16_t* Text;
    std::optional<int32_t> Value; // nullopt: the text is rejected
};

// Shown (and in CTest's names) as the text, what is not printable ASCII escaped.
void PrintTo(const TCase& c, std::ostream* out) {
    *out << '"';
    for (const char16_t* p = c.Text; *p; ++p) {
        if (*p > u' ' && *p < 0x7F) {
            *out << char(*p);
        } else {
            // Holds a backslash, the u, four hex digits and the terminating zero: 7 bytes for any
            // char16_t.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(*p));
            *out << escaped;
        }
    }
    *out << '"';
}

class StrToIntTest : public testing::TestWithParam<TCase> {};

TEST_P(StrToIntTest, FollowsTheConversionRule) {
    const QString text = QString::fromUtf16(GetParam().Text);
    if (GetParam().Value) {
        EXPECT_EQ(StrToInt(text), *GetParam().Value) << text.toStdString();
    } else {
        // Reaching ADD_FAILURE means that nothing was thrown.
        try {
            StrToInt(text);
            ADD_FAILURE() << "accepted: " << text.toStdString();
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        }
    }
}

// Decimal texts must fit int32_t, while hex ones may fill all 32 bits and wrap: $80000000 gives
// INT32_MIN. Leading zeros don't count towards the limit, so nine-digit $000000001 is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntTest,
    testing::Values(
        TCase{u"400", 400}, TCase{u" 400", 400}, TCase{u"   +400", 400}, TCase{u"-400", -400},
        TCase{u"400 ", std::nullopt}, TCase{u"\t400", std::nullopt}, TCase{u"", std::nullopt},
        TCase{u"   ", std::nullopt}, TCase{u"+", std::nullopt}, TCase{u"- 1", std::nullopt},
        TCase{u"4 00", std::nullopt}, TCase{u"２", std::nullopt}, TCase{u"４００", std::nullopt},
        TCase{u"2147483647", 2147483647}, TCase{u"2147483648", std::nullopt},
        TCase{u"-2147483648", INT32_MIN}, TCase{u"-2147483649", std::nullopt},
        TCase{u"0000000000002147483647", 2147483647}, TCase{u"$190", 400}, TCase{u"x190", 400},
        TCase{u"X190", 400}, TCase{u"0x190", 400}, TCase{u"0X190", 400}, TCase{u"$ff", 255},
        TCase{u"$FFFFFFFF", -1}, TCase{u"$7FFFFFFF", INT32_MAX}, TCase{u"$80000000", INT32_MIN},
        TCase{u"$000000001", 1}, TCase{u"$100000000", std::nullopt}, TCase{u"-$10", -16},
        TCase{u"+$10", 16}, TCase{u"$", std::nullopt}, TCase{u"0x", std::nullopt},
        TCase{u"$G", std::nullopt}, TCase{u"$-1", std::nullopt}, TCase{u"0", 0}, TCase{u"00", 0},
        TCase{u"1e3", std::nullopt}, TCase{u"\u00a0400", std::nullopt}),
    // Named by their place, so the names stay the same from build to build.
    [](const testing::TestParamInfo<TCase>& info) { return std::to_string(info.index); });

} // namespace
