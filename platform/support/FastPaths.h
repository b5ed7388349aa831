// How often each fast path ran, so that a test comparing a fast path with the
// plain one can also see that the fast one was taken. Process-wide counts,
// added to with relaxed atomics: they order nothing.
#pragma once

#include <cstddef>
#include <cstdint>

enum class TFastPath {
    LayoutReused,       // a measured text drawn from its kept lines
    LayoutLaidAgain,    // a measured text laid out anew to be drawn
    CardDrawnAgain,     // a card written in bands drawn again whole (ink past the margin)
    MapMergedFromAhead, // a coverage map taken from the glyphs drawn ahead
    GlyphByPainter,     // a glyph left to Qt's painter
    PngBlock,           // a block of a big PNG deflated apart
    KeptLine,           // a header line measured before on this thread, handed out again
    KeptTile,           // an avatar tile made before on this thread, handed out again
    KeptFonts,          // a text's fonts found before on this thread, handed out again
    ParallelFill,       // a big new picture filled in two halves at once
    MissingGlyph,       // a glyph no font has, drawn as the face's box
    Count
};

void CountFastPath(TFastPath path, uint64_t times = 1);
uint64_t FastPathCount(TFastPath path);

// The counts since it was made, for a test to read about what it did.
class TFastPathCounts {
public:
    TFastPathCounts();
    uint64_t operator[](TFastPath path) const;

private:
    uint64_t FStart[size_t(TFastPath::Count)];
};
