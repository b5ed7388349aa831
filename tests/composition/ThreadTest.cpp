#include "Thread.h"
#include "AvatarCache.h"
#include "BmpCodec.h"
#include "DateTime.h"
#include "FastPaths.h"
#include "PictureFiles.h"
#include "TestSupport.h"

#include <QTemporaryDir>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

class MessageThreads : public testing::Test {
protected:
    void SetUp() override {
        Screen.PixelsPerInch = 96;
        SetClock([] { return QDateTime(QDate(2026, 12, 16), QTime(9, 30, 15)); });
        QImage avatar(2, 2, QImage::Format_RGB32);
        avatar.fill(RGBColor(0, 200, 0));
        Avatar = Dir.filePath(QStringLiteral("avatar.bmp"));
        SaveBmpFile(avatar, Avatar);
    }
    void TearDown() override { SetClock({}); }

    TThreadMessage Message(QStringView id, QStringView nick, QStringView text,
                           std::vector<TEntity> entities = {}) const {
        TThreadMessage m;
        m.Id = id.toString();
        m.Nick = nick.toString();
        m.Text = text.toString();
        m.FacePath = Avatar;
        m.Entities = std::move(entities);
        return m;
    }

    TThreadRequest Request(std::vector<TThreadMessage> messages) const {
        TThreadRequest r;
        r.Messages = std::move(messages);
        r.Font = QStringLiteral("宋体");
        r.Width = 400;
        r.Height = 300;
        return r;
    }

    QTemporaryDir Dir;
    QString Avatar;
};

QImage Drawn(const TThreadRequest& r) {
    return BuildThread(r)->Image();
}

// The left edge of the last word's ink on the first message line of a
// one-card picture: the columns of its middle rows, split where three or more
// columns hold no ink.
int LastWordLeft(const QImage& p) {
    const int top = 62 + 3, bottom = 62 + 12;
    int last = -1, gap = 0;
    bool inWord = false;
    for (int x = 10; x < p.width() - 2; ++x) {
        bool ink = false;
        for (int y = top; y < bottom && !ink; ++y)
            ink = qGray(p.pixel(x, y)) < 200;
        if (ink) {
            if (!inWord && (last < 0 || gap >= 3)) last = x;
            inWord = true;
            gap = 0;
        } else {
            ++gap;
            if (gap >= 3) inWord = false;
        }
    }
    return last;
}

// The columns where two pictures of one size differ, as [first, last], or
// {-1, -1} when they are equal.
std::pair<int, int> DifferingColumns(const QImage& a, const QImage& b) {
    std::pair<int, int> span{-1, -1};
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) {
                if (span.first < 0 || x < span.first) span.first = x;
                span.second = std::max(span.second, x);
            }
    return span;
}

// One message without entities or reply is the card, byte for byte.
TEST_F(MessageThreads, OneMessageIsTheCard) {
    // clang-format off
    const QString texts[] = {
        QStringLiteral("欢迎光临\r\nhttps://marvolet.example.org/\r\n"),
        QStringLiteral("family 👨‍👩‍👧‍👦 and a line long enough to wrap once or twice over the card's width"),
        QStringLiteral("مرحبا بالعالم"),
        QString(),
    };
    // clang-format on
    for (const QString& text : texts)
        for (const double scale : {1.0, 2.0})
            for (const bool fixed : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << text.left(8).toStdString() << " " << scale << "x " << fixed);
                TThreadRequest r = Request({Message({}, QStringLiteral("XXXX"), text)});
                r.Messages[0].Sign = QStringLiteral("签名");
                r.Card.Scale = scale;
                r.Size = fixed ? TCardSize::Fixed : TCardSize::Adaptive;
                TPicMSG msg;
                msg.FacePath = Avatar;
                msg.Width = r.Width;
                msg.Height = r.Height;
                msg.Nick = QStringLiteral("XXXX");
                msg.Sign = QStringLiteral("签名");
                msg.MSG = text;
                msg.Font = r.Font;
                TCardOptions options;
                options.Scale = scale;
                EXPECT_EQ(Drawn(r), BuildPicMessage(msg, !fixed, options)->Image());
            }
}

// Each inline entity on the last word changes pixels only from that word on,
// and every one but the custom emoji (drawn as its fallback) changes some.
TEST_F(MessageThreads, EachEntityChangesOnlyItsOwnCells) {
    const QString text = QStringLiteral("aaaa bbbb cccc");
    // Of a fixed size: an adaptive card grows a row where a style's ink
    // (an underline, a code span's ground) reaches its outline.
    const auto drawn = [&](const TEntity& entity) {
        TThreadRequest r = Request({Message({}, QStringLiteral("n"), text, {entity})});
        r.Size = TCardSize::Fixed;
        r.Width = 180;
        r.Height = 90;
        return Drawn(r);
    };
    // The same text through the same engine: an entity that draws nothing of its own.
    const QImage plain = drawn({TEntity::CustomEmoji, 10, 4});
    const int left = LastWordLeft(plain);
    ASSERT_GT(left, 30);
    for (const TEntity::TKind kind :
         {TEntity::Bold, TEntity::Italic, TEntity::Underline, TEntity::Strikethrough,
          TEntity::Spoiler, TEntity::Code, TEntity::Url, TEntity::TextLink, TEntity::Mention,
          TEntity::TextMention, TEntity::Hashtag, TEntity::Cashtag, TEntity::Email,
          TEntity::PhoneNumber, TEntity::BotCommand, TEntity::CustomEmoji}) {
        SCOPED_TRACE(testing::Message() << "kind " << int(kind));
        const QImage styled = drawn({kind, 10, 4});
        ASSERT_EQ(styled.size(), plain.size());
        const auto [first, last] = DifferingColumns(plain, styled);
        if (kind == TEntity::CustomEmoji) {
            EXPECT_EQ(first, -1);
            continue;
        }
        ASSERT_GE(first, 0) << "the entity drew nothing";
        // A code span's ground starts a pixel or two before its glyphs' ink.
        EXPECT_GE(first, left - 3);
    }
}

// Offsets count UTF-16 code units: past a surrogate pair and a ZWJ family
// the entity still lands on its word.
TEST_F(MessageThreads, OffsetsCountUtf16CodeUnits) {
    const QString text = QStringLiteral("😀👨‍👩‍👧 aaaa bbbb");
    ASSERT_EQ(text.indexOf(QStringLiteral("bbbb")), 16);
    const QImage plain =
        Drawn(Request({Message({}, QStringLiteral("n"), text, {{TEntity::CustomEmoji, 16, 4}})}));
    const QImage bold =
        Drawn(Request({Message({}, QStringLiteral("n"), text, {{TEntity::Bold, 16, 4}})}));
    const auto [first, last] = DifferingColumns(plain, bold);
    ASSERT_GE(first, 0);
    EXPECT_GE(first, LastWordLeft(plain) - 1);
}

// Bold inside a link is both: the link's colour, and more ink than either alone.
TEST_F(MessageThreads, NestedEntitiesCombine) {
    const QString text = QStringLiteral("see https://example.org now");
    const auto inkOf = [&](std::vector<TEntity> entities) {
        const QImage p = Drawn(Request({Message({}, QStringLiteral("n"), text, entities)}));
        int64_t ink = 0, blue = 0;
        for (int y = 62; y < p.height() - 4; ++y)
            for (int x = 10; x < p.width() - 10; ++x) {
                const QRgb c = p.pixel(x, y);
                ink += 255 - qGray(c);
                blue += qBlue(c) > qRed(c) + 60 ? 1 : 0;
            }
        return std::pair{ink, blue};
    };
    const TEntity link{TEntity::Url, 4, 19}, bold{TEntity::Bold, 4, 19};
    const auto [linkInk, linkBlue] = inkOf({link});
    const auto [boldInk, boldBlue] = inkOf({bold});
    const auto [bothInk, bothBlue] = inkOf({link, bold});
    EXPECT_GT(linkBlue, 0);
    EXPECT_EQ(boldBlue, 0);
    EXPECT_GT(bothBlue, linkBlue); // a bolder link has more of its colour
    EXPECT_GT(bothInk, linkInk);   // and bolder
    EXPECT_GT(boldInk, 0);
}

// Rows of the background the whole width across: the gaps between cards.
int Gaps(const QImage& p, QRgb background) {
    int gaps = 0;
    bool inGap = false;
    for (int y = 0; y < p.height(); ++y) {
        bool all = true;
        for (int x = 0; x < p.width() && all; ++x)
            all = p.pixel(x, y) == background;
        if (all && !inGap) ++gaps;
        inGap = all;
    }
    return gaps;
}

TEST_F(MessageThreads, ConsecutiveMessagesOfOneSenderShareACard) {
    struct TCase {
        std::vector<std::pair<QStringView, QStringView>> Senders; // id, nick
        int Cards;
    };
    const std::vector<TCase> cases = {
        {{{u"1", u"A"}, {u"1", u"A"}, {u"2", u"B"}, {u"1", u"A"}}, 3},
        {{{u"1", u"A"}, {u"1", u"A renamed"}}, 1}, // one id, one sender
        {{{u"1", u"A"}, {u"2", u"A"}}, 2},         // one name, two senders
        {{{u"", u"A"}, {u"", u"A"}, {u"", u"B"}}, 2},
    };
    for (const TCase& c : cases) {
        std::vector<TThreadMessage> messages;
        for (const auto& [id, nick] : c.Senders)
            messages.push_back(Message(id, nick, QStringLiteral("text of ") + nick.toString()));
        const QImage p = Drawn(Request(messages));
        EXPECT_EQ(Gaps(p, clBtnFace) + 1, c.Cards) << c.Senders.size() << " messages";
    }
    // No id, the same name, another avatar: another sender.
    std::vector<TThreadMessage> messages{Message({}, QStringLiteral("A"), QStringLiteral("x")),
                                         Message({}, QStringLiteral("A"), QStringLiteral("y"))};
    messages[1].FacePath = Dir.filePath(QStringLiteral("other.bmp"));
    QImage other(2, 2, QImage::Format_RGB32);
    other.fill(RGBColor(200, 0, 0));
    SaveBmpFile(other, messages[1].FacePath);
    EXPECT_EQ(Gaps(Drawn(Request(messages)), clBtnFace), 1);
}

// A reply's text is one line cut to the body's width, never widening the card.
TEST_F(MessageThreads, AReplyIsOneLineCutToTheWidth) {
    TThreadMessage m = Message({}, QStringLiteral("B"), QStringLiteral("ok"));
    m.Reply = TReplyTo{QStringLiteral("A"), QStringLiteral("word ").repeated(200), {}};
    TThreadRequest r = Request({m, Message({}, QStringLiteral("C"), QStringLiteral("x"))});
    r.Width = 300;
    const QImage withReply = Drawn(r);
    EXPECT_LE(withReply.width(), 300);
    r.Messages[0].Reply->Text = QStringLiteral("word");
    const QImage shortReply = Drawn(r);
    EXPECT_EQ(withReply.height(), shortReply.height()); // one line however long
}

TEST_F(MessageThreads, InitialTilesTakeTheirSendersColours) {
    std::vector<TThreadMessage> messages{
        Message(QStringLiteral("1"), QStringLiteral("ann"), u"x"),
        Message(QStringLiteral("2"), QStringLiteral("Бора"), u"y")};
    for (TThreadMessage& m : messages)
        m.InitialTile = true;
    const QImage p = Drawn(Request(messages));
    const int secondTop = p.height() / 2 + 10;
    // A pixel inside each tile, off its letter.
    EXPECT_EQ(p.pixel(10, 10), InitialTileColour(QStringLiteral("1")));
    int y = secondTop;
    while (y < p.height() && p.pixel(10, y) != InitialTileColour(QStringLiteral("2")))
        ++y;
    EXPECT_LT(y, p.height()) << "no tile of the second sender's colour";
    EXPECT_NE(InitialTileColour(QStringLiteral("1")), InitialTileColour(QStringLiteral("2")));
    // The letter is drawn: the tile is not one colour.
    TBitmap tile;
    tile.SetImage(p);
    EXPECT_GT(CountNot(tile, InitialTileColour(QStringLiteral("1")), 8, 8, 48, 48), 20);
}

TEST_F(MessageThreads, TransparentOutsideTheOutlines) {
    TThreadRequest r = Request({Message(u"1", u"A", u"one"), Message(u"2", u"B", u"two")});
    r.Look.Transparent = true;
    const QImage p = Drawn(r);
    ASSERT_TRUE(p.hasAlphaChannel());
    const int w = p.width(), h = p.height();
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {w - 1, 0}, {0, h - 1}})
        EXPECT_EQ(qAlpha(p.pixel(x, y)), 0) << x << "," << y;
    EXPECT_EQ(qAlpha(p.pixel(w / 2, h / 4)), 255);
    int gapRows = 0; // the gap between the cards, all transparent
    for (int y = 0; y < h; ++y) {
        bool clear = true;
        for (int x = 0; x < w && clear; ++x)
            clear = qAlpha(p.pixel(x, y)) == 0;
        gapRows += clear;
    }
    EXPECT_EQ(gapRows, ThreadCardGap);
    // A background colour fills the same pixels, opaque; a card too.
    r.Look.Transparent = false;
    r.Look.Background = RGBColor(10, 20, 30);
    EXPECT_EQ(Drawn(r).pixel(0, 0), RGBColor(10, 20, 30));
    TThreadRequest card = Request({Message(u"1", u"A", u"one")});
    card.Look.Background = RGBColor(10, 20, 30);
    const QImage one = Drawn(card);
    EXPECT_EQ(one.pixel(0, 0), RGBColor(10, 20, 30));
    EXPECT_EQ(one.pixel(one.width() / 2, 0), RGBColor(252, 233, 160)); // the outline stays
}

double Luminance(QRgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The dark theme's texts, as drawn, stand out from their grounds as the
// light theme's do (WCAG's 4.5:1 for text).
TEST_F(MessageThreads, TheDarkThemeIsReadable) {
    TThreadRequest r = Request({Message(u"1", u"A", u"WWWW WWWW"), Message(u"2", u"B", u"MMMM")});
    r.Messages[0].Sign = QStringLiteral("WWWW");
    r.Card.Palette = TCardPalette::Dark();
    const QImage p = Drawn(r);
    const TCardPalette& d = r.Card.Palette;
    EXPECT_EQ(p.pixel(p.width() - 3, 30), d.Band);
    EXPECT_EQ(p.pixel(p.width() - 3, 64), d.Body);
    // The strongest ink of the message and of the signature line.
    const auto strongest = [&](int top, int bottom, QRgb ground) {
        double best = 1;
        for (int y = top; y < bottom; ++y)
            for (int x = 10; x < 120; ++x)
                best = std::max(best, Contrast(p.pixel(x, y), ground));
        return best;
    };
    EXPECT_GE(strongest(64, 78, d.Body), 4.5);
    EXPECT_GE(strongest(26, 38, d.Band), 4.5);
    for (const auto& [ink, ground] :
         {std::pair{d.Text, d.Body}, {d.Nick, d.Band}, {d.Lines, d.Band}, {d.Link, d.Body}})
        EXPECT_GE(Contrast(ink, ground), 4.5);
}

// A portrait photo's tile is its middle square when the request covers
// the tile, in a thread as in a card, and the whole stretched when not.
TEST_F(MessageThreads, APortraitAvatarShowsItsMiddleSquare) {
    // Red above and below a green middle square.
    QImage portrait(40, 120, QImage::Format_RGB32);
    portrait.fill(RGBColor(200, 0, 0));
    for (int y = 40; y < 80; ++y)
        for (int x = 0; x < 40; ++x)
            portrait.setPixel(x, y, RGBColor(0, 200, 0));
    const QString path = Dir.filePath(QStringLiteral("portrait.png"));
    ASSERT_TRUE(portrait.save(path));
    TThreadMessage first = Message(u"1", u"a", u"x");
    first.FacePath = path;
    const TCardLayout L;
    for (const bool cover : {true, false}) {
        // A thread of two, and one plain message (the card).
        for (TThreadRequest r : {Request({first, Message(u"2", u"b", u"y")}), Request({first})}) {
            SCOPED_TRACE(testing::Message()
                         << "cover " << cover << ", messages " << r.Messages.size());
            r.Card.CoverAvatar = cover;
            const QImage drawn = Drawn(r);
            // Inside the tile's rounded corners, its top and bottom rows.
            for (const int y : {L.FaceY + 6, L.FaceY + L.FaceSize - 7})
                EXPECT_EQ(drawn.pixel(L.FaceX + L.FaceSize / 2, y),
                          cover ? RGBColor(0, 200, 0) : RGBColor(200, 0, 0))
                    << y;
        }
    }
}

// A thread of many messages is refused by the picture bound while it is
// measured, before any picture is made.
// A fixed thread is the size asked at every scale, its last card reaching
// the bottom: the outline's lower edge is the picture's last row.
TEST_F(MessageThreads, AFixedThreadIsTheSizeAsked) {
    std::vector<TThreadMessage> messages = {
        Message(u"1", u"Ann", u"first", {{TEntity::Bold, 0, 5}}), Message(u"1", u"Ann", u"second"),
        Message(u"2", u"Bob", u"third")};
    for (const double scale : {1.0, 2.0, 3.0}) {
        TThreadRequest r = Request(messages);
        r.Size = TCardSize::Fixed;
        r.Width = 360;
        r.Height = 420;
        r.Card.Scale = scale;
        const QImage p = Drawn(r);
        EXPECT_EQ(p.width(), int(360 * scale)) << scale;
        EXPECT_EQ(p.height(), int(420 * scale)) << scale;
        const TColor outline = r.Card.Palette.Outline;
        EXPECT_EQ(p.pixel(p.width() / 2, p.height() - 1) & 0xFFFFFF, outline & 0xFFFFFF) << scale;
    }
}

TEST_F(MessageThreads, AThreadPastThePictureBoundIsRefused) {
    std::vector<TThreadMessage> messages;
    for (int i = 0; i < 10000; ++i)
        messages.push_back(Message(QString::number(i % 3), QStringLiteral("n"), u"x"));
    TThreadRequest r = Request(messages);
    r.PixelBound = 4 << 20;
    const QString message = MessageOf([&] { TThreadCard card(r); });
    EXPECT_TRUE(message.contains(QStringLiteral("larger than the limit of 4194304 pixels")))
        << message.toStdString();
}

} // namespace

namespace {

// Texts of the scripts the card is drawn in, and emoji sequences.
// clang-format off
const std::pair<const char*, const char16_t*> MatrixScripts[] = {
    {"latin", u"The quick brown fox jumps over the lazy dog"},
    {"cyrillic", u"Съешь же ещё этих мягких булок"},
    {"greek", u"Γαζέες καὶ μυρτιὲς δὲν θὰ βρῶ"},
    {"arabic", u"مرحبا بالعالم الجميل"},
    {"hebrew", u"שלום עולם יפה"},
    {"cjk", u"欢迎光临，今天天气很好"},
    {"thai", u"สวัสดีครับ ยินดีต้อนรับ"},
    {"emoji", u"🏳️‍🌈 ❤️‍🔥 👁️‍🗨️ 1️⃣ #️⃣ ©️ 👨‍👩‍👧 🇺🇦"},
};
// clang-format on

// The entities a message is styled by over all of its text.
const std::pair<const char*, std::vector<TEntity::TKind>> MatrixStyles[] = {
    {"bold", {TEntity::Bold}},
    {"italic", {TEntity::Italic}},
    {"bold italic", {TEntity::Bold, TEntity::Italic}},
    {"underline", {TEntity::Underline}},
    {"strike", {TEntity::Strikethrough}},
    {"spoiler", {TEntity::Spoiler}},
    {"code", {TEntity::Code}},
    {"pre", {TEntity::Pre}},
    {"quote", {TEntity::Blockquote}},
    {"link", {TEntity::TextLink}},
};

// Whether the outline's straight parts on the right and at the bottom are
// all of its colour: no ink of the texts reached them.
bool OutlineWhole(const QImage& p, TColor outline, int ellipse) {
    for (int y = ellipse; y < p.height() - ellipse; ++y)
        if ((p.pixel(p.width() - 1, y) & 0xFFFFFF) != (outline & 0xFFFFFF)) return false;
    for (int x = ellipse; x < p.width() - ellipse; ++x)
        if ((p.pixel(x, p.height() - 1) & 0xFFFFFF) != (outline & 0xFFFFFF)) return false;
    return true;
}

} // namespace

// Every script in every style, light and dark: each whole scale is the
// exact multiple of the unscaled thread, no text's ink reaches the
// outline, and no glyph is drawn as a missing glyph's box.
TEST_F(MessageThreads, EveryScriptInEveryStyleIsWholeAtEveryScale) {
    int drawn = 0;
    for (const auto& [script, text] : MatrixScripts)
        for (const auto& [style, kinds] : MatrixStyles)
            for (const bool dark : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << script << ", " << style << (dark ? ", dark" : ""));
                TThreadMessage m = Message(u"1", u"Ann", QString::fromUtf16(text));
                for (const TEntity::TKind kind : kinds)
                    m.Entities.push_back(
                        {kind, 0, m.Text.size(), QStringLiteral("https://x.example/")});
                m.Sign = QStringLiteral("sign");
                TThreadRequest r = Request({m});
                r.Width = 200; // long texts wrap
                if (dark) r.Card.Palette = TCardPalette::Dark();
                QSize unscaled;
                for (const int scale : {1, 2, 3}) {
                    SCOPED_TRACE(testing::Message() << scale << "x");
                    r.Card.Scale = scale;
                    const TFastPathCounts counts;
                    const QImage p = Drawn(r);
                    ++drawn;
                    EXPECT_EQ(counts[TFastPath::MissingGlyph], 0u);
                    if (scale == 1) unscaled = p.size();
                    EXPECT_EQ(p.size(), unscaled * scale);
                    EXPECT_TRUE(OutlineWhole(p, r.Card.Palette.Outline,
                                             TCardLayout::At(scale).CardEllipse));
                }
            }
    EXPECT_EQ(drawn, int(std::size(MatrixScripts) * std::size(MatrixStyles) * 2 * 3));
}

// A styled thread draws the same glyphs as the card of the same fields up
// to the styled word: emoji sequences whole, every script as the card
// draws it.
TEST_F(MessageThreads, AThreadDrawsItsTextAsTheCardDoes) {
    for (const auto& [script, text] : MatrixScripts) {
        SCOPED_TRACE(script);
        const QString message = QString::fromUtf16(text) + QStringLiteral(" zzzz");
        TThreadRequest r = Request({Message(u"1", u"Ann", message)});
        r.Size = TCardSize::Fixed;
        r.Width = 700;
        r.Height = 120;
        const QImage card = Drawn(r); // no entity: the card itself
        r.Messages[0].Entities = {{TEntity::Bold, message.size() - 4, 4}};
        const QImage thread = Drawn(r);
        ASSERT_EQ(thread.size(), card.size());
        const auto [first, last] = DifferingColumns(card, thread);
        ASSERT_GE(first, 0) << "the bold word drew as plain";
        // Right-to-left lines end with their first word: the bold word is
        // at the left there, so only its own columns may differ.
        const QImage plainWord = card.copy(first, 62, last - first + 1, 16);
        EXPECT_NE(plainWord, thread.copy(first, 62, last - first + 1, 16));
        if (QString::fromUtf16(text).isRightToLeft()) continue;
        EXPECT_GT(first, 40) << "pixels before the bold word changed";
        EXPECT_EQ(card.copy(0, 0, first, card.height()), thread.copy(0, 0, first, card.height()));
    }
}

namespace {

// The rows of a picture's region that hold ink darker than grey.
std::pair<int, int> InkRows(const QImage& p, QRect region) {
    int top = -1, bottom = -1;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (qGray(p.pixel(x, y)) < 128) {
                if (top < 0) top = y;
                bottom = y;
                break;
            }
    return {top, bottom};
}

// The first column of a row band that holds ink darker than a quote's bar.
int InkLeft(const QImage& p, int top, int bottom) {
    for (int x = 0; x < p.width(); ++x)
        for (int y = top; y < bottom; ++y)
            if (qGray(p.pixel(x, y)) < 100) return x;
    return -1;
}

} // namespace

// Code is set as large as the text looks: its lower-case letters as tall
// as the body's, where a monospace face at the body's pixel size runs
// larger or smaller.
TEST_F(MessageThreads, CodeIsAsLargeAsTheTextAroundIt) {
    const int32_t top = TCardLayout::At(3).MsgTop, cell = 3 * 13;
    // Inline code on the line's second word; a pre block on a line of its own.
    TThreadRequest r = Request({Message(u"1", u"n", u"xxxx xxxx", {{TEntity::Code, 5, 4}})});
    r.Card.Scale = 3;
    QImage p = Drawn(r);
    const auto plain = InkRows(p, QRect(30, top, 60, cell));
    const auto code = InkRows(p, QRect(150, top, 100, cell));
    r.Messages[0] = Message(u"1", u"n", u"xxxx\nxxxx", {{TEntity::Pre, 5, 4}});
    p = Drawn(r);
    const auto pre = InkRows(p, QRect(30, top + cell, 100, cell + 24));
    for (const auto& rows : {plain, code, pre})
        ASSERT_GE(rows.first, 0);
    EXPECT_NEAR(code.second - code.first, plain.second - plain.first, 3);
    EXPECT_NEAR(pre.second - pre.first, plain.second - plain.first, 3);
}

// A line after a pre block or a quote starts where any line does: the
// line break that ends the block is the block's edge, not a space.
TEST_F(MessageThreads, LinesBesideABlockStartAtTheMargin) {
    const QString text = QStringLiteral("ab\nint x;\nab");
    for (const TEntity::TKind kind : {TEntity::Pre, TEntity::Blockquote}) {
        SCOPED_TRACE(int(kind));
        const QImage p = Drawn(Request({Message(u"1", u"n", text, {{kind, 3, 6}})}));
        const int cell = 13;
        const int first = InkLeft(p, 62, 62 + cell);
        const int last = InkLeft(p, p.height() - cell - 2, p.height() - 2);
        ASSERT_GE(first, 0);
        EXPECT_EQ(last, first);
    }
}

// A card of any colour reads: its text and every other text colour stand
// out from the grounds they are drawn on at 4.5:1, for flat colours of
// every lightness and hue and for gradients between them; the drawn text's
// strongest ink too.
TEST_F(MessageThreads, ACardOfAnyColourIsReadable) {
    const TColor colours[] = {clBlack,
                              clWhite,
                              RGBColor(0xCC, 0xFF, 0xFF),
                              RGBColor(0xFF, 0x99, 0x99),
                              RGBColor(0x29, 0x22, 0x32),
                              RGBColor(0x77, 0x77, 0x77),
                              RGBColor(0x80, 0x80, 0x00),
                              RGBColor(0x00, 0x00, 0xFF),
                              RGBColor(0xFF, 0x00, 0x00),
                              RGBColor(0x00, 0xC0, 0x00)};
    for (const TColor one : colours)
        for (const TColor two : {one, RGBColor(qRed(one) / 2, qGreen(one) / 2, qBlue(one) / 2)}) {
            SCOPED_TRACE(testing::Message() << std::hex << one << " to " << two);
            const TCardPalette p = TCardPalette::OfColour(one, two);
            // The grounds as drawn: a colour no text reads on moves a little.
            const TColor top = p.Body, bottom = p.BodyEnd.value_or(p.Body);
            EXPECT_LT(std::abs(qGray(top) - qGray(one)), 64);
            for (const auto& [ink, ground] : {std::pair{p.Text, top},
                                              {p.Text, bottom},
                                              {p.Nick, p.Band},
                                              {p.Lines, p.Band},
                                              {p.Link, top},
                                              {p.Link, bottom},
                                              {p.Quoted, bottom},
                                              {p.NameColour(QStringLiteral("3")), p.Band}})
                EXPECT_GE(Contrast(ink, ground), 4.5) << std::hex << ink << " on " << ground;
            TThreadRequest r = Request({Message(u"1", u"A", u"WWWW MMMM")});
            r.Head = TCardHead::NameOnly;
            r.Card.Palette = p;
            const QImage drawn = Drawn(r);
            const TCardLayout L = TCardLayout::At(1, TCardHead::NameOnly);
            double best = 1;
            for (int y = L.MsgTop; y < drawn.height() - 2; ++y)
                for (int x = L.MsgLeft; x < drawn.width() - 4; ++x)
                    best = std::max(best, Contrast(drawn.pixel(x, y), p.BodyAt(y, drawn.height())));
            EXPECT_GE(best, 4.5);
        }
}

// A header of the name alone shows no moment: the same thread drawn at
// two moments is the same picture, its band the name's height, and with
// no tile the text starts at the card's margin.
TEST_F(MessageThreads, AHeaderOfTheNameAloneIsTheSameAtEveryMoment) {
    TThreadRequest r = Request({Message(u"1", u"Ann", u"hello"), Message(u"2", u"Bob", u"hi")});
    r.Messages[0].Sign = QStringLiteral("a signature not shown");
    r.Head = TCardHead::NameOnly;
    const QImage first = Drawn(r);
    SetClock([] { return QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5)); });
    EXPECT_EQ(Drawn(r), first);
    const TCardLayout L = TCardLayout::At(1, TCardHead::NameOnly);
    EXPECT_LT(L.BandRows, TCardLayout().BandRows);
    EXPECT_LT(first.height(), Drawn(Request(r.Messages)).height());
    r.Head = TCardHead::NameOnlyNoTile;
    const QImage bare = Drawn(r);
    EXPECT_LT(bare.width(), first.width());
    EXPECT_LT(InkLeft(bare, TCardLayout::At(1, r.Head).MsgTop, bare.height() / 2), 20);
    EXPECT_GT(InkLeft(first, L.MsgTop, first.height() / 2), L.FaceX + L.FaceSize);
}

// A picture in a message is drawn above its text, filling the square of
// two thirds of the width asked, its middle square when cropped; a voice
// message, its mark and bars; a sticker alone, its picture with no card
// around it. Each is its exact multiple at whole scales, and a picture
// that cannot be read is left out and counted.
TEST_F(MessageThreads, PicturesAndVoicesInMessages) {
    QImage wide(300, 100, QImage::Format_RGB32);
    wide.fill(RGBColor(250, 200, 0));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            wide.setPixel(x, y, RGBColor(200, 0, 0)); // the left third red
    const QString path = Dir.filePath(QStringLiteral("wide.png"));
    ASSERT_TRUE(wide.save(path));
    // The pixels of a colour, or near it (anti-aliased shapes).
    const auto count = [](const QImage& p, QRgb colour, int near = 0) {
        int n = 0;
        for (int y = 0; y < p.height(); ++y)
            for (int x = 0; x < p.width(); ++x) {
                const QRgb c = p.pixel(x, y);
                n += std::abs(qRed(c) - qRed(colour)) + std::abs(qGreen(c) - qGreen(colour)) +
                         std::abs(qBlue(c) - qBlue(colour)) <=
                     near;
            }
        return n;
    };
    TThreadMessage photo = Message(u"1", u"A", u"below the picture");
    photo.MediaPath = path;
    TThreadRequest r = Request({photo, Message(u"2", u"B", u"x")});
    r.Width = 300; // a square of 200 at 1x
    const QImage p = Drawn(r);
    const int yellow = count(p, RGBColor(250, 200, 0)), red = count(p, RGBColor(200, 0, 0));
    EXPECT_NEAR(yellow + red, 200 * 67, 200 * 67 / 10); // 200 x 67, its corners rounded
    EXPECT_NEAR(double(red) / (yellow + red), 1.0 / 3, 0.03);
    r.Card.Scale = 2;
    EXPECT_EQ(Drawn(r).size(), p.size() * 2);
    // Cropped: its middle square, with no red.
    r.Card.Scale = 1;
    r.Messages[0].MediaCrop = true;
    const QImage cropped = Drawn(r);
    EXPECT_EQ(count(cropped, RGBColor(200, 0, 0)), 0);
    EXPECT_GT(count(cropped, RGBColor(250, 200, 0)), 190 * 190);
    // A sticker alone: no outline, the picture over what is outside cards.
    TThreadMessage sticker = Message(u"1", u"A", u"");
    sticker.MediaPath = path;
    sticker.MediaSticker = true;
    r.Messages = {sticker, Message(u"2", u"B", u"x")};
    r.Messages[0].MediaCrop = false;
    r.Look.Transparent = true;
    const QImage bare = Drawn(r);
    EXPECT_GT(count(bare, RGBColor(250, 200, 0)), 8000);
    EXPECT_EQ(qAlpha(bare.pixel(1, 30)), 0); // beside the sticker and its tile, nothing
    // A voice: its bars in the link colour.
    TThreadMessage voice = Message(u"1", u"A", u"");
    voice.Voice = true;
    voice.Waveform = {0, 10, 31, 20, 5, 31, 31, 0};
    voice.VoiceSeconds = 7;
    r.Messages = {voice};
    r.Look.Transparent = false;
    EXPECT_GT(count(Drawn(r), r.Card.Palette.Link, 60), 8 * 4);
    // A picture that cannot be read is left out, counted.
    TThreadMessage broken = Message(u"1", u"A", u"text");
    broken.MediaPath = Dir.filePath(QStringLiteral("missing.png"));
    r.Messages = {broken, Message(u"2", u"B", u"x")};
    const TThreadCard card(r);
    EXPECT_EQ(card.UnreadPhotos(), 1);
}
