// The graphics layer: pictures, their drawing surface, and its tools.
#pragma once

#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

// Colours are 0xAARRGGBB; the alpha byte is 0xFF for every opaque colour.
using TColor = uint32_t;
constexpr TColor RGBColor(int r, int g, int b) {
    return 0xFF000000u | (uint32_t(r & 0xFF) << 16) | (uint32_t(g & 0xFF) << 8) |
           uint32_t(b & 0xFF);
}
constexpr TColor clBlack = RGBColor(0, 0, 0);
constexpr TColor clWhite = RGBColor(255, 255, 255);

// The operating system's default light colours for button faces and for
// disabled text; deliberately not the visual style's.
constexpr TColor clBtnFace = RGBColor(0xF0, 0xF0, 0xF0);
constexpr TColor clGrayText = RGBColor(0x6D, 0x6D, 0x6D);

// Right and bottom are exclusive.
struct TRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    int64_t Width() const { return int64_t(Right) - Left; }
    int64_t Height() const { return int64_t(Bottom) - Top; }
    bool operator==(const TRect&) const = default;
};
inline void SetRect(TRect& r, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    r = TRect{left, top, right, bottom};
}

// Screen metrics read once at start; font sizes in points use them.
struct TScreen {
    int PixelsPerInch = 96;
};
extern TScreen Screen;

// Character height in pixels for a size in points at the screen's
// resolution, in a picture drawn at the scale.
int FontPointsToPixels(int points, double scale = 1);

struct TFont {
    QString Name;
    int Size = 8; // points
    TColor Color = clBlack;
    double Scale = 1; // the picture's scale: a 2x picture has twice the character height
    int Height() const { return FontPointsToPixels(Size, Scale); }
};

struct TPen {
    TColor Color = clBlack;
    int Width = 1;
};

class TBitmap;

enum class TBrushStyle { Solid, Clear };

struct TBrush {
    TColor Color = clWhite;
    TBrushStyle Style = TBrushStyle::Solid;
    // A pattern brush when not null: fills take the pattern's pixel at the
    // same coordinates, repeated, anchored at the target's left edge and at
    // PatternTop.
    QImage Pattern;
    // The row the pattern's first row lands on, so that a band of a taller
    // picture takes the pattern's rows as the whole picture would.
    int32_t PatternTop = 0;
    void SetBitmap(const TBitmap* bitmap);
};

enum class TBkMode { Opaque, Transparent };

class TCanvas {
public:
    explicit TCanvas(TBitmap& owner) : FOwner(owner) {}
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    TBrush Brush;
    TPen Pen;
    TFont Font;
    TBkMode BkMode = TBkMode::Opaque;
    // When set, fills, outlines and copies change only pixels inside it.
    std::optional<TRect> ClipRect;

    void FillRect(const TRect& rect);
    void RoundRect(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t ellipseWidth,
                   int32_t ellipseHeight);
    void Draw(int32_t x, int32_t y, const TBitmap& source);
    void StretchDraw(const TRect& rect, const TBitmap& source);

    TBitmap& Owner() { return FOwner; }

private:
    struct TClip Clip(int64_t left, int64_t top, int64_t right, int64_t bottom) const;
    void FillSpan(int y, int64_t x0, int64_t x1); // inclusive x range, brush
    void PenSpan(int y, int64_t x0, int64_t x1);  // inclusive x range, pen colour

    TBitmap& FOwner;
};

// Largest picture the program makes or reads, in pixels (1 GiB at 32 bits),
// and its longest side, the widest row a 32-bit picture can hold.
constexpr int64_t MaxBitmapPixels = int64_t(1) << 28;
constexpr int64_t MaxBitmapSide = (int64_t(INT32_MAX) - 31) / 32;

// The source pixel a nearest-pixel stretch of source pixels to target
// pixels takes for target pixel t: the one under its centre.
inline int64_t StretchSource(int64_t t, int64_t source, int64_t target) {
    return ((2 * t + 1) * source) / (2 * target);
}

// Bytes of a 32-bit picture of width x height, or -1 when it is past the
// bound; every pixel allocation is checked through here.
int64_t BitmapByteCount(int64_t width, int64_t height, int64_t limit = MaxBitmapPixels);
// Raises EOutOfResources when a picture of that size is past the bound.
void CheckBitmapSize(int64_t width, int64_t height, int64_t limit = MaxBitmapPixels);

// Raises the error an empty picture gives when it is to be saved.
void CheckNotEmpty(const QImage& image);
// Uninitialised 32-bit pixels (format RGB32 or ARGB32) after CheckBitmapSize;
// EOutOfResources when memory runs out. Every picture's pixels come from here.
QImage AllocateImage(int64_t width, int64_t height, QImage::Format format,
                     int64_t limit = MaxBitmapPixels);

// Bytes of pictures' memory each thread keeps for its next pictures (0, the
// default: none); what is kept is given back after half a minute unused.
void SetPicturePoolBytes(int64_t bytes);
// The bytes this thread's pool keeps now.
int64_t PicturePoolBytesKept();

// A 32-bit picture; new pixels are opaque white.
class TBitmap {
public:
    TBitmap();
    ~TBitmap();
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    bool Empty() const { return FImage.isNull(); }
    // Sizes of zero or less give an empty picture; a size past the bound
    // raises EOutOfResources and leaves the picture as it was.
    // A new picture of the size in one colour (white unless given).
    void SetSize(int32_t width, int32_t height, TColor colour = clWhite);
    void SetWidth(int32_t width) { SetSize(width, FHeight); }
    void SetHeight(int32_t height) { SetSize(FWidth, height); }

    TCanvas& Canvas() { return *FCanvas; }

    void Assign(const TBitmap& source);

    // Pixels as the drawing layer holds them: Format_RGB32, or Format_ARGB32
    // for a loaded picture with an alpha channel. Null when empty.
    const QImage& Image() const { return FImage; }
    QImage& Image() { return FImage; }
    void SetImage(QImage image); // takes over a decoded picture
    TColor Pixel(int x, int y) const;

private:
    int32_t FWidth = 0, FHeight = 0;
    QImage FImage;
    std::unique_ptr<TCanvas> FCanvas;
};
