#include "DrawPicMessage.h"
#include "BmpCodec.h"
#include "DrawText.h"
#include "TestSupport.h"

#include <QTemporaryDir>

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

TEST_F(Composition, AdaptiveSizeFollowsTheMeasuredTexts) {
    Request.Nick = QStringLiteral("Nick");
    Request.Sign = QStringLiteral("a somewhat longer signature line");
    Request.MSG =
        QStringLiteral("欢迎光临，这是一条比较长的消息，需要换行才能放下。\r\nsecond line\r\n");
    for (const int width : {400, 120, 1000}) {
        Request.Width = width;
        TBitmap probe;
        TCanvas& c = probe.Canvas();
        c.Font.Name = Request.Font;
        c.Font.Size = 10;
        TRect msg{10, 62, width, 0};
        DrawTextW(c, Request.MSG, msg, DT_CALCRECT | DT_WORDBREAK);
        c.Font.Size = 11;
        TRect nick{57, 5, 0, 0};
        DrawTextW(c, Request.Nick, nick, DT_CALCRECT);
        c.Font.Size = 9;
        TRect sign{57, 24, 0, 0};
        DrawTextW(c, Request.Sign, sign, DT_CALCRECT);

        for (const int height : {1, 300, 99999}) { // the height plays no part
            Request.Height = height;
            const auto p = BuildPicMessage(Request, true);
            EXPECT_EQ(p->Height(), msg.Bottom) << width;
            EXPECT_GT(p->Height(), 62);
            EXPECT_EQ(p->Width(), std::max(nick.Right, sign.Right)) << width;
            EXPECT_EQ(p->Width(), sign.Right); // the signature is the wider line here
        }
    }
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

} // namespace
