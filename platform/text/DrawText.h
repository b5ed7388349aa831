// Text drawing and measuring in a rectangle, left and top aligned.
#pragma once

#include "GlyphInk.h"
#include "Graphics.h"
#include "TextLayout.h" // the DT_ flags

#include <QGlyphRun>
#include <QList>
#include <QString>

// Draws (or with DT_CALCRECT measures) the text in the canvas's font.
// Line breaks (CR LF, a lone CR or LF) start new lines; lines follow at the
// font's cell height; output is clipped to the rectangle. With DT_CALCRECT
// the rectangle's bottom becomes the text block's, and its right the right
// edge of its widest line. Returns the height of the text block.
int DrawTextW(TCanvas& canvas, const QString& text, TRect& rect, unsigned flags);

// The text measured as DrawTextW measures it in a rectangle width wide,
// with its lines kept (wrapped text) for DrawLaidText; styles (one set for
// each code unit) style its spans.
TLaidText MeasureText(const TFont& font, const QString& text, int width, unsigned flags,
                      TStyleMap styles = {});

// What a drawing did: the text block's height, and whether the ink of a
// line it drew reached farther than InkReachCells cells past the line's cell
// (or as far as is not known), so that a picture drawn in bands may lack
// some of it.
struct TDrawnText {
    int Height = 0;
    bool InkPastMargin = false;
};

// A text laid out unscaled and drawn Factor times larger: its lines those
// of LayoutWidth (unscaled pixels), each glyph Factor times its size at
// Factor times its place, so that the drawing is the unscaled one enlarged.
struct TTextScale {
    double Factor = 1;
    qreal LayoutWidth = 0; // with Factor 1, the rectangle's width
};

// Draws a measured text as DrawTextW draws it, in the canvas's font and
// colours, from the kept lines where they serve the rectangle's width, and
// laid out anew where not. Lines wholly outside the clip (with the margin)
// are only counted, so a band of a tall card costs only its own lines.
// The rectangle is in the picture's pixels, scaled or not.
// Styled spans take their colours from colours.
TDrawnText DrawLaidText(TCanvas& canvas, const TLaidText& text, const TRect& rect, unsigned flags,
                        const TTextScale& scale = {}, const TStyleColours& colours = {});

// The glyphs the text is drawn with in the font, unwrapped, in the order of
// its lines: which font each run comes from and its glyph indexes.
QList<QGlyphRun> GlyphRunsOf(const TFont& font, const QString& text);

// The pixels a measured text's lines from firstLine on colour when drawn in
// font (the font it was measured in) with its rectangle's top left at
// (left, top), unscaled or at a scale.
TInkBox InkOf(const TLaidText& text, const TFont& font, int32_t left, int32_t top,
              int64_t firstLine = 0, const TTextScale& scale = {});
