#include "GlyphInk.h"

#include "FastPaths.h"
#include "Fonts.h"
#include "GlyphCache.h"
#include "ThreadBudget.h"

#include <QRawFont>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Qt draws glyphs from this pixel size up as filled outlines, not from its
// glyph cache; those stay with the painter.
constexpr qreal MaxMappedPixelSize = 64;

// x * a / 255 per channel, rounded exactly as Qt's raster engine does it.
inline quint32 ByteMul(quint32 x, quint32 a) {
    quint32 t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = x + ((x >> 8) & 0xff00ff) + 0x800080;
    x &= 0xff00ff00;
    return x | t;
}

// A solid colour over a pixel at a glyph's coverage, as Qt blends it.
inline void Blend(quint32& pixel, quint32 colour, quint32 coverage) {
    if (coverage == 255) {
        pixel = colour;
    } else if (coverage != 0) {
        const quint32 s = ByteMul(colour, coverage);
        pixel = s + ByteMul(pixel, 255 - (s >> 24));
    }
}

// One row of a map over pixels: four at a time where SSE2 is, with the same
// arithmetic (for an opaque colour, a coverage of 0 leaves the pixel and
// one of 255 gives the colour, as above).
inline void BlendRow(quint32* pixel, const uchar* coverage, int64_t count, quint32 colour) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i ink = _mm_unpacklo_epi8(_mm_set1_epi32(int(colour)), zero);
    const auto byteMul = [&](__m128i x, __m128i a) {
        __m128i t = _mm_mullo_epi16(x, a);
        t = _mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half);
        return _mm_srli_epi16(t, 8);
    };
    for (; i + 4 <= count; i += 4) {
        quint32 four;
        std::memcpy(&four, coverage + i, 4);
        if (four == 0) continue;
        if (four == 0xffffffffu) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel + i), _mm_set1_epi32(int(colour)));
            continue;
        }
        // Each coverage byte spread over its pixel's four 16-bit lanes.
        __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(four)), zero);
        a = _mm_unpacklo_epi16(a, a);
        const __m128i aLow = _mm_unpacklo_epi32(a, a), aHigh = _mm_unpackhi_epi32(a, a);
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + i));
        const __m128i low = _mm_add_epi16(
            byteMul(ink, aLow), byteMul(_mm_unpacklo_epi8(d, zero), _mm_sub_epi16(full, aLow)));
        const __m128i high = _mm_add_epi16(
            byteMul(ink, aHigh), byteMul(_mm_unpackhi_epi8(d, zero), _mm_sub_epi16(full, aHigh)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel + i), _mm_packus_epi16(low, high));
    }
#endif
    for (; i < count; ++i)
        Blend(pixel[i], colour, coverage[i]);
}

} // namespace

struct TGlyphPrerender::TState {
    std::atomic<bool> Cancelled{false};
    TGlyphCache Drawn;
    TExtraThreads Share{1}; // the drawing-ahead thread's place in the budget
    std::optional<TThreadGroup> Thread;
};

TGlyphPrerender::TGlyphPrerender(const QString& text, const QString& face, int pixelHeight)
    : F(std::make_unique<TState>()) {
    if (F->Share.Count() == 0) return; // no thread is free: the drawing draws them all
    F->Thread.emplace(1, [state = F.get(), text, face, pixelHeight](int) {
        try {
            const QRawFont font = QRawFont::fromFont(ResolveFont(face, pixelHeight));
            // Each character once, in the order the text first has it.
            std::vector<bool> seen(0x110000);
            QString distinct;
            for (const char32_t c : text.toStdU32String())
                if (c < seen.size() && !seen[c]) {
                    seen[c] = true;
                    distinct += QString::fromUcs4(&c, 1);
                }
            const int index = state->Drawn.FontIndex(font);
            for (const quint32 glyph : font.glyphIndexesForString(distinct)) {
                if (state->Cancelled.load(std::memory_order_relaxed)) break;
                if (glyph != 0) state->Drawn.Coverage(index, glyph, 0, 0);
            }
        } catch (...) {
            // The maps drawn so far serve; the drawing thread meets a real
            // shortage or fault itself when it draws.
        }
        state->Drawn.DropFonts();
    });
    if (F->Thread->Count() == 0) F->Thread.reset(); // none could start: the drawing draws all
}

TGlyphPrerender::~TGlyphPrerender() {
    Cancel();
}

void TGlyphPrerender::Cancel() {
    if (!F->Thread) return;
    F->Cancelled = true;
    F->Thread.reset(); // joins
}

void TGlyphPrerender::HandTo(const QFont& face) {
    if (!F->Thread) return;
    F->Thread.reset(); // joins; the thread keeps its own faults
    TGlyphCache& cache = TGlyphCache::OfThisThread();
    CountFastPath(TFastPath::MapMergedFromAhead,
                  cache.Merge(cache.FontIndex(QRawFont::fromFont(face)), F->Drawn));
}

TGlyphInk::TGlyphInk(QPainter& painter, QImage& image, QRect clip, QColor colour)
    : FPainter(&painter), FClip(clip & image.rect()) {
    Take(image, colour,
         painter.transform().isIdentity() &&
             painter.compositionMode() == QPainter::CompositionMode_SourceOver &&
             painter.opacity() == 1);
}

TGlyphInk::TGlyphInk(std::function<QPainter&()> begin, QImage& image, QRect clip, QColor colour)
    : FBegin(std::move(begin)), FClip(clip & image.rect()) {
    Take(image, colour, true); // a painter's first state draws untransformed, over, opaque
}

// Blends into image's pixels itself where the picture and the painter let
// it draw as Qt would.
void TGlyphInk::Take(QImage& image, QColor colour, bool plainPainter) {
    ResetReach();
    const bool plain = plainPainter &&
                       (image.format() == QImage::Format_RGB32 ||
                        image.format() == QImage::Format_ARGB32_Premultiplied) &&
                       image.devicePixelRatio() == 1 && colour.alpha() == 255;
    if (!plain || FClip.isEmpty()) return;
    FColour = colour.rgba();
    FBits = image.bits();
    FStride = image.bytesPerLine();
}

QPainter& TGlyphInk::Painter() {
    if (!FPainter) {
        FPainter = &FBegin();
        if (FPen.isValid()) FPainter->setPen(FPen);
    }
    return *FPainter;
}

void TGlyphInk::ResetReach() {
    FReachTop = std::numeric_limits<int64_t>::max();
    FReachBottom = std::numeric_limits<int64_t>::min();
}

void TGlyphInk::SetColour(QColor colour) {
    if (FBits) FColour = colour.rgba();
    FPen = colour;
    if (FPainter) FPainter->setPen(colour);
}

void TGlyphInk::NoteReach(int64_t top, int64_t bottom) {
    FReachTop = std::min(FReachTop, top);
    FReachBottom = std::max(FReachBottom, bottom);
}

void TGlyphInk::DrawByPainter(QPointF origin, const QGlyphRun& run, qsizetype glyph) {
    QGlyphRun one;
    one.setRawFont(run.rawFont());
    one.setGlyphIndexes({run.glyphIndexes()[glyph]});
    one.setPositions({run.positions()[glyph]});
    Painter().drawGlyphRun(origin, one);
    CountFastPath(TFastPath::GlyphByPainter);
}

namespace {

// Where a glyph lands: its whole-pixel origin and the sub-pixel offset in
// 1/64 pixel, truncated as Qt takes it.
struct TGlyphPlace {
    int64_t X, Y;
    int Fx, Fy;
};

TGlyphPlace PlaceOf(QPointF at) {
    const auto qx = int64_t(at.x() * 64), qy = int64_t(at.y() * 64);
    return {qx >> 6, qy >> 6, int(qx & 63), int(qy & 63)};
}

void AddOutlineBox(TInkBox& box, const QRawFont& font, quint32 glyph, QPointF at) {
    constexpr int margin = 3; // Qt's anti-aliasing and hinting reach past the outline
    const QRectF r = font.boundingRect(glyph).translated(at);
    if (r.isEmpty()) return;
    box.Add(int64_t(std::floor(r.left())) - margin, int64_t(std::floor(r.top())) - margin,
            int64_t(std::ceil(r.right())) + margin, int64_t(std::ceil(r.bottom())) + margin);
}

} // namespace

TInkBox GlyphInkBox(QPointF origin, const QGlyphRun& run) {
    TInkBox box;
    const QRawFont font = run.rawFont();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    const bool mapped = font.pixelSize() < MaxMappedPixelSize;
    TGlyphCache& cache = TGlyphCache::OfThisThread();
    const int fontIndex = mapped ? cache.FontIndex(font) : -1;
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        const QPointF at = origin + positions[i];
        const TGlyphPlace place = PlaceOf(at);
        const TGlyphEntry* map =
            mapped ? &cache.Coverage(fontIndex, glyphs[i], place.Fx, place.Fy) : nullptr;
        if (map && map->Kind == TGlyphEntry::Coverage)
            box.Add(place.X + map->Left, place.Y + map->Top, place.X + map->Left + map->Width,
                    place.Y + map->Top + map->Height);
        else if (!map || map->Kind == TGlyphEntry::ByPainter)
            AddOutlineBox(box, font, glyphs[i], at);
    }
    return box;
}

void TGlyphInk::Draw(QPointF origin, const QGlyphRun& run) {
    constexpr int64_t Unbounded = std::numeric_limits<int64_t>::max() / 4;
    const QRawFont font = run.rawFont();
    if (!FBits || font.pixelSize() >= MaxMappedPixelSize) {
        Painter().drawGlyphRun(origin, run);
        const QList<quint32> glyphs = run.glyphIndexes();
        CountFastPath(TFastPath::GlyphByPainter, uint64_t(glyphs.size()));
        if (const auto missing = std::count(glyphs.begin(), glyphs.end(), 0u))
            CountFastPath(TFastPath::MissingGlyph, uint64_t(missing));
        NoteReach(-Unbounded, Unbounded);
        return;
    }
    TGlyphCache& cache = TGlyphCache::OfThisThread();
    const int fontIndex = cache.FontIndex(font);
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    const int clipLeft = FClip.left(), clipTop = FClip.top();
    const int clipRight = FClip.right() + 1, clipBottom = FClip.bottom() + 1;
    if (const auto missing = std::count(glyphs.begin(), glyphs.end(), 0u))
        CountFastPath(TFastPath::MissingGlyph, uint64_t(missing));
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        const TGlyphPlace place = PlaceOf(origin + positions[i]);
        const TGlyphEntry& map = cache.Coverage(fontIndex, glyphs[i], place.Fx, place.Fy);
        if (map.Kind == TGlyphEntry::Blank) continue;
        if (map.Kind == TGlyphEntry::ByPainter) {
            DrawByPainter(origin, run, i);
            NoteReach(-Unbounded, Unbounded);
            continue;
        }
        const int64_t left = place.X + map.Left, top = place.Y + map.Top;
        NoteReach(top, top + map.Height);
        const int64_t x0 = std::max<int64_t>(left, clipLeft);
        const int64_t x1 = std::min<int64_t>(left + map.Width, clipRight);
        const int64_t y0 = std::max<int64_t>(top, clipTop);
        const int64_t y1 = std::min<int64_t>(top + map.Height, clipBottom);
        if (x0 >= x1 || y0 >= y1) continue;
        const uchar* rows = cache.Pixels(map);
        for (int64_t y = y0; y < y1; ++y) {
            const uchar* coverage = rows + (y - top) * map.Width + (x0 - left);
            BlendRow(reinterpret_cast<quint32*>(FBits + y * FStride) + x0, coverage, x1 - x0,
                     FColour);
        }
    }
}
