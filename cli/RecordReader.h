// A batch's records, read from a descriptor to its real end: JSON Lines
// (one object a line) or CSV (a header row, then one row a record).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

// One record's fields by name, or the reason it cannot be read.
struct TRecord {
    int64_t Number = 0;
    QList<std::pair<QString, QString>> Fields;
    QString Error;
};

class TRecordReader {
public:
    // The longest record taken; a longer one is refused by its number.
    static constexpr qsizetype MaxRecordBytes = qsizetype(16) << 20;

    // Reads from fd, which stays open; Limit bounds a record's bytes.
    TRecordReader(int fd, bool csv, qsizetype limit = MaxRecordBytes);
    // False at the end of the input; EReadError when reading fails.
    bool Next(TRecord& record);

private:
    bool Fill();
    bool Get(char& c);
    bool Peek(char& c);
    // A line without its end; false at the end of the input.
    bool ReadLine(QByteArray& line, bool& tooLong);
    bool NextCsvRow(QStringList& row, bool& broken, bool& invalid, bool& tooLong);

    int FFd;
    bool FCsv;
    qsizetype FLimit;
    QByteArray FBuffer;
    qsizetype FPos = 0;
    bool FEnd = false;
    bool FSkipping = false; // inside a line refused as too long
    QStringList FHeader;
    QString FHeaderError;
    int64_t FNumber = 0;
};

// The first key a valid JSON object's text names twice (JSON readers keep
// the last silently), if any.
std::optional<QString> RepeatedKey(const QByteArray& json);

// A JSON object's fields as a record's: texts, numbers as they are
// shortest written, truth values; a null is left out.
TRecord RecordOfJson(const QJsonObject& object, int64_t number);

// Text with every control character written as an escape (\n, \x1b,
// \u0085), so that what a record holds cannot forge a line or drive the
// terminal it is printed on.
QString EscapeControls(const QString& text);
