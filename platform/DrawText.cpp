/*
 * Draws laid-out text into a canvas's picture, measures the box its ink covers, and lists its
 * glyph runs. TLaidText does the layout and shows lines to a visitor: TTextDrawing paints them and
 * TInkMeasure adds up their ink. The visitor gets its lines either while LayOut works or from
 * EachKeptLine, which walks a layout made earlier. Both visitors place a line by its index times
 * the same cell height, so skipped lines must still be counted for the later ones to land
 * correctly.
 */
#include "DrawText.h"

#include "Emoji.h"
#include "FastPaths.h"
#include "GlyphInk.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace {

// Draws a line: its text's glyphs, and its emoji from the glyph cache.
void DrawLine(QPainter& painter, TGlyphInk& ink, QPointF origin, const QTextLine& line,
              const TPrepared& p, const TFonts& fonts, qsizetype windowStart) {
    for (const QGlyphRun& run : TextRuns(p, line, windowStart))
        ink.Draw(origin, run);
    if (p.Emoji.empty()) return;
    EachEmoji(p, fonts, line, windowStart, [&](const TShapedEmoji& emoji, QPointF at) {
        for (const QGlyphRun& run : emoji.Runs)
            DrawEmojiRun(painter, ink, origin + at, run);
    });
}

// Where a line's layout is placed when the line's cell has its top at row
// top: every line sits on the primary font's baseline, whatever fallback
// fonts it holds.
QPointF LineOrigin(int32_t left, int64_t top, const QFontMetrics& metrics, const QTextLine& line) {
    // The layout would put this line's baseline at origin + line.y() + line.ascent(), so both are
    // taken off. With top 100, a primary ascent of 12, line.y() 30 and line.ascent() 15, the
    // origin is 67 and the baseline lands on 112.
    const qreal baseline = qreal(top) + metrics.ascent();
    return QPointF(left, baseline - line.ascent() - line.y());
}

// Shows each kept line of a text to visit, with its index; a window of
// lines that skip(index, count) declines is only counted.
template <class TSkip>
void EachKeptLine(const TLaidText& text, TLaidText::TVisitor& visit, TSkip skip) {
    int64_t index = 0;
    for (const TLaidParagraph& laid : text.Paragraphs())
        for (size_t w = 0; w < laid.Windows.size(); ++w) {
            // Each span pairs the window's start with its number of lines.
            const int count = laid.Spans[w].second;
            if (skip(index, count)) {
                // Skipped lines still advance the index, which sets the position of those that
                // follow.
                index += count;
                continue;
            }
            for (int i = 0; i < count; ++i)
                visit.Line(index++, laid.Windows[w]->lineAt(i), laid.Text, laid.Spans[w].first);
        }
}

// The pixels a text's lines colour, measured as they are drawn.
class TInkMeasure final : public TLaidText::TVisitor {
public:
    TInkMeasure(const TFonts& fonts, int32_t left, int32_t top, int64_t firstLine)
        : FFonts(fonts), FMetrics(fonts.Face), FLeft(left), FTop(top),
          FCell(FMetrics.ascent() + FMetrics.descent()), FFirst(firstLine) {}

    void Line(int64_t index, const QTextLine& line, const TPrepared& p,
              qsizetype windowStart) override {
        if (index < FFirst) return;
        const QPointF origin = LineOrigin(FLeft, FTop + index * FCell, FMetrics, line);
        for (const QGlyphRun& run : TextRuns(p, line, windowStart))
            Box.Add(GlyphInkBox(origin, run));
        if (p.Emoji.empty()) return;
        EachEmoji(p, FFonts, line, windowStart, [&](const TShapedEmoji& emoji, QPointF at) {
            for (const QGlyphRun& run : emoji.Runs)
                Box.Add(EmojiInkBox(origin + at, run));
        });
    }

    TInkBox Box;

private:
    const TFonts& FFonts;
    // Must stay declared before FCell, whose initial value is computed from it.
    const QFontMetrics FMetrics;
    const int32_t FLeft;
    const int64_t FTop;
    const int FCell;
    const int64_t FFirst;
};

// One drawing of a text into the canvas's picture, clipped to the
// rectangle, a line at a time; the line of index i has its cell at
// rect.Top + i cells.
class TTextDrawing final : public TLaidText::TVisitor {
public:
    // Clips the rectangle to the picture in 64-bit arithmetic. If nothing is left, no painter is
    // made, Visible() is false and lines are only counted. Otherwise a painter stays open on the
    // canvas's image for as long as this object lives.
    TTextDrawing(TCanvas& canvas, const TFonts& fonts, const TRect& rect)
        : FCanvas(canvas), FFonts(fonts), FMetrics(fonts.Face), FRect(rect),
          FCell(FMetrics.ascent() + FMetrics.descent()), FReach(int64_t(InkReachCells) * FCell) {
        QImage& image = canvas.Owner().Image();
        FClipTop = std::max<int64_t>(rect.Top, 0);
        FClipBottom = std::min<int64_t>(rect.Bottom, image.height());
        const int64_t clipLeft = std::max<int64_t>(rect.Left, 0);
        const int64_t clipRight = std::min<int64_t>(rect.Right, image.width());
        if (image.isNull() || clipLeft >= clipRight || FClipTop >= FClipBottom) return;
        const QRect clip(int(clipLeft), int(FClipTop), int(clipRight - clipLeft),
                         int(FClipBottom - FClipTop));
        FPainter = std::make_unique<QPainter>(&image);
        FPainter->setClipRect(clip);
        FPainter->setFont(fonts.Face);
        const QColor colour = QColor::fromRgb(canvas.Font.Color);
        FPainter->setPen(colour);
        FInk.emplace(*FPainter, image, clip, colour);
    }

    bool Visible() const { return FPainter != nullptr; }

    // Whether any of count lines from index on has its cell within the
    // margin of the clip: lines farther away are only counted.
    bool Near(int64_t index, int64_t count) const {
        const int64_t top = int64_t(FRect.Top) + index * FCell;
        return Visible() && top < FClipBottom + FReach && top + count * FCell > FClipTop - FReach;
    }

    void Line(int64_t index, const QTextLine& line, const TPrepared& p,
              qsizetype windowStart) override {
        if (!Near(index, 1)) return;
        const int64_t top = int64_t(FRect.Top) + index * FCell;
        // The background covers the line's natural width and one cell, not the whole rectangle,
        // and is filled before the glyphs so that they stay on top.
        if (FCanvas.BkMode == TBkMode::Opaque)
            FPainter->fillRect(QRectF(FRect.Left, qreal(top), line.naturalTextWidth(), FCell),
                               QColor::fromRgb(FCanvas.Brush.Color));
        // Clears the reach of the previous line, so that the test below judges this line alone.
        FInk->ResetReach();
        DrawLine(*FPainter, *FInk, LineOrigin(FRect.Left, top, FMetrics, line), line, p, FFonts,
                 windowStart);
        // Near supposes that ink stays within FReach of its cell. Once a drawn line breaks that, a
        // skipped line might also have had ink inside the clip, so the flag stays set for the
        // caller to see.
        if (FInk->ReachTop() < top - FReach || FInk->ReachBottom() > top + FCell + FReach)
            FInkPastMargin = true;
    }

    bool InkPastMargin() const { return FInkPastMargin; }

private:
    TCanvas& FCanvas;
    const TFonts& FFonts;
    const QFontMetrics FMetrics;
    const TRect FRect;
    const int FCell;
    const int64_t FReach;
    int64_t FClipTop = 0, FClipBottom = 0;
    std::unique_ptr<QPainter> FPainter;
    // Refers to the painter, so it is declared after FPainter and thereby destroyed before it.
    std::optional<TGlyphInk> FInk;
    bool FInkPastMargin = false;
};

// Layout heights are 64-bit; a very tall text reports INT32_MAX instead of wrapping.
int HeightOf(const TLaidText& laid) {
    return int(std::min<int64_t>(laid.Height(), INT32_MAX));
}

} // namespace

int DrawTextW(TCanvas& canvas, const QString& text, TRect& rect, unsigned flags) {
    const TFonts fonts = FontsOf(canvas.Font);
    const qreal width = qreal(rect.Width());
    // Measures without painting: Left and Top stay, while Right and Bottom are set from the layout
    // and clamped to 32 bits. The width is rounded up, so 40.2 becomes 41 and the last partial
    // pixel fits.
    if (flags & DT_CALCRECT) {
        const TLaidText laid =
            TLaidText::LayOut(text, canvas.Font, fonts, flags, width, false, nullptr);
        rect.Bottom =
            int32_t(std::clamp<int64_t>(int64_t(rect.Top) + laid.Height(), INT32_MIN, INT32_MAX));
        rect.Right = int32_t(std::clamp<int64_t>(
            int64_t(rect.Left) + int64_t(std::ceil(laid.Widest())), INT32_MIN, INT32_MAX));
        return HeightOf(laid);
    }
    // Without DT_CALCRECT the rectangle is left unchanged. Lines are painted while they are laid
    // out, and the height returned is that of the whole text, not just the visible part.
    TTextDrawing drawing(canvas, fonts, rect);
    return HeightOf(TLaidText::LayOut(text, canvas.Font, fonts, flags, width, false,
                                      drawing.Visible() ? &drawing : nullptr));
}

TLaidText MeasureText(const TFont& font, const QString& text, int width, unsigned flags) {
    return TLaidText::LayOut(text, font, FontsOf(font), flags, qreal(width), true, nullptr);
}

TDrawnText DrawLaidText(TCanvas& canvas, const TLaidText& text, const TRect& rect, unsigned flags) {
    const TFonts fonts = FontsOf(canvas.Font);
    const qreal width = qreal(rect.Width());
    TTextDrawing drawing(canvas, fonts, rect);
    // The kept layout is used only if it serves this font, width and flags. Otherwise the same
    // string is laid out again and painted on the way, and text itself is not updated.
    if (!text.Serves(canvas.Font, width, flags)) {
        CountFastPath(TFastPath::LayoutLaidAgain);
        const TLaidText again = TLaidText::LayOut(text.Text(), canvas.Font, fonts, flags, width,
                                                  false, drawing.Visible() ? &drawing : nullptr);
        return {HeightOf(again), drawing.InkPastMargin()};
    }
    CountFastPath(TFastPath::LayoutReused);
    // Windows of lines wholly outside the margin are passed over in one step; Line tests the
    // remaining lines one by one.
    EachKeptLine(text, drawing,
                 [&](int64_t index, int count) { return !drawing.Near(index, count); });
    return {HeightOf(text), drawing.InkPastMargin()};
}

// Width and flags come from text but the font comes from the caller, so it should be the one text
// was laid out with.
TInkBox InkOf(const TLaidText& text, const TFont& font, int32_t left, int32_t top,
              int64_t firstLine) {
    const TFonts fonts = FontsOf(font);
    TInkMeasure ink(fonts, left, top, firstLine);
    // Without kept lines the text is laid out again, with the measure as its visitor.
    if (text.Kept())
        EachKeptLine(text, ink,
                     [&](int64_t index, int count) { return index + count <= firstLine; });
    else
        TLaidText::LayOut(text.Text(), font, fonts, text.Flags(), text.Width(), false, &ink);
    return ink.Box;
}

QList<QGlyphRun> GlyphRunsOf(const TFont& font, const QString& text) {
    const TFonts fonts = FontsOf(font);
    QList<QGlyphRun> runs;
    for (const QStringView paragraph : Paragraphs(text)) {
        const TPrepared p = Prepare(paragraph);
        TLines laid(p, fonts, false, 0);
        QTextLine line;
        while (laid.Next(line)) {
            runs += TextRuns(p, line, laid.WindowStart());
            // Each line gives its text runs first and its emoji runs after them, not in reading
            // order. The emoji's place in the line is dropped.
            EachEmoji(p, fonts, line, laid.WindowStart(),
                      [&](const TShapedEmoji& emoji, QPointF) { runs += emoji.Runs; });
        }
    }
    return runs;
}
