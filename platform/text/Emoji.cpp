#include "Emoji.h"

#include "FastPaths.h"
#include "Fonts.h"
#include "GlyphCache.h"
#include "GlyphInk.h"
#include "Recent.h"

#include <QHash>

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
