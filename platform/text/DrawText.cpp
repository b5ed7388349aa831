#include "DrawText.h"

#include "Deadline.h"

#include "Emoji.h"
#include "FastPaths.h"
#include "GlyphInk.h"
#include "Recent.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace {

// Where a line's layout is placed when the line's cell has its top at row
// top: every line sits on the primary font's baseline, whatever fallback
// fonts it holds.
QPointF LineOrigin(int32_t left, int64_t top, const QFontMetrics& metrics, const QTextLine& line) {
    const qreal baseline = qreal(top) + metrics.ascent();
    return QPointF(left, baseline - line.ascent() - line.y());
}

// Where a text's lines and their glyph runs are drawn: line i's cell at
// top + i cells, each line's runs (its text's, then its emoji's) with the
// point their positions are from. At a scale, the lines are the unscaled
// lines enlarged: each cell's top the scale times its unscaled place,
// rounded, the baseline the scale times the ascent below it, each glyph
// the scale times its size at the scale times its place from the baseline.
class TLinePlacer {
public:
    TLinePlacer(const TFonts& fonts, int32_t left, int64_t top, double scale)
        : FFonts(fonts), FMetrics(fonts.Face), FLeft(left), FTop(top),
          FCell(FMetrics.ascent() + FMetrics.descent()), FScale(scale) {}

    int Cell() const { return FCell; }
    double Scale() const { return FScale; }

    int64_t LineTop(int64_t index) const {
        if (FScale == 1) return FTop + index * FCell;
        return FTop + std::llround(double(index) * FCell * FScale);
    }

    // Calls visit(origin, run, emoji, style) for each run of the line of index.
    template <class TVisit>
    void Each(int64_t index, const QTextLine& line, const TPrepared& p, qsizetype windowStart,
              TVisit visit) {
        const int64_t top = LineTop(index);
        if (FScale == 1) {
            const QPointF origin = LineOrigin(FLeft, top, FMetrics, line);
            EachTextRun(p, line, windowStart, [&](const QGlyphRun& run, uint16_t style) {
                visit(origin, run, false, style);
            });
            if (p.Emoji.empty()) return;
            EachEmoji(p, FFonts, line, windowStart, [&](const TShapedEmoji& emoji, QPointF at) {
                for (const QGlyphRun& run : emoji.Runs)
                    visit(origin + at, run, true, uint16_t(0));
            });
            return;
        }
        const QPointF baseline(FLeft, qreal(top + std::llround(FMetrics.ascent() * FScale)));
        const QPointF layoutBaseline(0, line.y() + line.ascent());
        EachTextRun(p, line, windowStart, [&](const QGlyphRun& run, uint16_t style) {
            visit(baseline, Scaled(run, layoutBaseline), false, style);
        });
        if (p.Emoji.empty()) return;
        EachEmoji(p, FFonts, line, windowStart, [&](const TShapedEmoji& emoji, QPointF at) {
            const QPointF origin = baseline + QPointF(at.x() * FScale, 0);
            for (const QGlyphRun& run : emoji.Runs)
                visit(origin, Scaled(run, QPointF()), true, uint16_t(0));
        });
    }

    // Calls visit(box, kind, style) for each box a styled span of the line
    // of index draws: its ground and spoiler cells (the line's cell, the
    // span's extent), its underline and strike-through.
    template <class TVisit>
    void EachBox(int64_t index, const QTextLine& line, const TPrepared& p, qsizetype windowStart,
                 TVisit visit) const {
        const qsizetype from = windowStart + line.textStart(), to = from + line.textLength();
        const int64_t top = LineTop(index), bottom = LineTop(index + 1);
        const int64_t baseline = top + std::llround(FMetrics.ascent() * FScale);
        const QFontMetricsF face(FFonts.Face);
        const int64_t stroke = std::max<int64_t>(1, std::llround(face.lineWidth() * FScale));
        for (const TStyleSpan& span : p.Styles) {
            if (span.End <= from) continue;
            if (span.Start >= to) break;
            const int s = int(std::max(span.Start, from) - windowStart);
            const int e = int(std::min(span.End, to) - windowStart);
            const qreal a = line.cursorToX(s), b = line.cursorToX(e);
            const int64_t left = FLeft + std::llround(std::min(a, b) * FScale);
            const int64_t right = FLeft + std::llround(std::max(a, b) * FScale);
            if (left >= right) continue;
            const auto cell = [&](uint16_t kind) {
                visit(TInkBox{left, top, right, bottom}, kind, span.Style);
            };
            const auto rule = [&](uint16_t kind, int64_t y) {
                visit(TInkBox{left, y, right, y + stroke}, kind, span.Style);
            };
            if (span.Style & TsGround) cell(TsGround);
            if (span.Style & TsUnderline)
                rule(TsUnderline, baseline + std::llround(face.underlinePos() * FScale));
            if (span.Style & TsStrike)
                rule(TsStrike, baseline - std::llround(face.strikeOutPos() * FScale));
            if (span.Style & TsSpoiler) cell(TsSpoiler);
        }
    }

private:
    // The run in its font at the scale, its glyphs' places from origin scaled.
    QGlyphRun Scaled(const QGlyphRun& run, QPointF origin) {
        QGlyphRun scaled = run;
        scaled.setRawFont(ScaledFont(run.rawFont()));
        QList<QPointF> positions = run.positions();
        for (QPointF& at : positions)
            at = (at - origin) * FScale;
        scaled.setPositions(positions);
        return scaled;
    }

    // A font made at another size is a face Qt and the glyph cache have not
    // met: the thread's last ones are kept, so that their maps serve again.
    QRawFont ScaledFont(const QRawFont& font) const {
        struct TKept {
            QRawFont Unscaled;
            double Scale;
            QRawFont Scaled;
        };
        thread_local TRecent<TKept, 16> kept;
        if (const TKept* k =
                kept.Find([&](const TKept& k) { return k.Scale == FScale && k.Unscaled == font; }))
            return k->Scaled;
        QRawFont scaled = font;
        scaled.setPixelSize(font.pixelSize() * FScale);
        return kept.Add({font, FScale, std::move(scaled)}).Scaled;
    }

    const TFonts& FFonts;
    const QFontMetrics FMetrics;
    const int32_t FLeft;
    const int64_t FTop;
    const int FCell;
    const double FScale;
};

// Shows each kept line of a text to visit, with its index; a window of
// lines that skip(index, count) declines is only counted.
template <class TSkip>
void EachKeptLine(const TLaidText& text, TLaidText::TVisitor& visit, TSkip skip) {
    int64_t index = 0;
    for (const TLaidParagraph& laid : text.Paragraphs())
        for (size_t w = 0; w < laid.Windows.size(); ++w) {
            CheckDeadline();
            const int count = laid.Spans[w].second;
            if (skip(index, count)) {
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
    TInkMeasure(const TFonts& fonts, int32_t left, int32_t top, int64_t firstLine, double scale)
        : FPlacer(fonts, left, top, scale), FFirst(firstLine) {}

    void Line(int64_t index, const QTextLine& line, const TPrepared& p,
              qsizetype windowStart) override {
        if (index < FFirst) return;
        FPlacer.Each(index, line, p, windowStart,
                     [&](QPointF origin, const QGlyphRun& run, bool emoji, uint16_t) {
                         Box.Add(emoji ? EmojiInkBox(origin, run) : GlyphInkBox(origin, run));
                     });
        if (!p.Styles.empty())
            FPlacer.EachBox(index, line, p, windowStart,
                            [&](const TInkBox& box, uint16_t, uint16_t) { Box.Add(box); });
    }

    TInkBox Box;

private:
    TLinePlacer FPlacer;
    const int64_t FFirst;
};

// One drawing of a text into the canvas's picture, clipped to the
// rectangle, a line at a time; the line of index i has its cell at
// rect.Top + i cells.
class TTextDrawing final : public TLaidText::TVisitor {
public:
    TTextDrawing(TCanvas& canvas, const TFonts& fonts, const TRect& rect, double scale = 1,
                 const TStyleColours& colours = {})
        : FCanvas(canvas), FPlacer(fonts, rect.Left, rect.Top, scale), FRect(rect),
          FColours(colours), FReach(int64_t(std::ceil(InkReachCells * FPlacer.Cell() * scale))) {
        QImage& image = canvas.Owner().Image();
        FClipTop = std::max<int64_t>(rect.Top, 0);
        FClipBottom = std::min<int64_t>(rect.Bottom, image.height());
        const int64_t clipLeft = std::max<int64_t>(rect.Left, 0);
        const int64_t clipRight = std::min<int64_t>(rect.Right, image.width());
        if (image.isNull() || clipLeft >= clipRight || FClipTop >= FClipBottom) return;
        const QRect clip(int(clipLeft), int(FClipTop), int(clipRight - clipLeft),
                         int(FClipBottom - FClipTop));
        const QColor colour = QColor::fromRgb(canvas.Font.Color);
        // Most texts are blended from the glyph cache's maps alone: the
        // painter is begun for what is left to it.
        FInk.emplace(
            [this, &image, clip, colour, &face = fonts.Face]() -> QPainter& {
                if (!FPainter) {
                    FPainter = std::make_unique<QPainter>(&image);
                    FPainter->setClipRect(clip);
                    FPainter->setFont(face);
                    FPainter->setPen(colour);
                }
                return *FPainter;
            },
            image, clip, colour);
    }

    bool Visible() const { return FInk.has_value(); }
    int64_t LineTop(int64_t index) const { return FPlacer.LineTop(index); }

    // Whether any of count lines from index on has its cell within the
    // margin of the clip: lines farther away are only counted.
    bool Near(int64_t index, int64_t count) const {
        return Visible() && LineTop(index) < FClipBottom + FReach &&
               LineTop(index + count) > FClipTop - FReach;
    }

    void Line(int64_t index, const QTextLine& line, const TPrepared& p,
              qsizetype windowStart) override {
        if (!Near(index, 1)) return;
        const int64_t top = LineTop(index), bottom = LineTop(index + 1);
        if (FCanvas.BkMode == TBkMode::Opaque)
            Painter().fillRect(QRectF(FRect.Left, qreal(top),
                                      line.naturalTextWidth() * FPlacer.Scale(),
                                      qreal(bottom - top)),
                               QColor::fromRgb(FCanvas.Brush.Color));
        FInk->ResetReach();
        if (p.Styles.empty()) {
            FPlacer.Each(index, line, p, windowStart,
                         [&](QPointF origin, const QGlyphRun& run, bool emoji, uint16_t) {
                             if (emoji)
                                 DrawEmojiRun(Painter(), *FInk, origin, run);
                             else
                                 FInk->Draw(origin, run);
                         });
        } else {
            DrawStyledLine(index, line, p, windowStart);
        }
        if (FInk->ReachTop() < top - FReach || FInk->ReachBottom() > bottom + FReach)
            FInkPastMargin = true;
    }

    bool InkPastMargin() const { return FInkPastMargin; }

private:
    QPainter& Painter() { return FInk->Painter(); }

    // A line with styled spans: grounds under its glyphs, its runs each in
    // its colour, rules and spoiler cells over them.
    void DrawStyledLine(int64_t index, const QTextLine& line, const TPrepared& p,
                        qsizetype windowStart) {
        const QColor text = QColor::fromRgb(FCanvas.Font.Color);
        const QColor link = QColor::fromRgb(FColours.Link);
        const auto fill = [&](const TInkBox& b, TColor colour) {
            Painter().fillRect(
                QRect(int(b.Left), int(b.Top), int(b.Right - b.Left), int(b.Bottom - b.Top)),
                QColor::fromRgb(colour));
            FInk->NoteReach(b.Top, b.Bottom);
        };
        FPlacer.EachBox(index, line, p, windowStart,
                        [&](const TInkBox& b, uint16_t kind, uint16_t) {
                            if (kind == TsGround) fill(b, FColours.Ground);
                        });
        uint16_t last = 0;
        FPlacer.Each(index, line, p, windowStart,
                     [&](QPointF origin, const QGlyphRun& run, bool emoji, uint16_t style) {
                         if ((style & TsLink) != (last & TsLink))
                             FInk->SetColour(style & TsLink ? link : text);
                         last = style;
                         if (emoji)
                             DrawEmojiRun(Painter(), *FInk, origin, run);
                         else
                             FInk->Draw(origin, run);
                     });
        if (last & TsLink) FInk->SetColour(text);
        FPlacer.EachBox(index, line, p, windowStart,
                        [&](const TInkBox& b, uint16_t kind, uint16_t style) {
                            if (kind == TsSpoiler)
                                fill(b, FColours.Spoiler);
                            else if (kind != TsGround)
                                fill(b, style & TsLink ? FColours.Link : FCanvas.Font.Color);
                        });
    }

    TCanvas& FCanvas;
    TLinePlacer FPlacer;
    const TRect FRect;
    const TStyleColours FColours;
    const int64_t FReach;
    int64_t FClipTop = 0, FClipBottom = 0;
    std::unique_ptr<QPainter> FPainter;
    std::optional<TGlyphInk> FInk;
    bool FInkPastMargin = false;
};

int HeightOf(const TLaidText& laid) {
    return int(std::min<int64_t>(laid.Height(), INT32_MAX));
}

} // namespace

int DrawTextW(TCanvas& canvas, const QString& text, TRect& rect, unsigned flags) {
    const TFonts fonts = FontsOf(canvas.Font);
    const qreal width = qreal(rect.Width());
    if (flags & DT_CALCRECT) {
        const TLaidText laid =
            TLaidText::LayOut(text, canvas.Font, fonts, flags, width, false, nullptr);
        rect.Bottom =
            int32_t(std::clamp<int64_t>(int64_t(rect.Top) + laid.Height(), INT32_MIN, INT32_MAX));
        rect.Right = int32_t(std::clamp<int64_t>(
            int64_t(rect.Left) + int64_t(std::ceil(laid.Widest())), INT32_MIN, INT32_MAX));
        return HeightOf(laid);
    }
    TTextDrawing drawing(canvas, fonts, rect);
    return HeightOf(TLaidText::LayOut(text, canvas.Font, fonts, flags, width, false,
                                      drawing.Visible() ? &drawing : nullptr));
}

TLaidText MeasureText(const TFont& font, const QString& text, int width, unsigned flags,
                      TStyleMap styles) {
    return TLaidText::LayOut(text, font, FontsOf(font), flags, qreal(width), true, nullptr,
                             std::move(styles));
}

TDrawnText DrawLaidText(TCanvas& canvas, const TLaidText& text, const TRect& rect, unsigned flags,
                        const TTextScale& scale, const TStyleColours& colours) {
    const TFonts fonts = FontsOf(canvas.Font);
    const qreal width = scale.Factor == 1 ? qreal(rect.Width()) : scale.LayoutWidth;
    TTextDrawing drawing(canvas, fonts, rect, scale.Factor, colours);
    const auto height = [&](const TLaidText& laid) {
        return int(std::min<int64_t>(drawing.LineTop(laid.Lines()) - rect.Top, INT32_MAX));
    };
    if (!text.Serves(canvas.Font, width, flags)) {
        CountFastPath(TFastPath::LayoutLaidAgain);
        const TLaidText again =
            TLaidText::LayOut(text.Text(), canvas.Font, fonts, flags, width, false,
                              drawing.Visible() ? &drawing : nullptr, text.Styles());
        return {height(again), drawing.InkPastMargin()};
    }
    CountFastPath(TFastPath::LayoutReused);
    EachKeptLine(text, drawing,
                 [&](int64_t index, int count) { return !drawing.Near(index, count); });
    return {height(text), drawing.InkPastMargin()};
}

TInkBox InkOf(const TLaidText& text, const TFont& font, int32_t left, int32_t top,
              int64_t firstLine, const TTextScale& scale) {
    const TFonts fonts = FontsOf(font);
    TInkMeasure ink(fonts, left, top, firstLine, scale.Factor);
    if (text.Kept() && (scale.Factor == 1 || text.Serves(font, scale.LayoutWidth, text.Flags())))
        EachKeptLine(text, ink,
                     [&](int64_t index, int count) { return index + count <= firstLine; });
    else
        TLaidText::LayOut(text.Text(), font, fonts, text.Flags(),
                          scale.Factor == 1 ? text.Width() : scale.LayoutWidth, false, &ink,
                          text.Styles());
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
            EachEmoji(p, fonts, line, laid.WindowStart(),
                      [&](const TShapedEmoji& emoji, QPointF) { runs += emoji.Runs; });
        }
    }
    return runs;
}
