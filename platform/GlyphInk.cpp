#include "GlyphInk.h"

#include "ThreadBudget.h"

#include "Fonts.h"

#include <QRawFont>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Qt draws glyphs from this pixel size up as filled outlines, not from its
// glyph cache; those stay with the painter.
constexpr qreal MaxMappedPixelSize = 64;
// Beyond these the cache starts again, so a text of every character in
// every font holds a bounded amount.
constexpr size_t MaxFonts = 255;
constexpr size_t MaxMaps = size_t(1) << 17;
constexpr int MaxMapSide = 1024;
constexpr int Margin = 3; // around the outline's box, for hinting and anti-aliasing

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

struct TMap {
    enum TKind : uint8_t { Blank, Coverage, ByPainter };
    TKind Kind = Blank;
    int32_t Left = 0, Top = 0; // relative to the glyph's whole-pixel origin
    int32_t Width = 0, Height = 0;
    size_t Offset = 0; // of its rows in the pool
};

// The coverage maps of one thread, by font, glyph and sub-pixel offset.
class TMaps {
public:
    // The font's number here, or -1 when it cannot be kept.
    int FontIndex(const QRawFont& font) {
        if (FLast >= 0 && FFonts[size_t(FLast)] == font) return FLast;
        const auto it = std::find(FFonts.begin(), FFonts.end(), font);
        if (it != FFonts.end()) return FLast = int(it - FFonts.begin());
        if (FFonts.size() >= MaxFonts) Clear();
        FFonts.push_back(font);
        return FLast = int(FFonts.size() - 1);
    }

    const TMap& Find(int font, quint32 glyph, int fx, int fy) {
        const uint64_t key = Key(font, glyph, fx, fy);
        size_t slot = Probe(key);
        if (FKeys[slot] == key) return FEntries[FIndexes[slot]];
        if (FEntries.size() >= MaxMaps) {
            // The fonts stay numbered; only the maps start again.
            ClearMaps();
            slot = Probe(key);
        }
        return Insert(slot, key, Make(FFonts[size_t(font)], glyph, fx, fy));
    }

    const uchar* Rows(const TMap& map) const { return FPool.data() + map.Offset; }

    // Takes the maps another thread drew of its one font as this font's,
    // where there are none here yet.
    void Merge(int font, const TMaps& from) {
        constexpr uint64_t fontBits = ((uint64_t(1) << 19) - 1) << 44;
        for (size_t s = 0; s < from.FKeys.size(); ++s) {
            if (from.FKeys[s] == 0) continue;
            if (FEntries.size() >= MaxMaps) return;
            const uint64_t key = (from.FKeys[s] & ~fontBits) | (uint64_t(font) << 44);
            const size_t slot = Probe(key);
            if (FKeys[slot] == key) continue;
            TMap map = from.FEntries[from.FIndexes[s]];
            const uchar* rows = from.Rows(map);
            map.Offset = FPool.size();
            FPool.insert(FPool.end(), rows, rows + size_t(map.Width) * size_t(map.Height));
            Insert(slot, key, map);
        }
    }

    // Lets go of the fonts, on the thread they were made on; the maps stay.
    void DropFonts() {
        FFonts.clear();
        FLast = -1;
    }

private:
    static constexpr size_t FirstSlots = 1024;

    // Bit 63 marks a used slot.
    static uint64_t Key(int font, quint32 glyph, int fx, int fy) {
        return (uint64_t(1) << 63) | (uint64_t(font) << 44) | (uint64_t(fx) << 38) |
               (uint64_t(fy) << 32) | glyph;
    }

    // The slot holding key, or the free one where it goes.
    size_t Probe(uint64_t key) const {
        size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (FKeys.size() - 1);
        while (FKeys[slot] != 0 && FKeys[slot] != key)
            slot = (slot + 1) & (FKeys.size() - 1);
        return slot;
    }

    // A new entry in key's free slot.
    const TMap& Insert(size_t slot, uint64_t key, const TMap& map) {
        FEntries.push_back(map);
        FKeys[slot] = key;
        FIndexes[slot] = uint32_t(FEntries.size() - 1);
        if (FEntries.size() * 2 > FKeys.size()) Grow();
        return FEntries.back();
    }

    // Twice the slots, the keys placed again.
    void Grow() {
        std::vector<uint64_t> keys(FKeys.size() * 2, 0);
        std::vector<uint32_t> indexes(keys.size(), 0);
        std::swap(keys, FKeys);
        std::swap(indexes, FIndexes);
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == 0) continue;
            const size_t slot = Probe(keys[i]);
            FKeys[slot] = keys[i];
            FIndexes[slot] = indexes[i];
        }
    }

    void ClearMaps() {
        FKeys.assign(FirstSlots, 0);
        FIndexes.assign(FirstSlots, 0);
        FEntries.clear();
        FPool.clear();
    }

    void Clear() {
        FFonts.clear();
        ClearMaps();
        FLast = -1;
    }

    // Qt draws the glyph in black on a transparent scratch picture at the
    // same sub-pixel offset; its alpha is the coverage. A colour glyph, or
    // one reaching the scratch's edge, is left to the painter.
    TMap Make(const QRawFont& font, quint32 glyph, int fx, int fy) {
        TMap map;
        // A glyph without an outline (a space) is checked around its origin.
        QRectF box = font.boundingRect(glyph);
        if (!box.isValid()) box = QRectF();
        const bool fits = box.width() < MaxMapSide && box.height() < MaxMapSide &&
                          std::abs(box.left()) < MaxMapSide && std::abs(box.top()) < MaxMapSide;
        if (!fits) {
            map.Kind = TMap::ByPainter;
            return map;
        }
        const int left = int(std::floor(box.left())) - Margin;
        const int top = int(std::floor(box.top())) - Margin;
        const int width = int(std::ceil(box.right())) + Margin + 1 - left;
        const int height = int(std::ceil(box.bottom())) + Margin + 1 - top;
        // A picture exactly as big as the box, on memory kept for the next.
        FScratch.assign(size_t(width) * size_t(height), 0);
        QImage scratch(reinterpret_cast<uchar*>(FScratch.data()), width, height, width * 4,
                       QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&scratch);
            painter.setPen(Qt::black);
            QGlyphRun one;
            one.setRawFont(font);
            one.setGlyphIndexes({glyph});
            one.setPositions({QPointF(0, 0)});
            painter.drawGlyphRun(QPointF(-left + fx / 64.0, -top + fy / 64.0), one);
        }
        int x0 = width, y0 = height, x1 = -1, y1 = -1;
        for (int y = 0; y < height; ++y) {
            const quint32* row = FScratch.data() + size_t(y) * size_t(width);
            for (int x = 0; x < width; ++x) {
                if (row[x] == 0) continue;
                if (row[x] & 0x00ffffff) { // not black: a colour glyph
                    map.Kind = TMap::ByPainter;
                    return map;
                }
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
        if (x1 < 0) return map;
        if (x0 == 0 || y0 == 0 || x1 == width - 1 || y1 == height - 1) {
            map.Kind = TMap::ByPainter;
            return map;
        }
        map.Kind = TMap::Coverage;
        map.Left = left + x0;
        map.Top = top + y0;
        map.Width = x1 - x0 + 1;
        map.Height = y1 - y0 + 1;
        map.Offset = FPool.size();
        FPool.resize(FPool.size() + size_t(map.Width) * size_t(map.Height));
        uchar* out = FPool.data() + map.Offset;
        for (int y = y0; y <= y1; ++y) {
            const quint32* row = FScratch.data() + size_t(y) * size_t(width);
            for (int x = x0; x <= x1; ++x)
                *out++ = uchar(row[x] >> 24);
        }
        return map;
    }

    std::vector<QRawFont> FFonts;
    int FLast = -1;
    // Open addressing: a key's slot holds its entry's index.
    std::vector<uint64_t> FKeys = std::vector<uint64_t>(FirstSlots, 0);
    std::vector<uint32_t> FIndexes = std::vector<uint32_t>(FirstSlots, 0);
    std::vector<TMap> FEntries;
    std::vector<uchar> FPool;
    std::vector<quint32> FScratch;
};

thread_local TMaps Maps;

} // namespace

struct TGlyphPrerender::TState {
    std::atomic<bool> Cancelled{false};
    TMaps Drawn;
    TExtraThreads Share{1}; // the drawing-ahead thread's place in the budget
    std::thread Thread;
};

TGlyphPrerender::TGlyphPrerender(const QString& text, const QString& face, int pixelHeight)
    : F(std::make_unique<TState>()) {
    if (F->Share.Count() == 0) return; // no thread is free: the drawing draws them all
    F->Thread = std::thread([state = F.get(), text, face, pixelHeight] {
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
                if (glyph != 0) state->Drawn.Find(index, glyph, 0, 0);
            }
        } catch (const std::bad_alloc&) {
            // The maps drawn so far serve; the drawing thread meets the
            // shortage itself if it is real.
        }
        state->Drawn.DropFonts();
    });
}

TGlyphPrerender::~TGlyphPrerender() {
    Cancel();
}

void TGlyphPrerender::Cancel() {
    if (!F->Thread.joinable()) return;
    F->Cancelled = true;
    F->Thread.join();
}

void TGlyphPrerender::HandTo(const QFont& face) {
    if (!F->Thread.joinable()) return;
    F->Thread.join();
    Maps.Merge(Maps.FontIndex(QRawFont::fromFont(face)), F->Drawn);
}

TGlyphInk::TGlyphInk(QPainter& painter, QImage& image, QRect clip, QColor colour)
    : FPainter(painter), FClip(clip & image.rect()) {
    ResetReach();
    const bool plain = (image.format() == QImage::Format_RGB32 ||
                        image.format() == QImage::Format_ARGB32_Premultiplied) &&
                       image.devicePixelRatio() == 1 && painter.transform().isIdentity() &&
                       painter.compositionMode() == QPainter::CompositionMode_SourceOver &&
                       painter.opacity() == 1 && colour.alpha() == 255;
    if (!plain || FClip.isEmpty()) return;
    FColour = colour.rgba();
    FBits = image.bits();
    FStride = image.bytesPerLine();
}

void TGlyphInk::ResetReach() {
    FReachTop = std::numeric_limits<int64_t>::max();
    FReachBottom = std::numeric_limits<int64_t>::min();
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
    FPainter.drawGlyphRun(origin, one);
}

void TGlyphInk::Draw(QPointF origin, const QGlyphRun& run) {
    constexpr int64_t Unbounded = std::numeric_limits<int64_t>::max() / 4;
    const QRawFont font = run.rawFont();
    if (!FBits || font.pixelSize() >= MaxMappedPixelSize) {
        FPainter.drawGlyphRun(origin, run);
        NoteReach(-Unbounded, Unbounded);
        return;
    }
    const int fontIndex = Maps.FontIndex(font);
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    const int clipLeft = FClip.left(), clipTop = FClip.top();
    const int clipRight = FClip.right() + 1, clipBottom = FClip.bottom() + 1;
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        // The position in 1/64 pixels, truncated as Qt takes it.
        const QPointF at = origin + positions[i];
        const auto qx = int64_t(at.x() * 64), qy = int64_t(at.y() * 64);
        const TMap& map = Maps.Find(fontIndex, glyphs[i], int(qx & 63), int(qy & 63));
        if (map.Kind == TMap::Blank) continue;
        if (map.Kind == TMap::ByPainter) {
            DrawByPainter(origin, run, i);
            NoteReach(-Unbounded, Unbounded);
            continue;
        }
        const int64_t left = (qx >> 6) + map.Left, top = (qy >> 6) + map.Top;
        NoteReach(top, top + map.Height);
        const int64_t x0 = std::max<int64_t>(left, clipLeft);
        const int64_t x1 = std::min<int64_t>(left + map.Width, clipRight);
        const int64_t y0 = std::max<int64_t>(top, clipTop);
        const int64_t y1 = std::min<int64_t>(top + map.Height, clipBottom);
        if (x0 >= x1 || y0 >= y1) continue;
        const uchar* rows = Maps.Rows(map);
        for (int64_t y = y0; y < y1; ++y) {
            const uchar* coverage = rows + (y - top) * map.Width + (x0 - left);
            BlendRow(reinterpret_cast<quint32*>(FBits + y * FStride) + x0, coverage, x1 - x0,
                     FColour);
        }
    }
}
