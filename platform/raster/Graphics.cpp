#include "Graphics.h"

#include "FastPaths.h"

#include "ThreadBudget.h"

#include "Errors.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

TScreen Screen;

int FontPointsToPixels(int points, double scale) {
    // A scaled picture scales the screen's character heights, so that its
    // lines keep their proportions to the unscaled picture's.
    const long unscaled = std::lround(double(points) * Screen.PixelsPerInch / 72.0);
    return int(std::lround(double(unscaled) * scale));
}

void TBrush::SetBitmap(const TBitmap* bitmap) {
    Pattern = bitmap ? bitmap->Image() : QImage();
}

int64_t BitmapByteCount(int64_t width, int64_t height, int64_t limit) {
    if (width <= 0 || height <= 0) return 0;
    if (width > limit || height > limit / width) return -1;
    return width * height * 4;
}

void CheckBitmapSize(int64_t width, int64_t height, int64_t limit) {
    if (width > MaxBitmapSide || height > MaxBitmapSide)
        throw EOutOfResources(
            QStringLiteral("Cannot create a picture of %1 × %2 pixels: a side is longer than the "
                           "limit of %3 pixels")
                .arg(width)
                .arg(height)
                .arg(MaxBitmapSide));
    if (BitmapByteCount(width, height, limit) < 0)
        throw EOutOfResources(
            QStringLiteral("Cannot create a picture of %1 × %2 pixels: it is larger than the limit "
                           "of %3 pixels")
                .arg(width)
                .arg(height)
                .arg(limit));
}

namespace {

// Large pictures go on transparent huge pages: the first touch of fresh
// memory, one fault per 4 KiB page otherwise, is most of what a tall card
// costs to draw.
constexpr size_t HugePage = size_t(2) << 20;
constexpr size_t HugePictureBytes = 2 * HugePage;

struct TMapping {
    void* Base;
    size_t Length;
};

void Unmap(void* info) {
    const auto* mapping = static_cast<TMapping*>(info);
    ::munmap(mapping->Base, mapping->Length);
    delete mapping;
}

// Sets n pixels to one colour: as bytes where its four bytes are one, else
// eight pixels a round (what std::fill of 32-bit values is not compiled to).
void FillPixels(uint32_t* p, size_t n, uint32_t colour) {
    if ((colour & 0xFF) * 0x01010101u == colour) {
        std::memset(p, int(colour & 0xFF), n * 4);
        return;
    }
    const uint64_t two = colour | uint64_t(colour) << 32;
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k += 2)
            std::memcpy(p + i + k, &two, 8);
    for (; i < n; ++i)
        p[i] = colour;
}

// A new picture of this size or more is filled by two threads: touching
// fresh memory for the first time is the kernel's work, and it goes as fast
// on each core.
constexpr size_t ParallelFillBytes = size_t(64) << 20;

// Fills a new 32-bit picture with white.
void FillWith(QImage& image, TColor colour) {
    const qsizetype stride = image.bytesPerLine() / 4;
    uint32_t* const bits = reinterpret_cast<uint32_t*>(image.bits());
    const auto fill = [&](int from, int to) {
        FillPixels(bits + from * stride, size_t(to - from) * size_t(stride), colour | 0xFF000000u);
    };
    const int h = image.height();
    if (size_t(image.sizeInBytes()) < ParallelFillBytes) {
        fill(0, h);
        return;
    }
    CountFastPath(TFastPath::ParallelFill);
    ParallelParts(2, [&](int half) { half ? fill(h / 2, h) : fill(0, h / 2); });
}

// Pictures' memory kept for the next picture of the thread that drew them:
// given back to the system, each picture's pages fault in anew (and huge
// ones are zeroed anew), most of what a server's picture of a few
// megabytes costs. Blocks unused for half a minute are given back.
class TPicturePool {
public:
    struct TBlock {
        void* Base = nullptr;
        size_t Length = 0; // mapped
        uchar* Start = nullptr;
        size_t Usable = 0; // from Start
        std::chrono::steady_clock::time_point Used;
    };

    static std::atomic<size_t> Cap; // bytes kept by each thread's pool

    // A kept block of at least bytes (and not much more), or nothing.
    std::optional<TBlock> Take(size_t bytes) {
        const std::lock_guard lock(FLock);
        DropStale();
        auto best = FFree.end();
        for (auto it = FFree.begin(); it != FFree.end(); ++it)
            if (it->Usable >= bytes && it->Usable <= 2 * bytes + HugePage &&
                (best == FFree.end() || it->Usable < best->Usable))
                best = it;
        if (best == FFree.end()) return std::nullopt;
        const TBlock block = *best;
        FKept -= block.Length;
        FFree.erase(best);
        return block;
    }

    void Give(TBlock block) {
        const std::lock_guard lock(FLock);
        block.Used = std::chrono::steady_clock::now();
        DropStale();
        while (!FFree.empty() && FKept + block.Length > Cap.load()) {
            ::munmap(FFree.front().Base, FFree.front().Length); // the oldest go first
            FKept -= FFree.front().Length;
            FFree.erase(FFree.begin());
        }
        if (FKept + block.Length > Cap.load()) {
            ::munmap(block.Base, block.Length);
            return;
        }
        FKept += block.Length;
        FFree.push_back(block);
    }

    size_t Kept() const {
        const std::lock_guard lock(FLock);
        return FKept;
    }

    ~TPicturePool() {
        for (const TBlock& block : FFree)
            ::munmap(block.Base, block.Length);
    }

    // A new mapped block of at least bytes, on huge pages where it is large.
    static std::optional<TBlock> Map(size_t bytes) {
        const bool huge = bytes >= HugePictureBytes;
        const size_t unit = huge ? HugePage : size_t(64) << 10;
        const size_t length = (bytes + unit - 1) / unit * unit + (huge ? HugePage : 0);
        void* base =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return std::nullopt;
        uintptr_t start = reinterpret_cast<uintptr_t>(base);
        if (huge) {
            start = (start + HugePage - 1) & ~(HugePage - 1);
            ::madvise(reinterpret_cast<void*>(start),
                      length - (start - reinterpret_cast<uintptr_t>(base)), MADV_HUGEPAGE);
        }
        return TBlock{base,
                      length,
                      reinterpret_cast<uchar*>(start),
                      length - (start - reinterpret_cast<uintptr_t>(base)),
                      {}};
    }

private:
    void DropStale() {
        const auto stale = std::chrono::steady_clock::now() - std::chrono::seconds(30);
        std::erase_if(FFree, [&](const TBlock& block) {
            if (block.Used >= stale) return false;
            ::munmap(block.Base, block.Length);
            FKept -= block.Length;
            return true;
        });
    }

    mutable std::mutex FLock; // a picture may be freed on another thread than its own
    std::vector<TBlock> FFree;
    size_t FKept = 0;
};

std::atomic<size_t> TPicturePool::Cap{0};

QImage MapHugeImage(int width, int height, QImage::Format format, size_t bytes) {
    const std::optional<TPicturePool::TBlock> block = TPicturePool::Map(bytes);
    if (!block) return QImage();
    auto mapping = std::make_unique<TMapping>(TMapping{block->Base, block->Length});
    QImage image(block->Start, width, height, qsizetype(width) * 4, format, Unmap, mapping.get());
    if (image.isNull()) Unmap(mapping.get());
    mapping.release(); // owned by the picture's cleanup from here on
    return image;
}

// Pictures this small come from the heap as they always did.
constexpr size_t PooledPictureBytes = size_t(256) << 10;

struct TPooled {
    std::shared_ptr<TPicturePool> Pool;
    TPicturePool::TBlock Block;
};

void GiveBack(void* info) {
    auto* pooled = static_cast<TPooled*>(info);
    pooled->Pool->Give(pooled->Block);
    delete pooled;
}

const std::shared_ptr<TPicturePool>& ThisThreadsPool() {
    thread_local const auto pool = std::make_shared<TPicturePool>();
    return pool;
}

// The picture in a block of this thread's pool, kept or new.
QImage PooledImage(int width, int height, QImage::Format format, size_t bytes) {
    const std::shared_ptr<TPicturePool>& pool = ThisThreadsPool();
    std::optional<TPicturePool::TBlock> block = pool->Take(bytes);
    if (!block) block = TPicturePool::Map(bytes);
    if (!block) return QImage();
    auto pooled = std::make_unique<TPooled>(TPooled{pool, *block});
    QImage image(block->Start, width, height, qsizetype(width) * 4, format, GiveBack, pooled.get());
    if (image.isNull()) {
        GiveBack(pooled.release());
        return image;
    }
    pooled.release(); // owned by the picture's cleanup from here on
    return image;
}

} // namespace

void SetPicturePoolBytes(int64_t bytes) {
    TPicturePool::Cap = size_t(std::max<int64_t>(bytes, 0));
}

int64_t PicturePoolBytesKept() {
    return int64_t(ThisThreadsPool()->Kept());
}

QImage AllocateImage(int64_t width, int64_t height, QImage::Format format, int64_t limit) {
    CheckBitmapSize(width, height, limit);
    const auto bytes = size_t(BitmapByteCount(width, height, limit));
    QImage image = TPicturePool::Cap.load() > 0 && bytes >= PooledPictureBytes
                       ? PooledImage(int(width), int(height), format, bytes)
                   : bytes >= HugePictureBytes
                       ? MapHugeImage(int(width), int(height), format, bytes)
                       : QImage(int(width), int(height), format);
    if (image.isNull())
        throw EOutOfResources(QStringLiteral("Not enough memory for a picture of %1 × %2 pixels")
                                  .arg(width)
                                  .arg(height));
    return image;
}

TBitmap::TBitmap() : FCanvas(std::make_unique<TCanvas>(*this)) {}
TBitmap::~TBitmap() = default;

void TBitmap::SetSize(int32_t width, int32_t height, TColor colour) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    QImage image; // AllocateImage checks the bound before anything changes
    if (width > 0 && height > 0) {
        image = AllocateImage(width, height, QImage::Format_RGB32);
        FillWith(image, colour);
    }
    FImage = std::move(image);
    FWidth = width;
    FHeight = height;
}

void TBitmap::SetImage(QImage image) {
    if (image.isNull()) {
        FImage = QImage();
        FWidth = FHeight = 0;
        return;
    }
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                              : QImage::Format_RGB32);
    FWidth = image.width();
    FHeight = image.height();
    FImage = std::move(image);
}

void TBitmap::Assign(const TBitmap& source) {
    if (&source == this) return;
    FImage = source.FImage; // shared until either side is drawn on
    FWidth = source.FWidth;
    FHeight = source.FHeight;
}

TColor TBitmap::Pixel(int x, int y) const {
    const QRgb p = FImage.pixel(x, y);
    return FImage.format() == QImage::Format_RGB32 ? (p | 0xFF000000u) : p;
}

// Rows and columns of the picture that a rectangle covers, clipped; empty
// when nothing is left.
struct TClip {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0; // exclusive ends
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
};

namespace {

TClip ClipTo(const QImage& image, int64_t left, int64_t top, int64_t right, int64_t bottom) {
    TClip c;
    c.x0 = int(std::clamp<int64_t>(left, 0, image.width()));
    c.y0 = int(std::clamp<int64_t>(top, 0, image.height()));
    c.x1 = int(std::clamp<int64_t>(right, 0, image.width()));
    c.y1 = int(std::clamp<int64_t>(bottom, 0, image.height()));
    return c;
}

} // namespace

TClip TCanvas::Clip(int64_t left, int64_t top, int64_t right, int64_t bottom) const {
    if (ClipRect) {
        left = std::max<int64_t>(left, ClipRect->Left);
        top = std::max<int64_t>(top, ClipRect->Top);
        right = std::min<int64_t>(right, ClipRect->Right);
        bottom = std::min<int64_t>(bottom, ClipRect->Bottom);
    }
    return ClipTo(FOwner.Image(), left, top, right, bottom);
}

namespace {

// Every TBitmap holds 32-bit pixels (SetImage converts); rows are read so.
uint32_t* Row(QImage& image, int y) {
    Q_ASSERT(image.depth() == 32);
    return reinterpret_cast<uint32_t*>(image.scanLine(y));
}
const uint32_t* Row(const QImage& image, int y) {
    Q_ASSERT(image.depth() == 32);
    return reinterpret_cast<const uint32_t*>(image.constScanLine(y));
}

uint32_t Opaque(uint32_t p) {
    return p | 0xFF000000u;
}

} // namespace

void TCanvas::FillSpan(int y, int64_t x0, int64_t x1) {
    if (Brush.Style == TBrushStyle::Clear) return;
    QImage& image = FOwner.Image();
    const TClip c = Clip(x0, y, x1 + 1, int64_t(y) + 1);
    if (c.Empty()) return;
    uint32_t* row = Row(image, y);
    if (Brush.Pattern.isNull()) {
        FillPixels(row + c.x0, size_t(c.x1 - c.x0), Brush.Color);
        return;
    }
    const QImage& pattern = Brush.Pattern;
    const int pw = pattern.width();
    const int64_t ph = pattern.height();
    const uint32_t* src = Row(pattern, int(((int64_t(y) - Brush.PatternTop) % ph + ph) % ph));
    const bool opaque = pattern.format() == QImage::Format_RGB32;
    // Whole runs of the pattern row at a time.
    for (int x = c.x0, sx = c.x0 % pw; x < c.x1; sx = 0) {
        const int n = std::min(c.x1 - x, pw - sx);
        if (opaque)
            std::copy(src + sx, src + sx + n, row + x);
        else
            std::transform(src + sx, src + sx + n, row + x, Opaque);
        x += n;
    }
}

void TCanvas::PenSpan(int y, int64_t x0, int64_t x1) {
    QImage& image = FOwner.Image();
    const TClip c = Clip(x0, y, x1 + 1, int64_t(y) + 1);
    if (c.Empty()) return;
    uint32_t* row = Row(image, y);
    FillPixels(row + c.x0, size_t(c.x1 - c.x0), Pen.Color);
}

void TCanvas::FillRect(const TRect& rect) {
    const TClip c = Clip(rect.Left, rect.Top, rect.Right, rect.Bottom);
    for (int y = c.y0; y < c.y1; ++y)
        FillSpan(y, c.x0, c.x1 - 1);
}

namespace {

// Rows first to first + count of a shape, each one span of columns [Lo, Hi]
// from its left (empty where Lo > Hi).
struct TRowSpans {
    std::vector<int64_t> Lo, Hi;
};

// The rounded rectangle w x h with quarter-ellipse corners of half-axes a and
// b: every pixel whose centre lies inside it, for rows first on.
TRowSpans RoundedRows(int64_t w, int64_t h, double a, double b, int64_t first, int64_t count) {
    TRowSpans shape{std::vector<int64_t>(size_t(count)), std::vector<int64_t>(size_t(count))};
    for (int64_t i = 0; i < count; ++i) {
        const int64_t y = first + i;
        const int64_t mirrored = std::min(y, h - 1 - y); // rows mirror top to bottom
        const double yc = double(mirrored) + 0.5;
        int64_t xl = 0;
        if (b > 0 && yc < b) {
            const double t = (b - yc) / b;
            const double dx = a * std::sqrt(std::max(0.0, 1.0 - t * t));
            xl = int64_t(std::ceil(a - dx - 0.5));
        }
        shape.Lo[size_t(i)] = xl;
        shape.Hi[size_t(i)] = w - 1 - xl; // columns mirror left to right
    }
    return shape;
}

// The shape worn down by the pen's width, one pixel a step, against its four
// neighbours: the interior; rows above 0 and from h on are outside it.
TRowSpans WornDown(TRowSpans in, int pen, int64_t first, int64_t h) {
    const auto n = int64_t(in.Lo.size());
    for (int step = 0; step < pen; ++step) {
        TRowSpans next{std::vector<int64_t>(size_t(n)), std::vector<int64_t>(size_t(n))};
        for (int64_t i = 0; i < n; ++i) {
            int64_t l = in.Lo[size_t(i)] + 1, r = in.Hi[size_t(i)] - 1;
            for (const int64_t j : {i - 1, i + 1}) {
                const int64_t yj = first + j;
                if (yj < 0 || yj >= h || j < 0 || j >= n) {
                    // Rows outside the shape, or outside what was computed:
                    // only the former wear the row away.
                    if (yj < 0 || yj >= h) r = l - 1;
                    continue;
                }
                l = std::max(l, in.Lo[size_t(j)]);
                r = std::min(r, in.Hi[size_t(j)]);
            }
            next.Lo[size_t(i)] = l;
            next.Hi[size_t(i)] = r;
        }
        in = std::move(next);
    }
    return in;
}

} // namespace

void TCanvas::RoundRect(int32_t left, int32_t top, int32_t right, int32_t bottom,
                        int32_t ellipseWidth, int32_t ellipseHeight) {
    const int64_t w = int64_t(right) - left;
    const int64_t h = int64_t(bottom) - top;
    if (w <= 0 || h <= 0 || FOwner.Empty()) return;
    const TClip visible = Clip(left, top, right, bottom);
    if (visible.Empty()) return;
    // Each row of the shape is one span, kept relative to (left, top) for
    // the rows that matter: the visible ones, and a pen's width around them,
    // which decides the outline of the edge rows.
    const double a = double(std::clamp<int64_t>(ellipseWidth, 0, w)) / 2.0;
    const double b = double(std::clamp<int64_t>(ellipseHeight, 0, h)) / 2.0;
    const int pen = std::max(Pen.Width, 1);
    const int64_t first = std::max<int64_t>(int64_t(visible.y0) - top - pen, 0);
    const int64_t last = std::min<int64_t>(int64_t(visible.y1) - top + pen, h); // exclusive
    const TRowSpans shape = RoundedRows(w, h, a, b, first, last - first);
    const TRowSpans inside = WornDown(shape, pen, first, h);
    // The interior is filled, the rest of the shape is outline.
    for (int64_t i = 0; i < last - first; ++i) {
        const int64_t y = first + i + top;
        if (y < visible.y0 || y >= visible.y1) continue;
        const int64_t xl = shape.Lo[size_t(i)], xr = shape.Hi[size_t(i)];
        if (xl > xr) continue;
        const int64_t il = inside.Lo[size_t(i)], ir = inside.Hi[size_t(i)];
        if (il > ir) {
            PenSpan(int(y), left + xl, left + xr);
            continue;
        }
        FillSpan(int(y), left + il, left + ir);
        if (il > xl) PenSpan(int(y), left + xl, left + il - 1);
        if (ir < xr) PenSpan(int(y), left + ir + 1, left + xr);
    }
}

void TCanvas::Draw(int32_t x, int32_t y, const TBitmap& source) {
    if (source.Empty() || FOwner.Empty()) return;
    QImage& target = FOwner.Image();
    const QImage& src = source.Image();
    const TClip c = Clip(x, y, int64_t(x) + src.width(), int64_t(y) + src.height());
    // Onto an opaque picture every pixel lands opaque.
    const bool forceOpaque =
        target.format() == QImage::Format_RGB32 && src.format() != QImage::Format_RGB32;
    for (int ty = c.y0; ty < c.y1; ++ty) {
        const uint32_t* s = Row(src, int(ty - int64_t(y))) + (c.x0 - int64_t(x));
        uint32_t* d = Row(target, ty) + c.x0;
        if (forceOpaque)
            std::transform(s, s + (c.x1 - c.x0), d, Opaque);
        else
            std::copy(s, s + (c.x1 - c.x0), d);
    }
}

void TCanvas::StretchDraw(const TRect& rect, const TBitmap& source) {
    const int64_t dw = rect.Width(), dh = rect.Height();
    if (source.Empty() || FOwner.Empty() || dw <= 0 || dh <= 0) return;
    QImage& target = FOwner.Image();
    const QImage& src = source.Image();
    const TClip c = Clip(rect.Left, rect.Top, rect.Right, rect.Bottom);
    if (c.Empty()) return;
    const int64_t sw = src.width(), sh = src.height();
    // Each target pixel takes the source pixel under its centre.
    std::vector<int> columns(size_t(c.x1 - c.x0));
    for (int tx = c.x0; tx < c.x1; ++tx)
        columns[size_t(tx - c.x0)] = int(StretchSource(tx - int64_t(rect.Left), sw, dw));
    for (int ty = c.y0; ty < c.y1; ++ty) {
        const int sy = int(StretchSource(ty - int64_t(rect.Top), sh, dh));
        const uint32_t* s = Row(src, sy);
        uint32_t* d = Row(target, ty);
        for (int tx = c.x0; tx < c.x1; ++tx)
            d[tx] = Opaque(s[columns[size_t(tx - c.x0)]]);
    }
}

void CheckNotEmpty(const QImage& image) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw EInvalidGraphic(QStringLiteral("Cannot save an empty picture"));
}
