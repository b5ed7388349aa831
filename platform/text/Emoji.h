// Emoji in laid-out text: the fonts a text is drawn in, each sequence
// shaped once by the emoji font, the glyph runs of a line without its
// stand-ins, and the emoji drawn in their places.
#pragma once

#include "Fonts.h"
#include "Graphics.h"
#include "TextPrepare.h"

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <optional>

class TGlyphInk;
struct TInkBox;

constexpr int StandInPixels = 2;

// The fonts of one text: its face, the colour emoji font, and the font of
// the emoji stand-ins, whose own advance is widened to each sequence's; that
// one is loaded only for a text with emoji.
struct TFonts {
    TFonts(QFont face, QFont emoji) : Face(std::move(face)), Emoji(std::move(emoji)) {}

    QFont Face;
    QFont Emoji;

    const QFont& StandInFont() const {
        if (!FStandIn) {
            FStandIn = ResolveFont(QString(), StandInPixels);
            FStandInAdvance = QFontMetricsF(*FStandIn).horizontalAdvance(QChar(StandIn));
        }
        return *FStandIn;
    }
    qreal StandInAdvance() const {
        StandInFont();
        return FStandInAdvance;
    }

private:
    mutable std::optional<QFont> FStandIn;
    mutable qreal FStandInAdvance = 0;
};

// An emoji sequence as the emoji font draws it: its glyph runs, with the
// baseline at y = 0, and its width.
struct TShapedEmoji {
    QList<QGlyphRun> Runs;
    qreal Advance = 0;
};

// Each sequence is shaped once per thread and size.
const TShapedEmoji& ShapeEmoji(const QString& sequence, const QFont& emoji);

TFonts FontsOf(const TFont& font);

// The glyph runs of a line's own text, without the emoji stand-ins: known
// by their places in the text, never by the size of their glyphs.
QList<QGlyphRun> TextRuns(const TPrepared& p, const QTextLine& line, qsizetype windowStart);

// Calls visit(shaped, at) for every emoji of a line, at its baseline's left
// end relative to the line's layout.
template <class TVisit>
void EachEmoji(const TPrepared& p, const TFonts& fonts, const QTextLine& line,
               qsizetype windowStart, TVisit visit) {
    const qsizetype from = windowStart + line.textStart(), to = from + line.textLength();
    const qreal baseline = line.y() + line.ascent();
    auto it = std::lower_bound(p.Emoji.begin(), p.Emoji.end(), std::make_pair(from, 0));
    for (; it != p.Emoji.end() && it->first < to; ++it) {
        const int at = int(it->first - windowStart);
        const qreal x = std::min(line.cursorToX(at), line.cursorToX(at + 1));
        visit(ShapeEmoji(p.Sequences[size_t(it->second)], fonts.Emoji), QPointF(x, baseline));
    }
}

// Draws a run of the emoji font at origin from the glyph cache, noting its
// reach in ink.
void DrawEmojiRun(QPainter& painter, TGlyphInk& ink, QPointF origin, const QGlyphRun& run);

// The pixels DrawEmojiRun colours for the run at origin.
TInkBox EmojiInkBox(QPointF origin, const QGlyphRun& run);
