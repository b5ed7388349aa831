#include "DrawPicMessage.h"
#include "AvatarCache.h"
#include "BmpCodec.h"
#include "DateTime.h"
#include "DrawText.h"
#include "FastPaths.h"
#include "PictureFiles.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QTemporaryDir>

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr TColor Band = RGBColor(247, 247, 247);
constexpr TColor CardOutline = RGBColor(252, 233, 160);
constexpr TColor TileOutline = RGBColor(0, 153, 255);
const TColor Quadrant[2][2] = {{RGBColor(200, 0, 0), RGBColor(0, 200, 0)},
                               {RGBColor(0, 0, 200), RGBColor(90, 90, 90)}};

class Composition : public testing::Test {
protected:
    void SetUp() override {
        Screen.PixelsPerInch = 96;
        SetClock([] { return QDateTime(QDate(2026, 12, 16), QTime(9, 30, 15)); });
        // A 2 x 2 avatar of four colours shows where each stretched pixel lands.
        QImage avatar(2, 2, QImage::Format_RGB32);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                avatar.setPixel(x, y, Quadrant[y][x]);
        Avatar = Dir.filePath(QStringLiteral("头像 avatar.bmp"));
        SaveBmpFile(avatar, Avatar);
        Request.FacePath = Avatar;
        Request.Width = 400;
        Request.Height = 300;
        Request.Font = QStringLiteral("宋体");
    }
    void TearDown() override { SetClock({}); }

    QTemporaryDir Dir;
    QString Avatar;
    TPicMSG Request;
};

TEST_F(Composition, FixedCardHasItsBandBodyOutlineAndCorners) {
    const auto p = BuildPicMessage(Request, false);
    ASSERT_EQ(p->Width(), 400);
    ASSERT_EQ(p->Height(), 300);
    const int W = 400, H = 300;
    // Corner regions outside the 8 x 8 rounded outline.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0},
                                                               {1, 0},
                                                               {0, 1},
                                                               {W - 1, 0},
                                                               {W - 2, 0},
                                                               {W - 1, 1},
                                                               {0, H - 1},
                                                               {1, H - 1},
                                                               {0, H - 2},
                                                               {W - 1, H - 1},
                                                               {W - 2, H - 1},
                                                               {W - 1, H - 2}})
        EXPECT_EQ(p->Pixel(x, y), clBtnFace) << x << "," << y;
    // The outline on every edge, and on the corner diagonals.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{2, 0},
                                                               {W / 2, 0},
                                                               {W - 3, 0},
                                                               {0, H / 2},
                                                               {W - 1, H / 2},
                                                               {W / 2, H - 1},
                                                               {1, 1},
                                                               {W - 2, 1},
                                                               {1, H - 2},
                                                               {W - 2, H - 2},
                                                               {0, 2},
                                                               {0, 56},
                                                               {0, 57}})
        EXPECT_EQ(p->Pixel(x, y), CardOutline) << x << "," << y;
    // The band fills rows 1 to 56 inside the outline, the body is white below.
    EXPECT_EQ(CountNot(*p, Band, W - 60, 2, W - 1, 57), 0);
    EXPECT_EQ(CountNot(*p, Band, 1, 52, W - 1, 57), 0);
    EXPECT_EQ(CountNot(*p, clWhite, 1, 57, W - 1, 62), 0);
    EXPECT_EQ(CountNot(*p, clWhite, 1, 100, W - 1, H - 2), 0);
}

TEST_F(Composition, AvatarTileSitsAtFiveFiveStretchedByWholePixels) {
    const auto p = BuildPicMessage(Request, false);
    const int X = 5, Y = 5, S = 47;
    // Tile outline on each side, tile corners in the band colour.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{1, 0},
                                                               {S / 2, 0},
                                                               {0, 1},
                                                               {S - 1, S / 2},
                                                               {S / 2, S - 1},
                                                               {S - 2, S - 1},
                                                               {S - 1, S - 2}})
        EXPECT_EQ(p->Pixel(X + x, Y + y), TileOutline) << x << "," << y;
    for (const auto& [x, y] :
         std::vector<std::pair<int, int>>{{0, 0}, {S - 1, 0}, {0, S - 1}, {S - 1, S - 1}})
        EXPECT_EQ(p->Pixel(X + x, Y + y), Band) << x << "," << y;
    EXPECT_EQ(p->Pixel(X + S, Y + S / 2), Band); // just right of the tile
    EXPECT_EQ(p->Pixel(X + S / 2, Y + S), Band); // just below it
    // 2 pixels into 47: columns and rows 0..22 take source 0, 23..46 source 1.
    for (int y = 2; y < S - 2; ++y)
        for (int x = 2; x < S - 2; ++x)
            ASSERT_EQ(p->Pixel(X + x, Y + y), Quadrant[y >= 23][x >= 23]) << x << "," << y;
}

TEST_F(Composition, EmptyAvatarFileGivesAWhiteTileInterior) {
    WriteFile(Avatar, {});
    const auto p = BuildPicMessage(Request, false);
    EXPECT_EQ(CountNot(*p, clWhite, 5 + 2, 5 + 2, 5 + 45, 5 + 45), 0);
    EXPECT_EQ(p->Pixel(5 + 23, 5), TileOutline);
}

TEST_F(Composition, AvatarErrorsPassOutOfTheBuild) {
    const QString missing = Dir.filePath(QStringLiteral("missing.bmp"));
    const QString invalid = Dir.filePath(QStringLiteral("invalid.bmp"));
    const QString cut = Dir.filePath(QStringLiteral("cut.bmp"));
    WriteFile(invalid, "GIF89a, not a bitmap");
    WriteFile(cut, ReadFile(Avatar).left(60));
    const std::pair<QString, QString> cases[] = {
        {missing,
         QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing)},
        {invalid, QStringLiteral("Bitmap image is not valid")},
        {cut, QStringLiteral("Stream read error")},
    };
    for (const auto& [path, message] : cases) {
        Request.FacePath = path;
        for (const bool adaptive : {false, true})
            EXPECT_EQ(MessageOf([&] { BuildPicMessage(Request, adaptive); }), message);
    }
}

TEST_F(Composition, SizesOfZeroOrLessGiveEmptyPicturesAndHugeOnesTheSizeError) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 300}, {400, 0}, {-5, -5}}) {
        Request.Width = w;
        Request.Height = h;
        EXPECT_TRUE(BuildPicMessage(Request, false)->Empty()) << w << "x" << h;
    }
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{100000, 100000}, {2147483647, 1}}) {
        Request.Width = w;
        Request.Height = h;
        EXPECT_THROW(BuildPicMessage(Request, false), EOutOfResources);
    }
}

TEST_F(Composition, AnAdaptivePictureTallerThanTheBoundIsRefused) {
    // 200,000 empty lines at 13 rows each, under a header 300 pixels wide.
    Request.Nick = QString(30, u'W');
    Request.MSG = QStringLiteral("\r\n").repeated(200000);
    EXPECT_THROW(BuildPicMessage(Request, true), EOutOfResources);
}

TEST_F(Composition, SmallPictureShowsPartOfTheTile) {
    Request.Width = 30;
    Request.Height = 20;
    const auto p = BuildPicMessage(Request, false);
    ASSERT_EQ(p->Width(), 30);
    EXPECT_EQ(p->Pixel(5 + 2, 5), TileOutline);
    EXPECT_EQ(p->Pixel(29, 19), Quadrant[0][1]); // tile-local (24, 14)
}

// Cell rows of the body, from the message's top, that hold any ink.
int InkedLines(const TBitmap& p, int cell) {
    int lines = 0;
    for (int top = 62; top < p.Height() - 1; top += cell) {
        bool ink = false;
        for (int y = top; y < std::min(top + cell, p.Height() - 1) && !ink; ++y)
            for (int x = 1; x < p.Width() - 1 && !ink; ++x)
                ink = qGray(p.Pixel(x, y)) < 160;
        lines += ink;
    }
    return lines;
}

int MeasureLine(const QString& text, int points) {
    TBitmap probe;
    TCanvas& c = probe.Canvas();
    c.Font.Name = QStringLiteral("宋体");
    c.Font.Size = points;
    TRect r{0, 0, 0, 0};
    DrawTextW(c, text, r, DT_CALCRECT);
    return r.Right;
}

int MessageCell() {
    TBitmap probe;
    probe.Canvas().Font.Name = QStringLiteral("宋体");
    probe.Canvas().Font.Size = 10;
    TRect r{0, 0, 1000, 0};
    return DrawTextW(probe.Canvas(), QStringLiteral("x"), r, DT_CALCRECT | DT_WORDBREAK);
}

// An adaptive card holds every line of its message whole and its date-time
// line uncut, with no white rows under the message.
TEST_F(Composition, AdaptiveCardsCutNothing) {
    const QString paragraph = QStringLiteral(
        "周末一起去爬山吧！我们早上八点在公园门口集合，记得带水和午饭。天气预报说会有小雨，"
        "大家带好雨伞。");
    struct TCase {
        const char* Name;
        QString Nick, Sign, Message;
        int Width;
    };
    const TCase cases[] = {
        {"long paragraph, short header", QStringLiteral("张三"), QStringLiteral("今天也要加油"),
         paragraph, 400},
        {"header wider than the message", QStringLiteral("XXXX"),
         QStringLiteral("人生总是起起伏伏，曲曲折折，但是未来终究是好的！"), QStringLiteral("短"),
         400},
        {"width 0", QStringLiteral("XXXX"), QStringLiteral("sign"), paragraph, 0},
        {"negative width", QStringLiteral("XXXX"), QStringLiteral("sign"),
         QStringLiteral("some English words to wrap"), -40},
        {"empty nickname and signature", QString(), QString(), QStringLiteral("hi"), 400},
        {"only line breaks", QStringLiteral("n"), QStringLiteral("s"),
         QStringLiteral("\r\n\r\n\r\n"), 400},
        {"long paragraph, wide request", QStringLiteral("张三"), QStringLiteral("签名"),
         paragraph + paragraph + paragraph, 1000},
    };
    const int cell = MessageCell();
    const QString date = DateTimeToStr(Now());
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.Name);
        Request.Nick = t.Nick;
        Request.Sign = t.Sign;
        Request.MSG = t.Message;
        Request.Width = t.Width;
        Request.Height = 1;
        const auto p = BuildPicMessage(Request, true);
        Request.Height = 99999; // the height plays no part
        EXPECT_EQ(BuildPicMessage(Request, true)->Height(), p->Height());

        // The same message at a fixed size of the same width and ample height.
        TPicMSG fixed = Request;
        fixed.Width = p->Width();
        fixed.Height = p->Height() + 10 * cell;
        const auto reference = BuildPicMessage(fixed, false);
        const int lines = InkedLines(*reference, cell);
        EXPECT_EQ(InkedLines(*p, cell), lines);
        // A pixel or two more where the last line's ink would touch the
        // outline (AdaptiveCardsHoldTheirInk).
        const int height = 62 + (t.Message.startsWith(u'\r') ? 3 : lines) * cell;
        EXPECT_GE(p->Height(), height);
        EXPECT_LE(p->Height(), height + 2);

        EXPECT_GE(p->Width(), 57 + MeasureLine(date, 9));
        EXPECT_GE(p->Width(), 57 + MeasureLine(t.Nick, 11));
        EXPECT_GE(p->Width(), 57 + MeasureLine(t.Sign, 9));
        if (t.Width > 0) {
            EXPECT_LE(p->Width(), std::max(t.Width + 10, 57 + MeasureLine(t.Sign, 9)));
        }
    }
}

// Where a text's ink (marks under the last line, a stroke past the widest
// header line's advance) would reach the outline of an adaptive card, the
// card grows to hold it inside; each text is drawn alone on a big picture
// at the card's places to find how far its ink goes.
TEST_F(Composition, AdaptiveCardsHoldTheirInk) {
    const struct {
        QString Nick, Sign, Message;
        double Scale;
    } cases[] = {
        {QStringLiteral("张三"), QStringLiteral("签名, 带逗号"), QStringLiteral("hi"), 1},
        {QStringLiteral("WWWWWWWWWWWWW"), QStringLiteral("s"), QStringLiteral("hi"), 1},
        {QStringLiteral("n"), QStringLiteral("s"),
         QStringLiteral("Combining: l\u0356 x\u035Cx Z\u0324 q\u0323 a\u0323"), 1},
        {QStringLiteral("n"), QStringLiteral("s"),
         QStringLiteral("Combining: l\u0356 x\u035Cx Z\u0324 q\u0323 a\u0323"), 2},
        {QStringLiteral("n"), QStringLiteral("s"), QStringLiteral("ภาษาไทย ฎุ ฏุ ญู ปู่"), 1.5},
        {QStringLiteral("n"), QStringLiteral("s"), QStringLiteral("周末一起去爬山吧！我们早上八点"),
         1},
    };
    Request.Width = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Message.toStdString() << " at " << c.Scale);
        Request.Nick = c.Nick;
        Request.Sign = c.Sign;
        Request.MSG = c.Message;
        TCardOptions options;
        options.Scale = c.Scale;
        const TCardLayout L = TCardLayout::At(c.Scale);
        const auto card = BuildPicMessage(Request, true, options);
        // Laid out as the unscaled card lays them out.
        const int32_t unscaled = BuildPicMessage(Request, true)->Width();
        // The farthest column and row each text inks, drawn alone as the
        // card draws it.
        const auto reach = [&](const QString& text, int points, int32_t left, int32_t top,
                               int32_t width, unsigned flags) {
            TBitmap big;
            big.SetSize(2000, 400);
            TCanvas& b = big.Canvas();
            b.Brush.Color = clWhite;
            b.FillRect(TRect{0, 0, 2000, 400});
            b.BkMode = TBkMode::Transparent;
            b.Font.Name = Request.Font;
            b.Font.Size = points;
            const TLaidText laid = MeasureText(b.Font, text, width, flags);
            const TRect r{left, top, 2000, 400};
            if (c.Scale == 1)
                DrawLaidText(b, laid, TRect{left, top, left + width, 400}, flags);
            else
                DrawLaidText(b, laid, r, flags, TTextScale{c.Scale, qreal(width)});
            QPoint farthest(-1, -1);
            for (int y = 0; y < 400; ++y)
                for (int x = 0; x < 2000; ++x)
                    if (big.Pixel(x, y) != (clWhite | 0xFF000000u))
                        farthest = QPoint(std::max(farthest.x(), x), std::max(farthest.y(), y));
            return farthest;
        };
        for (const auto& [text, points, top] :
             {std::tuple{c.Nick, 11, L.NickTop}, std::tuple{c.Sign, 9, L.SignTop},
              std::tuple{DateTimeToStr(Now()), 9, L.DateTop}})
            EXPECT_LT(reach(text, points, L.HeadLeft, top, unscaled - 57, DT_WORD_ELLIPSIS).x(),
                      card->Width() - L.Pen)
                << text.toStdString();
        const QPoint message =
            reach(c.Message, 10, L.MsgLeft, L.MsgTop, unscaled - 20, DT_WORDBREAK);
        EXPECT_LT(message.x(), card->Width() - L.Pen);
        EXPECT_LT(message.y(), card->Height() - L.Pen);
    }
}

// A card at a scale is the unscaled card, that many times larger: its size
// the scale times the unscaled size, its lines broken at the same places,
// each line's ink starting and ending the scale times as far from the left.
TEST_F(Composition, AScaledCardIsTheUnscaledCardEnlarged) {
    // clang-format off
    const QString texts[] = {
        QStringLiteral("周末一起去爬山吧！我们早上八点在公园门口集合，记得带水和午饭。天气预报说会有小雨，大家带好雨伞。")
            .repeated(3),
        QStringLiteral("Hello 晚上好 ภาษาไทย हिन्दी ქართული, a line that wraps more than once over"),
        QStringLiteral("first\r\n\r\nthird line\r\nfourth"),
        QStringLiteral("family 👨‍👩‍👧‍👦 flag 🇫🇷 keycap 1️⃣ skin 👍🏽 and more 😀😀😀 text"),
        QStringLiteral("مرحبا بالعالم (parentheses). שלום עולם مرحبا بالعالم שלום עולם"),
    };
    // clang-format on
    Request.Nick = QStringLiteral("张三");
    Request.Sign = QStringLiteral("签名");
    Request.Width = 300;
    const int cell = MessageCell();
    // Per line cell of the message, the first and last inked columns in its
    // middle rows (clear of marks from the lines around it), or -1.
    const auto lineEnds = [](const TBitmap& p, int32_t top, double cellRows, int lines) {
        std::vector<std::pair<int, int>> ends;
        for (int i = 0; i < lines; ++i) {
            const int y0 = top + int(std::lround((i + 0.25) * cellRows));
            const int y1 = top + int(std::lround((i + 0.75) * cellRows));
            int first = -1, last = -1;
            for (int y = y0; y < y1 && y < p.Height(); ++y)
                for (int x = 2; x < p.Width() - 2; ++x)
                    if (qGray(p.Pixel(x, y)) < 140) {
                        if (first < 0 || x < first) first = x;
                        last = std::max(last, x);
                    }
            ends.emplace_back(first, last);
        }
        return ends;
    };
    for (const QString& text : texts) {
        Request.MSG = text;
        const auto one = BuildPicMessage(Request, true);
        const int lines = (one->Height() - 62) / cell;
        ASSERT_GT(lines, 0);
        const auto unscaled = lineEnds(*one, 62, cell, lines);
        for (const double scale : {1.25, 1.5, 2.0, 3.0, 4.0}) {
            SCOPED_TRACE(testing::Message() << text.left(12).toStdString() << " at " << scale);
            TCardOptions options;
            options.Scale = scale;
            const auto p = BuildPicMessage(Request, true, options);
            if (scale == std::floor(scale)) {
                EXPECT_EQ(p->Width(), scale * one->Width());
                EXPECT_EQ(p->Height(), scale * one->Height());
            } else {
                EXPECT_NEAR(p->Width(), std::lround(scale * one->Width()), 1);
                EXPECT_NEAR(p->Height(), std::lround(scale * one->Height()), 1);
            }
            const auto scaled = lineEnds(*p, TCardLayout::At(scale).MsgTop, cell * scale, lines);
            for (int i = 0; i < lines; ++i) {
                SCOPED_TRACE(testing::Message() << "line " << i);
                EXPECT_EQ(scaled[size_t(i)].first < 0, unscaled[size_t(i)].first < 0);
                if (unscaled[size_t(i)].first < 0) continue;
                // A glyph's edges move a little with hinting at each size; a
                // line broken elsewhere moves its end by a word.
                EXPECT_NEAR(scaled[size_t(i)].first, scale * unscaled[size_t(i)].first, 5 * scale);
                EXPECT_NEAR(scaled[size_t(i)].second, scale * unscaled[size_t(i)].second,
                            5 * scale);
            }
        }
    }
}

// A whole scale's card is the 1x card's multiple exactly, where the glyphs
// drawn at their own size reach a pixel past their 1x ink enlarged: marks
// under the last line, emoji, strokes at the header's right end.
TEST_F(Composition, AWholeScaleIsTheCardsExactMultiple) {
    struct TCase {
        QString Nick, Message;
        int32_t Width;
    };
    // clang-format off
    const TCase cases[] = {
        {QStringLiteral("ไท"), QStringLiteral("Ѳѳ  שלום עולם ไทยภาษาสวัสดี😀👍The مرحبا بالعالم هذا نص عربي😀👍"), 200},
        {QString(), QStringLiteral("😀👍🏽👨‍👩‍👧 The quick brown  😀👍🏽👨‍👩‍👧  "), 40},
        {QStringLiteral("😀👍🏽👨"), QStringLiteral("The quick b\n😀👍🏽👨‍👩‍👧 \n"), 40},
        {QStringLiteral("שלום ע"), QStringLiteral("q̣ g̰ ỵ j̥ ÿ̈ Ǻ\nThe quick brown fox jumps over\nq̣ g̰ ỵ j̥ ÿ"), 1},
        {QStringLiteral("这是一个很长的"), QStringLiteral("The quick brown fox  ไทยภาษาสวัสดี שלום עולם 😀👍🏽👨‍👩‍👧 ไทยภาษ"), 1},
        {QStringLiteral("ƒ"), QStringLiteral("ÿ̈̈̈̈\nq̣̣̣̣̣̣̣̣"), 1},
    };
    // clang-format on
    Request.Sign.clear();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Message.toStdString());
        Request.Nick = c.Nick;
        Request.MSG = c.Message;
        Request.Width = c.Width;
        TCardOptions options;
        options.Moment = QDateTime(QDate(2026, 12, 17), QTime(10, 0));
        const auto one = BuildPicMessage(Request, true, options);
        for (const int scale : {2, 3, 4}) {
            options.Scale = scale;
            const auto p = BuildPicMessage(Request, true, options);
            EXPECT_EQ(p->Width(), scale * one->Width()) << scale << "x";
            EXPECT_EQ(p->Height(), scale * one->Height()) << scale << "x";
        }
    }
}

// A message this long has only its last lines' ink measured: marks under its
// last line still grow the card to hold them.
TEST_F(Composition, ALongMessagesLastLinesHoldTheirInk) {
    Request.Nick = QStringLiteral("n");
    Request.Sign.clear();
    Request.Font = QStringLiteral("DejaVu Sans");                 // stacks its marks
    const QString body = QStringLiteral("word ").repeated(14000); // 70,000 characters
    Request.MSG = body + QStringLiteral("\r\nend");
    TCardOptions options;
    options.Moment = QDateTime(QDate(2026, 12, 17), QTime(10, 0));
    const auto plain = BuildPicMessage(Request, true, options);
    Request.MSG = body + QStringLiteral("\r\nq") + QString(12, QChar(0x0323));
    const auto marked = BuildPicMessage(Request, true, options);
    EXPECT_GT(marked->Height(), plain->Height());
    // The marks' ink lies inside the outline: the bottom row is the outline's.
    const int bottom = marked->Height() - 1;
    EXPECT_EQ(marked->Pixel(marked->Width() / 2, bottom), CardOutline);
    int inked = 0;
    for (int y = plain->Height() - 2; y < bottom; ++y)
        for (int x = 10; x < 40; ++x)
            inked += qGray(marked->Pixel(x, y)) < 128;
    EXPECT_GT(inked, 0);
}

// The default card keeps its size.
TEST_F(Composition, DefaultAdaptiveCardKeepsItsSize) {
    Request.Nick = QStringLiteral("XXXX");
    Request.Sign = QStringLiteral("人生总是起起伏伏，曲曲折折，但是未来终究是好的！");
    Request.MSG = QStringLiteral("欢迎光临\r\nhttps://marvolet.example.org/\r\n");
    const auto p = BuildPicMessage(Request, true);
    EXPECT_EQ(p->Width(), 57 + MeasureLine(Request.Sign, 9));
    EXPECT_EQ(p->Height(), 62 + 2 * MessageCell());
}

TEST_F(Composition, MeasuringChangesOnlyFaceAndSize) {
    TBitmap b;
    TCanvas& c = b.Canvas();
    c.Font.Color = RGBColor(1, 2, 3);
    c.Brush.Color = RGBColor(4, 5, 6);
    CalcMsgHeight(c, TRect{0, 0, 400, 0}, QStringLiteral("text"), QStringLiteral("黑体"));
    EXPECT_EQ(c.Font.Name, QStringLiteral("黑体"));
    EXPECT_EQ(c.Font.Size, 10);
    CalcHeadWidth(c, TRect{0, 0, 400, 0}, QStringLiteral("n"), QStringLiteral("s"),
                  QStringLiteral("宋体"));
    EXPECT_EQ(c.Font.Size, 9);
    EXPECT_EQ(c.Font.Color, RGBColor(1, 2, 3));
    EXPECT_EQ(c.Brush.Color, RGBColor(4, 5, 6));
    EXPECT_EQ(CalcMsgHeight(c, TRect{0, 0, 400, 0}, QString(), QString()), 62);
    EXPECT_EQ(CalcHeadWidth(c, TRect{0, 0, 400, 0}, QString(), QString(), QString()), 57);
}

TEST_F(Composition, TextStaysInsideItsRectangles) {
    Request.Nick =
        QStringLiteral("一个非常非常非常非常非常非常非常非常非常非常长的昵称 with words");
    Request.Sign = Request.Nick;
    Request.MSG = QStringLiteral("Loremipsumdolorsitametconsecteturadipiscingelit "
                                 "长长长长长长长长长长长长长长长长长长长长长长长长长长长长 ")
                      .repeated(20);
    Request.Width = 200;
    Request.Height = 150;
    const auto p = BuildPicMessage(Request, false);
    // The message's right margin and the outline stay clear of ink.
    for (int y = 57; y < 149; ++y)
        for (int x = 190; x < 198; ++x)
            ASSERT_EQ(p->Pixel(x, y), clWhite) << x << "," << y;
    EXPECT_GT(CountNot(*p, clWhite, 10, 62, 190, 149), 0);
    EXPECT_EQ(p->Pixel(199, 100), CardOutline);
    EXPECT_EQ(p->Pixel(100, 149), CardOutline);
}

TEST_F(Composition, NarrowCardShowsNoHeaderText) {
    Request.Nick = QStringLiteral("XXXX");
    Request.Sign = QStringLiteral("signature");
    Request.Width = 57;
    Request.Height = 40;
    const auto p = BuildPicMessage(Request, false);
    EXPECT_EQ(CountNot(*p, Band, 52, 2, 56, 38), 0);
}

TEST_F(Composition, BuildsAtTwoMomentsDifferOnlyInTheDateLine) {
    Request.Nick = QStringLiteral("XXXX");
    Request.Sign = QStringLiteral("签名");
    Request.MSG = QStringLiteral("消息");
    const auto first = BuildPicMessage(Request, false);
    SetClock([] { return QDateTime(QDate(2027, 1, 2), QTime(23, 59, 58)); });
    const auto second = BuildPicMessage(Request, false);
    TBitmap probe;
    probe.Canvas().Font.Name = Request.Font;
    probe.Canvas().Font.Size = 9;
    TRect line{57, 40, 400, 300};
    DrawTextW(probe.Canvas(), QStringLiteral("X"), line, DT_CALCRECT);
    int differing = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            if (first->Pixel(x, y) != second->Pixel(x, y)) {
                ++differing;
                ASSERT_TRUE(x >= 57 && y >= 40 && y < line.Bottom) << x << "," << y;
            }
    EXPECT_GT(differing, 0);
}

// Header lines and avatar tiles made for one card serve the next on the
// same thread; each card must still be the card a thread that kept nothing
// draws, as its texts, face, avatar, scale and the screen's resolution
// change, and when the avatar's file is written anew.
TEST_F(Composition, ACardIsTheSameWhetherItsThreadKeptItsPieces) {
    const QString other = Dir.filePath(QStringLiteral("other.bmp"));
    QImage green(3, 1, QImage::Format_RGB32);
    green.fill(RGBColor(0, 180, 0));
    SaveBmpFile(green, other);
    struct TCase {
        QString Nick, Sign, Font, Avatar;
        double Scale;
        int Dpi;
        bool Rewrite = false; // the avatar's file written anew first
    };
    const QString n = QStringLiteral("张三"), s = QStringLiteral("签名"),
                  f = QStringLiteral("宋体");
    const std::vector<TCase> cases = {
        {n, s, f, Avatar, 1, 96},       {n, s, f, Avatar, 1, 96},
        {n, s, f, Avatar, 1, 48},       {n, s, QStringLiteral("黑体"), Avatar, 1, 96},
        {n, s, f, Avatar, 2, 96},       {QStringLiteral("李四"), n, f, Avatar, 1, 96},
        {n, s, f, other, 1, 96},        {n, s, f, Avatar, 1.5, 96},
        {n, s, f, Avatar, 1, 96, true}, {n, s, f, Avatar, 1, 96},
    };
    const auto build = [&](const TCase& c) {
        Screen.PixelsPerInch = c.Dpi;
        TPicMSG msg = Request;
        msg.Nick = c.Nick;
        msg.Sign = c.Sign;
        msg.Font = c.Font;
        msg.FacePath = c.Avatar;
        msg.MSG = QStringLiteral("消息 message");
        TCardOptions options;
        options.Scale = c.Scale;
        return BuildPicMessage(msg, true, options)->Image();
    };
    const TFastPathCounts counts;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].Rewrite) {
            QImage blue(2, 2, QImage::Format_RGB32);
            blue.fill(RGBColor(0, 0, 230));
            SaveBmpFile(blue, Avatar + QStringLiteral(".new"));
            ASSERT_TRUE(QFile::remove(Avatar));
            ASSERT_TRUE(QFile::rename(Avatar + QStringLiteral(".new"), Avatar));
        }
        const QImage kept = build(cases[i]);
        QImage fresh;
        std::thread([&] { fresh = build(cases[i]); }).join();
        EXPECT_EQ(kept, fresh) << "case " << i;
    }
    // The cases that repeat one before them were drawn from the kept pieces.
    EXPECT_GT(counts[TFastPath::KeptLine], 0u);
    EXPECT_GT(counts[TFastPath::KeptTile], 0u);
    EXPECT_GT(counts[TFastPath::KeptFonts], 0u);
    Screen.PixelsPerInch = 96;
}

// At every resolution, however small its glyphs, a card's texts are drawn:
// nothing of them is taken for an emoji's stand-in.
TEST_F(Composition, TextsAreDrawnAtEveryResolution) {
    for (const int dpi : {12, 13, 14, 15, 16, 48, 96}) {
        Screen.PixelsPerInch = dpi;
        for (const QString& message : {QStringLiteral("消息 message"), QStringLiteral("a😀b")}) {
            Request.Nick = QStringLiteral("XXXX");
            Request.Sign = QStringLiteral("签名");
            Request.MSG = message;
            const auto drawn = BuildPicMessage(Request, false);
            Request.Nick = Request.Sign = Request.MSG = QString();
            const auto empty = BuildPicMessage(Request, false);
            EXPECT_NE(drawn->Image(), empty->Image()) << dpi << " dpi";
            // The nickname's and the message's own places hold ink.
            EXPECT_GT(CountNot(*drawn, Band, 57, 2, 400, 24), 0) << dpi << " dpi";
            EXPECT_GT(CountNot(*drawn, clWhite, 10, 62, 400, 299), 0) << dpi << " dpi";
        }
    }
    Screen.PixelsPerInch = 96;
}

// At twice the size every constant of the card doubles with the fonts.
TEST_F(Composition, AScaledCardScalesEveryConstant) {
    TCardOptions two;
    two.Scale = 2;
    const auto p = BuildPicMessage(Request, false, two);
    ASSERT_EQ(p->Width(), 800);
    ASSERT_EQ(p->Height(), 600);
    // The tile from (10, 10) to (103, 103), its outline two pixels wide.
    EXPECT_EQ(p->Pixel(10 + 47, 10), TileOutline);
    EXPECT_EQ(p->Pixel(10 + 47, 11), TileOutline);
    EXPECT_EQ(p->Pixel(10 + 47, 103), TileOutline);
    EXPECT_EQ(p->Pixel(10 + 47, 104), Band);
    EXPECT_EQ(p->Pixel(9, 10 + 47), Band);
    EXPECT_EQ(p->Pixel(103, 10 + 47), TileOutline);
    // The band 114 rows high, the card's outline two pixels wide, its
    // corners 16 x 16.
    EXPECT_EQ(p->Pixel(400, 113), Band);
    EXPECT_EQ(p->Pixel(400, 114), clWhite);
    EXPECT_EQ(p->Pixel(400, 0), CardOutline);
    EXPECT_EQ(p->Pixel(400, 1), CardOutline);
    EXPECT_EQ(p->Pixel(400, 2), Band);
    EXPECT_EQ(p->Pixel(1, 1), clBtnFace);
    EXPECT_EQ(p->Pixel(799, 599), clBtnFace);

    // An adaptive card is within a few pixels of twice its size.
    const auto one = BuildPicMessage(Request, true);
    const auto twice = BuildPicMessage(Request, true, two);
    EXPECT_NEAR(twice->Width(), 2 * one->Width(), 6);
    EXPECT_NEAR(twice->Height(), 2 * one->Height(), 6);
    // Scale 1 is the unscaled card.
    TCardOptions unit;
    unit.Scale = 1;
    EXPECT_EQ(BuildPicMessage(Request, false, unit)->Image(),
              BuildPicMessage(Request, false)->Image());
}

} // namespace

// A card written a band at a time is the same file as the whole card
// written at once: bands cut through the header, the tile, lines of text
// and ink reaching past its line (fallback fonts, emoji). Glyphs Qt draws
// as outlines reach no one knows how far, so that card is drawn again whole.
TEST_F(Composition, ACardWrittenInBandsIsTheWholeCardsFile) {
    // clang-format would split this text anew on every run.
    // clang-format off
    const QString mixed = QStringLiteral(
        "Hello 晚上好 ภาษาไทย हिन्दी مرحبا 😀👨‍👩‍👧🇫🇷 end of a line that wraps more than once ");
    // clang-format on
    const struct {
        QString Message;
        bool Adaptive;
        double Scale;
        int PixelsPerInch;
        int32_t BandRows;
        bool DrawnAgain;
    } cases[] = {
        {mixed.repeated(6), true, 1, 96, 7, false},
        {mixed.repeated(4), true, 2, 96, 29, false},
        {mixed.repeated(12), false, 1, 96, 13, false}, // the text cut at the card's bottom
        {mixed.repeated(2), true, 3, 200, 37, true},   // glyphs of 80 pixels
    };
    Request.Nick = QStringLiteral("XXXX");
    Request.Sign = QStringLiteral("人生总是起起伏伏");
    Request.Height = 140;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Scale << "x, " << c.PixelsPerInch << " dpi");
        Screen.PixelsPerInch = c.PixelsPerInch;
        Request.MSG = c.Message;
        TCardOptions options;
        options.Scale = c.Scale;
        const QByteArray whole = EncodeBmp(BuildPicMessage(Request, c.Adaptive, options)->Image());
        QByteArray banded;
        QBuffer out(&banded);
        out.open(QIODevice::WriteOnly);
        const TPicCard card(Request, c.Adaptive ? TCardSize::Adaptive : TCardSize::Fixed, options);
        ASSERT_GT(card.Height(), 4 * c.BandRows);
        const TFastPathCounts counts;
        WriteCardBmp(card, out, c.BandRows);
        EXPECT_TRUE(banded == whole);
        // Each band drew the message from the lines measured once.
        const uint64_t bands = uint64_t((card.Height() + c.BandRows - 1) / c.BandRows);
        EXPECT_EQ(counts[TFastPath::LayoutReused], bands + (c.DrawnAgain ? 1 : 0));
        EXPECT_EQ(counts[TFastPath::LayoutLaidAgain], 0u);
        EXPECT_EQ(counts[TFastPath::CardDrawnAgain], c.DrawnAgain ? 1u : 0u);
    }
}
