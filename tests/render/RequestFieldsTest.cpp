#include "RequestFields.h"
#include "Errors.h"
#include "TestSupport.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

TRecord RecordOf(const QByteArray& json) {
    return RecordOfJson(QJsonDocument::fromJson(json).object(), 1);
}

TRequestRules Rules() {
    TRequestRules rules;
    rules.Width = QStringLiteral("400");
    rules.Height = QStringLiteral("300");
    return rules;
}

TCardJob JobOf(const TRecord& record) {
    return JobOfRecord(TCardJob{}, record, Rules());
}

// A field's value is refused in the record's words, the field's name first,
// whatever the front: the options name it as --<name>.
TEST(RequestFields, AFieldIsRefusedByItsNameInEveryFront) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"transparent":"maybe"})", "transparent: 'maybe' is not a truth value"},
        {R"({"fixed":"2"})", "fixed: '2' is not a truth value"},
        {R"({"background":"#12"})", "background: '#12' is not a colour"},
        {R"({"card_colour":"//nothing"})", "card_colour: 'nothing' is not a colour"},
        {R"({"theme":"sepia"})", "theme: must be light or dark: sepia"},
        {R"({"avatar_fit":"fill"})", "avatar_fit: must be cover or stretch: fill"},
        {R"({"scale":"2.5"})", "scale: must be 1.25, 1.5 or a whole number from 1 to 20: 2.5"},
        {R"({"time":"yesterday"})", "time: not an ISO 8601 time: yesterday"},
        {R"({"width":"4x"})", "width: '4x' is not a valid integer value"},
        {R"({"colour":"red"})", "unknown field 'colour'"},
        {R"({"messages":"[{"})", "the field 'messages' is not a list of messages"},
    };
    for (const auto& [json, says] : cases) {
        const QString refused = MessageOf([&] { JobOf(RecordOf(json)); });
        EXPECT_TRUE(refused.startsWith(QString::fromUtf8(says)))
            << json << " " << refused.toStdString();
    }
    TCardDraft draft;
    const QString option = MessageOf([&] {
        ApplyField(draft, *RequestField(QStringLiteral("card_colour")), QStringLiteral("nothing"),
                   {}, QStringLiteral("--card-colour"));
    });
    EXPECT_EQ(option, QStringLiteral("--card-colour: 'nothing' is not a colour"));
}

// Every text a request names is bounded where it is read: the card's own
// fields, and a thread's names, replies' names included.
TEST(RequestFields, EveryTextIsBoundedWhereItIsRead) {
    const QString longText(4097, u'n');
    for (const char16_t* name : {u"nick", u"sign", u"font", u"avatar", u"output", u"time"}) {
        const QString field = QString::fromUtf16(name);
        TRecord record;
        record.Fields = {{field, longText}};
        EXPECT_THROW(JobOf(record), ETooLarge) << field.toStdString();
    }
    TRecord record;
    record.Fields = {{QStringLiteral("nick"), QString(4096, u'n')}};
    EXPECT_EQ(JobOf(record).Msg.Nick.size(), 4096);
    const QByteArray reply = R"({"messages":[{"message":"hi","reply":{"nick":")" +
                             QByteArray(4097, 'r') + R"(","message":"x"}}]})";
    EXPECT_THROW(JobOf(RecordOf(reply)), ETooLarge);
}

// A thread in a JSON record is kept as it was parsed, and the same thread
// sent as text (a CSV cell, a query) is read to the same messages.
TEST(RequestFields, AThreadIsReadOnceAsTheRecordHoldsIt) {
    const QByteArray messages = R"([{"nick":"a","message":"one"},{"nick":"b","message":"two"}])";
    const TRecord parsed = RecordOf(R"({"nick":"x","messages":)" + messages + "}");
    ASSERT_TRUE(parsed.Messages);
    for (const auto& [name, value] : parsed.Fields)
        EXPECT_NE(name, QStringLiteral("messages")) << "kept as text";
    TRecord text;
    text.Number = 1;
    text.Fields = {{QStringLiteral("nick"), QStringLiteral("x")},
                   {QStringLiteral("messages"), QString::fromUtf8(messages)}};
    for (const TRecord& record : {parsed, text}) {
        const TCardJob job = JobOf(record);
        ASSERT_TRUE(job.Messages);
        ASSERT_EQ(job.Messages->size(), 2u);
        EXPECT_EQ(job.Messages->at(1).Text, QStringLiteral("two"));
        EXPECT_TRUE(job.IsThread());
    }
    EXPECT_FALSE(JobOf(RecordOf(R"({"nick":"x"})")).IsThread());
}

} // namespace
