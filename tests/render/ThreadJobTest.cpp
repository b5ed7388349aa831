/*
 * Checks how a thread's JSON becomes messages, and what is said when it cannot. The first tests
 * call MessagesOfJson in this process and look at its refusals and at the text it returns. The
 * last one goes through the whole program with a thread file, once with a good thread and once
 * with a bad one. An entity is a range in UTF-16 code units, so its offsets stay right only while
 * the text under it is unchanged.
 */
#include "ThreadJob.h"
#include "Errors.h"
#include "TestSupport.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Text that does not parse gives an empty array, so a slip in a test's JSON shows up as
// "'messages' is empty".
QJsonArray Messages(const QByteArray& json) {
    return QJsonDocument::fromJson(json).array();
}

// Returns the words in which the messages are refused. The callback does nothing, since these
// cases are about the JSON alone.
QString Refusal(const QByteArray& json) {
    return MessageOf([&] { MessagesOfJson(Messages(json), [](auto&, auto&) {}); });
}

// A bad entity is refused with its message's and its own number, never drawn half.
TEST(ThreadJob, BadEntitiesAreRefusedWithTheirMessages) {
    struct TCase {
        const char* Json;
        const char* Says;
    };
    // Numbers in the messages count from 1, while offsets count from 0. In the first case offset 1
    // and length 5 end at 6, past the 2 units of "hi"; in the reply's case 0 + 2 = 2 is past the 1
    // unit of "x", the reply's own text and not the message's.
    const TCase cases[] = {
        {R"([{"message":"hi","entities":[{"type":"bold","offset":1,"length":5}]}])",
         "message 1, entity 1 (bold): it ends at 6, past the text's 2 UTF-16 code units"},
        {R"([{"message":"hi"},{"message":"hi","entities":[{"type":"italic","offset":0,"length":1},{"type":"code","offset":0,"length":-1}]}])",
         "message 2, entity 2 (code): its length -1 is not positive"},
        {R"([{"message":"hi","entities":[{"type":"url","offset":-1,"length":1}]}])",
         "message 1, entity 1 (url): its offset -1 is negative"},
        {R"([{"message":"hi","entities":[{"type":"blink","offset":0,"length":1}]}])",
         "message 1, entity 1: unknown type 'blink'"},
        {R"([{"message":"hi","entities":[{"type":"bold","offset":0.5,"length":1}]}])",
         "message 1, entity 1 (bold): offset and length must be whole numbers"},
        {R"([{"message":"hi","reply":{"nick":"a","message":"x","entities":[{"type":"bold","offset":0,"length":2}]}}])",
         "message 1's reply, entity 1 (bold): it ends at 2, past the text's 1 UTF-16 code units"},
        {R"([{"message":"hi","colour":"red"}])", "message 1: unknown field 'colour'"},
        {R"([])", "'messages' is empty"},
        {R"([{"message":"hi","avatar_tile":"round"}])",
         "message 1: avatar_tile must be initial or picture: round"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Refusal(c.Json), QString::fromUtf8(c.Says)) << c.Json;
}

// Offsets are those of the text as sent: a message's LF line breaks are not
// made CR LF under its entities.
TEST(ThreadJob, EntitiesKeepTheSentTextsOffsets) {
    // The raw string holds a JSON escape, which the parser turns into one LF. "bold" therefore
    // starts at 2, after "a" and the LF.
    const auto messages = MessagesOfJson(
        Messages(R"([{"message":"a\nbold","entities":[{"type":"bold","offset":2,"length":4}]},
                     {"message":"a\nb"}])"),
        [](auto&, auto&) {});
    // Had the LF become CR LF, "bold" would start at 3 and these four units would be the LF and
    // "bol".
    EXPECT_EQ(messages[0].Text.mid(2, 4), QStringLiteral("bold"));
    EXPECT_EQ(messages[1].Text, QStringLiteral("a\r\nb")); // plain text as a card takes it
}

// The renderer draws a thread file, and refuses a bad one with its message.
TEST(ThreadJob, TheRendererDrawsAThreadFile) {
    QTemporaryDir dir;
    const QString json = dir.filePath(QStringLiteral("thread.json"));
    // Width and transparent are sent as strings here, which the program must accept as well.
    WriteFile(json, R"({"messages":[{"id":"1","nick":"A","message":"one"},
                                    {"id":"2","nick":"B","message":"two","avatar_tile":"initial",
                                     "reply":{"nick":"A","message":"one"}}],
                       "width":"300","transparent":"true"})");
    QProcess p;
    const QString out = dir.filePath(QStringLiteral("thread.png"));
    p.start(QStringLiteral(MARVOLET_RENDER),
            {QStringLiteral("--thread"), json, QStringLiteral("-o"), out});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QImage picture(out);
    ASSERT_FALSE(picture.isNull());
    EXPECT_TRUE(picture.hasAlphaChannel());
    // The corner must be fully clear; an alpha channel alone would not show that the background
    // was left out.
    EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
    // The same path now holds a bad thread: its entity ends at 9, past a text of 1 unit.
    WriteFile(
        json,
        R"({"messages":[{"message":"x","entities":[{"type":"bold","offset":0,"length":9}]}]})");
    p.start(QStringLiteral(MARVOLET_RENDER),
            {QStringLiteral("--thread"), json, QStringLiteral("-o"), out});
    ASSERT_TRUE(p.waitForFinished(30000));
    // The command line is as valid as before and the contents are at fault, so the status is 1.
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAllStandardError().contains("entity 1 (bold)"));
}

} // namespace
