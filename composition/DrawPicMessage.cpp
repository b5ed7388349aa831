#include "DrawPicMessage.h"

#include "DrawText.h"
#include "PictureFiles.h"
#include "SysUtils.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

constexpr TColor BandColour = RGBColor(247, 247, 247);
constexpr TColor CardOutline = RGBColor(252, 233, 160);
constexpr TColor TileOutline = RGBColor(0, 153, 255);

constexpr int NickPoints = 11;
constexpr int SignPoints = 9;
constexpr int MsgPoints = 10;

int32_t Clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void SetFont(TCanvas& c, const QString& face, int points, const TCardLayout& L) {
    c.Font.Name = face;
    c.Font.Size = points;
    c.Font.Scale = L.Scale;
}

// Fills c's picture (W x H) with Background, then a rounded rectangle over
// all of it outlined in Outline, filled with the pattern Fill in its first
// FillRows rows and white below them.
void DrawRoundedPicture(TCanvas& c, int32_t W, int32_t H, TColor Background, TColor Outline,
                        const TBitmap& Fill, int32_t FillRows, int32_t Ellipse, int32_t Pen) {
    c.Brush.Color = Background;
    c.FillRect(TRect{0, 0, W, H});
    c.Pen.Color = Outline;
    c.Pen.Width = Pen;
    if (FillRows < H) {
        c.Brush.Color = clWhite;
        c.ClipRect = TRect{0, FillRows, W, H};
        c.RoundRect(0, 0, W, H, Ellipse, Ellipse);
    }
    c.Brush.SetBitmap(&Fill);
    c.ClipRect = TRect{0, 0, W, FillRows};
    c.RoundRect(0, 0, W, H, Ellipse, Ellipse);
    c.ClipRect.reset();
    c.Brush.SetBitmap(nullptr);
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

// The wrapped message's block, measured once for both its edges.
TRect MeasureMsg(TCanvas& Canvas, TRect Rect, const QString& MSG, const QString& Font,
                 const TCardLayout& L) {
    Rect.Left = L.MsgLeft;
    Rect.Top = L.MsgTop;
    SetFont(Canvas, Font, MsgPoints, L);
    DrawTextW(Canvas, MSG, Rect, DT_CALCRECT | DT_WORDBREAK);
    return Rect;
}

} // namespace

TCardLayout TCardLayout::At(double scale) {
    TCardLayout L;
    L.Scale = scale;
    for (int32_t* v :
         {&L.BandRows, &L.HeadLeft, &L.NickTop, &L.SignTop, &L.DateTop, &L.MsgLeft, &L.MsgTop,
          &L.FaceX, &L.FaceY, &L.FaceSize, &L.CardEllipse, &L.TileEllipse, &L.Pen})
        *v = L.Scaled(*v);
    L.Pen = std::max(L.Pen, 1);
    return L;
}

int32_t TCardLayout::Scaled(int64_t length) const {
    return Clamp32(std::llround(double(length) * Scale));
}

void DrawMessageCard(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                     const QString& MSG, const QString& Font,
                     const std::optional<QString>& DateText, const TCardLayout& L) {
    const int32_t W = int32_t(Rect.Width());
    const int32_t H = int32_t(Rect.Height());
    const QString date = DateText ? *DateText : DateTimeToStr(Now());

    // The content: band and header lines. Below the rows the header lines
    // reach (with a line's room for strokes past their cells) it is white,
    // so only those rows are kept as a picture.
    TBitmap A;
    TCanvas& a = A.Canvas();
    SetFont(a, Font, NickPoints, L);
    TRect nick{L.HeadLeft, L.NickTop, W, H}, sign{L.HeadLeft, L.SignTop, W, H},
        dateLine{L.HeadLeft, L.DateTop, W, H};
    int64_t headerBottom = L.BandRows;
    for (auto [text, rect, points] :
         {std::tuple{&Nick, &nick, NickPoints}, std::tuple{&Sign, &sign, SignPoints},
          std::tuple{&date, &dateLine, SignPoints}}) {
        TRect r = *rect;
        a.Font.Size = points;
        const int cell = DrawTextW(a, QStringLiteral("x"), r, DT_CALCRECT);
        r = *rect;
        DrawTextW(a, *text, r, DT_CALCRECT);
        headerBottom = std::max<int64_t>(headerBottom, int64_t(r.Bottom) + cell);
    }
    const int32_t contentRows = int32_t(std::min<int64_t>(H, headerBottom));
    A.SetSize(W, contentRows);
    a.Brush.Color = BandColour;
    a.FillRect(TRect{0, 0, W, L.BandRows});
    a.BkMode = TBkMode::Transparent;
    a.Font.Color = clBlack;
    a.Font.Size = NickPoints;
    DrawTextW(a, Nick, nick, DT_WORD_ELLIPSIS);
    a.Font.Color = clGrayText;
    a.Font.Size = SignPoints;
    DrawTextW(a, Sign, sign, DT_WORD_ELLIPSIS);
    DrawTextW(a, date, dateLine, DT_WORD_ELLIPSIS);

    // The card: the content inside the rounded outline, then the message.
    // When the target is exactly the card, it is drawn there directly
    // instead of through a picture of its own.
    const TBitmap& target = Canvas.Owner();
    const bool direct = Rect.Left == 0 && Rect.Top == 0 && target.Width() == W &&
                        target.Height() == H && !target.Empty() &&
                        target.Image().format() == QImage::Format_RGB32;
    TBitmap B;
    if (!direct) B.SetSize(W, H);
    TCanvas b(direct ? Canvas.Owner() : B);
    DrawRoundedPicture(b, W, H, clBtnFace, CardOutline, A, contentRows, L.CardEllipse, L.Pen);
    b.BkMode = TBkMode::Transparent;
    SetFont(b, Font, MsgPoints, L);
    b.Font.Color = clBlack;
    TRect r{L.MsgLeft, L.MsgTop, W - L.MsgLeft, H};
    DrawTextW(b, MSG, r, DT_WORDBREAK);

    if (!direct) Canvas.Draw(Rect.Left, Rect.Top, B);
}

void DrawFace(TCanvas& Canvas, int32_t X, int32_t Y, int32_t Size, const QString& FacePath,
              const TCardLayout& L) {
    // Only the pixels the stretch takes are read, once for every use of
    // the same unchanged file.
    TBitmap P;
    P.SetImage(LoadAvatarPicture(FacePath, TSampling{Size, Size}));
    TBitmap S;
    S.SetSize(Size, Size);
    S.Canvas().StretchDraw(TRect{0, 0, Size, Size}, P);
    TBitmap T;
    T.SetSize(Size, Size);
    DrawRoundedPicture(T.Canvas(), Size, Size, BandColour, TileOutline, S, Size, L.TileEllipse,
                       L.Pen);
    Canvas.Draw(X, Y, T);
}

int32_t CalcMsgHeight(TCanvas& Canvas, TRect Rect, const QString& MSG, const QString& Font,
                      const TCardLayout& Layout) {
    return MeasureMsg(Canvas, Rect, MSG, Font, Layout).Bottom;
}

int32_t CalcMsgWidth(TCanvas& Canvas, TRect Rect, const QString& MSG, const QString& Font,
                     const TCardLayout& Layout) {
    return MeasureMsg(Canvas, Rect, MSG, Font, Layout).Right;
}

int32_t CalcHeadWidth(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                      const QString& Font, const TCardLayout& L) {
    Canvas.Font.Name = Font;
    const int32_t w1 = LineRight(Canvas, Rect, Nick, NickPoints, L.NickTop, L);
    const int32_t w2 = LineRight(Canvas, Rect, Sign, SignPoints, L.SignTop, L);
    return w1 > w2 ? w1 : w2;
}

std::unique_ptr<TBitmap> BuildPicMessage(TPicMSG Msg, bool AdaptiveSize,
                                         const TCardOptions& Options) {
    const TCardLayout L = TCardLayout::At(Options.Scale);
    // One reading of the clock serves measuring and drawing.
    const QString date = DateTimeToStr(Options.Moment ? *Options.Moment : Now());
    auto B = std::make_unique<TBitmap>();
    if (AdaptiveSize) {
        TCanvas& c = B->Canvas();
        const TRect requested{0, 0, L.Scaled(Msg.Width), 0};
        c.Font.Name = Msg.Font;
        const int32_t head = std::max(CalcHeadWidth(c, requested, Msg.Nick, Msg.Sign, Msg.Font, L),
                                      LineRight(c, requested, date, SignPoints, L.DateTop, L));
        const TRect block = MeasureMsg(c, requested, Msg.MSG, Msg.Font, L);
        const int32_t body = Clamp32(int64_t(block.Right) + L.MsgLeft);
        const int32_t W = std::max(head, body);
        // The message is drawn wrapped to W less both margins. When its own
        // widest line set W, it wraps there exactly as it did when measured.
        const int32_t H = W == body
                              ? block.Bottom
                              : CalcMsgHeight(c, TRect{0, 0, Clamp32(int64_t(W) - L.MsgLeft), 0},
                                              Msg.MSG, Msg.Font, L);
        B->SetHeight(H);
        B->SetWidth(W);
    } else {
        B->SetHeight(L.Scaled(Msg.Height));
        B->SetWidth(L.Scaled(Msg.Width));
    }
    DrawMessageCard(B->Canvas(), TRect{0, 0, B->Width(), B->Height()}, Msg.Nick, Msg.Sign, Msg.MSG,
                    Msg.Font, date, L);
    DrawFace(B->Canvas(), L.FaceX, L.FaceY, L.FaceSize, Msg.FacePath, L);
    return B;
}
