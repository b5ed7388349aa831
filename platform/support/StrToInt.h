// Text to integer, as the window reads its size fields.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// Text to integer: leading spaces, optional sign, decimal or "$"/"x"/"0x"
// hexadecimal of at most eight digits; anything else raises EConvertError.
int32_t StrToInt(const QString& text);
// The same rule without raising; false when the text is not an integer.
bool TryStrToInt(const QString& text, int32_t& value);

// The whole number a JSON number is: finite, with no fraction, and within
// the 2^53 a double holds exactly; nothing otherwise (so that no cast of a
// stranger's number overflows).
std::optional<int64_t> WholeNumberOf(double value);
