#include "TextLayout.h"

#include "Deadline.h"

#include "GlyphInk.h"

#include <algorithm>
#include <optional>

namespace {

// Calls visit(from, to, script) for each run of one script in text from
// start to end; common and inherited characters (spaces, marks, stand-ins)
// join the run they are in.
template <class TVisit>
void EachScriptRun(const QString& text, qsizetype start, qsizetype end, TVisit visit) {
    int script = QChar::Script_Common;
    qsizetype from = start;
    for (qsizetype i = start; i < end;) {
        char32_t c = text[i].unicode();
        qsizetype next = i + 1;
        if (QChar::isHighSurrogate(c) && next < end && text[next].isLowSurrogate())
            c = QChar::surrogateToUcs4(text[i], text[next++]);
        const int own = c == StandIn ? int(QChar::Script_Common) : int(QChar::script(c));
        if (own > QChar::Script_Common) {
            if (script == QChar::Script_Common) {
                script = own;
            } else if (own != script) {
                visit(from, i, script);
                from = i;
                script = own;
            }
        }
        i = next;
    }
    if (from < end) visit(from, end, script);
}

} // namespace

std::unique_ptr<QTextLayout> NewLayout(const TPrepared& p, qsizetype start, qsizetype end,
                                       const TFonts& fonts, bool wrap) {
    auto layout = std::make_unique<QTextLayout>(p.Text.mid(start, end - start), fonts.Face);
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    option.setUseDesignMetrics(false);
    // A window keeps the direction of its whole paragraph; a wrapped
    // right-to-left one sits against the right edge, as chat apps set it
    // (a layout aligns to its option's side, not to the text's).
    option.setTextDirection(p.RightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    if (p.RightToLeft && wrap) option.setAlignment(Qt::AlignRight | Qt::AlignAbsolute);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    QList<QTextLayout::FormatRange> formats;
    // Styled spans in their faces; a stand-in's own range, later, overrides.
    for (const TStyleSpan& span : p.Styles) {
        if (span.End <= start || span.Start >= end || !(span.Style & FaceStyles)) continue;
        EachScriptRun(p.Text, std::max(span.Start, start), std::min(span.End, end),
                      [&](qsizetype from, qsizetype to, int script) {
                          const uint16_t style =
                              script == QChar::Script_Common || script == QChar::Script_Latin
                                  ? span.Style
                                  : fonts.StyleFor(span.Style, script,
                                                   QStringView(p.Text).mid(
                                                       from, std::min<qsizetype>(to - from, 32)));
                          if (!(style & FaceStyles)) return;
                          QTextLayout::FormatRange range;
                          range.start = int(from - start);
                          range.length = int(to - from);
                          range.format.setFont(fonts.Styled(style));
                          formats.append(range);
                      });
    }
    // Stand-ins as wide as their sequences; neighbours of one width share a range.
    const qsizetype styled = formats.size();
    qreal lastAdvance = -1;
    auto it = std::lower_bound(p.Emoji.begin(), p.Emoji.end(), std::make_pair(start, 0));
    for (; it != p.Emoji.end() && it->first < end; ++it) {
        const qreal advance = ShapeEmoji(p.Sequences[size_t(it->second)], fonts.Emoji).Advance;
        const int at = int(it->first - start);
        if (formats.size() > styled && advance == lastAdvance &&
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

TPrepared Elide(const TPrepared& p, const QTextLine& line, const QFontMetrics& metrics,
                qreal width) {
    if (p.Emoji.empty() && p.Styles.empty())
        return Prepare(metrics.elidedText(p.Text, Qt::ElideRight, int(width)));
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
    // The ellipsis in the style of the last character kept.
    for (TStyleSpan span : p.Styles) {
        if (span.Start >= keep) break;
        if (span.End >= keep) span.End = keep + 1;
        cut.Styles.push_back(span);
    }
    return cut;
}

namespace {

// A text this long has its glyphs drawn ahead on a second thread.
constexpr qsizetype PrerenderChars = qsizetype(1) << 16;

} // namespace

bool TLaidText::Serves(const TFont& font, qreal width, unsigned flags) const {
    if (!FKept || font.Name != FFontName || font.Height() != FFontHeight ||
        (flags & (DT_WORDBREAK | DT_WORD_ELLIPSIS)) != (FFlags & (DT_WORDBREAK | DT_WORD_ELLIPSIS)))
        return false;
    // Unwrapped lines do not depend on the width, but for the cut of an
    // ellipsis, which none of the kept lines has.
    if (!FWrap) return !(flags & DT_WORD_ELLIPSIS) || FWidest <= width;
    return width == FWidth || (!FRightToLeft && width <= FWidth && FWidest <= width);
}

// A new paragraph to keep, taken from prepared; none once the text has too
// many windows to be worth keeping, and prepared stays.
TLaidParagraph* TLaidText::Add(TPrepared& prepared) {
    if (FKept && !FParagraphs.empty()) FWindows += FParagraphs.back().Windows.size();
    if (!FKept || FWindows + FParagraphs.size() > MaxWindows) {
        Drop();
        return nullptr;
    }
    FRightToLeft = FRightToLeft || prepared.RightToLeft;
    FParagraphs.push_back(TLaidParagraph{std::move(prepared), {}, {}});
    return &FParagraphs.back();
}

// Keeps nothing more of the text and frees what was kept; the paragraph
// being laid out stays, for its text.
void TLaidText::Drop() {
    if (!FKept) return;
    FKept = false;
    for (TLaidParagraph& paragraph : FParagraphs) {
        paragraph.Dropped = true;
        paragraph.Windows.clear();
        paragraph.Spans.clear();
    }
}

TLaidText TLaidText::LayOut(const QString& text, const TFont& font, const TFonts& fonts,
                            unsigned flags, qreal width, bool keep, TVisitor* visit,
                            TStyleMap styles) {
    const QFontMetrics metrics(fonts.Face);
    const bool wrap = flags & DT_WORDBREAK;
    const bool ellipsis = (flags & DT_WORD_ELLIPSIS) && !wrap;
    TLaidText laid;
    laid.FText = text;
    laid.FFontName = font.Name;
    laid.FFontHeight = font.Height();
    laid.FWidth = width;
    laid.FFlags = flags;
    laid.FWrap = wrap;
    laid.FKept = keep;
    laid.FCell = metrics.ascent() + metrics.descent();
    if (qsizetype(styles.size()) == text.size() &&
        std::any_of(styles.begin(), styles.end(), [](uint16_t s) { return s != 0; }))
        laid.FStyles = std::move(styles);
    const bool keeping = laid.FKept;

    // The glyphs of a long text are drawn ahead while it is laid out.
    std::optional<TGlyphPrerender> ahead;
    if (keeping && text.size() >= PrerenderChars) ahead.emplace(text, font.Name, font.Height());
    for (const QStringView paragraph : ::Paragraphs(text)) {
        TPrepared prepared =
            Prepare(paragraph, laid.FStyles.empty()
                                   ? nullptr
                                   : laid.FStyles.data() + (paragraph.data() - text.constData()));
        TLaidParagraph* into = keeping ? laid.Add(prepared) : nullptr;
        const TPrepared& p0 = into ? into->Text : prepared;
        TPrepared cut;
        auto lines = std::make_unique<TLines>(p0, fonts, wrap, width, into);
        QTextLine line;
        bool more = lines->Next(line);
        if (ellipsis && more && line.naturalTextWidth() > width) {
            laid.Drop(); // the cut line is the width's own
            cut = Elide(p0, line, metrics, std::max<qreal>(width, 0));
            lines = std::make_unique<TLines>(cut, fonts, false, width);
            more = lines->Next(line);
        }
        const TPrepared& p = cut.Text.isEmpty() ? p0 : cut;
        for (; more; more = lines->Next(line)) {
            CheckDeadline();
            const int64_t index = laid.FLines++;
            laid.FWidest = std::max(laid.FWidest, line.naturalTextWidth());
            // A text taller than any picture as wide as its widest line can
            // be is never drawn: nothing of it is worth keeping.
            if (laid.FKept && double(laid.FLines) * laid.FCell * std::max<qreal>(laid.FWidest, 1) >
                                  double(MaxBitmapPixels))
                laid.Drop();
            if (visit) visit->Line(index, line, p, lines->WindowStart());
        }
    }
    if (ahead && laid.FKept)
        ahead->HandTo(fonts.Face);
    else if (ahead)
        ahead->Cancel();
    return laid;
}
