// The scales a card is drawn at, and the words that name them. Free of Qt,
// so that the renderer's front end checks --scale before any library loads.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

// The scale a text names: 1, 1.25, 1.5, 2, 3 or 4.
inline std::optional<double> ScaleOfText(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    for (const double s : {1.0, 1.25, 1.5, 2.0, 3.0, 4.0})
        if (value == s) return s;
    return std::nullopt;
}
