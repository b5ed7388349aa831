#include "GlyphCache.h"

#include "ThreadBudget.h"

#include <QGlyphRun>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr int MaxMapSide = 1024;
constexpr int Margin = 3; // around the outline's box, for hinting and anti-aliasing

} // namespace

TGlyphCache& TGlyphCache::OfThisThread() {
    thread_local TGlyphCache cache;
    return cache;
}

int TGlyphCache::FontIndex(const QRawFont& font) {
    if (FLast >= 0 && FFonts[size_t(FLast)] == font) return FLast;
    const auto it = std::find(FFonts.begin(), FFonts.end(), font);
    if (it != FFonts.end()) return FLast = int(it - FFonts.begin());
    if (FFonts.size() >= MaxGlyphFonts) Empty(true);
    FFonts.push_back(font);
    return FLast = int(FFonts.size() - 1);
}

// Bit 63 marks a used key, bit 62 a colour glyph.
uint64_t TGlyphCache::Key(int font, quint32 glyph, int fx, int fy, bool colour) {
    return (uint64_t(1) << 63) | (uint64_t(colour) << 62) | (uint64_t(font) << 44) |
           (uint64_t(fx) << 38) | (uint64_t(fy) << 32) | glyph;
}

const TGlyphEntry& TGlyphCache::Coverage(int font, quint32 glyph, int fx, int fy) {
    const uint64_t key = Key(font, glyph, fx, fy, false);
    const auto it = FIndex.find(key);
    if (it != FIndex.end()) return FEntries[it->second];
    const TGlyphEntry made = MakeCoverage(FFonts[size_t(font)], glyph, fx, fy);
    return Add(key, made, FMade.data()); // after the making, which may move FMade
}

const TGlyphEntry& TGlyphCache::Colour(int font, quint32 glyph) {
    const uint64_t key = Key(font, glyph, 0, 0, true);
    const auto it = FIndex.find(key);
    if (it != FIndex.end()) return FEntries[it->second];
    const TGlyphEntry made = MakeColour(FFonts[size_t(font)], glyph);
    return Add(key, made, FMade.data());
}

QImage TGlyphCache::Picture(const TGlyphEntry& entry) const {
    return QImage(Pixels(entry), entry.Width, entry.Height, entry.Width * 4,
                  QImage::Format_ARGB32_Premultiplied);
}

namespace {

// Colour pixels start on a 4-byte boundary, as a picture's rows must.
size_t Aligned(size_t offset) {
    return (offset + 3) & ~size_t(3);
}

// What a vector may grow to: twice what it has, or what it needs, within room.
template <class T> void GrowWithin(std::vector<T>& v, size_t needed, size_t room) {
    if (needed > v.capacity())
        v.reserve(std::max(needed, std::min(2 * v.capacity(), room / sizeof(T))));
}

} // namespace

// The index's nodes (a key, a value and a link, allocated) and its buckets,
// counted with one more entry and the buckets it may add.
size_t TGlyphCache::IndexBytes(size_t entries) const {
    const size_t buckets =
        std::max(FIndex.bucket_count(), size_t(double(entries) / FIndex.max_load_factor()) * 2);
    return entries * 32 + buckets * sizeof(void*);
}

size_t TGlyphCache::Bytes() const {
    return FPool.capacity() + FEntries.capacity() * sizeof(TGlyphEntry) + IndexBytes(FIndex.size());
}

size_t TGlyphCache::Budget() const {
    if (FBudget) return FBudget;
    return std::max(LeastGlyphShare, GlyphCacheBytes / size_t(ThreadBudget()));
}

bool TGlyphCache::Fits(size_t pixelBytes, size_t budget) const {
    const size_t pool = std::max(FPool.capacity(), Aligned(FPool.size()) + pixelBytes);
    const size_t entries = std::max(FEntries.capacity(), FEntries.size() + 1);
    return pool + entries * sizeof(TGlyphEntry) + IndexBytes(FIndex.size() + 1) <= budget;
}

size_t TGlyphCache::PixelBytes(const TGlyphEntry& entry) {
    const size_t pixels = size_t(entry.Width) * size_t(entry.Height);
    return entry.Kind == TGlyphEntry::Coverage ? pixels
           : entry.Kind == TGlyphEntry::Colour ? 4 * pixels
                                               : 0;
}

// The cache's one rule: what would pass the budget empties it first.
const TGlyphEntry& TGlyphCache::Add(uint64_t key, TGlyphEntry entry, const uchar* pixels) {
    const size_t budget = Budget(); // one reading: the share may change meanwhile
    size_t bytes = PixelBytes(entry);
    if (!Fits(bytes, budget)) Empty(false);
    if (!Fits(bytes, budget)) { // larger than the whole budget
        entry = TGlyphEntry{TGlyphEntry::ByPainter};
        bytes = 0;
    }
    const size_t index = IndexBytes(FIndex.size() + 1);
    GrowWithin(FEntries, FEntries.size() + 1,
               budget - index - std::max(FPool.capacity(), Aligned(FPool.size()) + bytes));
    if (bytes) {
        const size_t offset = Aligned(FPool.size());
        GrowWithin(FPool, offset + bytes,
                   budget - index - FEntries.capacity() * sizeof(TGlyphEntry));
        FPool.resize(offset);
        FPool.insert(FPool.end(), pixels, pixels + bytes);
        entry.Offset = offset;
    }
    FEntries.push_back(entry);
    FIndex.emplace(key, uint32_t(FEntries.size() - 1));
    return FEntries.back();
}

void TGlyphCache::Empty(bool fonts) {
    if (fonts) {
        FFonts.clear();
        FLast = -1;
    }
    FIndex.clear();
    FEntries.clear();
    FPool.clear();
}

void TGlyphCache::DropFonts() {
    FFonts.clear();
    FLast = -1;
}

size_t TGlyphCache::Merge(int font, const TGlyphCache& from) {
    constexpr uint64_t fontBits = ((uint64_t(1) << 18) - 1) << 44;
    size_t taken = 0;
    for (const auto& [fromKey, index] : from.FIndex) {
        const uint64_t key = (fromKey & ~fontBits) | (uint64_t(font) << 44);
        if (FIndex.count(key)) continue;
        const TGlyphEntry& entry = from.FEntries[index];
        if (!Fits(PixelBytes(entry), Budget())) break; // what is not taken is drawn here when met
        Add(key, entry, from.Pixels(entry));
        ++taken;
    }
    return taken;
}

// Qt draws the glyph in black on a transparent scratch picture at the same
// sub-pixel offset; its alpha is the coverage. A colour glyph, or one
// reaching the scratch's edge, is left to the painter.
TGlyphEntry TGlyphCache::MakeCoverage(const QRawFont& font, quint32 glyph, int fx, int fy) {
    TGlyphEntry map;
    // A glyph without an outline (a space) is checked around its origin.
    QRectF box = font.boundingRect(glyph);
    if (!box.isValid()) box = QRectF();
    const bool fits = box.width() < MaxMapSide && box.height() < MaxMapSide &&
                      std::abs(box.left()) < MaxMapSide && std::abs(box.top()) < MaxMapSide;
    if (!fits) {
        map.Kind = TGlyphEntry::ByPainter;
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
                map.Kind = TGlyphEntry::ByPainter;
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
        map.Kind = TGlyphEntry::ByPainter;
        return map;
    }
    map.Kind = TGlyphEntry::Coverage;
    map.Left = left + x0;
    map.Top = top + y0;
    map.Width = x1 - x0 + 1;
    map.Height = y1 - y0 + 1;
    FMade.resize(size_t(map.Width) * size_t(map.Height));
    uchar* out = FMade.data();
    for (int y = y0; y <= y1; ++y) {
        const quint32* row = FScratch.data() + size_t(y) * size_t(width);
        for (int x = x0; x <= x1; ++x)
            *out++ = uchar(row[x] >> 24);
    }
    return map;
}

// Qt draws the colour glyph on a transparent picture four sizes wide and
// three high, its origin at (size, 2 * size); what is kept is the part that
// is not transparent, which draws the same pixels over any background.
TGlyphEntry TGlyphCache::MakeColour(const QRawFont& font, quint32 glyph) {
    TGlyphEntry entry;
    const int size = std::max(1, int(std::lround(font.pixelSize())));
    const int width = 4 * size, height = 3 * size;
    FScratch.assign(size_t(width) * size_t(height), 0);
    {
        QImage image(reinterpret_cast<uchar*>(FScratch.data()), width, height, width * 4,
                     QImage::Format_ARGB32_Premultiplied);
        QPainter p(&image);
        QGlyphRun one;
        one.setRawFont(font);
        one.setGlyphIndexes({glyph});
        one.setPositions({QPointF(0, 0)});
        p.drawGlyphRun(QPointF(size, 2 * size), one);
    }
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
        const quint32* row = FScratch.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            if (row[x] == 0) continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    if (x1 < 0) return entry;
    entry.Kind = TGlyphEntry::Colour;
    entry.Left = x0 - size;
    entry.Top = y0 - 2 * size;
    entry.Width = x1 - x0 + 1;
    entry.Height = y1 - y0 + 1;
    FMade.resize(size_t(entry.Width) * size_t(entry.Height) * 4);
    uchar* out = FMade.data();
    for (int y = y0; y <= y1; ++y) {
        const auto* row =
            reinterpret_cast<const uchar*>(FScratch.data() + size_t(y) * size_t(width));
        out = std::copy(row + x0 * 4, row + (x1 + 1) * 4, out);
    }
    return entry;
}
