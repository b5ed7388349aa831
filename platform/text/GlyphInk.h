// Glyphs in one solid colour, blended straight into the picture from
// coverage maps kept per thread. QPainter spends about a microsecond on
// each glyph it draws; a long message has a million of them.
#pragma once

#include <QGlyphRun>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

// The pixels some glyphs colour: columns Left to Right and rows Top to
// Bottom, the ends exclusive; empty when they colour none.
struct TInkBox {
    int64_t Left = std::numeric_limits<int64_t>::max(), Top = std::numeric_limits<int64_t>::max();
    int64_t Right = std::numeric_limits<int64_t>::min(),
            Bottom = std::numeric_limits<int64_t>::min();
    bool Empty() const { return Left >= Right || Top >= Bottom; }
    void Add(int64_t left, int64_t top, int64_t right, int64_t bottom) {
        if (left >= right || top >= bottom) return;
        Left = std::min(Left, left);
        Top = std::min(Top, top);
        Right = std::max(Right, right);
        Bottom = std::max(Bottom, bottom);
    }
    void Add(const TInkBox& box) { Add(box.Left, box.Top, box.Right, box.Bottom); }
};

// The pixels TGlyphInk::Draw colours for the run at origin, unclipped: each
// glyph's coverage map where it has one, else its outline's box widened by
// the anti-aliasing margin.
TInkBox GlyphInkBox(QPointF origin, const QGlyphRun& run);

class TGlyphInk {
public:
    // Draws in colour, the colour of the painter's solid pen, into image,
    // which painter paints on, clipped to clip (inside the picture). Each glyph's map is what Qt
    // draws for it at that sub-pixel offset and is blended as Qt blends a
    // glyph, so the pixels are Qt's. Colour glyphs, sizes Qt draws as
    // outlines, other pixel formats and transformed painters are left to the
    // painter.
    TGlyphInk(QPainter& painter, QImage& image, QRect clip, QColor colour);
    // The same with a painter begun on image only when something is left to
    // it (beginning one costs more than a short line of glyphs): begin gives
    // a painter in its first state, clipped to clip with a pen of colour.
    TGlyphInk(std::function<QPainter&()> begin, QImage& image, QRect clip, QColor colour);

    void Draw(QPointF origin, const QGlyphRun& run);

    // Draws in another colour from now on.
    void SetColour(QColor colour);

    // The painter, begun if it was not yet.
    QPainter& Painter();

    // The rows the glyphs drawn since the last reset reach, clipped or not;
    // a glyph whose reach is not known makes it unbounded.
    void ResetReach();
    void NoteReach(int64_t top, int64_t bottom); // bottom exclusive
    int64_t ReachTop() const { return FReachTop; }
    int64_t ReachBottom() const { return FReachBottom; }

private:
    void Take(QImage& image, QColor colour, bool plainPainter);
    void DrawByPainter(QPointF origin, const QGlyphRun& run, qsizetype glyph);

    QPainter* FPainter = nullptr;
    std::function<QPainter&()> FBegin; // makes FPainter when it is first needed
    uchar* FBits = nullptr;            // null when the painter draws everything
    qsizetype FStride = 0;
    QRect FClip;
    quint32 FColour = 0;
    QColor FPen; // the painter's pen once it is begun, when set
    int64_t FReachTop = 0, FReachBottom = 0;
};

// Coverage maps drawn ahead, on a thread of its own, for the characters of
// a long text in its face while this thread lays the text out; Qt's
// FreeType work per distinct glyph is most of what a text of many
// different characters costs to draw. The maps are the same as the face's
// own would be.
class TGlyphPrerender {
public:
    TGlyphPrerender(const QString& text, const QString& face, int pixelHeight);
    ~TGlyphPrerender(); // cancels
    TGlyphPrerender(const TGlyphPrerender&) = delete;
    TGlyphPrerender& operator=(const TGlyphPrerender&) = delete;

    // Stops drawing more and waits for the thread.
    void Cancel();
    // Waits for the maps and gives them to this thread's, as face's.
    void HandTo(const QFont& face);

private:
    struct TState;
    std::unique_ptr<TState> F;
};
