#include "DrawText.h"
#include "FastPaths.h"
#include "Fonts.h"
#include "TestSupport.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QRawFont>

#include <algorithm>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr TColor Band = RGBColor(247, 247, 247);

class DrawTextTest : public testing::Test {
protected:
    void SetUp() override {
        Screen.PixelsPerInch = 96;
        Picture.SetSize(300, 200);
        Canvas().Brush.Color = Band;
        Canvas().FillRect(TRect{0, 0, 300, 200});
        Canvas().BkMode = TBkMode::Transparent;
        Canvas().Font.Name = QStringLiteral("宋体");
        Canvas().Font.Size = 10;
        Canvas().Font.Color = clBlack;
    }
    TCanvas& Canvas() { return Picture.Canvas(); }
    int Cell() {
        const QFontMetrics m(ResolveFont(Canvas().Font.Name, Canvas().Font.Height()));
        return m.ascent() + m.descent();
    }
    // Height of the text measured with wrapping at a width.
    int Measure(const QString& text, int width, unsigned flags = DT_WORDBREAK) {
        TRect r{10, 62, 10 + width, 0};
        DrawTextW(Canvas(), text, r, flags | DT_CALCRECT);
        return r.Bottom - 62;
    }
    // Draws and says whether any ink fell outside the rectangle.
    int DrawAndCountOutside(const QString& text, TRect r, unsigned flags) {
        DrawTextW(Canvas(), text, r, flags);
        return CountNot(Picture, Band, 0, 0, 300, 200) -
               CountNot(Picture, Band, r.Left, r.Top, r.Right, r.Bottom);
    }
    // The text drawn on a new picture as wide as given, down to the
    // rectangle's bottom, in the fixture's font: laid out afresh, or from
    // its measured lines when given.
    QImage DrawnOnANewPicture(const QString& text, TRect r, int width,
                              const TLaidText* laid = nullptr) {
        TBitmap picture;
        picture.SetSize(width, r.Bottom);
        picture.Canvas().Font = Canvas().Font;
        picture.Canvas().BkMode = TBkMode::Transparent;
        if (laid)
            DrawLaidText(picture.Canvas(), *laid, r, DT_WORDBREAK);
        else
            DrawTextW(picture.Canvas(), text, r, DT_WORDBREAK);
        return picture.Image();
    }
    TBitmap Picture;
};

TEST_F(DrawTextTest, FontSizesBecomePixelHeightsAtTheScreenResolution) {
    const std::pair<int, int> cases[] = {{11, 15}, {9, 12}, {10, 13}};
    for (const auto& [points, pixels] : cases)
        EXPECT_EQ(FontPointsToPixels(points), pixels);
    Screen.PixelsPerInch = 144;
    EXPECT_EQ(FontPointsToPixels(10), 20);
    Screen.PixelsPerInch = 96;
}

TEST_F(DrawTextTest, WindowsFacesMapToInstalledOnes) {
    EXPECT_EQ(SubstituteFace(QStringLiteral("宋体")), QStringLiteral("AR PL UMing CN"));
    EXPECT_EQ(SubstituteFace(QStringLiteral("simsun")), QStringLiteral("AR PL UMing CN"));
    EXPECT_EQ(SubstituteFace(QStringLiteral("微软雅黑")), QStringLiteral("WenQuanYi Zen Hei"));
    EXPECT_EQ(SubstituteFace(QStringLiteral("DejaVu Serif")), QStringLiteral("DejaVu Serif"));
    EXPECT_FALSE(SubstituteFace(QString()).isEmpty());
    // The substitutes are installed: the font the engine picks is the one asked for.
    const QFontInfo song(ResolveFont(QStringLiteral("宋体"), 12));
    EXPECT_EQ(song.family(), QStringLiteral("AR PL UMing CN"));
}

TEST_F(DrawTextTest, LinesFollowAtTheCellHeightAndEveryBreakKindCounts) {
    const int cell = Cell();
    EXPECT_EQ(Measure(QStringLiteral("a"), 200), cell);
    EXPECT_EQ(Measure(QStringLiteral("a\r\nb"), 200), 2 * cell);
    EXPECT_EQ(Measure(QStringLiteral("a\nb\rc"), 200), 3 * cell);
    EXPECT_EQ(Measure(QStringLiteral("a\r\n\r\nb"), 200), 3 * cell);
    EXPECT_EQ(Measure(QStringLiteral("欢迎光临\r\nhttps://x/\r\n"), 200), 2 * cell);
    EXPECT_EQ(Measure(QString(), 200), 0);
}

TEST_F(DrawTextTest, WrapsBetweenWordsAndBetweenCharactersOfScriptsWithoutSpaces) {
    const int cell = Cell();
    const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog");
    EXPECT_EQ(Measure(words, 1000), cell);
    EXPECT_GT(Measure(words, 80), 2 * cell);
    EXPECT_GE(Measure(words, 80), Measure(words, 160));
    const QString chinese = QStringLiteral("人生总是起起伏伏曲曲折折但是未来终究是好的");
    EXPECT_EQ(Measure(chinese, 1000), cell);
    EXPECT_EQ(Measure(chinese, 13 * 5 + 1), 5 * cell); // five 13-pixel characters a line
    const QString japanese = QStringLiteral("きょうはいいてんきですね");
    EXPECT_GT(Measure(japanese, 60), cell);
}

TEST_F(DrawTextTest, AWordWiderThanTheLineIsBrokenInsideTheRectangle) {
    const QString word = QStringLiteral("Pneumonoultramicroscopicsilicovolcanoconiosis");
    EXPECT_GT(Measure(word, 60), Cell());
    EXPECT_EQ(DrawAndCountOutside(word, TRect{10, 10, 70, 190}, DT_WORDBREAK), 0);
    EXPECT_GT(CountNot(Picture, Band, 10, 10, 70, 190), 0);
}

TEST_F(DrawTextTest, OutputStaysInsideTheRectangleAndCutsPartialLines) {
    const QString text =
        QStringLiteral("第一行文字\r\nsecond line of text, long enough to wrap\r\n第三行");
    // Half a line of room: only the upper part of the first line shows.
    const TRect r{20, 30, 120, 30 + Cell() / 2};
    EXPECT_EQ(DrawAndCountOutside(text, r, DT_WORDBREAK), 0);
    EXPECT_GT(CountNot(Picture, Band, r.Left, r.Top, r.Right, r.Bottom), 0);
}

TEST_F(DrawTextTest, BackgroundIsTransparent) {
    // Only glyph pixels change: most of the line's box keeps the band colour.
    TRect r{0, 0, 300, 40};
    DrawTextW(Canvas(), QStringLiteral("i i i i"), r, DT_WORD_ELLIPSIS);
    const int changed = CountNot(Picture, Band, 0, 0, 300, Cell());
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, 300 * Cell() / 10);
}

TEST_F(DrawTextTest, MeasuringWithoutWrappingGivesTheWidestLine) {
    TRect shortLine{57, 5, 0, 0};
    DrawTextW(Canvas(), QStringLiteral("XXXX"), shortLine, DT_CALCRECT);
    TRect twoLines{57, 5, 0, 0};
    DrawTextW(Canvas(), QStringLiteral("XX\r\nXXXXXXXX"), twoLines, DT_CALCRECT);
    EXPECT_GT(shortLine.Right, 57);
    EXPECT_EQ(shortLine.Bottom, 5 + Cell());
    EXPECT_EQ(twoLines.Right - 57, 2 * (shortLine.Right - 57));
    EXPECT_EQ(twoLines.Bottom, 5 + 2 * Cell());
    EXPECT_EQ(CountNot(Picture, Band, 0, 0, 300, 200), 0); // measuring draws nothing
}

// An emoji at the ellipsis's cut is kept whole or left out whole: drawn
// where the room holds it, with the ellipsis after; never a piece of it.
TEST_F(DrawTextTest, AnEmojiAtTheEllipsisIsWholeOrGone) {
    const QString text = QStringLiteral("ab🇫🇷cdefghijklmnop"); // a flag: two code points, one emoji
    const auto widthOf = [&](const QString& part) {
        TRect r{0, 0, 0, 0};
        DrawTextW(Canvas(), part, r, DT_CALCRECT);
        return r.Right;
    };
    // Pixels of the flag's colours, not the black text's greys.
    const auto colourful = [&](int right) {
        int n = 0;
        for (int y = 0; y < Cell(); ++y)
            for (int x = 0; x < right; ++x) {
                const QRgb c = Picture.Pixel(x, y);
                n += std::max({qRed(c), qGreen(c), qBlue(c)}) -
                         std::min({qRed(c), qGreen(c), qBlue(c)}) >
                     80;
            }
        return n;
    };
    const int withEmoji = widthOf(QStringLiteral("ab🇫🇷…")) + 1;
    const int without = widthOf(QStringLiteral("ab…")) + 1;
    ASSERT_GT(withEmoji, without + 4);
    for (const auto& [width, whole] :
         {std::pair{withEmoji, true}, std::pair{withEmoji - 3, false}, std::pair{without, false}}) {
        SCOPED_TRACE(width);
        Canvas().Brush.Color = Band;
        Canvas().FillRect(TRect{0, 0, 300, 200});
        TRect r{0, 0, width, Cell()};
        DrawTextW(Canvas(), text, r, DT_WORD_ELLIPSIS);
        if (whole)
            EXPECT_GT(colourful(width), 20);
        else
            EXPECT_EQ(colourful(width), 0);
        // Nothing is drawn past the room, the ellipsis included.
        EXPECT_EQ(CountNot(Picture, Band, width, 0, 300, Cell()), 0);
    }
}

TEST_F(DrawTextTest, EllipsisCutsALineThatDoesNotFitAndKeepsItOnOneLine) {
    const QString text = QStringLiteral("a nickname far too long for the little space it is given");
    const TRect r{57, 5, 140, 200};
    EXPECT_EQ(DrawAndCountOutside(text, r, DT_WORD_ELLIPSIS), 0);
    // One line only, and ink reaches the right end, where the ellipsis is.
    EXPECT_EQ(CountNot(Picture, Band, 57, 5 + Cell(), 140, 200), 0);
    EXPECT_GT(CountNot(Picture, Band, 125, 5, 140, 5 + Cell()), 0);
}

TEST_F(DrawTextTest, EmojiAndEmptyFaceDraw) {
    Canvas().Font.Name = QString();
    TRect r{0, 0, 300, 100};
    EXPECT_EQ(DrawTextW(Canvas(), QStringLiteral("plain 😀 text"), r, DT_WORDBREAK), Cell());
    EXPECT_GT(CountNot(Picture, Band, 0, 0, 300, 100), 0);
    // The emoji comes in colour, not as a box of the text colour.
    bool coloured = false;
    for (int y = 0; y < Cell() && !coloured; ++y)
        for (int x = 0; x < 300 && !coloured; ++x) {
            const QRgb p = Picture.Pixel(x, y);
            coloured = qAbs(qRed(p) - qBlue(p)) > 60;
        }
    EXPECT_TRUE(coloured);
}

// Every sequence Unicode recommends is one colour glyph of the emoji font, in
// a face that has some of its characters and in one that has none.
TEST_F(DrawTextTest, EmojiSequencesAreOneColourGlyph) {
    const QString sequences[] = {
        QStringLiteral("😀"),
        QStringLiteral("🏳️‍🌈"),
        QStringLiteral("🏳️‍⚧️"),
        QStringLiteral("👩‍❤️‍💋‍👨"),
        QStringLiteral("1️⃣"),
        QStringLiteral("#️⃣"),
        QStringLiteral("🇨🇳"),
        QStringLiteral("🏴󠁧󠁢󠁳󠁣󠁴󠁿"),
        QStringLiteral("👍🏽"),
        QStringLiteral("❤️"),
        QStringLiteral("🧑🏽‍💻"),
        QStringLiteral("🧑‍🚀"),
    };
    for (const QString& face : {QStringLiteral("宋体"), QStringLiteral("DejaVu Sans")}) {
        Canvas().Font.Name = face;
        for (const QString& emoji : sequences) {
            const auto runs = GlyphRunsOf(Canvas().Font, emoji);
            ASSERT_EQ(runs.size(), 1) << emoji.toStdString() << " in " << face.toStdString();
            EXPECT_EQ(runs[0].glyphIndexes().size(), 1) << emoji.toStdString();
            EXPECT_EQ(runs[0].rawFont().familyName(), QStringLiteral("Noto Color Emoji"));

            Picture.SetSize(40, 40);
            TRect r{0, 0, 40, 40};
            DrawTextW(Canvas(), emoji, r, DT_WORDBREAK);
            bool coloured = false;
            for (int y = 0; y < 40 && !coloured; ++y)
                for (int x = 0; x < 40 && !coloured; ++x) {
                    const QRgb p = Picture.Pixel(x, y);
                    coloured = std::max({qRed(p), qGreen(p), qBlue(p)}) -
                                   std::min({qRed(p), qGreen(p), qBlue(p)}) >
                               60;
                }
            EXPECT_TRUE(coloured) << emoji.toStdString() << " in " << face.toStdString();
        }
    }
}

// Characters whose default presentation is text stay text without VS16.
TEST_F(DrawTextTest, TextPresentationStaysText) {
    for (const QString& text : {QStringLiteral("©"), QStringLiteral("1"), QStringLiteral("☺")}) {
        for (const QGlyphRun& run : GlyphRunsOf(Canvas().Font, text))
            EXPECT_NE(run.rawFont().familyName(), QStringLiteral("Noto Color Emoji"))
                << text.toStdString();
    }
}

// One line in each script people chat in, with no missing-glyph box.
TEST_F(DrawTextTest, EveryScriptHasItsGlyphs) {
    const QString lines[] = {
        QStringLiteral("中文消息"),      QStringLiteral("日本語のメッセージ"),
        QStringLiteral("한국어 메시지"), QStringLiteral("Latin ÀÉÎõü"),
        QStringLiteral("Ελληνικά"),      QStringLiteral("Русский"),
        QStringLiteral("العربية"),       QStringLiteral("עברית"),
        QStringLiteral("ภาษาไทย"),       QStringLiteral("हिन्दी"),
        QStringLiteral("বাংলা"),         QStringLiteral("ਪੰਜਾਬੀ"),
        QStringLiteral("ગુજરાતી"),        QStringLiteral("ଓଡ଼ିଆ"),
        QStringLiteral("தமிழ்"),          QStringLiteral("తెలుగు"),
        QStringLiteral("ಕನ್ನಡ"),          QStringLiteral("മലയാളം"),
    };
    for (const QString& line : lines)
        for (const QGlyphRun& run : GlyphRunsOf(Canvas().Font, line))
            for (const quint32 glyph : run.glyphIndexes())
                EXPECT_NE(glyph, 0u)
                    << line.toStdString() << " in " << run.rawFont().familyName().toStdString();
}

// A face nobody has, and no face, draw as the default face does.
TEST_F(DrawTextTest, UnknownAndEmptyFacesDrawAsTheDefaultFace) {
    const QString text = QStringLiteral("Hi (x) 12:30 ５６ 中文");
    auto draw = [&](const QString& face) {
        Canvas().Font.Name = face;
        Canvas().FillRect(TRect{0, 0, 300, 200});
        TRect r{0, 0, 300, 200};
        DrawTextW(Canvas(), text, r, DT_WORDBREAK);
        return Picture.Image().copy();
    };
    const QImage expected = draw(QStringLiteral("宋体"));
    EXPECT_EQ(draw(QStringLiteral("No Such Font")), expected);
    EXPECT_EQ(draw(QString()), expected);
    EXPECT_EQ(draw(QStringLiteral("  ")), expected);
    EXPECT_NE(draw(QStringLiteral("DejaVu Sans")), expected);
}

// Control characters other than tab and line breaks draw nothing and take
// no width.
TEST_F(DrawTextTest, ControlCharactersAreInvisible) {
    TRect plain{0, 0, 0, 0}, controlled{0, 0, 0, 0};
    DrawTextW(Canvas(), QStringLiteral("ab"), plain, DT_CALCRECT);
    QString text = QStringLiteral("a");
    for (const char16_t c : {u'\0', u'\x01', u'\x1B', u'\x7F', u'\x85', u'\x9F'})
        text += QChar(c);
    text += u'b';
    DrawTextW(Canvas(), text, controlled, DT_CALCRECT);
    EXPECT_EQ(controlled, plain);
    qsizetype glyphs = 0;
    for (const QGlyphRun& run : GlyphRunsOf(Canvas().Font, text))
        glyphs += run.glyphIndexes().size();
    EXPECT_EQ(glyphs, 2);
}

// A rectangle with no room, inverted or off the picture draws nothing and
// leaves the rectangle it was given; measuring keeps its top left corner,
// even at the ends of the coordinates' range.
TEST_F(DrawTextTest, DegenerateRectanglesAreSafe) {
    const QImage before = Picture.Image().copy();
    for (const TRect r : {TRect{0, 0, 0, 0}, TRect{50, 50, 10, 10}, TRect{-100, -100, -5, -5},
                          TRect{400, 300, 900, 700}}) {
        for (const unsigned flags : {unsigned(DT_WORDBREAK), unsigned(DT_WORD_ELLIPSIS)}) {
            TRect copy = r;
            DrawTextW(Canvas(), QStringLiteral("text 文字"), copy, flags);
            EXPECT_EQ(copy, r);
        }
        EXPECT_TRUE(Picture.Image() == before) << r.Left << "," << r.Top << " drew pixels";
    }
    for (const TRect r : {TRect{0, 0, 0, 0}, TRect{50, 50, 10, 10},
                          TRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}}) {
        TRect copy = r;
        DrawTextW(Canvas(), QStringLiteral("text 文字"), copy, DT_WORDBREAK | DT_CALCRECT);
        EXPECT_EQ(copy.Left, r.Left);
        EXPECT_EQ(copy.Top, r.Top);
        EXPECT_GE(int64_t(copy.Right), int64_t(copy.Left));
        EXPECT_GE(int64_t(copy.Bottom), int64_t(copy.Top));
    }
    EXPECT_TRUE(Picture.Image() == before); // measuring draws nothing
}

} // namespace

// A measured text is drawn from its kept lines where they serve the width;
// every pixel must be as when the text is laid out afresh, at the measured
// width, at the widest line's, and narrower (where the lines change and it
// is laid out again).
TEST_F(DrawTextTest, DrawingAMeasuredTextGivesTheSamePixels) {
    const QString texts[] = {
        QStringLiteral("欢迎光临 marvolet, a paragraph long enough to wrap several times over "
                       "and over\r\n\r\nthen 👨‍👩‍👧 and 🇨🇳 in a second one with "
                       "中文字符"),
        QStringLiteral("مرحبا بكم في هذا النص الطويل الذي يلتف على عدة أسطر في البطاقة"),
        QString(3000, QChar(u'字')),
    };
    for (const QString& text : texts) {
        const bool rightToLeft = text.isRightToLeft();
        const TLaidText laid = MeasureText(Canvas().Font, text, 280, DT_WORDBREAK);
        const int widest = int(std::ceil(laid.Widest()));
        for (const int width : {280, widest, widest - 7}) {
            SCOPED_TRACE(testing::Message() << text.left(8).toStdString() << " " << width);
            const TRect r{10, 5, 10 + width, 200};
            const QImage expected = DrawnOnANewPicture(text, r, 300);
            const TFastPathCounts counts;
            EXPECT_TRUE(DrawnOnANewPicture(text, r, 300, &laid) == expected);
            const bool served = width != widest - 7 && (!rightToLeft || width == 280);
            EXPECT_EQ(counts[TFastPath::LayoutReused], served ? 1u : 0u);
            EXPECT_EQ(counts[TFastPath::LayoutLaidAgain], served ? 0u : 1u);
        }
    }
}

// A long text's glyphs are drawn ahead on another thread while it is
// measured; what is then drawn from them is what a thread that drew every
// glyph itself draws.
TEST_F(DrawTextTest, GlyphsDrawnAheadGiveTheSamePixels) {
    QString text;
    for (int i = 0; text.size() < 70000; ++i)
        text += QChar(char16_t(0x4E00 + (i * 7919) % 500)) +
                (i % 9 == 0 ? QStringLiteral(" ab ") : QString());
    const TFastPathCounts counts;
    const TLaidText laid = MeasureText(Canvas().Font, text, 280, DT_WORDBREAK);
    EXPECT_GE(counts[TFastPath::MapMergedFromAhead], 400u); // of the 500 characters
    const TRect r{10, 0, 290, int32_t(laid.Height())};
    const QImage ahead = DrawnOnANewPicture(text, r, 300, &laid);
    EXPECT_EQ(counts[TFastPath::LayoutReused], 1u);
    QImage fresh;
    std::thread([&] { fresh = DrawnOnANewPicture(text, r, 300); }).join();
    EXPECT_TRUE(ahead == fresh);
}

// A wrapped right-to-left paragraph sits against the rectangle's right
// edge, each of its lines; a left-to-right one against the left.
TEST_F(DrawTextTest, RightToLeftParagraphsSitAgainstTheRightEdge) {
    const auto inkColumns = [](const QImage& p) {
        int left = p.width(), right = -1;
        for (int y = 0; y < p.height(); ++y)
            for (int x = 0; x < p.width(); ++x)
                if (qGray(p.pixel(x, y)) < 160) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return std::pair{left, right};
    };
    const TRect r{10, 5, 290, 60};
    const auto [rtlLeft, rtlRight] =
        inkColumns(DrawnOnANewPicture(QStringLiteral("مرحبا بالعالم"), r, 300));
    EXPECT_GT(rtlRight, 280);
    EXPECT_GT(rtlLeft, 150);
    const auto [ltrLeft, ltrRight] =
        inkColumns(DrawnOnANewPicture(QStringLiteral("hello"), r, 300));
    EXPECT_LT(ltrLeft, 15);
    EXPECT_LT(ltrRight, 100);
}
