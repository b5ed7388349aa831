// Emoji in laid-out text: the fonts a text is drawn in, each sequence
// shaped once by the emoji font, the glyph runs of a line without its
// stand-ins, and the emoji drawn in their places.
#pragma once

#include "Fonts.h"
#include "Graphics.h"
#include "TextPrepare.h"
#include "TextStyle.h"

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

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

    // The face of a style's face bits: bold, italic (synthesised where the
    // face has none) and the monospace face with the face's x-height.
    const QFont& Styled(uint16_t style) const;

    // The face bits of style that draw a script's characters without a
    // missing glyph, tried on sample once a thread: a script no face of the
    // style has (Arabic in an italic only Latin faces have) is drawn in the
    // nearest style that has it, upright or regular, never as boxes.
    uint16_t StyleFor(uint16_t style, int script, QStringView sample) const;

private:
    // Shared by the copies of one thread's kept fonts, so that each style's
    // face is resolved once.
    struct TStyled {
        std::array<std::optional<QFont>, 8> Faces;
        std::vector<std::pair<std::pair<uint16_t, int>, uint16_t>> Drawn; // (style, script): style
    };
    std::shared_ptr<TStyled> FStyled = std::make_shared<TStyled>();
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

// Calls visit(start, end, style) for each span of one style of a line's own
// text, its stand-ins left out, in the paragraph's positions.
template <class TVisit>
void EachTextSpan(const TPrepared& p, const QTextLine& line, qsizetype windowStart, TVisit visit) {
    const qsizetype from = windowStart + line.textStart(), to = from + line.textLength();
    auto emoji = std::lower_bound(p.Emoji.begin(), p.Emoji.end(), std::make_pair(from, 0));
    auto span = std::upper_bound(p.Styles.begin(), p.Styles.end(), from,
                                 [](qsizetype at, const TStyleSpan& s) { return at < s.End; });
    for (qsizetype at = from; at < to;) {
        if (emoji != p.Emoji.end() && emoji->first == at) {
            ++at;
            ++emoji;
            continue;
        }
        while (span != p.Styles.end() && span->End <= at)
            ++span;
        uint16_t style = 0;
        qsizetype stop = to;
        if (span != p.Styles.end() && span->Start <= at) {
            style = span->Style;
            stop = std::min(stop, span->End);
        } else if (span != p.Styles.end()) {
            stop = std::min(stop, span->Start);
        }
        if (emoji != p.Emoji.end()) stop = std::min(stop, emoji->first);
        visit(at, stop, style);
        at = stop;
    }
}

// Calls visit(run, style) for each glyph run of a line's own text.
template <class TVisit>
void EachTextRun(const TPrepared& p, const QTextLine& line, qsizetype windowStart, TVisit visit) {
    if (p.Styles.empty()) {
        for (const QGlyphRun& run : TextRuns(p, line, windowStart))
            visit(run, uint16_t(0));
        return;
    }
    EachTextSpan(p, line, windowStart, [&](qsizetype start, qsizetype end, uint16_t style) {
        for (const QGlyphRun& run : line.glyphRuns(int(start - windowStart), int(end - start)))
            visit(run, style);
    });
}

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
