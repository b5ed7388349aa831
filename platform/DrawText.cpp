#include "DrawText.h"

#include "Fonts.h"
#include "GlyphInk.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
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
// replaced, and every emoji sequence replaced by one stand-in character.
// Laying out the emoji font's glyphs makes Qt decode their bitmaps again and
// again; a stand-in of the sequence's width breaks lines as an emoji does
// (both are ideographic for line breaking), and the sequence is drawn in
// its place.
struct TPrepared {
    QString Text;
    std::vector<QString> Sequences;               // the distinct emoji sequences
    std::vector<std::pair<qsizetype, int>> Emoji; // stand-in position, sequence
    bool RightToLeft = false;                     // the paragraph's direction
};

constexpr char16_t StandIn = u'\u4E00';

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
    QHash<QString, int> known;
    p.Text.reserve(clean.size());
    const auto* s = reinterpret_cast<const char16_t*>(clean.utf16());
    auto add = [&](qsizetype start, qsizetype end) {
        if (!IsEmojiCluster(s + start, end - start)) {
            p.Text.append(QStringView(s + start, end - start));
            return;
        }
        // The emoji font maps its sequences without VS16.
        QString sequence;
        for (qsizetype i = start; i < end; ++i)
            if (s[i] != 0xFE0F) sequence += QChar(s[i]);
        auto it = known.constFind(sequence);
        if (it == known.constEnd()) {
            it = known.insert(sequence, int(p.Sequences.size()));
            p.Sequences.push_back(sequence);
        }
        p.Emoji.emplace_back(p.Text.size(), *it);
        p.Text += QChar(StandIn);
    };
    graphemes.Each(clean, [&](qsizetype start, qsizetype end) {
        while (end - start > MaxClusterUnits) {
            qsizetype cut = start + MaxClusterUnits;
            if (QChar::isLowSurrogate(s[cut])) --cut;
            add(start, cut);
            p.Text += QChar(0x200B);
            start = cut;
        }
        add(start, end);
    });
    return p;
}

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
const TShapedEmoji& ShapeEmoji(const QString& sequence, const QFont& emoji) {
    thread_local QHash<QPair<int, QString>, TShapedEmoji> cache;
    const QPair<int, QString> key(emoji.pixelSize(), sequence);
    const auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    if (cache.size() > 4096) cache.clear();
    QTextLayout layout(sequence, emoji);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(std::numeric_limits<int>::max() / 4);
    layout.endLayout();
    TShapedEmoji shaped;
    if (line.isValid()) {
        shaped.Advance = line.horizontalAdvance();
        for (QGlyphRun run : line.glyphRuns()) {
            QList<QPointF> positions = run.positions();
            for (QPointF& position : positions)
                position.ry() -= line.y() + line.ascent();
            run.setPositions(positions);
            shaped.Runs.append(run);
        }
    }
    return *cache.insert(key, shaped);
}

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
    // Stand-ins as wide as their sequences; neighbours of one width share a range.
    QList<QTextLayout::FormatRange> formats;
    qreal lastAdvance = -1;
    auto it = std::lower_bound(p.Emoji.begin(), p.Emoji.end(), std::make_pair(start, 0));
    for (; it != p.Emoji.end() && it->first < end; ++it) {
        const qreal advance = ShapeEmoji(p.Sequences[size_t(it->second)], fonts.Emoji).Advance;
        const int at = int(it->first - start);
        if (!formats.isEmpty() && advance == lastAdvance &&
            formats.back().start + formats.back().length == at) {
            ++formats.back().length;
            continue;
        }
        QTextLayout::FormatRange range;
        range.start = at;
        range.length = 1;
        QFont font = fonts.StandInFont();
        font.setLetterSpacing(QFont::AbsoluteSpacing, advance - fonts.StandInAdvance());
        range.format.setFont(font);
        formats.append(range);
        lastAdvance = advance;
    }
    if (!formats.isEmpty()) layout->setFormats(formats);
    return layout;
}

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

// Colour emoji glyphs, drawn once each and then copied: the emoji font's
// glyphs are scaled bitmaps that Qt would decode again at every drawing.
class TEmojiGlyphs {
public:
    void Draw(QPainter& painter, TGlyphInk& ink, QPointF origin, const QGlyphRun& run) {
        const QRawFont font = run.rawFont();
        const int size = std::max(1, int(std::lround(font.pixelSize())));
        const auto glyphs = run.glyphIndexes();
        const auto positions = run.positions();
        for (qsizetype i = 0; i < glyphs.size(); ++i) {
            const QPointF at = origin + positions[i];
            const qreal top = std::round(at.y()) - 2 * size;
            painter.drawImage(QPointF(std::round(at.x()) - size, top),
                              Glyph(font, glyphs[i], size));
            ink.NoteReach(int64_t(top), int64_t(top) + 3 * size);
        }
    }

private:
    // The glyph with its origin at (size, 2 * size) of a picture 4 x 3 sizes.
    const QImage& Glyph(const QRawFont& font, quint32 glyph, int size) {
        const quint64 key = (quint64(size) << 32) | glyph;
        const auto it = FCache.find(key);
        if (it != FCache.end()) return it->second;
        if (FCache.size() > 4096) FCache.clear();
        QImage image(4 * size, 3 * size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        QGlyphRun one;
        one.setRawFont(font);
        one.setGlyphIndexes({glyph});
        one.setPositions({QPointF(0, 0)});
        p.drawGlyphRun(QPointF(size, 2 * size), one);
        p.end();
        return FCache.emplace(key, std::move(image)).first->second;
    }

    std::unordered_map<quint64, QImage> FCache;
};

// The glyph runs of a line's own text, without the emoji stand-ins: known
// by their places in the text, never by the size of their glyphs.
QList<QGlyphRun> TextRuns(const TPrepared& p, const QTextLine& line, qsizetype windowStart) {
    if (p.Emoji.empty()) return line.glyphRuns();
    const qsizetype from = windowStart + line.textStart(), to = from + line.textLength();
    auto it = std::lower_bound(p.Emoji.begin(), p.Emoji.end(), std::make_pair(from, 0));
    if (it == p.Emoji.end() || it->first >= to) return line.glyphRuns();
    QList<QGlyphRun> runs;
    auto add = [&](qsizetype start, qsizetype end) {
        if (end > start) runs += line.glyphRuns(int(start - windowStart), int(end - start));
    };
    qsizetype start = from;
    for (; it != p.Emoji.end() && it->first < to; ++it) {
        add(start, it->first);
        start = it->first + 1;
    }
    add(start, to);
    return runs;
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

// Draws a line: its text's glyphs, and its emoji from the cache.
void DrawLine(QPainter& painter, TGlyphInk& ink, QPointF origin, const QTextLine& line,
              const TPrepared& p, const TFonts& fonts, qsizetype windowStart) {
    for (const QGlyphRun& run : TextRuns(p, line, windowStart))
        ink.Draw(origin, run);
    if (p.Emoji.empty()) return;
    thread_local TEmojiGlyphs glyphs;
    EachEmoji(p, fonts, line, windowStart, [&](const TShapedEmoji& emoji, QPointF at) {
        for (const QGlyphRun& run : emoji.Runs)
            glyphs.Draw(painter, ink, origin + at, run);
    });
}

// The paragraph cut to fit the width with an ellipsis, from its one
// unwrapped line.
TPrepared Elide(const TPrepared& p, const QTextLine& line, const QFontMetrics& metrics,
                qreal width) {
    if (p.Emoji.empty()) return Prepare(metrics.elidedText(p.Text, Qt::ElideRight, int(width)));
    const qreal room = width - metrics.horizontalAdvance(QChar(0x2026));
    qsizetype keep = 0, high = p.Text.size();
    while (keep < high) { // the longest start whose end fits the room
        const qsizetype mid = (keep + high + 1) / 2;
        if (line.cursorToX(int(mid)) <= room)
            keep = mid;
        else
            high = mid - 1;
    }
    if (keep > 0 && keep < p.Text.size() && p.Text[keep].isLowSurrogate()) --keep;
    TPrepared cut;
    cut.Text = p.Text.left(keep) + QChar(0x2026);
    cut.Sequences = p.Sequences;
    cut.RightToLeft = p.RightToLeft;
    for (const auto& e : p.Emoji)
        if (e.first < keep) cut.Emoji.push_back(e);
    return cut;
}

// The last wrapped text measured on this thread, laid out, so that drawing
// it next (as a card does once it knows its size) need not lay it out
// again. Greedy wrapping gives the same lines at any width from the widest
// line up to the measured width; a right-to-left paragraph sits against the
// right edge, so there only the same width will do.
class TKeptText {
public:
    bool Matches(const QString& text, const TFont& font, qreal width) const {
        return FValid && font.Name == FFontName && font.Height() == FHeight && text == FText &&
               (width == FWidth || (!FRightToLeft && width <= FWidth && FWidest <= width));
    }

    void Start(const QString& text, const TFont& font, qreal width) {
        Clear();
        FValid = true;
        FText = text;
        FFontName = font.Name;
        FHeight = font.Height();
        FWidth = width;
    }

    // A new paragraph to keep, taken from prepared; none once the text has
    // too many windows to be worth keeping, and prepared stays.
    TLaidParagraph* Add(TPrepared& prepared) {
        if (FValid && !FParagraphs.empty()) FWindows += FParagraphs.back().Windows.size();
        if (!FValid || FWindows + FParagraphs.size() > MaxWindows) {
            Clear();
            return nullptr;
        }
        FRightToLeft = FRightToLeft || prepared.RightToLeft;
        FParagraphs.push_back(TLaidParagraph{std::move(prepared), {}, {}});
        return &FParagraphs.back();
    }

    void Finish(qreal widest) { FWidest = widest; }

    // Keeps nothing more of the text and frees what was kept; the paragraph
    // being laid out stays, for its text.
    void Drop() {
        if (!FValid) return;
        FValid = false;
        for (TLaidParagraph& paragraph : FParagraphs) {
            paragraph.Dropped = true;
            paragraph.Windows.clear();
            paragraph.Spans.clear();
        }
    }

    bool Keeping() const { return FValid; }

    const std::deque<TLaidParagraph>& Paragraphs() const { return FParagraphs; }

    void Clear() {
        FValid = false;
        FParagraphs.clear();
        FText.clear();
        FWindows = 0;
        FRightToLeft = false;
    }

private:
    static constexpr size_t MaxWindows = 1 << 16;

    bool FValid = false;
    QString FText;
    QString FFontName;
    int FHeight = 0;
    qreal FWidth = 0;
    qreal FWidest = 0;
    bool FRightToLeft = false;
    size_t FWindows = 0;
    std::deque<TLaidParagraph> FParagraphs; // stable addresses while they grow
};

thread_local bool InkReachedFar = false;

// A text this long has its glyphs drawn ahead on a second thread.
constexpr qsizetype PrerenderChars = qsizetype(1) << 16;

TFonts FontsOf(const TFont& font) {
    return TFonts{ResolveFont(font.Name, font.Height()), EmojiFont(font.Height())};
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
    std::optional<TGlyphInk> ink;
    if (visible) {
        const QRect clip(int(clipLeft), int(clipTop), int(clipRight - clipLeft),
                         int(clipBottom - clipTop));
        painter = std::make_unique<QPainter>(&image);
        painter->setClipRect(clip);
        painter->setFont(fonts.Face);
        const QColor colour = QColor::fromRgb(canvas.Font.Color);
        painter->setPen(colour);
        ink.emplace(*painter, image, clip, colour);
    }

    // Lines whose cells end within this many rows of the clip are drawn too,
    // for ink reaching past their cells.
    const int64_t reach = int64_t(InkReachCells) * cell;
    int64_t lines = 0;
    qreal widest = 0;
    thread_local TKeptText kept;
    const bool keep = wrap && measureOnly;
    const auto draw = [&](const QTextLine& line, const TPrepared& p, qsizetype windowStart) {
        const int64_t index = lines++;
        widest = std::max(widest, line.naturalTextWidth());
        // A text taller than any picture as wide as its widest line can be
        // is never drawn: nothing of it is worth keeping.
        if (keep && kept.Keeping() &&
            double(lines) * cell * std::max<qreal>(widest, 1) > double(MaxBitmapPixels))
            kept.Drop();
        if (!painter) return;
        const int64_t top = int64_t(rect.Top) + index * cell;
        if (top >= clipBottom + reach || top + cell <= clipTop - reach) return;
        if (canvas.BkMode == TBkMode::Opaque)
            painter->fillRect(QRectF(rect.Left, qreal(top), line.naturalTextWidth(), cell),
                              QColor::fromRgb(canvas.Brush.Color));
        // Every line sits on the primary font's baseline, whatever fallback
        // fonts it holds.
        const qreal baseline = qreal(top) + metrics.ascent();
        ink->ResetReach();
        DrawLine(*painter, *ink, QPointF(rect.Left, baseline - line.ascent() - line.y()), line, p,
                 fonts, windowStart);
        if (ink->ReachTop() < top - reach || ink->ReachBottom() > top + cell + reach)
            InkReachedFar = true;
    };

    if (wrap && !measureOnly && kept.Matches(text, canvas.Font, width)) {
        // Windows of lines wholly above or below the clip are only counted,
        // so that a tall card drawn a band at a time costs each band only
        // its own lines. The lines stay kept for the next band until the
        // text's last line has been drawn.
        for (const TLaidParagraph& laid : kept.Paragraphs())
            for (size_t w = 0; w < laid.Windows.size(); ++w) {
                const int count = laid.Spans[w].second;
                const int64_t top = int64_t(rect.Top) + lines * cell;
                if (!painter || top >= clipBottom + reach ||
                    top + count * cell <= clipTop - reach) {
                    lines += count;
                    continue;
                }
                for (int i = 0; i < count; ++i)
                    draw(laid.Windows[w]->lineAt(i), laid.Text, laid.Spans[w].first);
            }
        if (int64_t(rect.Top) + lines * cell <= clipBottom) kept.Clear();
    } else {
        // The glyphs of a long text are drawn ahead while it is laid out.
        std::optional<TGlyphPrerender> ahead;
        if (keep) {
            kept.Start(text, canvas.Font, width);
            if (text.size() >= PrerenderChars)
                ahead.emplace(text, canvas.Font.Name, canvas.Font.Height());
        }
        for (const QStringView paragraph : Paragraphs(text)) {
            TPrepared prepared = Prepare(paragraph);
            TLaidParagraph* into = keep ? kept.Add(prepared) : nullptr;
            const TPrepared& p0 = into ? into->Text : prepared;
            TPrepared cut;
            auto laid = std::make_unique<TLines>(p0, fonts, wrap, width, into);
            QTextLine line;
            bool more = laid->Next(line);
            if (ellipsis && more && line.naturalTextWidth() > width) {
                cut = Elide(p0, line, metrics, std::max<qreal>(width, 0));
                laid = std::make_unique<TLines>(cut, fonts, false, width);
                more = laid->Next(line);
            }
            const TPrepared& p = cut.Text.isEmpty() ? p0 : cut;
            for (; more; more = laid->Next(line))
                draw(line, p, laid->WindowStart());
        }
        if (keep) kept.Finish(widest);
        if (ahead && kept.Keeping())
            ahead->HandTo(fonts.Face);
        else if (ahead)
            ahead->Cancel();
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
        while (laid.Next(line)) {
            runs += TextRuns(p, line, laid.WindowStart());
            EachEmoji(p, fonts, line, laid.WindowStart(),
                      [&](const TShapedEmoji& emoji, QPointF) { runs += emoji.Runs; });
        }
    }
    return runs;
}

void ResetInkReach() {
    InkReachedFar = false;
}

bool InkReachedFarther() {
    return InkReachedFar;
}
