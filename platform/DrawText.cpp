#include "DrawText.h"

#include "Fonts.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The text's paragraphs; a line break at the very end starts no new line.
std::vector<QStringView> Paragraphs(const QString& text) {
    std::vector<QStringView> out;
    const QStringView all(text);
    qsizetype start = 0;
    const qsizetype n = all.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = all[i];
        if (c != u'\r' && c != u'\n') continue;
        out.push_back(all.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && all[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    if (start < n) out.push_back(all.mid(start));
    return out;
}

// C0 and C1 control characters other than tab draw nothing and take no width.
bool IsSilentControl(char16_t c) {
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F);
}

// A grapheme cluster longer than this is broken up (by a zero-width space),
// so that no single cluster, however long, defeats line breaking.
constexpr qsizetype MaxClusterUnits = 64;

// A paragraph ready for layout: silent controls removed, lone surrogates
// replaced, and the ranges that are emoji sequences.
struct TPrepared {
    QString Text;
    std::vector<std::pair<qsizetype, qsizetype>> Emoji; // start, length
    bool RightToLeft = false;                           // the paragraph's direction
};

// Grapheme clusters by ICU's rules; one iterator per thread.
class TGraphemes {
public:
    TGraphemes() {
        UErrorCode status = U_ZERO_ERROR;
        FIterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) FIterator = nullptr;
    }
    ~TGraphemes() {
        if (FIterator) ubrk_close(FIterator);
    }
    TGraphemes(const TGraphemes&) = delete;
    TGraphemes& operator=(const TGraphemes&) = delete;

    // Calls visit(start, end) for every cluster of the text.
    template <class TVisit> void Each(const QString& text, TVisit visit) {
        const qsizetype n = text.size();
        UErrorCode status = U_ZERO_ERROR;
        if (FIterator)
            ubrk_setText(FIterator, reinterpret_cast<const UChar*>(text.utf16()), int32_t(n),
                         &status);
        if (!FIterator || U_FAILURE(status)) {
            for (qsizetype i = 0; i < n; ++i)
                visit(i, i + 1);
            return;
        }
        int32_t start = ubrk_first(FIterator);
        for (int32_t end = ubrk_next(FIterator); end != UBRK_DONE;
             start = end, end = ubrk_next(FIterator))
            visit(start, end);
    }

private:
    UBreakIterator* FIterator = nullptr;
};

// Whether a cluster is drawn as an emoji: a sequence Unicode recommends
// (RGI), a character whose default presentation is emoji, or an emoji
// character asked for in emoji style by VS16. VS15 asks for text.
bool IsEmojiCluster(const char16_t* s, qsizetype n) {
    const char32_t first = QChar::isHighSurrogate(s[0]) && n > 1 && QChar::isLowSurrogate(s[1])
                               ? QChar::surrogateToUcs4(s[0], s[1])
                               : s[0];
    if (first < 0x80 && n == 1) return false;
    if (!u_hasBinaryProperty(UChar32(first), UCHAR_EMOJI) &&
        !u_hasBinaryProperty(UChar32(first), UCHAR_EXTENDED_PICTOGRAPHIC))
        return false;
    bool vs16 = false;
    for (qsizetype i = 0; i < n; ++i) {
        if (s[i] == 0xFE0E) return false;
        vs16 = vs16 || s[i] == 0xFE0F;
    }
    return vs16 || u_hasBinaryProperty(UChar32(first), UCHAR_EMOJI_PRESENTATION) ||
           u_stringHasBinaryProperty(reinterpret_cast<const UChar*>(s), int32_t(n),
                                     UCHAR_RGI_EMOJI);
}

TPrepared Prepare(QStringView paragraph) {
    TPrepared p;
    const bool plain = std::all_of(paragraph.begin(), paragraph.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F;
    });
    if (plain) {
        p.Text = paragraph.toString();
        return p;
    }
    p.RightToLeft = paragraph.isRightToLeft();
    // Controls go and lone surrogates become U+FFFD before clusters are found.
    QString clean;
    clean.reserve(paragraph.size());
    const qsizetype n = paragraph.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = paragraph[i].unicode();
        if (IsSilentControl(c)) continue;
        if (QChar::isHighSurrogate(c) && i + 1 < n && paragraph[i + 1].isLowSurrogate()) {
            clean += paragraph[i];
            clean += paragraph[++i];
        } else if (QChar::isSurrogate(c)) {
            clean += QChar(QChar::ReplacementCharacter);
        } else {
            clean += QChar(c);
        }
    }

    thread_local TGraphemes graphemes;
    p.Text.reserve(clean.size());
    const auto* s = reinterpret_cast<const char16_t*>(clean.utf16());
    graphemes.Each(clean, [&](qsizetype start, qsizetype end) {
        while (end - start > MaxClusterUnits) {
            qsizetype cut = start + MaxClusterUnits;
            if (QChar::isLowSurrogate(s[cut])) --cut;
            p.Text.append(QStringView(s + start, cut - start));
            p.Text += QChar(0x200B);
            start = cut;
        }
        const qsizetype at = p.Text.size();
        if (!IsEmojiCluster(s + start, end - start)) {
            p.Text.append(QStringView(s + start, end - start));
            return;
        }
        // The emoji font maps its sequences without VS16, and a VS16 it
        // lacks would send the sequence's pieces to fallback fonts.
        for (qsizetype i = start; i < end; ++i)
            if (s[i] != 0xFE0F) p.Text += QChar(s[i]);
        const qsizetype length = p.Text.size() - at;
        if (!p.Emoji.empty() && p.Emoji.back().first + p.Emoji.back().second == at)
            p.Emoji.back().second += length;
        else
            p.Emoji.emplace_back(at, length);
    });
    return p;
}

// The fonts of one text: its face, and the colour emoji font for emoji.
struct TFonts {
    QFont Face;
    QFont Emoji;
};

std::unique_ptr<QTextLayout> NewLayout(const TPrepared& p, qsizetype start, qsizetype end,
                                       const TFonts& fonts, bool wrap) {
    auto layout = std::make_unique<QTextLayout>(p.Text.mid(start, end - start), fonts.Face);
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    option.setUseDesignMetrics(false);
    // A window keeps the direction of its whole paragraph.
    option.setTextDirection(p.RightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    QList<QTextLayout::FormatRange> formats;
    for (const auto& [from, length] : p.Emoji) {
        const qsizetype a = std::max(from, start), b = std::min(from + length, end);
        if (a >= b) continue;
        QTextLayout::FormatRange range;
        range.start = int(a - start);
        range.length = int(b - a);
        range.format.setFont(fonts.Emoji);
        formats.append(range);
    }
    if (!formats.isEmpty()) layout->setFormats(formats);
    return layout;
}

// The lines of one paragraph, laid out a window of text at a time, so that a
// paragraph of any length costs time in proportion to its length. Every
// line of a window but its last is final; the next window starts where that
// last line did.
class TLines {
public:
    TLines(const TPrepared& text, const TFonts& fonts, bool wrap, qreal width)
        : FText(text), FFonts(fonts), FWrap(wrap),
          FWidth(wrap ? std::max<qreal>(width, 0) : std::numeric_limits<int>::max() / 4) {}

    // The next line, valid until the following call; false after the last.
    bool Next(QTextLine& line) {
        while (FIndex >= FFinal) {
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
    std::unique_ptr<QTextLayout> FLayout;
    qsizetype FStart = 0;
    qsizetype FWindow = MinWindow;
    int FFinal = 0;
    int FIndex = 0;
    bool FDone = false;
};

TFonts FontsOf(const TFont& font) {
    return {ResolveFont(font.Name, font.Height()), EmojiFont(font.Height())};
}

} // namespace

int DrawTextW(TCanvas& canvas, const QString& text, TRect& rect, unsigned flags) {
    const TFonts fonts = FontsOf(canvas.Font);
    const QFontMetrics metrics(fonts.Face);
    const int cell = metrics.ascent() + metrics.descent();
    const bool wrap = flags & DT_WORDBREAK;
    const bool ellipsis = (flags & DT_WORD_ELLIPSIS) && !wrap;
    const bool measureOnly = flags & DT_CALCRECT;
    const qreal width = qreal(rect.Width());

    QImage& image = canvas.Owner().Image();
    const int64_t clipLeft = std::max<int64_t>(rect.Left, 0);
    const int64_t clipTop = std::max<int64_t>(rect.Top, 0);
    const int64_t clipRight = std::min<int64_t>(rect.Right, image.width());
    const int64_t clipBottom = std::min<int64_t>(rect.Bottom, image.height());
    const bool visible =
        !measureOnly && !image.isNull() && clipLeft < clipRight && clipTop < clipBottom;

    std::unique_ptr<QPainter> painter;
    if (visible) {
        painter = std::make_unique<QPainter>(&image);
        painter->setClipRect(QRect(int(clipLeft), int(clipTop), int(clipRight - clipLeft),
                                   int(clipBottom - clipTop)));
        painter->setFont(fonts.Face);
        painter->setPen(QColor::fromRgb(canvas.Font.Color));
    }

    int64_t lines = 0;
    qreal widest = 0;
    for (const QStringView paragraph : Paragraphs(text)) {
        TPrepared p = Prepare(paragraph);
        auto laid = std::make_unique<TLines>(p, fonts, wrap, width);
        QTextLine line;
        bool more = laid->Next(line);
        if (ellipsis && more && line.naturalTextWidth() > width) {
            p = Prepare(metrics.elidedText(p.Text, Qt::ElideRight, int(std::max<qreal>(width, 0))));
            laid = std::make_unique<TLines>(p, fonts, false, width);
            more = laid->Next(line);
        }
        for (; more; more = laid->Next(line), ++lines) {
            widest = std::max(widest, line.naturalTextWidth());
            if (!painter) continue;
            const int64_t top = int64_t(rect.Top) + lines * cell;
            if (top >= clipBottom || top + cell <= clipTop) continue;
            if (canvas.BkMode == TBkMode::Opaque)
                painter->fillRect(QRectF(rect.Left, qreal(top), line.naturalTextWidth(), cell),
                                  QColor::fromRgb(canvas.Brush.Color));
            // Every line sits on the primary font's baseline, whatever
            // fallback fonts it holds.
            const qreal baseline = qreal(top) + metrics.ascent();
            line.draw(painter.get(), QPointF(rect.Left, baseline - line.ascent() - line.y()));
        }
    }

    const int64_t height = lines * cell;
    if (measureOnly) {
        rect.Bottom =
            int32_t(std::clamp<int64_t>(int64_t(rect.Top) + height, INT32_MIN, INT32_MAX));
        rect.Right = int32_t(std::clamp<int64_t>(int64_t(rect.Left) + int64_t(std::ceil(widest)),
                                                 INT32_MIN, INT32_MAX));
    }
    return int(std::min<int64_t>(height, INT32_MAX));
}

QList<QGlyphRun> GlyphRunsOf(const TFont& font, const QString& text) {
    const TFonts fonts = FontsOf(font);
    QList<QGlyphRun> runs;
    for (const QStringView paragraph : Paragraphs(text)) {
        const TPrepared p = Prepare(paragraph);
        TLines laid(p, fonts, false, 0);
        QTextLine line;
        while (laid.Next(line))
            runs += line.glyphRuns();
    }
    return runs;
}
