// A batch's records, read from a descriptor to its real end: JSON Lines
// (one object a line) or CSV (a header row, then one row a record).
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringDecoder>

#include <cstdint>
#include <optional>
#include <utility>

// One record's fields by name, or the reason it cannot be read.
struct TRecord {
    int64_t Number = 0;
    QList<std::pair<QString, QString>> Fields;
    // A thread's messages, as a JSON record holds them: parsed once, here.
    std::optional<QJsonArray> Messages;
    QString Error;
};

class TRecordReader {
public:
    // The longest record taken; a longer one is refused by its number.
    static constexpr qsizetype MaxRecordBytes = qsizetype(16) << 20;

    // Reads from fd, which stays open; Limit bounds a record's bytes. The
    // input is in the encoding named (GBK, Big5, UTF-16, ...), or else as its
    // byte-order mark says, or else UTF-8; a mark is not part of the input.
    TRecordReader(int fd, bool csv, qsizetype limit = MaxRecordBytes, const QString& encoding = {});
    // False at the end of the input; EReadError when reading fails.
    bool Next(TRecord& record);

private:
    bool Fill();
    bool Get(char& c);
    bool Peek(char& c);
    // A line without its end; false at the end of the input.
    bool ReadLine(QByteArray& line, bool& tooLong);
    bool NextCsvRow(QStringList& row, bool& broken, bool& invalid, bool& tooLong);
    bool NextJsonLine(TRecord& record);
    bool NextCsv(TRecord& record);
    // The header row and what is wrong with it; false at the end of the input.
    bool ReadCsvHeader();

    // The next bytes of the input as UTF-8; false at its end.
    bool ReadSome(QByteArray& into);

    int FFd;
    bool FCsv;
    qsizetype FLimit;
    QString FEncoding;
    std::optional<QStringDecoder> FDecoder; // none while the input is UTF-8
    bool FStarted = false;
    int64_t FRead = 0; // bytes of the input read so far
    QByteArray FBuffer;
    qsizetype FPos = 0;
    bool FEnd = false;
    bool FSkipping = false; // inside a line refused as too long
    QStringList FHeader;
    QString FHeaderError;
    int64_t FNumber = 0;
};

// What is wrong with a valid JSON object's text that JSON readers let pass:
// a key named twice (they keep the last silently), a raw control character
// inside a string (JSON allows them only escaped). Empty when nothing is.
std::optional<QString> JsonObjectFault(const QByteArray& json);

// How large a request's JSON may be before it is parsed: a parsed value
// costs far more than its text (a million empty objects in 4 MB took 1.5 GB),
// so its shape is counted first, in one pass over the bytes.
struct TJsonBounds {
    int Depth = 64;
    qsizetype Items = 10000;    // in one list or object
    qsizetype Values = 1 << 20; // in all
};

// What makes the JSON text larger than its bounds, as ETooLarge words it;
// empty when it is within them (or is no JSON: the parser says why).
// values, when given, is the count of values read.
std::optional<QString> JsonShapeFault(const QByteArray& json, const TJsonBounds& bounds = {},
                                      qsizetype* values = nullptr);

// A JSON object's fields as a record's: texts, numbers as they are
// shortest written, truth values, the list of messages as it is; a null is
// left out.
TRecord RecordOfJson(const QJsonObject& object, int64_t number);

// Text with every control character written as an escape (\n, \x1b,
// \u0085), so that what a record holds cannot forge a line or drive the
// terminal it is printed on.
QString EscapeControls(const QString& text);
