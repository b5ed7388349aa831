#include "DrawPicMessage.h"

#include "DrawText.h"
#include "SysUtils.h"

namespace {

constexpr TColor BandColour = RGBColor(247, 247, 247);
constexpr TColor CardOutline = RGBColor(252, 233, 160);
constexpr TColor TileOutline = RGBColor(0, 153, 255);

constexpr int BandRows = 57;
constexpr int HeadLeft = 57;
constexpr int NickTop = 5;
constexpr int SignTop = 24;
constexpr int DateTop = 40;
constexpr int MsgLeft = 10;
constexpr int MsgTop = 62;
constexpr int FaceX = 5;
constexpr int FaceY = 5;
constexpr int FaceSize = 47;

constexpr int NickPoints = 11;
constexpr int SignPoints = 9;
constexpr int MsgPoints = 10;

// Fills Out (W x H) with Background, then a rounded rectangle over all of it
// outlined in Outline and filled with the pattern Fill.
void DrawRoundedPicture(TBitmap& Out, int32_t W, int32_t H, TColor Background, TColor Outline,
                        const TBitmap& Fill, int32_t Ellipse) {
    Out.SetSize(W, H);
    TCanvas& c = Out.Canvas();
    c.Brush.Color = Background;
    c.FillRect(TRect{0, 0, W, H});
    c.Pen.Color = Outline;
    c.Pen.Width = 1;
    c.Brush.SetBitmap(&Fill);
    c.RoundRect(0, 0, W, H, Ellipse, Ellipse);
    c.Brush.SetBitmap(nullptr);
}

} // namespace

void DrawMessageCard(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                     const QString& MSG, const QString& Font) {
    const int32_t W = int32_t(Rect.Width());
    const int32_t H = int32_t(Rect.Height());

    // The content: band and header lines.
    TBitmap A;
    A.SetSize(W, H);
    TCanvas& a = A.Canvas();
    a.Brush.Color = BandColour;
    a.FillRect(TRect{0, 0, W, BandRows});
    a.BkMode = TBkMode::Transparent;
    a.Font.Name = Font;
    a.Font.Size = NickPoints;
    a.Font.Color = clBlack;
    TRect r{HeadLeft, NickTop, W, H};
    DrawTextW(a, Nick, r, DT_WORD_ELLIPSIS);
    a.Font.Color = clGrayText;
    a.Font.Size = SignPoints;
    r = TRect{HeadLeft, SignTop, W, H};
    DrawTextW(a, Sign, r, DT_WORD_ELLIPSIS);
    r = TRect{HeadLeft, DateTop, W, H};
    DrawTextW(a, DateTimeToStr(Now()), r, DT_WORD_ELLIPSIS);

    // The card: the content inside the rounded outline, then the message.
    TBitmap B;
    DrawRoundedPicture(B, W, H, clBtnFace, CardOutline, A, 8);
    TCanvas& b = B.Canvas();
    b.BkMode = TBkMode::Transparent;
    b.Font.Name = Font;
    b.Font.Size = MsgPoints;
    b.Font.Color = clBlack;
    r = TRect{MsgLeft, MsgTop, W - MsgLeft, H};
    DrawTextW(b, MSG, r, DT_WORDBREAK);

    Canvas.Draw(Rect.Left, Rect.Top, B);
}

void DrawFace(TCanvas& Canvas, int32_t X, int32_t Y, int32_t Size, const QString& FacePath) {
    TBitmap P;
    P.LoadFromFile(FacePath);
    TBitmap S;
    S.SetSize(Size, Size);
    S.Canvas().StretchDraw(TRect{0, 0, Size, Size}, P);
    TBitmap T;
    DrawRoundedPicture(T, Size, Size, BandColour, TileOutline, S, 5);
    Canvas.Draw(X, Y, T);
}

int32_t CalcMsgHeight(TCanvas& Canvas, TRect Rect, const QString& MSG, const QString& Font) {
    TRect r = Rect;
    r.Left = MsgLeft;
    r.Top = MsgTop;
    Canvas.Font.Name = Font;
    Canvas.Font.Size = MsgPoints;
    DrawTextW(Canvas, MSG, r, DT_CALCRECT | DT_WORDBREAK);
    return r.Bottom;
}

int32_t CalcHeadWidth(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                      const QString& Font) {
    TRect r = Rect;
    r.Left = HeadLeft;
    r.Top = NickTop;
    r.Right = 0;
    Canvas.Font.Name = Font;
    Canvas.Font.Size = NickPoints;
    DrawTextW(Canvas, Nick, r, DT_CALCRECT);
    const int32_t w1 = r.Right;
    Canvas.Font.Size = SignPoints;
    r.Top = SignTop;
    r.Right = 0;
    DrawTextW(Canvas, Sign, r, DT_CALCRECT);
    const int32_t w2 = r.Right;
    return w1 > w2 ? w1 : w2;
}

std::unique_ptr<TBitmap> BuildPicMessage(TPicMSG Msg, bool AdaptiveSize) {
    auto B = std::make_unique<TBitmap>();
    if (AdaptiveSize) {
        B->SetHeight(CalcMsgHeight(B->Canvas(), TRect{0, 0, Msg.Width, 0}, Msg.MSG, Msg.Font));
        B->SetWidth(
            CalcHeadWidth(B->Canvas(), TRect{0, 0, Msg.Width, 0}, Msg.Nick, Msg.Sign, Msg.Font));
    } else {
        B->SetHeight(Msg.Height);
        B->SetWidth(Msg.Width);
    }
    DrawMessageCard(B->Canvas(), TRect{0, 0, B->Width(), B->Height()}, Msg.Nick, Msg.Sign, Msg.MSG,
                    Msg.Font);
    DrawFace(B->Canvas(), FaceX, FaceY, FaceSize, Msg.FacePath);
    return B;
}
