// Text laid out in lines: a paragraph a window of text at a time, and a
// whole text measured once, its lines kept to be drawn (TLaidText).
#pragma once

#include "Emoji.h"
#include "Graphics.h"
#include "TextPrepare.h"
#include "TextStyle.h"

#include <QFontMetrics>
#include <QString>
#include <QTextLayout>

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

// How a text is laid out and drawn, as DrawTextW takes them.
enum : unsigned {
    DT_WORDBREAK = 0x0010,      // wrap between words at the right edge
    DT_CALCRECT = 0x0400,       // measure only: set the rectangle to the text block
    DT_WORD_ELLIPSIS = 0x40000, // no wrapping; a line that does not fit ends in "…"
};

// Lines are drawn when their cells come within this many cells of the
// clip, so that a band of a taller picture shows the ink that reaches into
// it past the cells of lines outside it.
constexpr int InkReachCells = 2;

// A layout of the paragraph's text from start to end, unwrapped or wrapped
// at word boundaries or anywhere, with the stand-ins as wide as their emoji.
std::unique_ptr<QTextLayout> NewLayout(const TPrepared& p, qsizetype start, qsizetype end,
                                       const TFonts& fonts, bool wrap);

// The paragraph cut to fit the width with an ellipsis, from its one
// unwrapped line.
TPrepared Elide(const TPrepared& p, const QTextLine& line, const QFontMetrics& metrics,
                qreal width);

// A paragraph's windows of laid-out lines, kept to be drawn later: each
// window's layout, where it starts in the paragraph and how many of its
// lines are final.
struct TLaidParagraph {
    TPrepared Text;
    std::vector<std::unique_ptr<QTextLayout>> Windows;
    std::vector<std::pair<qsizetype, int>> Spans; // window start, lines
    bool Dropped = false;                         // no more windows are kept
};

// The lines of one paragraph, laid out a window of text at a time, so that a
// paragraph of any length costs time in proportion to its length. Every
// line of a window but its last is final; the next window starts where that
// last line did. Given a paragraph to keep them in, the windows are kept
// instead of dropped.
class TLines {
public:
    TLines(const TPrepared& text, const TFonts& fonts, bool wrap, qreal width,
           TLaidParagraph* kept = nullptr)
        : FText(text), FFonts(fonts), FWrap(wrap),
          FWidth(wrap ? std::max<qreal>(width, 0) : std::numeric_limits<int>::max() / 4),
          FKept(kept) {}

    // Where the current line's layout starts in the paragraph.
    qsizetype WindowStart() const { return FWindowStart; }

    // The next line, valid until the following call; false after the last.
    bool Next(QTextLine& line) {
        while (FIndex >= FFinal) {
            if (FKept && FLayout && !FKept->Dropped) {
                FKept->Windows.push_back(std::move(FLayout));
                FKept->Spans.emplace_back(FWindowStart, FFinal);
            }
            if (FDone) return false;
            LayWindow();
        }
        line = FLayout->lineAt(FIndex++);
        return true;
    }

private:
    static constexpr qsizetype MinWindow = 256;

    int LayOut(qsizetype start, qsizetype end) {
        FLayout = NewLayout(FText, start, end, FFonts, FWrap);
        FLayout->beginLayout();
        int count = 0;
        for (QTextLine line = FLayout->createLine(); line.isValid();
             line = FLayout->createLine(), ++count)
            line.setLineWidth(FWidth);
        FLayout->endLayout();
        return count;
    }

    void LayWindow() {
        const qsizetype n = FText.Text.size();
        const qsizetype start = FStart;
        FWindowStart = start;
        FIndex = 0;
        for (;;) {
            qsizetype end = FWrap ? std::min(n, start + FWindow) : n;
            if (end < n && FText.Text[end].isLowSurrogate()) --end;
            const int count = LayOut(start, end);
            if (end == n) {
                FFinal = count;
                FDone = true;
                return;
            }
            if (count >= 2) {
                FFinal = count - 1;
                FStart = start + FLayout->lineAt(count - 1).textStart();
                // Windows of a few lines each.
                FWindow = std::max(MinWindow, (FStart - start) / FFinal * 8);
                return;
            }
            FWindow *= 2;
        }
    }

    const TPrepared& FText;
    const TFonts& FFonts;
    const bool FWrap;
    const qreal FWidth;
    TLaidParagraph* const FKept;
    std::unique_ptr<QTextLayout> FLayout;
    qsizetype FStart = 0;
    qsizetype FWindowStart = 0;
    qsizetype FWindow = MinWindow;
    int FFinal = 0;
    int FIndex = 0;
    bool FDone = false;
};

// A text laid out once in a font at a width, as a value: how many lines it
// has, their cell and the widest line's width, and (for wrapped text) the
// lines themselves, kept so that drawing it need not lay it out again.
class TLaidText {
public:
    TLaidText() = default;

    int64_t Lines() const { return FLines; }
    int Cell() const { return FCell; }
    int64_t Height() const { return FLines * FCell; }
    qreal Widest() const { return FWidest; }
    const QString& Text() const { return FText; }
    unsigned Flags() const { return FFlags; }
    qreal Width() const { return FWidth; }
    bool Kept() const { return FKept; }
    // The styles of its code units; empty for a plain text.
    const TStyleMap& Styles() const { return FStyles; }

    // Whether its kept lines are the lines the text has in font at width
    // with flags. Greedy wrapping gives the same lines at any width from the
    // widest line up to the width measured at; a right-to-left paragraph
    // sits against the right edge, so there only the same width will do.
    bool Serves(const TFont& font, qreal width, unsigned flags) const;

    const std::deque<TLaidParagraph>& Paragraphs() const { return FParagraphs; }

    // Sees each line as it is laid out: its index in the text, the line, its
    // paragraph prepared and where its window starts in that paragraph.
    class TVisitor {
    public:
        virtual void Line(int64_t index, const QTextLine& line, const TPrepared& p,
                          qsizetype windowStart) = 0;

    protected:
        ~TVisitor() = default;
    };

    // Lays the text out in font (the fonts resolved from it) at width, with
    // DrawTextW's DT_WORDBREAK and DT_WORD_ELLIPSIS flags, showing each line
    // to visit; keep keeps the lines (not those of a line cut for the ellipsis).
    // Styles, one set for each code unit of the text, style its spans.
    static TLaidText LayOut(const QString& text, const TFont& font, const TFonts& fonts,
                            unsigned flags, qreal width, bool keep, TVisitor* visit,
                            TStyleMap styles = {});

private:
    TLaidParagraph* Add(TPrepared& prepared);
    void Drop();

    static constexpr size_t MaxWindows = size_t(1) << 16;

    QString FText;
    TStyleMap FStyles;
    QString FFontName;
    int FFontHeight = 0;
    qreal FWidth = 0;
    unsigned FFlags = 0;
    bool FWrap = false;
    bool FKept = false;
    bool FRightToLeft = false;
    size_t FWindows = 0;
    int64_t FLines = 0;
    int FCell = 0;
    qreal FWidest = 0;
    std::deque<TLaidParagraph> FParagraphs; // stable addresses while they grow
};
