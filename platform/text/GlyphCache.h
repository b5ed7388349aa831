// The one cache of drawn glyphs: the coverage maps of outline glyphs at a
// sub-pixel offset, and the pictures of colour (emoji) glyphs, each made once
// by Qt's own raster engine and then copied.
//
// Its one rule: a thread's cache holds at most its budget of entries, pixels
// and index together; a glyph that would take it past that (or past
// MaxGlyphFonts fonts) empties it, and it starts again. So a text of every
// character in every font and size costs a bounded amount, and a text
// whose glyphs fit is never drawn twice by Qt. The threads' caches share
// one budget for the process (GlyphCacheBytes): each holds its share, the
// budget over the threads that may draw at a time.
#pragma once

#include <QImage>
#include <QRawFont>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

constexpr size_t GlyphCacheBytes = size_t(64) << 20;
constexpr size_t LeastGlyphShare = size_t(4) << 20; // however many threads draw
constexpr size_t MaxGlyphFonts = 255;

// A glyph as kept: where its pixels lie relative to the whole-pixel point it
// is drawn at, and what they are.
struct TGlyphEntry {
    enum TKind : uint8_t {
        Blank,     // draws nothing
        Coverage,  // one byte of coverage a pixel
        Colour,    // premultiplied ARGB32 pixels
        ByPainter, // Qt's painter must draw it (too large, or beyond a map's edge)
    };
    TKind Kind = Blank;
    int32_t Left = 0, Top = 0;
    int32_t Width = 0, Height = 0;
    size_t Offset = 0; // of its pixels in the cache's pool
};

class TGlyphCache {
public:
    // A cache holding a share of the process's budget, as the threads' do.
    TGlyphCache() = default;
    // A cache of its own budget.
    explicit TGlyphCache(size_t budget) : FBudget(budget) {}

    // The cache of the calling thread.
    static TGlyphCache& OfThisThread();

    // The font's number here. Taking a new one may empty the cache; a
    // glyph's entry never does that to the fonts.
    int FontIndex(const QRawFont& font);

    // The glyph's coverage at a sub-pixel offset in 1/64 pixel.
    const TGlyphEntry& Coverage(int font, quint32 glyph, int fx, int fy);
    // A colour glyph's picture, at a whole-pixel origin.
    const TGlyphEntry& Colour(int font, quint32 glyph);

    const uchar* Pixels(const TGlyphEntry& entry) const { return FPool.data() + entry.Offset; }
    // A colour entry's pixels as a picture sharing them, valid until the next change.
    QImage Picture(const TGlyphEntry& entry) const;

    // Takes the coverage maps another cache made of its one font as this
    // font's, where there are none here yet; returns how many it took.
    size_t Merge(int font, const TGlyphCache& from);

    // Lets go of the fonts, on the thread they were made on; the entries stay.
    void DropFonts();

    size_t Bytes() const;
    // What it may hold now: its own budget, or the share of the moment.
    size_t Budget() const;
    size_t Entries() const { return FEntries.size(); }

private:
    static uint64_t Key(int font, quint32 glyph, int fx, int fy, bool colour);
    static size_t PixelBytes(const TGlyphEntry& entry);
    const TGlyphEntry& Add(uint64_t key, TGlyphEntry entry, const uchar* pixels);
    void Empty(bool fonts);
    bool Fits(size_t pixelBytes, size_t budget) const;
    size_t IndexBytes(size_t entries) const;
    TGlyphEntry MakeCoverage(const QRawFont& font, quint32 glyph, int fx, int fy);
    TGlyphEntry MakeColour(const QRawFont& font, quint32 glyph);

    const size_t FBudget = 0; // 0: a share of GlyphCacheBytes
    std::vector<QRawFont> FFonts;
    int FLast = -1;
    // A plain hash map: a hand-made open-addressing table was 1.5 times as
    // fast per lookup, which is under 0.2 % of a long text's drawing.
    std::unordered_map<uint64_t, uint32_t> FIndex;
    std::vector<TGlyphEntry> FEntries;
    std::vector<uchar> FPool;
    std::vector<quint32> FScratch; // Qt draws a new glyph here
    std::vector<uchar> FMade;      // its pixels as kept
};
