// Text drawing and measuring in a rectangle, left and top aligned.
#pragma once

#include "Graphics.h"

#include <QGlyphRun>
#include <QList>
#include <QString>

enum : unsigned {
    DT_WORDBREAK = 0x0010,      // wrap between words at the right edge
    DT_CALCRECT = 0x0400,       // measure only: set the rectangle to the text block
    DT_WORD_ELLIPSIS = 0x40000, // no wrapping; a line that does not fit ends in "…"
};

// Draws (or with DT_CALCRECT measures) the text in the canvas's font.
// Line breaks (CR LF, a lone CR or LF) start new lines; lines follow at the
// font's cell height; output is clipped to the rectangle. With DT_CALCRECT
// the rectangle's bottom becomes the text block's, and its right the right
// edge of its widest line. Returns the height of the text block.
int DrawTextW(TCanvas& canvas, const QString& text, TRect& rect, unsigned flags);

// Lines are drawn when their cells come within this many cells of the
// clip, so that a band of a taller picture shows the ink that reaches into
// it past the cells of lines outside it.
constexpr int InkReachCells = 2;
// Whether the ink of a line drawn on this thread since ResetInkReach reached
// farther than that past its cell (or as far as is not known), so that a
// picture drawn in bands may lack some of it.
void ResetInkReach();
bool InkReachedFarther();

// The glyphs the text is drawn with in the font, unwrapped, in the order of
// its lines: which font each run comes from and its glyph indexes.
QList<QGlyphRun> GlyphRunsOf(const TFont& font, const QString& text);
