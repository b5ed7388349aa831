/*
 * Turns a stream of bytes into numbered records, from JSON objects one to a line or from CSV rows
 * under a header, and holds the checks on raw JSON text. ReadSome fetches a block and Fill turns
 * it into UTF-8 in one buffer, from which ReadLine or NextCsvRow cut the piece that Next makes
 * into a record. These steps share the buffer, its position and the record number without a lock,
 * so calls on one reader must follow one another. A malformed record comes back with its Error set
 * and reading can go on; a failing descriptor or a block the decoder rejects throws instead.
 */
#include "RecordReader.h"
#include "ByteOrderMark.h"

#include "Errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QSet>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace {

// A JSON value as the text the same option would take; a number as it is
// shortest written.
bool JsonText(const QJsonValue& v, QString& text) {
    if (v.isString())
        text = v.toString();
    else if (v.isDouble()) {
        // Whole numbers are written without a fraction or exponent, so 400.0 gives "400" and 0.5
        // stays "0.5". The bound of 1e18 keeps the cast inside qint64's range; 1e20 takes the
        // other branch.
        const double d = v.toDouble();
        text = d == std::floor(d) && std::fabs(d) < 1e18
                   ? QString::number(qint64(d))
                   : QString::number(d, 'g', QLocale::FloatingPointShortest);
    } else if (v.isBool())
        text = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else
        return false;
    return true;
}

QString TooLongText(qsizetype limit) {
    // A limit of 16777216 reads as 16 MiB; one that is no whole number of MiB, such as 1000, is
    // given in bytes.
    return limit % (1 << 20) == 0
               ? QStringLiteral("the record is longer than %1 MiB").arg(limit >> 20)
               : QStringLiteral("the record is longer than %1 bytes").arg(limit);
}

// UTF-8 to text; false when the bytes are not valid UTF-8.
bool DecodeUtf8(const QByteArray& bytes, QString& text) {
    // Stateless makes a character cut off at the end an error, not something held back for a next
    // call that will not come.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    text = decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace

TRecordReader::TRecordReader(int fd, bool csv, qsizetype limit, const QString& encoding)
    : FFd(fd), FCsv(csv), FLimit(limit), FEncoding(encoding) {}

bool TRecordReader::ReadSome(QByteArray& into) {
    into.resize(1 << 16);
    for (;;) {
        const ssize_t n = ::read(FFd, into.data(), size_t(into.size()));
        // A signal came before any byte did; nothing was lost, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            into.clear();
            throw StreamReadError(SysErrorMessage(errno));
        }
        into.truncate(n);
        FRead += n;
        return n > 0;
    }
}

// Ensures that a byte stands at FPos, reading only once the buffer is used up. A refill replaces
// the buffer and resets FPos, so a position found before a call may not hold after it.
bool TRecordReader::Fill() {
    if (FPos < FBuffer.size()) return true;
    if (FEnd) return false;
    FPos = 0;
    QByteArray raw;
    bool more = ReadSome(raw);
    // FRead already counts this block, so this is the offset of its first byte: after 65536 bytes
    // and then 100 more it is 65536, and an error names bytes 65536 to 65635.
    const int64_t from = FRead - raw.size();
    if (!FStarted) {
        FStarted = true;
        // Enough bytes for any byte-order mark, however the input comes.
        QByteArray next;
        // A pipe may give one byte at a time, and FF FE alone would pass for UTF-16 when 00 00 is
        // still to come. Input shorter than four bytes ends the loop through more.
        while (more && raw.size() < 4 && (more = ReadSome(next)))
            raw += next;
        // A named encoding wins over a mark. The decoder lives on between blocks, so a character
        // split by a block's end is completed by the next one.
        if (!FEncoding.isEmpty()) {
            FDecoder.emplace(FEncoding.toLatin1().constData());
            if (!FDecoder->isValid())
                throw StreamReadError(
                    QStringLiteral("--batch-encoding names no known encoding: %1").arg(FEncoding));
        } else if (const auto mark = ByteOrderMarkOf(raw)) {
            // A UTF-8 mark is cut off without creating a decoder, so the bytes then pass through
            // as they are and are checked record by record.
            raw.remove(0, mark->Length);
            if (mark->Encoding != QStringDecoder::Utf8) {
                FDecoder.emplace(mark->Encoding);
                FEncoding = QString::fromLatin1(QStringConverter::nameForEncoding(mark->Encoding));
            }
        }
    }
    if (FDecoder) {
        QString text = FDecoder->decode(raw);
        if (FDecoder->hasError())
            throw StreamReadError(QStringLiteral("not valid %1 in bytes %2 to %3")
                                      .arg(FEncoding)
                                      .arg(from)
                                      .arg(FRead - 1));
        // Under a named encoding the mark was not cut from the bytes and may come out as U+FEFF.
        // Only the block at offset 0 is looked at, since later on it is ordinary text.
        if (from == 0 && text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
        FBuffer = text.toUtf8();
    } else {
        FBuffer = std::move(raw);
    }
    // Set before the call below, which relies on it to stop. A block can give no text without
    // being the last, for instance a lone mark or half a character, and then another is read.
    FEnd = !more;
    return FPos < FBuffer.size() || Fill();
}

bool TRecordReader::Get(char& c) {
    if (!Fill()) return false;
    c = FBuffer[FPos++];
    return true;
}

bool TRecordReader::Peek(char& c) {
    if (!Fill()) return false;
    c = FBuffer[FPos];
    return true;
}

bool TRecordReader::ReadLine(QByteArray& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    bool any = false;
    while (Fill()) {
        const qsizetype end = FBuffer.indexOf('\n', FPos);
        const qsizetype stop = end < 0 ? FBuffer.size() : end;
        // ReadLine returned as soon as the line passed the limit, so its tail is dropped on the
        // following call. The refused line thus counts once, and its tail is not taken for a line
        // of its own.
        if (FSkipping) {
            // The rest of a line already refused.
            FPos = end < 0 ? FBuffer.size() : end + 1;
            FSkipping = end < 0;
            continue;
        }
        any = true;
        // Tested before appending, so line does not outgrow the limit however long the input line
        // is. The limit counts UTF-8 bytes without the line end, and a line of just FLimit bytes
        // is still taken.
        if (line.size() + (stop - FPos) > FLimit) {
            // Refused at once; the rest of the line is passed over, not kept.
            tooLong = true;
            line.clear();
            FPos = end < 0 ? FBuffer.size() : end + 1;
            FSkipping = end < 0;
            return true;
        }
        line.append(FBuffer.constData() + FPos, stop - FPos);
        FPos = end < 0 ? FBuffer.size() : end + 1;
        if (end >= 0) return true;
    }
    // A last line without a line end still counts as one; if nothing but a refused line's tail was
    // left, this is false.
    return any;
}

// Works on single bytes: quotes, commas and line ends are ASCII, which does not occur inside a
// longer UTF-8 character. Faults only set flags and the scan goes on to the row's end, so the next
// call starts at a new row.
bool TRecordReader::NextCsvRow(QStringList& row, bool& broken, bool& invalid, bool& tooLong) {
    row.clear();
    broken = invalid = tooLong = false;
    QByteArray field;
    qsizetype bytes = 0;
    bool quoted = false, any = false, wasQuoted = false;
    char c = 0;
    auto add = [&](char ch) {
        // The count runs over the contents of the whole row, not of one field; separators and
        // enclosing quotes are left out. Content past the limit is still scanned but no longer
        // kept.
        if (++bytes > FLimit) tooLong = true;
        if (!tooLong) field += ch;
    };
    auto finish = [&] {
        QString text;
        if (!DecodeUtf8(field, text)) invalid = true;
        row.append(text);
        field.clear();
        wasQuoted = false;
    };
    while (Get(c)) {
        any = true;
        // Inside quotes, commas and line ends are data.
        if (quoted) {
            if (c != '"') {
                add(c);
                continue;
            }
            char next = 0;
            // A doubled quote stands for one, so "a""b" gives a"b. Peek leaves any other byte for
            // the outer loop, which must see the comma or line end after a closing quote.
            if (Peek(next) && next == '"') {
                Get(next);
                add('"');
            } else {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            // A quote may only open a field: ab"c" marks the row as broken.
            if (!field.isEmpty() || wasQuoted) broken = true;
            quoted = wasQuoted = true;
        } else if (c == ',') {
            finish();
        } else if (c == '\n' || c == '\r') {
            char next = 0;
            // CR, LF and CR LF each end a row. Left unread, the LF after a CR would count as a
            // blank row and shift the numbers of the records after it.
            if (c == '\r' && Peek(next) && next == '\n') Get(next);
            finish();
            return true;
        } else {
            if (wasQuoted) broken = true;
            add(c);
        }
    }
    // The input ended inside quotes. The row is still delivered, marked as broken, as is a sound
    // last row that has no line end.
    if (quoted) broken = true;
    if (!any) return false;
    finish();
    return true;
}

bool TRecordReader::Next(TRecord& record) {
    record = TRecord();
    return FCsv ? NextCsv(record) : NextJsonLine(record);
}

bool TRecordReader::NextJsonLine(TRecord& record) {
    QByteArray line;
    bool tooLong = false;
    // Numbered by their lines: a blank one is counted and skipped.
    for (;;) {
        if (!ReadLine(line, tooLong)) return false;
        ++FNumber;
        // A refused line comes back empty, so tooLong is tested first; otherwise it would be
        // skipped as blank and not reported.
        if (tooLong || !line.trimmed().isEmpty()) break;
    }
    record.Number = FNumber;
    if (tooLong) {
        record.Error = TooLongText(FLimit);
        return true;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (!doc.isObject()) {
        record.Error = error.error != QJsonParseError::NoError
                           ? QStringLiteral("not a JSON object: %1").arg(error.errorString())
                           : QStringLiteral("not a JSON object");
        return true;
    }
    // Looks at the text itself, because the parsed object no longer shows a key that was named
    // twice. It comes after the parse since RepeatedKey needs valid JSON.
    if (const auto fault = JsonObjectFault(line)) {
        record.Error = *fault;
        return true;
    }
    record = RecordOfJson(doc.object(), FNumber);
    return true;
}

bool TRecordReader::ReadCsvHeader() {
    bool broken = false, invalid = false, tooLong = false;
    if (!NextCsvRow(FHeader, broken, invalid, tooLong)) return false;
    ++FNumber; // numbered by their rows, the header's the first
    if (!FHeader.isEmpty() && FHeader[0].startsWith(QChar(0xFEFF))) FHeader[0].remove(0, 1);
    QSet<QString> seen;
    for (const QString& name : FHeader) {
        if (seen.contains(name)) {
            FHeaderError = QStringLiteral("the header names the column '%1' twice").arg(name);
            break;
        }
        seen.insert(name);
    }
    // Later tests overwrite earlier ones: a broken or overlong header is reported before bad
    // UTF-8, and that before a repeated name. The fault does not stop the reading; NextCsv puts it
    // on each record.
    if (invalid)
        FHeaderError = QStringLiteral(
            "the header is not valid UTF-8; --batch-encoding names another encoding");
    if (broken || tooLong) FHeaderError = QStringLiteral("the header is broken");
    return true;
}

bool TRecordReader::NextCsv(TRecord& record) {
    // Reads the header on the first call. Even a blank header row leaves one empty name in
    // FHeader, so it is not read again.
    if (FHeader.isEmpty() && FHeaderError.isEmpty() && !ReadCsvHeader()) return false;
    QStringList row;
    bool broken = false, invalid = false, tooLong = false;
    for (;;) {
        if (!NextCsvRow(row, broken, invalid, tooLong)) return false;
        ++FNumber;
        if (row.size() == 1 && row[0].isEmpty() && !tooLong) continue; // a blank row
        break;
    }
    record.Number = FNumber;
    // The order matters: an overlong row may be cut inside a character and so look invalid too,
    // and a broken one may have the wrong number of fields. The cause is named, not its effect.
    if (!FHeaderError.isEmpty())
        record.Error = FHeaderError;
    else if (tooLong)
        record.Error = TooLongText(FLimit);
    else if (broken)
        record.Error = QStringLiteral("a quoted CSV field is broken");
    else if (invalid)
        record.Error = QStringLiteral(
            "the record is not valid UTF-8; --batch-encoding names another encoding");
    else if (row.size() != FHeader.size())
        record.Error = QStringLiteral("the record has %1 fields, the header %2")
                           .arg(row.size())
                           .arg(FHeader.size());
    else
        for (qsizetype i = 0; i < row.size(); ++i)
            if (!row[i].isEmpty()) record.Fields.append({FHeader[i], row[i]}); // empty: left out
    return true;
}

namespace {

std::optional<QString> RepeatedKey(const QByteArray& json) {
    // The object's own keys are the strings at depth one that a colon
    // follows; the text is already known to be valid JSON.
    QList<QByteArray> keys;
    int depth = 0;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            const qsizetype start = i;
            // Steps over the whole string, so brackets inside it do not change depth. A backslash
            // takes the next byte with it, and \" does not end the string.
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
            if (depth != 1) continue;
            qsizetype next = i + 1;
            while (next < json.size() && QChar::isSpace(uchar(json[next])))
                ++next;
            // In {"a":{"b":1},"c":"a"} this collects "a" and "c": b stands at depth two, and the
            // last "a" has no colon after it.
            if (next < json.size() && json[next] == ':')
                keys.append(json.mid(start, i + 1 - start));
        }
    }
    QSet<QString> seen;
    for (const QByteArray& key : keys) {
        // Escapes read as JSON reads them, so "\u0061" and "a" are one key.
        const QString name = QJsonDocument::fromJson("[" + key + "]").array().at(0).toString();
        if (seen.contains(name)) return name;
        seen.insert(name);
    }
    return std::nullopt;
}

// Whether a raw control character (below U+0020) stands inside a string.
bool RawControlInString(const QByteArray& json) {
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        // As a signed char, a byte of a non-ASCII character would be negative and pass for a
        // control below 0x20.
        const uchar c = uchar(json[i]);
        if (!inString) {
            inString = c == '"';
        } else if (c == '\\') {
            ++i;
        } else if (c == '"') {
            inString = false;
        } else if (c < 0x20) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<QString> JsonObjectFault(const QByteArray& json) {
    if (RawControlInString(json))
        return QStringLiteral("the record holds a raw control character in a string; JSON writes "
                              "it escaped, as \\n or \\u0000");
    if (const auto key = RepeatedKey(json))
        return QStringLiteral("the record names the field '%1' twice").arg(*key);
    return std::nullopt;
}

std::optional<QString> JsonShapeFault(const QByteArray& json, const TJsonBounds& bounds,
                                      qsizetype* valuesRead) {
    // Each open list or object: the items it has had so far (its commas,
    // and one once anything stands in it).
    std::vector<qsizetype> items;
    std::vector<bool> filled;
    qsizetype values = 0;
    const auto fault = [&](const QString& what) { return std::optional<QString>(what); };
    // One loop with its own stack instead of recursion, so deeply nested text cannot exhaust the
    // call stack. It checks no grammar: a closing bracket too many is ignored.
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ']' || c == '}') {
            if (!items.empty()) items.pop_back(), filled.pop_back();
            continue;
        }
        // The first thing inside makes the count 1 and each comma adds one, so [1,2,3] counts 3
        // items and [] none.
        if (!items.empty() && !filled.back() && c != ',') {
            filled.back() = true;
            items.back() = 1;
        }
        if (c == ',') {
            if (!items.empty() && ++items.back() > bounds.Items)
                return fault(QStringLiteral("a JSON list or object holds more than %1 items")
                                 .arg(bounds.Items));
            continue;
        }
        if (c == ':') continue;
        // Lists and objects count as well: [1,2,3] is 4 values and {"a":1} is 3.
        if (++values > bounds.Values)
            return fault(QStringLiteral("the JSON holds more than %1 values").arg(bounds.Values));
        if (c == '[' || c == '{') {
            // Tested before the push: with a Depth of 64, the 64th level still opens and the 65th
            // is refused.
            if (int(items.size()) >= bounds.Depth)
                return fault(
                    QStringLiteral("the JSON is nested more than %1 deep").arg(bounds.Depth));
            items.push_back(0);
            filled.push_back(false);
        } else if (c == '"') {
            // A key counts as a value too: an object's members are bounded with it.
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
        } else {
            // A number, true, false or null: to its end.
            while (i + 1 < json.size() && !strchr(",]}: \t\n\r", json[i + 1]))
                ++i;
        }
    }
    // Set only when the text is within its bounds; after a fault the caller's variable is
    // unchanged.
    if (valuesRead) *valuesRead = values;
    return std::nullopt;
}

TRecord RecordOfJson(const QJsonObject& object, int64_t number) {
    TRecord record;
    record.Number = number;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isNull()) continue;
        QString text;
        // Only a list is taken as the thread's messages; a text under the same key becomes an
        // ordinary field.
        if (it.key() == u"messages" && it->isArray()) {
            record.Messages = it->toArray();
            continue;
        }
        if (!JsonText(*it, text)) {
            record.Error =
                QStringLiteral("field '%1' is not a text, number or truth value").arg(it.key());
            // A refused record must not carry the fields gathered before the bad one.
            record.Fields.clear();
            return record;
        }
        record.Fields.append({it.key(), text});
    }
    return record;
}

namespace {

// The marks and embeddings that reorder what follows them on a line: a
// stranger's text could make a log line read as another.
bool IsBidiControl(char16_t u) {
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
}

} // namespace

QString EscapeControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n')
            out += QStringLiteral("\\n");
        else if (u == u'\r')
            out += QStringLiteral("\\r");
        else if (u == u'\t')
            out += QStringLiteral("\\t");
        else if (u < 0x20 || u == 0x7F)
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QChar(u'0'));
        else if ((u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029 || IsBidiControl(u))
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QChar(u'0'));
        else
            out += c;
    }
    return out;
}
