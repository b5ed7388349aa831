// Styles of spans of a text, as a message's entities ask them: a bit set for
// each code unit of the text, drawn by the same glyph path as plain text.
#pragma once

#include "Graphics.h"

#include <QtGlobal>

#include <cstdint>
#include <vector>

enum TTextStyle : uint16_t {
    TsBold = 1,
    TsItalic = 2,
    TsUnderline = 4,
    TsStrike = 8,
    TsSpoiler = 16, // covered by a cell of the spoiler's colour
    TsMono = 32,    // the monospace face, at the text face's apparent size
    TsLink = 64,    // in the link's colour
    TsGround = 128, // on the code's ground
};

// The styles that choose a face; the others are drawn over or under glyphs.
constexpr uint16_t FaceStyles = TsBold | TsItalic | TsMono;

// A text's styles: one set per UTF-16 code unit, or none for a plain text.
using TStyleMap = std::vector<uint16_t>;

// A span of a prepared paragraph in one style, its end exclusive.
struct TStyleSpan {
    qsizetype Start = 0, End = 0;
    uint16_t Style = 0;
    bool operator==(const TStyleSpan&) const = default;
};

// The colours of the styles that have their own.
struct TStyleColours {
    TColor Link = RGBColor(0, 110, 200);
    TColor Ground = RGBColor(240, 240, 240);
    TColor Spoiler = RGBColor(150, 150, 150);
};
