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

// The glyphs the text is drawn with in the font, unwrapped, in the order of
// its lines: which font each run comes from and its glyph indexes.
QList<QGlyphRun> GlyphRunsOf(const TFont& font, const QString& text);
