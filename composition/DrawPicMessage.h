// The message card: layout, fonts, colours and adaptive sizing of a picture
// made from a picture request.
#pragma once

#include "Graphics.h"

#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <array>

#include <cstdint>
#include <memory>
#include <optional>

class TLaidText;
struct TInkBox;
struct TTextScale;

// A picture request; a plain value the callee copies.
struct TPicMSG {
    QString FacePath;   // avatar picture file
    int32_t Height = 0; // fixed size only
    int32_t Width = 0;  // fixed size; in adaptive size the width the message is wrapped to
    QString Nick;
    QString Sign;
    QString MSG; // may hold CR LF line breaks
    QString Font;
};

// What a card's header holds: the nickname, signature and moment beside
// the tile; or the name alone over the text, beside the tile or with none
// (a chat's bubble, as quote-api's requests ask).
enum class TCardHead { Full, NameOnly, NameOnlyNoTile };

// The card's pixel constants at a scale: one factor applied to every
// position, size, margin, outline and corner, as to the font sizes.
struct TCardLayout {
    double Scale = 1;
    TCardHead Head = TCardHead::Full;
    // Character sizes in points, scaled with the rest.
    int NickPoints = 11, SignPoints = 9, MsgPoints = 10, ReplyPoints = 9;
    int32_t BandRows = 57;
    int32_t HeadLeft = 57;
    int32_t NickTop = 5;
    int32_t SignTop = 24;
    int32_t DateTop = 40;
    int32_t MsgLeft = 10;
    int32_t MsgRight = 10; // the message's margin on the right
    int32_t MsgTop = 62;
    int32_t FaceX = 5;
    int32_t FaceY = 5;
    int32_t FaceSize = 47;
    int32_t CardEllipse = 8;
    int32_t TileEllipse = 5;
    int32_t Pen = 1;
    // The layout at a scale (1 and Full give the constants above).
    static TCardLayout At(double scale, TCardHead head = TCardHead::Full);
    // The same header's layout unscaled, and at another scale.
    TCardLayout Unscaled() const { return At(1, Head); }
    TCardLayout AtScale(double scale) const { return At(scale, Head); }
    bool HasTile() const { return FaceSize > 0; }
    // A length of the unscaled card at this scale, rounded.
    int32_t Scaled(int64_t length) const;
};

// The card's colours: the light ones are the card's own, the default; the
// dark ones a night palette whose texts keep a contrast of 4.5:1 or more.
struct TCardPalette {
    TColor Corner = clBtnFace; // outside the rounded outline
    TColor Band = RGBColor(247, 247, 247);
    TColor Outline = RGBColor(252, 233, 160);
    TColor Body = clWhite;
    TColor Nick = clBlack;
    TColor Lines = clGrayText; // the signature and the date
    TColor Text = clBlack;
    TColor Tile = RGBColor(0, 153, 255); // the tile's outline; a reply's and a quote's bar
    TColor Link = RGBColor(0, 110, 200);
    TColor Code = RGBColor(240, 240, 240); // code's ground
    TColor Quoted = RGBColor(0x40, 0x40, 0x40);
    TColor Spoiler = RGBColor(150, 150, 150);
    // The body's colour at its bottom: from Body at the top, a gradient.
    std::optional<TColor> BodyEnd;
    static TCardPalette Dark();
    // The palette of a card in a colour of one's own, from one at its top to
    // two at its bottom: its text black or white, whichever reads better on
    // both, every other text made to read on them at 4.5:1 or more.
    static TCardPalette OfColour(TColor one, TColor two);
    // The colour of the name of a sender with this id, as quote-api gives
    // its senders, made to read on the band.
    TColor NameColour(const QString& id) const;
    // The body's colour at row y of a card h rows high.
    TColor BodyAt(int64_t y, int64_t h) const;
    bool operator==(const TCardPalette&) const = default;
};

// How a card is drawn beyond its request.
struct TCardOptions {
    double Scale = 1;
    TCardPalette Palette;
    // The avatar's middle square in the tile instead of its whole picture stretched.
    bool CoverAvatar = false;
    // The moment shown on the card; the clock's when not set.
    std::optional<QDateTime> Moment;
    // The tile's picture when it was read already (sampled for the tile);
    // else the avatar file is read.
    QImage Face;
};

// Band, header lines, body, outline and message, overwriting the rectangle.
// The date-time line shows DateText, or the clock's moment when not given.
// With HeadScale, the header's lines are laid out unscaled and drawn at its
// factor, as a scaled card's are.
void DrawMessageCard(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                     const QString& MSG, const QString& Font,
                     const std::optional<QString>& DateText = std::nullopt,
                     const TCardLayout& Layout = {}, const TCardPalette& Palette = {},
                     const TTextScale* HeadScale = nullptr);

// The text scale of the header and of the message of a card W wide at 1x
// drawn at Factor: their lines stay those laid out at 1x.
TTextScale HeadScaleAt(double Factor, int32_t W, TCardHead Head = TCardHead::Full);
TTextScale MessageScaleAt(double Factor, int32_t W);

// The whole scales a card is drawn at: its 1x size holds the ink each of
// them draws, so that each is its multiple exactly.
inline constexpr std::array<int, 3> WholeScales{2, 3, 4};

// Grows the size (W, H) at 1x so that Ink, drawn at the whole scale Factor,
// lies inside the outline of the card's multiple.
void HoldBox(int64_t& W, int64_t& H, const TInkBox& Ink, int32_t Factor);

// Whether ink at 1x ends near enough the outline of a card W x H that at a
// whole scale it may reach it.
bool NearOutline(const TInkBox& Ink, int64_t W, int64_t H);

// The card size (W, H) at 1x grown so that the header's lines' ink, at 1x
// and at every whole scale, lies inside its outline.
void HoldHeadInk(int64_t& W, int64_t& H, const QString& Nick, const QString& Sign,
                 const QString& DateText, const QString& Font, TCardHead Head = TCardHead::Full);

// The avatar file stretched into a rounded tile at (X, Y); raises the file's
// read errors before anything is drawn.
void DrawFace(TCanvas& Canvas, int32_t X, int32_t Y, int32_t Size, const QString& FacePath,
              const TCardLayout& Layout = {});

// A picture (sampled for a tile of Size) stretched into the rounded tile at (X, Y).
void DrawTile(TCanvas& Canvas, int32_t X, int32_t Y, int32_t Size, const QImage& Picture,
              const TCardLayout& Layout = {}, const TCardPalette& Palette = {});

// Right edge of the widest of the header's three lines, from the card's left:
// the width a card's header needs.
int32_t HeadWidth(const QString& Nick, const QString& Sign, const QString& DateText,
                  const QString& Font, const TCardLayout& Layout = {});

// Bottom edge of the message wrapped in Rect's width less the left margin,
// from the message's top.
int32_t CalcMsgHeight(TCanvas& Canvas, TRect Rect, const QString& MSG, const QString& Font,
                      const TCardLayout& Layout = {});

// Right edge of the wider of the nickname and signature lines, from the
// header's left edge.
int32_t CalcHeadWidth(TCanvas& Canvas, TRect Rect, const QString& Nick, const QString& Sign,
                      const QString& Font, const TCardLayout& Layout = {});

// A card measured once, to be drawn whole or a band of rows at a time: a
// tall card need not be held whole to be written. Sizes as BuildPicMessage
// gives them; the size bound and the avatar's read errors are raised here.
// A card's size: measured from its texts, or the one its request writes.
enum class TCardSize { Adaptive, Fixed };

class TPicCard {
public:
    TPicCard(TPicMSG Msg, TCardSize Size, const TCardOptions& Options = {});
    ~TPicCard();
    TPicCard(const TPicCard&) = delete;
    TPicCard& operator=(const TPicCard&) = delete;

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }

    // Draws the card's rows from Top on into Band, a picture as wide as the
    // card, over every pixel it had. Returns whether the message's ink
    // reached past what a band draws of the lines outside it, so that the
    // bands of a file may lack some of it.
    bool DrawRows(TBitmap& Band, int32_t Top) const;

private:
    struct THeaderRows;

    TPicMSG FMsg;
    TCardLayout FLayout;
    TCardPalette FPalette;
    QString FDate;
    int32_t FWidth = 0, FHeight = 0;
    std::unique_ptr<THeaderRows> FHeader;
    std::unique_ptr<const TLaidText> FMessage; // measured once, its lines kept for drawing
    QImage FFace;                              // the avatar, sampled for its tile
    int32_t FUnscaledWidth = 0;                // the card's width at 1x, where it is laid out
    TTextScale HeadScale() const;
    TTextScale MessageScale() const;
};

// The card as a BMP file, as EncodeBmp gives it for BuildPicMessage's
// picture, drawn a band of rows at a time (bandRows, or about 2 MB when 0).
// When ink reached past what the bands drew of their neighbours, the card
// is drawn whole and written again. The device must be able to seek.
void WriteCardBmp(const TPicCard& Card, QIODevice& Out, int32_t BandRows = 0);

// A new picture holding the card with the avatar tile; the caller owns it.
// In adaptive size it is as wide as its widest header or message line needs
// (the message wrapped to the requested width) and as high as the message
// wrapped to that width, so nothing of the texts is cut.
std::unique_ptr<TBitmap> BuildPicMessage(TPicMSG Msg, bool AdaptiveSize,
                                         const TCardOptions& Options = {});
