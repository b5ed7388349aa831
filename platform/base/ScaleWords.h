// The scales a card is drawn at, and the words that name them. Free of Qt,
// so that the renderer's front end checks --scale before any library loads.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

// The scales a text may name, as messages say them.
inline constexpr std::string_view ScaleRule = "1.25, 1.5 or a whole number from 1 to 20";

// The scale a text names: 1.25, 1.5, or a whole number from 1 to 20.
inline std::optional<double> ScaleOfText(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    if (value == 1.25 || value == 1.5) return value;
    for (int s = 1; s <= 20; ++s)
        if (value == s) return value;
    return std::nullopt;
}
