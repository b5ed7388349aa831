#include "TextPrepare.h"

#include <QHash>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>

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

namespace {

// C0 and C1 control characters other than tab draw nothing and take no width.
bool IsSilentControl(char16_t c) {
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F);
}

// A grapheme cluster longer than this is broken up (by a zero-width space),
// so that no single cluster, however long, defeats line breaking.
constexpr qsizetype MaxClusterUnits = 64;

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

// The spans of equal styles, but unstyled ones, of one set per unit.
std::vector<TStyleSpan> SpansOf(const uint16_t* styles, qsizetype n) {
    std::vector<TStyleSpan> spans;
    for (qsizetype i = 0; i < n;) {
        qsizetype j = i + 1;
        while (j < n && styles[j] == styles[i])
            ++j;
        if (styles[i]) spans.push_back({i, j, styles[i]});
        i = j;
    }
    return spans;
}

} // namespace

TPrepared Prepare(QStringView paragraph, const uint16_t* styles) {
    TPrepared p;
    const bool plain = std::all_of(paragraph.begin(), paragraph.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F;
    });
    if (plain) {
        p.Text = paragraph.toString();
        if (styles) p.Styles = SpansOf(styles, paragraph.size());
        return p;
    }
    p.RightToLeft = paragraph.isRightToLeft();
    // Controls go and lone surrogates become U+FFFD before clusters are found.
    QString clean;
    clean.reserve(paragraph.size());
    const qsizetype n = paragraph.size();
    // Each unit's style follows it through both steps.
    std::vector<uint16_t> cleanStyles, laidStyles;
    auto keep = [&](qsizetype i) {
        if (styles) cleanStyles.push_back(styles[i]);
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = paragraph[i].unicode();
        if (IsSilentControl(c)) continue;
        if (QChar::isHighSurrogate(c) && i + 1 < n && paragraph[i + 1].isLowSurrogate()) {
            keep(i);
            keep(i + 1);
            clean += paragraph[i];
            clean += paragraph[++i];
        } else if (QChar::isSurrogate(c)) {
            keep(i);
            clean += QChar(QChar::ReplacementCharacter);
        } else {
            keep(i);
            clean += QChar(c);
        }
    }

    thread_local TGraphemes graphemes;
    QHash<QString, int> known;
    p.Text.reserve(clean.size());
    const auto* s = reinterpret_cast<const char16_t*>(clean.utf16());
    auto styled = [&](qsizetype from, qsizetype count) {
        if (styles) laidStyles.insert(laidStyles.end(), size_t(count), cleanStyles[size_t(from)]);
    };
    auto add = [&](qsizetype start, qsizetype end) {
        if (!IsEmojiCluster(s + start, end - start)) {
            p.Text.append(QStringView(s + start, end - start));
            if (styles)
                laidStyles.insert(laidStyles.end(), cleanStyles.begin() + start,
                                  cleanStyles.begin() + end);
            return;
        }
        styled(start, 1);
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
            styled(cut, 1);
            p.Text += QChar(0x200B);
            start = cut;
        }
        add(start, end);
    });
    if (styles) p.Styles = SpansOf(laidStyles.data(), qsizetype(laidStyles.size()));
    return p;
}
