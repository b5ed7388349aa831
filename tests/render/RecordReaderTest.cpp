#include "RecordReader.h"
#include "Errors.h"
#include "SafeWriter.h"
#include "TestSupport.h"

#include <QStringEncoder>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

// Each record as one line: its number, then its error or its fields.
QStringList ReadAll(const QByteArray& bytes, bool csv, qsizetype limit = 64,
                    const QString& encoding = {}) {
    const TFd file(::memfd_create("records", MFD_CLOEXEC));
    EXPECT_EQ(::write(file.Get(), bytes.constData(), size_t(bytes.size())), bytes.size());
    ::lseek(file.Get(), 0, SEEK_SET);
    TRecordReader reader(file.Get(), csv, limit, encoding);
    TRecord record;
    QStringList lines;
    while (reader.Next(record)) {
        QString line = QString::number(record.Number) + u' ';
        if (!record.Error.isEmpty()) line += u'!' + record.Error;
        for (const auto& [name, value] : record.Fields)
            line += name + u'=' + value + u';';
        lines << line;
    }
    return lines;
}

TEST(RecordReader, ReadsOrRefusesEachRecordByItsNumber) {
    const QByteArray longLine = "{\"nick\": \"" + QByteArray(100, 'a') + "\"}";
    const struct {
        QByteArray Bytes;
        bool Csv;
        QStringList Expected;
    } cases[] = {
        {"{\"nick\": \"a\", \"width\": 400.7}\n\n{\"width\": 300}",
         false,
         {QStringLiteral("1 nick=a;width=400.7;"), QStringLiteral("3 width=300;")}}, // by line
        // Too long a line is refused at once and the next one read.
        {longLine + "\n{\"nick\": \"b\"}\n",
         false,
         {QStringLiteral("1 !the record is longer than 64 bytes"), QStringLiteral("2 nick=b;")}},
        {"{\"nick\": \"\xff\"}\n",
         false,
         {QStringLiteral("1 !not a JSON object: invalid UTF8 string")}},
        {"nick,sign\r\n\"a, \"\"b\"\"\",\n\xff\xfe,x\n\"" + QByteArray(100, 'x') + "\",y\nc,d",
         true,
         {QStringLiteral("2 nick=a, \"b\";"),
          QStringLiteral("3 !the record is not valid UTF-8; --batch-encoding names another "
                         "encoding"),
          QStringLiteral("4 !the record is longer than 64 bytes"),
          QStringLiteral("5 nick=c;sign=d;")}},
        // By row, the header's the first: a blank row counts, a quoted line break does not.
        {"nick\n\n\"B\nC\"\nD\n",
         true,
         {QStringLiteral("3 nick=B\nC;"), QStringLiteral("4 nick=D;")}},
        {"{\"nick\": \"a\", \"sign\": {\"nick\": 1}, \"n\\u0069ck\": \"b\"}\n{\"a\": [\"a\", "
         "\"a\"]}",
         false,
         {QStringLiteral("1 !the record names the field 'nick' twice"),
          QStringLiteral("2 !field 'a' is not a text, number or truth value")}},
        {"nick,nick\na,b\n", true, {QStringLiteral("2 !the header names the column 'nick' twice")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadAll(c.Bytes, c.Csv), c.Expected) << c.Bytes.left(40).toStdString();
}

// A batch saved in another encoding is read as its text: the one named, or
// the one its byte-order mark says; the mark is no part of the first field.
TEST(RecordReader, ABatchInAnotherEncodingIsReadAsItsText) {
    const auto in = [](const char* encoding, const QString& text) {
        return QByteArray(QStringEncoder(encoding).encode(text));
    };
    const QString csv = QStringLiteral("nick,message\n张三,你好，世界\n");
    const QStringList fields = {QStringLiteral("2 nick=张三;message=你好，世界;")};
    // A character cut by the reader's 64 KiB reads is whole.
    const QString wide = QStringLiteral("{\"nick\": \"%1\"}\n").arg(QString(40000, u'你'));
    const struct {
        QByteArray Bytes;
        bool Csv;
        const char* Encoding;
        QStringList Expected;
    } cases[] = {
        {in("GBK", csv), true, "GBK", fields},
        {in("GB18030", csv), true, "gb18030", fields},
        {in("Big5", QStringLiteral("{\"nick\": \"繁體\"}\n")),
         false,
         "Big5",
         {QStringLiteral("1 nick=繁體;")}},
        {in("Shift_JIS", QStringLiteral("{\"nick\": \"山田ソ\"}\n")),
         false,
         "Shift_JIS",
         {QStringLiteral("1 nick=山田ソ;")}},
        {in("EUC-KR", QStringLiteral("nick\n김철수\n")),
         true,
         "EUC-KR",
         {QStringLiteral("2 nick=김철수;")}},
        {"\xEF\xBB\xBF" + csv.toUtf8(), true, "", fields},
        {"\xFF\xFE" + in("UTF-16LE", csv), true, "", fields},
        {"\xFE\xFF" + in("UTF-16BE", csv), true, "", fields},
        {in("UTF-16", csv), true, "UTF-16", fields},
        {in("GBK", wide), false, "GBK", {QStringLiteral("1 nick=%1;").arg(QString(40000, u'你'))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Encoding);
        EXPECT_EQ(
            ReadAll(c.Bytes, c.Csv, TRecordReader::MaxRecordBytes, QString::fromLatin1(c.Encoding)),
            c.Expected);
    }
    // Bytes the encoding named has no character for stop the batch, saying where.
    try {
        ReadAll("nick\n\x81\x20\n", true, TRecordReader::MaxRecordBytes, QStringLiteral("GBK"));
        ADD_FAILURE() << "read";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Detail(), QStringLiteral("not valid GBK in bytes 0 to 7"));
    }
}

// A pipe is read to its real end, however the writer paces it.
TEST(RecordReader, APipeIsReadToItsRealEnd) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    std::thread writer([&] {
        for (int i = 0; i < 3; ++i) {
            const QByteArray line = "{\"nick\": \"" + QByteArray::number(i) + "\"}\n";
            (void)!::write(pipe[1], line.constData(), size_t(line.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(pipe[1]);
    });
    TRecordReader reader(pipe[0], false);
    TRecord record;
    int n = 0;
    while (reader.Next(record))
        EXPECT_EQ(record.Fields.value(0).second, QString::number(n++));
    writer.join();
    ::close(pipe[0]);
    EXPECT_EQ(n, 3);
}

TEST(RecordReader, ControlCharactersAreEscapedForTheTerminal) {
    EXPECT_EQ(EscapeControls(QStringLiteral("a\nrecord 9: fake\x1b[31m\u0085\tz 好")),
              QStringLiteral("a\\nrecord 9: fake\\x1b[31m\\u0085\\tz 好"));
    // Marks that reorder a line are written out too; the letters of a
    // right-to-left script stay as they are.
    EXPECT_EQ(EscapeControls(QStringLiteral("face\u202Egnp.exe\u2066x\u2069\u200F\u061C שלום")),
              QStringLiteral("face\\u202egnp.exe\\u2066x\\u2069\\u200f\\u061c שלום"));
}

} // namespace
