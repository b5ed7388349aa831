#include "Emoji.h"

#include "FastPaths.h"
#include "Fonts.h"
#include "GlyphCache.h"
#include "GlyphInk.h"
#include "Recent.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QHash>
#include <QTextLayout>

#include <cmath>
#include <limits>

const TShapedEmoji& ShapeEmoji(const QString& sequence, const QFont& emoji) {
    thread_local QHash<QPair<int, QString>, TShapedEmoji> cache;
    const QPair<int, QString> key(emoji.pixelSize(), sequence);
    const auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    if (cache.size() > 4096) cache.clear();
    // An emoji is a few code points; a long cluster is shaped but not kept.
    const bool keep = sequence.size() <= 32;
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
    if (!keep) {
        thread_local TShapedEmoji unkept; // valid until the next call, as a kept one is
        unkept = std::move(shaped);
        return unkept;
    }
    return *cache.insert(key, shaped);
}

const QFont& TFonts::Styled(uint16_t style) const {
    const size_t index =
        ((style & TsBold) ? 1 : 0) | ((style & TsItalic) ? 2 : 0) | ((style & TsMono) ? 4 : 0);
    if (index == 0) return Face;
    std::optional<QFont>& kept = FStyled->Faces[index];
    if (kept) return *kept;
    QFont font = Face;
    if (style & TsMono) {
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::TypeWriter);
        const int pixels = Face.pixelSize();
        font = ResolveFont(QFontInfo(mono).family(), pixels);
        // Code set as large as the text around it looks: the same x-height.
        const qreal own = QFontMetricsF(Face).xHeight(), its = QFontMetricsF(font).xHeight();
        if (own > 0 && its > 0)
            font.setPixelSize(std::max(1, int(std::lround(pixels * own / its))));
    }
    if (style & TsBold) font.setWeight(QFont::Bold);
    if (style & TsItalic) font.setStyle(QFont::StyleItalic);
    return kept.emplace(std::move(font));
}

namespace {

// Whether the face lays the sample out without a missing glyph.
bool DrawsWhole(const QFont& face, QStringView sample) {
    QTextLayout layout(sample.toString(), face);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid()) return true;
    for (const QGlyphRun& run : line.glyphRuns())
        for (const quint32 glyph : run.glyphIndexes())
            if (glyph == 0) return false;
    return true;
}

} // namespace

uint16_t TFonts::StyleFor(uint16_t style, int script, QStringView sample) const {
    const uint16_t face = style & FaceStyles;
    if (!face) return 0;
    const auto key = std::make_pair(face, script);
    for (const auto& [k, drawn] : FStyled->Drawn)
        if (k == key) return drawn;
    uint16_t drawn = 0;
    for (const uint16_t tried : {face, uint16_t(face & ~TsItalic),
                                 uint16_t(face & ~(TsItalic | TsBold)), uint16_t(face & ~TsMono)})
        if (tried && DrawsWhole(Styled(tried), sample)) {
            drawn = tried;
            break;
        }
    if (FStyled->Drawn.size() < 64) FStyled->Drawn.emplace_back(key, drawn);
    return drawn;
}

TFonts FontsOf(const TFont& font) {
    // A QFont made afresh asks Qt's font database for its engines on first
    // use, a search of every family; the thread's last fonts keep theirs.
    struct TKept {
        QString Name;
        int Height;
        TFonts Fonts;
    };
    thread_local TRecent<TKept, 16> kept; // a card's four faces at 1x and its whole scales
    const int height = font.Height();
    if (const TKept* k =
            kept.Find([&](const TKept& k) { return k.Height == height && k.Name == font.Name; })) {
        CountFastPath(TFastPath::KeptFonts);
        return k->Fonts;
    }
    TFonts fonts{ResolveFont(font.Name, height), EmojiFont(height)};
    // A name no face has is not kept: it may be of any length.
    if (font.Name.size() > 256) return fonts;
    return kept.Add({font.Name, height, std::move(fonts)}).Fonts;
}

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

namespace {

// Calls visit(entry, left, top) for each colour glyph of an emoji run at
// origin, at the whole pixel its picture's top left lands on.
template <class TVisit> void EachColourGlyph(QPointF origin, const QGlyphRun& run, TVisit visit) {
    TGlyphCache& cache = TGlyphCache::OfThisThread();
    const int font = cache.FontIndex(run.rawFont());
    const auto glyphs = run.glyphIndexes();
    const auto positions = run.positions();
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        const QPointF at = origin + positions[i];
        const TGlyphEntry& glyph = cache.Colour(font, glyphs[i]);
        if (glyph.Kind != TGlyphEntry::Colour) continue;
        visit(cache, glyph, int64_t(std::round(at.x())) + glyph.Left,
              int64_t(std::round(at.y())) + glyph.Top);
    }
}

} // namespace

void DrawEmojiRun(QPainter& painter, TGlyphInk& ink, QPointF origin, const QGlyphRun& run) {
    EachColourGlyph(
        origin, run,
        [&](const TGlyphCache& cache, const TGlyphEntry& glyph, int64_t left, int64_t top) {
            painter.drawImage(QPointF(qreal(left), qreal(top)), cache.Picture(glyph));
            ink.NoteReach(top, top + glyph.Height);
        });
}

TInkBox EmojiInkBox(QPointF origin, const QGlyphRun& run) {
    TInkBox box;
    EachColourGlyph(origin, run,
                    [&](const TGlyphCache&, const TGlyphEntry& glyph, int64_t left, int64_t top) {
                        box.Add(left, top, left + glyph.Width, top + glyph.Height);
                    });
    return box;
}
