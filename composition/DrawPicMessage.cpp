#include "DrawPicMessage.h"

#include "AvatarCache.h"
#include "BmpCodec.h"
#include "DateTime.h"
#include "DrawText.h"
#include "Errors.h"
#include "FastPaths.h"
#include "PictureFiles.h"
#include "Recent.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace {

int32_t Clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void SetFont(TCanvas& c, const QString& face, int points, const TCardLayout& L) {
    c.Font.Name = face;
    c.Font.Size = points;
    c.Font.Scale = L.Scale;
}

// Fills c's picture (W x H, its top at row Top) with Background, then a
// rounded rectangle over all of it outlined in Outline, filled with the
// pattern Fill in its first FillRows rows and white below them.
void DrawRoundedPicture(TCanvas& c, int32_t Top, int32_t W, int32_t H, TColor Background,
                        TColor Outline, const TBitmap& Fill, int32_t FillRows, int32_t Ellipse,
                        int32_t Pen, const TCardPalette& Below = {}) {
    const int32_t bottom = Clamp32(int64_t(Top) + H);
    const int32_t fillEnd = Clamp32(int64_t(Top) + FillRows);
    c.Brush.Color = Background;
    c.FillRect(TRect{0, Top, W, bottom});
    c.Pen.Color = Outline;
    c.Pen.Width = Pen;
    if (FillRows < H) {
        // A body of a gradient is filled from a pattern of its rows.
        TBitmap gradient;
        if (Below.BodyEnd) {
            gradient.SetSize(64, std::max(H, 1));
            for (int32_t y = 0; y < H; ++y) {
                gradient.Canvas().Brush.Color = Below.BodyAt(y, H);
                gradient.Canvas().FillRect(TRect{0, y, 64, y + 1});
            }
            c.Brush.SetBitmap(&gradient);
            c.Brush.PatternTop = Top;
        }
        c.Brush.Color = Below.Body;
        c.ClipRect = TRect{0, fillEnd, W, bottom};
        c.RoundRect(0, Top, W, bottom, Ellipse, Ellipse);
        c.Brush.SetBitmap(nullptr);
    }
    c.Brush.SetBitmap(&Fill);
    c.Brush.PatternTop = Top;
    c.ClipRect = TRect{0, Top, W, fillEnd};
    c.RoundRect(0, Top, W, bottom, Ellipse, Ellipse);
    c.ClipRect.reset();
    c.Brush.SetBitmap(nullptr);
    c.Brush.PatternTop = 0;
}

// Right edge of one unwrapped header line at (left, top).
int32_t LineRight(TCanvas& Canvas, TRect Rect, const QString& Text, int Points, int32_t Top,
                  const TCardLayout& L) {
    Rect.Left = L.HeadLeft;
    Rect.Top = Top;
    Rect.Right = 0;
    Canvas.Font.Size = Points;
    Canvas.Font.Scale = L.Scale;
    DrawTextW(Canvas, Text, Rect, DT_CALCRECT);
    return Rect.Right;
}

// The message wrapped in Rect's width less the left margin, its lines kept
// for drawing.
TLaidText MeasureMsg(TCanvas& Canvas, const TRect& Rect, const QString& MSG, const QString& Font,
                     const TCardLayout& L) {
    SetFont(Canvas, Font, L.MsgPoints, L);
    return MeasureText(Canvas.Font, MSG, Clamp32(int64_t(Rect.Right) - L.MsgLeft), DT_WORDBREAK);
}

// The edges of a measured message's block, from the message's left and top.
int32_t MsgBottom(const TLaidText& Msg, const TCardLayout& L) {
    return Clamp32(int64_t(L.MsgTop) + Msg.Height());
}

int32_t MsgRight(const TLaidText& Msg, const TCardLayout& L) {
    return Clamp32(int64_t(L.MsgLeft) + int64_t(std::ceil(Msg.Widest())));
}

} // namespace

TCardLayout TCardLayout::At(double scale, TCardHead head) {
    TCardLayout L;
    L.Scale = scale;
    L.Head = head;
    if (head != TCardHead::Full) {
        // The name alone, larger, in a band just its height; the text below
        // it, beside the tile, as large as a chat's bubble sets it.
        L.NickPoints = 15;
        L.MsgPoints = 17;
        L.ReplyPoints = 13;
        L.BandRows = 30;
        L.NickTop = L.SignTop = L.DateTop = 4;
        L.MsgTop = 32;
        if (head == TCardHead::NameOnlyNoTile) L.FaceSize = L.FaceX = L.FaceY = 0;
        L.HeadLeft = L.MsgLeft = L.HasTile() ? L.FaceX + L.FaceSize + 5 : 10;
    }
    for (int32_t* v :
         {&L.BandRows, &L.HeadLeft, &L.NickTop, &L.SignTop, &L.DateTop, &L.MsgLeft, &L.MsgRight,
          &L.MsgTop, &L.FaceX, &L.FaceY, &L.FaceSize, &L.CardEllipse, &L.TileEllipse, &L.Pen})
        *v = L.Scaled(*v);
    L.Pen = std::max(L.Pen, 1);
    return L;
}

TCardPalette TCardPalette::Dark() {
    TCardPalette p;
    p.Corner = RGBColor(0x0E, 0x16, 0x21);
    p.Band = RGBColor(0x17, 0x21, 0x2B);
    p.Outline = RGBColor(0x3A, 0x4A, 0x5C);
    p.Body = RGBColor(0x1E, 0x2C, 0x3A);
    p.Nick = RGBColor(0xFF, 0xFF, 0xFF);
    p.Lines = RGBColor(0x8B, 0x9B, 0xAB);
    p.Text = RGBColor(0xE6, 0xED, 0xF3);
    p.Tile = RGBColor(0x4F, 0xA3, 0xF7);
    p.Link = RGBColor(0x6A, 0xB3, 0xF3);
    p.Code = RGBColor(0x2A, 0x3A, 0x4A);
    p.Quoted = RGBColor(0xC9, 0xD3, 0xDD);
    p.Spoiler = RGBColor(0x5A, 0x6A, 0x7A);
    return p;
}

namespace {

// WCAG's relative luminance and contrast ratio.
double Luminance(TColor c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double Contrast(TColor a, TColor b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// a moved toward b by t (0 to 1).
TColor Mix(TColor a, TColor b, double t) {
    const auto m = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return RGBColor(m(qRed(a), qRed(b)), m(qGreen(a), qGreen(b)), m(qBlue(a), qBlue(b)));
}

// c, moved toward toward as far as it takes to read on every ground at 4.5:1.
TColor Readable(TColor c, TColor toward, std::initializer_list<TColor> grounds) {
    for (int step = 0;; ++step) {
        const TColor tried = Mix(c, toward, step / 20.0);
        bool reads = true;
        for (const TColor g : grounds)
            reads = reads && Contrast(tried, g) >= 4.5;
        if (reads || step == 20) return tried;
    }
}

} // namespace

TCardPalette TCardPalette::OfColour(TColor one, TColor two) {
    TCardPalette p;
    const auto worst = [&](TColor c) { return std::min(Contrast(c, one), Contrast(c, two)); };
    const TColor text = worst(clBlack) >= worst(clWhite) ? clBlack : clWhite;
    const bool light = text == clBlack;
    const TColor away = light ? clWhite : clBlack;
    // A ground the text cannot read on (mid grey, or one end of a gradient
    // too far from the other) is moved away from the text until it does.
    const auto ground = [&](TColor g) {
        TColor moved = g;
        for (int step = 1; step <= 20 && Contrast(text, moved) < 4.6; ++step)
            moved = Mix(g, away, step / 20.0);
        return moved;
    };
    one = ground(one);
    two = ground(two);
    p.Body = one;
    if (two != one) p.BodyEnd = two;
    p.Band = Mix(one, away, 0.08);
    p.Corner = Mix(one, text, 0.12);
    p.Outline = Mix(one, text, 0.22);
    p.Text = text;
    p.Nick = Readable(light ? RGBColor(0x16, 0x8A, 0xCD) : RGBColor(0x7A, 0xC9, 0xFF), text,
                      {p.Band, one});
    p.Lines = Readable(Mix(text, one, 0.45), text, {p.Band, one});
    p.Link = Readable(light ? RGBColor(0, 110, 200) : RGBColor(0x6A, 0xB3, 0xF3), text, {one, two});
    p.Tile = p.Link;
    p.Code = Mix(one, text, 0.1);
    p.Quoted = Readable(Mix(text, one, 0.25), text, {one, two});
    p.Spoiler = Mix(one, text, 0.45);
    return p;
}

TColor TCardPalette::NameColour(const QString& id) const {
    // quote-api's seven, by the sender's number, lighter on a dark card.
    static constexpr std::array<TColor, 7> light{
        RGBColor(0xFC, 0x5C, 0x51), RGBColor(0xFA, 0x79, 0x0F), RGBColor(0x89, 0x5D, 0xD5),
        RGBColor(0x0F, 0xB2, 0x97), RGBColor(0x0F, 0xC9, 0xD6), RGBColor(0x3C, 0xA5, 0xEC),
        RGBColor(0xD5, 0x4F, 0xAF)};
    static constexpr std::array<TColor, 7> dark{
        RGBColor(0xFF, 0x8E, 0x86), RGBColor(0xFF, 0xA3, 0x57), RGBColor(0xB1, 0x8F, 0xFF),
        RGBColor(0x4D, 0xD6, 0xBF), RGBColor(0x45, 0xE8, 0xD1), RGBColor(0x7A, 0xC9, 0xFF),
        RGBColor(0xFF, 0x7F, 0xD5)};
    bool numeric = false;
    const qlonglong n = id.toLongLong(&numeric);
    const size_t index = numeric ? size_t(n < 0 ? -(n % 7) : n % 7) : 1;
    const bool onLight = Text == clBlack || Luminance(Band) > 0.18;
    return Readable((onLight ? light : dark)[index], Text, {Band});
}

TColor TCardPalette::BodyAt(int64_t y, int64_t h) const {
    if (!BodyEnd || h <= 1) return Body;
    return Mix(Body, *BodyEnd, double(std::clamp<int64_t>(y, 0, h - 1)) / double(h - 1));
}

int32_t TCardLayout::Scaled(int64_t length) const {
    return Clamp32(std::llround(double(length) * Scale));
}

namespace {

// The content: band and header lines. Below the rows the header lines
// reach (with a line's room for strokes past their cells) it is white, so
// only those rows are kept as a picture.
struct THeader {
    TBitmap Picture;
    int32_t Rows = 0;
};

// A header line measured in its font, unwrapped (so it serves any width it
// fits), and its ink where it is drawn unscaled. A bot's nickname and
// signature, and the date of the same second, recur from card to card, so
// each drawing thread keeps the last lines it measured and hands them out
// again: a line is the same value however often it is measured, so taking
// one kept changes nothing drawn.
struct TMeasuredLine {
    TFont Font;
    int Pixels = 0; // the font's height when measured: it follows the screen's resolution
    QString Source;
    bool Bold = false;
    TLaidText Text;
    mutable std::optional<std::tuple<int32_t, int32_t, TInkBox>> Ink; // at (left, top)
    // At the whole scales a 1x card measures for (left, top and the scale's
    // own), and the width the line is laid out in there.
    mutable std::vector<std::tuple<int32_t, int32_t, double, qreal, TInkBox>> ScaledInk;

    const TInkBox& InkAt(int32_t left, int32_t top) const {
        if (!Ink || std::get<0>(*Ink) != left || std::get<1>(*Ink) != top)
            Ink.emplace(left, top, InkOf(Text, Font, left, top));
        return std::get<2>(*Ink);
    }

    TInkBox InkAt(int32_t left, int32_t top, const TTextScale& scale) const {
        if (scale.Factor == 1) return InkAt(left, top);
        for (const auto& [l, t, factor, width, box] : ScaledInk)
            if (l == left && t == top && factor == scale.Factor && width == scale.LayoutWidth)
                return box;
        TInkBox box = InkOf(Text, Font, left, top, 0, scale);
        if (ScaledInk.size() >= 8) ScaledInk.clear(); // a line's few places and scales
        ScaledInk.emplace_back(left, top, scale.Factor, scale.LayoutWidth, box);
        return box;
    }
};

constexpr qsizetype MaxKeptLineChars = 256;

std::shared_ptr<const TMeasuredLine> MeasuredLine(const QString& text, const QString& face,
                                                  int points, double scale, bool bold = false) {
    thread_local TRecent<std::shared_ptr<const TMeasuredLine>, 16> kept;
    TFont font;
    font.Name = face;
    font.Size = points;
    font.Scale = scale;
    const int height = font.Height();
    if (const auto* line = kept.Find([&](const auto& line) {
            return line->Font.Size == points && line->Font.Scale == scale &&
                   line->Pixels == height && line->Bold == bold && line->Font.Name == face &&
                   line->Source == text;
        })) {
        CountFastPath(TFastPath::KeptLine);
        return *line;
    }
    auto line = std::make_shared<TMeasuredLine>();
    line->Font = font;
    line->Pixels = height;
    line->Source = text;
    line->Bold = bold;
    // Measured unbounded: nothing is cut, so it serves any width it fits.
    line->Text = MeasureText(line->Font, text, INT32_MAX / 4, DT_WORD_ELLIPSIS,
                             bold ? TStyleMap(size_t(text.size()), TsBold) : TStyleMap());
    // Only lines a header really shows again are kept: a long one would hold
    // its memory in every drawing thread.
    if (text.size() > MaxKeptLineChars || face.size() > MaxKeptLineChars) return line;
    return kept.Add(std::move(line));
}

// The header's three lines, each measured once in its font: their width and
// ink are taken from them, and they are drawn from them.
struct THeadLines {
    using TLine = TMeasuredLine;
    std::shared_ptr<const TLine> Nick, Sign, Date;

    THeadLines(const QString& nick, const QString& sign, const QString& date, const QString& face,
               const TCardLayout& L)
        : Nick(MeasuredLine(nick, face, L.NickPoints, L.Scale, L.Head != TCardHead::Full)),
          Sign(MeasuredLine(sign, face, L.SignPoints, L.Scale)),
          Date(MeasuredLine(date, face, L.SignPoints, L.Scale)) {}

    // Each line with the row its cell starts on in the layout L.
    std::array<std::pair<const TLine*, int32_t>, 3> Placed(const TCardLayout& L) const {
        return {{{Nick.get(), L.NickTop}, {Sign.get(), L.SignTop}, {Date.get(), L.DateTop}}};
    }

    // The right edge of the widest line, from the header's left.
    int32_t Right(const TCardLayout& L) const {
        qreal widest = 0;
        for (const auto& [line, top] : Placed(L))
            widest = std::max(widest, line->Text.Widest());
        return Clamp32(int64_t(L.HeadLeft) + int64_t(std::ceil(widest)));
    }
};

// The header of a card W x H drawn with the layout L, its lines measured
// unscaled and drawn at L's scale where Scale says so (their unscaled width
// then the card's unscaled width less the header's left).
void MakeHeader(THeader& Header, int32_t W, int32_t H, const THeadLines& Lines,
                const TCardLayout& L, const TCardPalette& P, const TTextScale& Scale = {}) {
    TBitmap& A = Header.Picture;
    TCanvas& a = A.Canvas();
    const auto lines = Lines.Placed(L);
    int64_t headerBottom = L.BandRows;
    for (const auto& [line, top] : lines)
        headerBottom = std::max<int64_t>(
            headerBottom,
            top + std::llround(double(line->Text.Height() + line->Text.Cell()) * Scale.Factor));
    Header.Rows = int32_t(std::min<int64_t>(H, headerBottom));
    A.SetSize(W, Header.Rows);
    a.Brush.Color = P.Band;
    a.FillRect(TRect{0, 0, W, L.BandRows});
    if (P.BodyEnd) {
        for (int32_t y = L.BandRows; y < Header.Rows; ++y) {
            a.Brush.Color = P.BodyAt(y, H);
            a.FillRect(TRect{0, y, W, y + 1});
        }
    } else if (P.Body != clWhite) { // a new picture is white
        a.Brush.Color = P.Body;
        a.FillRect(TRect{0, L.BandRows, W, Header.Rows});
    }
    a.BkMode = TBkMode::Transparent;
    for (const auto& [line, top] : lines) {
        a.Font = line->Font;
        a.Font.Color = line == Lines.Nick.get() ? P.Nick : P.Lines;
        DrawLaidText(a, line->Text, TRect{L.HeadLeft, top, W, H}, DT_WORD_ELLIPSIS, Scale);
    }
}

// The card (W x H) with its top at row Top of Target: the content inside
// the rounded outline, then the message, from its measured lines when
// given. Returns whether the message's ink reached past the band margin.
bool DrawCardRows(TBitmap& Target, int32_t Top, int32_t W, int32_t H, const THeader& Header,
                  const QString& MSG, const TLaidText* Laid, const QString& Font,
                  const TCardLayout& L, const TCardPalette& P, const TTextScale& Scale = {}) {
    TCanvas b(Target);
    DrawRoundedPicture(b, Top, W, H, P.Corner, P.Outline, Header.Picture, Header.Rows,
                       L.CardEllipse, L.Pen, P);
    b.BkMode = TBkMode::Transparent;
    SetFont(b, Font, L.MsgPoints, L);
    if (Scale.Factor != 1) b.Font.Scale = 1; // laid out unscaled, drawn at the scale
    b.Font.Color = P.Text;
    TRect r{L.MsgLeft, Clamp32(int64_t(Top) + L.MsgTop), W - L.MsgLeft, Clamp32(int64_t(Top) + H)};
    if (Laid) return DrawLaidText(b, *Laid, r, DT_WORDBREAK, Scale).InkPastMargin;
    DrawTextW(b, MSG, r, DT_WORDBREAK);
    return false;
}

} // namespace

void DrawMessageCard(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                     const QString& MSG, const QString& Font,
                     const std::optional<QString>& DateText, const TCardLayout& L,
                     const TCardPalette& P, const TTextScale* HeadScale) {
    const int32_t W = int32_t(Rect.Width());
    const int32_t H = int32_t(Rect.Height());
    THeader header;
    const bool scaled = HeadScale && HeadScale->Factor != 1;
    MakeHeader(header, W, H,
               THeadLines(Nick, Sign, DateText ? *DateText : DateTimeToStr(Now()), Font,
                          scaled ? L.Unscaled() : L),
               L, P, scaled ? *HeadScale : TTextScale{});

    // When the card spans the target's width (the whole card, a band of it,
    // or one card of a thread) and nothing clips the canvas, it is drawn
    // there directly instead of through a picture of its own: every pixel
    // it draws lies within its rows, and each of those it draws over.
    TBitmap& target = Canvas.Owner();
    const bool direct = Rect.Left == 0 && target.Width() == W && !Canvas.ClipRect &&
                        !target.Empty() && target.Image().format() == QImage::Format_RGB32;
    if (direct) {
        DrawCardRows(target, Rect.Top, W, H, header, MSG, nullptr, Font, L, P);
        return;
    }
    TBitmap B;
    B.SetSize(W, H);
    DrawCardRows(B, 0, W, H, header, MSG, nullptr, Font, L, P);
    Canvas.Draw(Rect.Left, Rect.Top, B);
}

namespace {

// The avatar's picture (sampled for a tile of Size) stretched into the
// rounded tile. Cards of one avatar have the same tile, so each drawing
// thread keeps the last few it made, known by the picture's pixels
// themselves: a kept entry holds its picture, so while it is kept no other
// picture can have those pixels' address (a serial such as QImage's
// cacheKey would wrap), and the tile's measures.
QImage TileOf(const QImage& Picture, int32_t Size, const TCardLayout& L,
              const TCardPalette& Colours) {
    struct TTile {
        QImage Picture;
        int32_t Size, Ellipse, Pen;
        TColor Band, Outline;
        QImage Tile;
    };
    thread_local TRecent<TTile, 4> kept;
    if (const TTile* tile = kept.Find([&](const TTile& t) {
            return t.Picture.constBits() == Picture.constBits() &&
                   t.Picture.size() == Picture.size() && t.Picture.format() == Picture.format() &&
                   t.Size == Size && t.Ellipse == L.TileEllipse && t.Pen == L.Pen &&
                   t.Band == Colours.Band && t.Outline == Colours.Tile;
        })) {
        CountFastPath(TFastPath::KeptTile);
        return tile->Tile;
    }
    TBitmap P;
    P.SetImage(Picture);
    TBitmap S;
    S.SetSize(Size, Size);
    S.Canvas().StretchDraw(TRect{0, 0, Size, Size}, P);
    TBitmap T;
    T.SetSize(Size, Size);
    DrawRoundedPicture(T.Canvas(), 0, Size, Size, Colours.Band, Colours.Tile, S, Size,
                       L.TileEllipse, L.Pen);
    return kept.Add({Picture, Size, L.TileEllipse, L.Pen, Colours.Band, Colours.Tile, T.Image()})
        .Tile;
}

} // namespace

void DrawTile(TCanvas& Canvas, int32_t X, int32_t Y, int32_t Size, const QImage& Picture,
              const TCardLayout& L, const TCardPalette& P) {
    TBitmap T;
    T.SetImage(TileOf(Picture, Size, L, P));
    Canvas.Draw(X, Y, T);
}

int32_t HeadWidth(const QString& Nick, const QString& Sign, const QString& DateText,
                  const QString& Font, const TCardLayout& L) {
    return THeadLines(Nick, Sign, DateText, Font, L).Right(L);
}

void DrawFace(TCanvas& Canvas, int32_t X, int32_t Y, int32_t Size, const QString& FacePath,
              const TCardLayout& L) {
    // Only the pixels the stretch takes are read, once for every use of
    // the same unchanged file.
    DrawTile(Canvas, X, Y, Size, LoadAvatarPicture(FacePath, TSampling{Size, Size}), L);
}

int32_t CalcMsgHeight(TCanvas& Canvas, TRect Rect, const QString& MSG, const QString& Font,
                      const TCardLayout& Layout) {
    return MsgBottom(MeasureMsg(Canvas, Rect, MSG, Font, Layout), Layout);
}

int32_t CalcHeadWidth(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                      const QString& Font, const TCardLayout& L) {
    Canvas.Font.Name = Font;
    const int32_t w1 = LineRight(Canvas, Rect, Nick, L.NickPoints, L.NickTop, L);
    const int32_t w2 = LineRight(Canvas, Rect, Sign, L.SignPoints, L.SignTop, L);
    return w1 > w2 ? w1 : w2;
}

namespace {

// A message this long has only its last lines' ink measured, for the card's
// bottom; its lines' right ends are taken as far as they advance.
constexpr qsizetype InkMeasuredChars = qsizetype(1) << 16;

// The message laid out for the width it is drawn at, the card's less both
// margins: the lines measured serve where they are the same there.
void LayOutForWidth(std::optional<TLaidText>& Message, TCanvas& c, int32_t W, const TPicMSG& Msg,
                    const TCardLayout& L) {
    SetFont(c, Msg.Font, L.MsgPoints, L);
    const TRect drawn{0, 0, Clamp32(int64_t(W) - L.MsgLeft), 0};
    if (!Message || !Message->Serves(c.Font, qreal(drawn.Right - L.MsgLeft), DT_WORDBREAK))
        Message = MeasureMsg(c, drawn, Msg.MSG, Msg.Font, L);
}

// The pixels the header's lines colour as they are drawn with the layout L
// (at L's scale where Scale says so).
TInkBox HeadInk(const THeadLines& Head, const TCardLayout& L, const TTextScale& Scale = {}) {
    TInkBox ink;
    for (const auto& [line, top] : Head.Placed(L))
        ink.Add(line->InkAt(L.HeadLeft, top, Scale));
    return ink;
}

// The same for the message, measured unscaled.
TInkBox MsgInk(const TLaidText& Message, const TPicMSG& Msg, const TCardLayout& L,
               const TTextScale& Scale = {}) {
    TFont font;
    font.Name = Msg.Font;
    font.Size = L.MsgPoints;
    const int64_t first = Msg.MSG.size() < InkMeasuredChars
                              ? 0
                              : std::max<int64_t>(0, Message.Lines() - InkReachCells - 1);
    return InkOf(Message, font, L.MsgLeft, L.MsgTop, first, Scale);
}

// A card widening to hold its ink wraps its message anew; it settles within
// a few rounds, past these the last size is kept.
constexpr int HoldRounds = 16;

// A glyph drawn at a whole scale reaches at most this many pixels (at 1x)
// past its 1x ink scaled: hinting moves an edge by under a pixel at either
// size and anti-aliasing adds one. Texts whose 1x ink ends farther than
// this inside the outline need no measuring at the scales.
constexpr int64_t ScaledInkReach = 3;

// An adaptive card (laid out at 1x with U) grown where its texts' ink
// (marks below the last line, a stroke past the widest line's advance) at
// 1x or at a whole scale passes its size, so that all of it lies inside the
// outline; where it already does, the size stays. Wider, the message may
// wrap elsewhere: its height and ink are taken anew.
void HoldInk(int32_t& W, int32_t& H, std::optional<TLaidText>& Message, TCanvas& c,
             const TPicMSG& Msg, const THeadLines& Head, const TCardLayout& U) {
    const TInkBox head = HeadInk(Head, U);
    for (int round = 0;; ++round) {
        LayOutForWidth(Message, c, W, Msg, U);
        const TInkBox message = MsgInk(*Message, Msg, U);
        int64_t w = W, h = H;
        HoldBox(w, h, head, 1);
        HoldBox(w, h, message, 1);
        const bool headNear = NearOutline(head, w, h);
        const bool messageNear = NearOutline(message, w, h);
        for (const int k : WholeScales) {
            const TCardLayout S = TCardLayout::At(k);
            if (headNear) HoldBox(w, h, HeadInk(Head, S, HeadScaleAt(k, W)), k);
            if (messageNear) HoldBox(w, h, MsgInk(*Message, Msg, S, MessageScaleAt(k, W)), k);
        }
        if (w == W || round == HoldRounds) {
            W = Clamp32(w);
            H = Clamp32(h);
            return;
        }
        W = Clamp32(w);
        LayOutForWidth(Message, c, W, Msg, U);
        H = MsgBottom(*Message, U);
    }
}

// At a scale between whole ones each glyph is drawn at its own size, a
// pixel or so from its unscaled ink enlarged: the card grows where that
// would reach the outline, and its lines stay those of the unscaled card.
void HoldScaledInk(int32_t& W, int32_t& H, const TLaidText& Message, const THeadLines& Head,
                   const TPicMSG& Msg, const TCardLayout& S, const TTextScale& HeadScale,
                   const TTextScale& MsgScale) {
    TInkBox ink = HeadInk(Head, S, HeadScale);
    ink.Add(MsgInk(Message, Msg, S, MsgScale));
    if (ink.Empty()) return;
    W = Clamp32(std::max<int64_t>(W, ink.Right + S.Pen));
    H = Clamp32(std::max<int64_t>(H, ink.Bottom + S.Pen));
}

} // namespace

TTextScale HeadScaleAt(double Factor, int32_t W, TCardHead Head) {
    if (Factor == 1) return {};
    return {Factor, qreal(int64_t(W) - TCardLayout::At(1, Head).HeadLeft)};
}

TTextScale MessageScaleAt(double Factor, int32_t W) {
    if (Factor == 1) return {};
    return {Factor, qreal(int64_t(W) - 2 * int64_t(TCardLayout::At(1).MsgLeft))};
}

void HoldBox(int64_t& W, int64_t& H, const TInkBox& Ink, int32_t Factor) {
    if (Ink.Empty()) return;
    const int64_t pen = TCardLayout::At(Factor).Pen;
    W = std::max(W, (Ink.Right + pen + Factor - 1) / Factor);
    H = std::max(H, (Ink.Bottom + pen + Factor - 1) / Factor);
}

bool NearOutline(const TInkBox& Ink, int64_t W, int64_t H) {
    const int64_t pen = TCardLayout::At(1).Pen;
    return !Ink.Empty() &&
           (Ink.Right + pen + ScaledInkReach > W || Ink.Bottom + pen + ScaledInkReach > H);
}

void HoldHeadInk(int64_t& W, int64_t& H, const QString& Nick, const QString& Sign,
                 const QString& DateText, const QString& Font, TCardHead Head) {
    const TCardLayout U = TCardLayout::At(1, Head);
    const THeadLines head(Nick, Sign, DateText, Font, U);
    const TInkBox ink = HeadInk(head, U);
    HoldBox(W, H, ink, 1);
    if (!NearOutline(ink, W, H)) return;
    const auto w = Clamp32(W);
    for (const int k : WholeScales)
        HoldBox(W, H, HeadInk(head, U.AtScale(k), HeadScaleAt(k, w, Head)), k);
}

// The card keeps its header picture under a name its header can declare.
struct TPicCard::THeaderRows : THeader {};

TPicCard::TPicCard(TPicMSG Msg, TCardSize Size, const TCardOptions& Options)
    : FMsg(std::move(Msg)), FLayout(TCardLayout::At(Options.Scale)), FPalette(Options.Palette),
      // One reading of the clock serves measuring and drawing.
      FDate(DateTimeToStr(Options.Moment ? *Options.Moment : Now())),
      FHeader(std::make_unique<THeaderRows>()) {
    // The card is laid out unscaled (U) and drawn at its scale (S): the same
    // lines, broken at the same places, at the scale times their places.
    const TCardLayout U = TCardLayout::At(1);
    TBitmap scratch;
    TCanvas& c = scratch.Canvas();
    std::optional<TLaidText> message;
    const THeadLines headLines(FMsg.Nick, FMsg.Sign, FDate, FMsg.Font, U);
    const bool AdaptiveSize = Size == TCardSize::Adaptive;
    if (AdaptiveSize) {
        const TRect requested{0, 0, FMsg.Width, 0};
        c.Font.Name = FMsg.Font;
        const int32_t head = headLines.Right(U);
        message = MeasureMsg(c, requested, FMsg.MSG, FMsg.Font, U);
        const int32_t body = Clamp32(int64_t(MsgRight(*message, U)) + U.MsgLeft);
        FWidth = std::max(head, body);
        // The message is drawn wrapped to the width less both margins. When
        // its own widest line set the width, it wraps there exactly as it
        // did when measured.
        if (FWidth != body)
            message = MeasureMsg(c, TRect{0, 0, Clamp32(int64_t(FWidth) - U.MsgLeft), 0}, FMsg.MSG,
                                 FMsg.Font, U);
        FHeight = MsgBottom(*message, U);
        FWidth = std::max(FWidth, 0);
        FHeight = std::max(FHeight, 0);
        if (FWidth > 0 && FHeight > 0) CheckBitmapSize(FWidth, FHeight);
        HoldInk(FWidth, FHeight, message, c, FMsg, headLines, U);
    } else {
        FHeight = FMsg.Height;
        FWidth = FMsg.Width;
    }
    FUnscaledWidth = std::max(FWidth, 0);
    const TCardLayout& S = FLayout;
    FWidth = S.Scaled(std::max(FWidth, 0));
    FHeight = S.Scaled(std::max(FHeight, 0));
    if (FWidth > 0 && FHeight > 0) CheckBitmapSize(FWidth, FHeight);
    LayOutForWidth(message, c, FUnscaledWidth, FMsg, U);
    if (AdaptiveSize && S.Scale != std::floor(S.Scale)) {
        HoldScaledInk(FWidth, FHeight, *message, headLines, FMsg, S, HeadScale(), MessageScale());
        if (FWidth > 0 && FHeight > 0) CheckBitmapSize(FWidth, FHeight);
    }
    MakeHeader(*FHeader, FWidth, FHeight, headLines, S, FPalette, HeadScale());
    // The avatar is read once, its errors before anything is drawn.
    FFace = !Options.Face.isNull()
                ? Options.Face
                : LoadAvatarPicture(FMsg.FacePath, TSampling{S.FaceSize, S.FaceSize},
                                    Options.CoverAvatar);
    FMessage = std::make_unique<const TLaidText>(std::move(*message));
}

TPicCard::~TPicCard() = default;

TTextScale TPicCard::HeadScale() const {
    return HeadScaleAt(FLayout.Scale, FUnscaledWidth);
}

TTextScale TPicCard::MessageScale() const {
    return MessageScaleAt(FLayout.Scale, FUnscaledWidth);
}

bool TPicCard::DrawRows(TBitmap& Band, int32_t Top) const {
    const TCardLayout& L = FLayout;
    const int32_t top = Clamp32(-int64_t(Top));
    bool inkPastMargin = false;
    if (!Band.Empty())
        inkPastMargin = DrawCardRows(Band, top, FWidth, FHeight, *FHeader, FMsg.MSG, FMessage.get(),
                                     FMsg.Font, L, FPalette, MessageScale());
    if (int64_t(Top) < int64_t(L.FaceY) + L.FaceSize && int64_t(Top) + Band.Height() > L.FaceY)
        DrawTile(Band.Canvas(), L.FaceX, Clamp32(int64_t(L.FaceY) - Top), L.FaceSize, FFace, L,
                 FPalette);
    return inkPastMargin;
}

void WriteCardBmp(const TPicCard& Card, QIODevice& Out, int32_t BandRows) {
    bool inkPastMargin = false;
    const int bands = WriteBmpBands(
        Card.Width(), Card.Height(),
        [&](TBitmap& band, int32_t top) {
            inkPastMargin = Card.DrawRows(band, top) || inkPastMargin;
        },
        Out, BandRows);
    if (bands <= 1 || !inkPastMargin) return;
    CountFastPath(TFastPath::CardDrawnAgain);
    TBitmap whole;
    whole.SetSize(Card.Width(), Card.Height());
    Card.DrawRows(whole, 0);
    if (!Out.seek(0)) throw StreamWriteError(Out.errorString());
    WriteBmp(whole.Image(), Out);
}

std::unique_ptr<TBitmap> BuildPicMessage(TPicMSG Msg, bool AdaptiveSize,
                                         const TCardOptions& Options) {
    const TPicCard card(std::move(Msg), AdaptiveSize ? TCardSize::Adaptive : TCardSize::Fixed,
                        Options);
    auto B = std::make_unique<TBitmap>();
    B->SetSize(card.Width(), card.Height());
    card.DrawRows(*B, 0);
    return B;
}
