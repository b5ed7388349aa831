/*
 * Turns a stream of JSON lines or CSV rows into card files, drawing them on several threads.
 * RunBatch's own thread reads the records, lays each over a copy of the base job and pushes the
 * result into a bounded queue, from which the workers take jobs to render. A bad record or a
 * failed card is reported and counted, and the batch goes on. The queue and the report are the
 * state the threads share, each behind its own mutex. The queue must be closed before the workers
 * are joined, and the totals are printed after that.
 */
#include "Batch.h"

#include "SysUtils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// JobOfRecord refuses names outside this list, and its last branch relies on that: whatever is
// neither handled earlier nor "time" is parsed as a scale. A name added here needs a branch there
// too.
const QStringList FieldNames = {
    QStringLiteral("avatar"),  QStringLiteral("nick"),  QStringLiteral("sign"),
    QStringLiteral("message"), QStringLiteral("font"),  QStringLiteral("width"),
    QStringLiteral("height"),  QStringLiteral("fixed"), QStringLiteral("time"),
    QStringLiteral("output"),  QStringLiteral("scale")};

// Ignores case and surrounding spaces. On false, value is left as it was.
bool ParseBool(const QString& text, bool& value) {
    const QString t = text.trimmed().toLower();
    if (t == u"true" || t == u"1" || t == u"yes") return value = true, true;
    if (t == u"false" || t == u"0" || t == u"no") return value = false, true;
    return false;
}

// A JSON value as the text the same option would take.
bool JsonText(const QJsonValue& v, QString& text) {
    // Seventeen significant digits keep a double exact, and 'g' drops trailing zeros: 400 becomes
    // "400", which StrToInt can read. Arrays and objects give false.
    if (v.isString())
        text = v.toString();
    else if (v.isDouble())
        text = QString::number(v.toDouble(), 'g', 17);
    else if (v.isBool())
        text = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else
        return false;
    return true;
}

} // namespace

// The device is held by reference, so it must outlive the reader.
TRecordReader::TRecordReader(QIODevice& in, bool csv) : FIn(in), FCsv(csv) {}

// Reads byte by byte and decodes a field as UTF-8 only when it is complete, so no character is
// split. Commas and line breaks inside quotes belong to the field: a,"b ""c""" gives a and b "c".
// A broken row is still read on to its end, so that the next call starts at a new row. False means
// that there was nothing left to read.
bool TRecordReader::NextCsvRow(QStringList& row, bool& broken) {
    row.clear();
    broken = false;
    QByteArray field;
    bool quoted = false, any = false, wasQuoted = false;
    char c = 0;
    auto finish = [&] {
        row.append(QString::fromUtf8(field));
        field.clear();
        wasQuoted = false;
    };
    while (FIn.getChar(&c)) {
        any = true;
        if (quoted) {
            if (c != '"') {
                field += c;
                continue;
            }
            char next = 0;
            // Looks ahead without consuming: a doubled quote is one literal quote, while a single
            // one closes the field and leaves the next byte for the main loop.
            if (FIn.peek(&next, 1) == 1 && next == '"') {
                FIn.getChar(&next);
                field += '"';
            } else {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            if (!field.isEmpty() || wasQuoted) broken = true;
            quoted = wasQuoted = true;
        } else if (c == ',') {
            finish();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r') {
                char next = 0;
                // Takes the LF of a CRLF pair, which would otherwise count as a blank row of its
                // own.
                if (FIn.peek(&next, 1) == 1 && next == '\n') FIn.getChar(&next);
            }
            finish();
            return true;
        } else {
            // Text after a closing quote, as in "a"b, breaks the row.
            if (wasQuoted) broken = true;
            field += c;
        }
    }
    if (quoted) broken = true;
    // With no byte read this is the end of the input; otherwise it is a last row without a line
    // break, which still counts.
    if (!any) return false;
    finish();
    return true;
}

// False means the end of the input. A malformed record returns true with Error set, so the caller
// can report it and read on. Numbers count records from 1, not lines: blank lines and the CSV
// header get none.
bool TRecordReader::Next(TRecord& record) {
    record = TRecord();
    if (!FCsv) {
        for (;;) {
            if (FIn.atEnd() && !FIn.bytesAvailable()) {
                if (!FIn.waitForReadyRead(-1) && FIn.atEnd()) return false;
            }
            QByteArray line = FIn.readLine();
            if (line.isEmpty() && FIn.atEnd()) return false;
            if (line.trimmed().isEmpty()) continue;
            record.Number = ++FNumber;
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
            if (!doc.isObject()) {
                record.Error =
                    error.error != QJsonParseError::NoError
                        ? QStringLiteral("not a JSON object: %1").arg(error.errorString())
                        : QStringLiteral("not a JSON object");
                return true;
            }
            const QJsonObject object = doc.object();
            for (auto it = object.begin(); it != object.end(); ++it) {
                // A null counts as a field left out, so the base job's value stays.
                if (it->isNull()) continue;
                QString text;
                if (!JsonText(*it, text)) {
                    record.Error = QStringLiteral("field '%1' is not a text, number or truth value")
                                       .arg(it.key());
                    return true;
                }
                record.Fields.append({it.key(), text});
            }
            return true;
        }
    }
    QStringList row;
    bool broken = false;
    if (FHeader.isEmpty()) {
        if (!NextCsvRow(FHeader, broken)) return false;
        // A byte order mark would otherwise stick to the first column's name and make it an
        // unknown field.
        if (!FHeader.isEmpty() && FHeader[0].startsWith(QChar(0xFEFF))) FHeader[0].remove(0, 1);
    }
    for (;;) {
        if (!NextCsvRow(row, broken)) return false;
        if (row.size() == 1 && row[0].isEmpty()) continue; // a blank line
        break;
    }
    record.Number = ++FNumber;
    if (broken) {
        record.Error = QStringLiteral("a quoted CSV field is broken");
        return true;
    }
    if (row.size() != FHeader.size()) {
        record.Error = QStringLiteral("the record has %1 fields, the header %2")
                           .arg(row.size())
                           .arg(FHeader.size());
        return true;
    }
    for (qsizetype i = 0; i < row.size(); ++i)
        if (!row[i].isEmpty()) record.Fields.append({FHeader[i], row[i]}); // empty: left out
    return true;
}

// Fields that the record leaves out keep the base job's values, and a name given twice takes the
// later value. Width and height stay text until all fields are read, so the settings' sizes and
// the record's go through the same conversion.
TCardJob JobOfRecord(const TCardJob& base, const TBatchSettings& settings, const TRecord& record) {
    if (!record.Error.isEmpty()) throw EConvertError(record.Error);
    TCardJob job = base;
    QString width = settings.Width, height = settings.Height, output;
    for (const auto& [name, value] : record.Fields) {
        if (!FieldNames.contains(name))
            throw EConvertError(QStringLiteral("unknown field '%1'").arg(name));
        if (name == u"avatar")
            job.Msg.FacePath = value;
        else if (name == u"nick")
            job.Msg.Nick = value;
        else if (name == u"sign")
            job.Msg.Sign = value;
        else if (name == u"message")
            job.Msg.MSG = WithCrLf(value);
        else if (name == u"font")
            job.Msg.Font = value;
        else if (name == u"width")
            width = value;
        else if (name == u"height")
            height = value;
        else if (name == u"output")
            output = value;
        else if (name == u"fixed") {
            if (!ParseBool(value, job.Fixed))
                throw EConvertError(QStringLiteral("'%1' is not a truth value").arg(value));
        } else {
            try {
                if (name == u"time")
                    job.Card.Moment = ParseMoment(value);
                else
                    job.Picture.Scale = job.Card.Scale = ParseScale(value);
            } catch (const TUsageError& e) {
                throw EConvertError(e.Message);
            }
        }
    }
    job.Msg.Height = StrToInt(height);
    job.Msg.Width = StrToInt(width);
    if (output.isEmpty()) {
        // Record 7 is named 000007 plus the suffix; the zeros keep names in record order when
        // sorted, up to 999999.
        output = QStringLiteral("%1.%2")
                     .arg(record.Number, 6, 10, QChar(u'0'))
                     .arg(PictureSuffix(job.Format));
    } else {
        // Cleaning comes before the check, so that a climb in the middle of a path shows at its
        // start: a/../../b.png becomes ../b.png and is refused, while a/../b.png becomes b.png and
        // is accepted.
        const QString clean = QDir::cleanPath(output);
        if (QDir::isAbsolutePath(output) || clean == u".." ||
            clean.startsWith(QStringLiteral("../")))
            throw EConvertError(
                QStringLiteral("the output '%1' is outside the output folder").arg(output));
        const auto format = PictureFormatOfName(clean);
        if (!format)
            throw EConvertError(
                QStringLiteral("the output must end in .bmp, .png, .jpg, .jpeg or .webp: %1")
                    .arg(output));
        // The name's ending overrides the format of the base job.
        job.Format = *format;
        output = clean;
    }
    job.Output = QDir(settings.OutDir).filePath(output);
    return job;
}

namespace {

// Cards waiting to be drawn; bounded, so memory stays flat however long
// the batch is.
class TQueue {
public:
    explicit TQueue(size_t capacity) : FCapacity(capacity) {}
    void Push(std::pair<int64_t, TCardJob> job) {
        std::unique_lock lock(FLock);
        // Holds the reading thread back while the queue is full, until a Pop makes room.
        FRoom.wait(lock, [&] { return FJobs.size() < FCapacity; });
        FJobs.push_back(std::move(job));
        FReady.notify_one();
    }
    bool Pop(std::pair<int64_t, TCardJob>& job) {
        std::unique_lock lock(FLock);
        FReady.wait(lock, [&] { return !FJobs.empty() || FClosed; });
        // Jobs still queued at Close are handed out first; false comes only once the queue is both
        // closed and empty.
        if (FJobs.empty()) return false;
        job = std::move(FJobs.front());
        FJobs.pop_front();
        FRoom.notify_one();
        return true;
    }
    void Close() {
        std::lock_guard lock(FLock);
        FClosed = true;
        // Wakes all waiting workers, since each has to see the end; a Push brings one job and
        // wakes one.
        FReady.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FReady, FRoom;
    std::deque<std::pair<int64_t, TCardJob>> FJobs;
    size_t FCapacity;
    bool FClosed = false;
};

// Counts, error lines and the progress bar, shared by the threads.
class TReport {
public:
    TReport(bool bar, int64_t total) : FBar(bar), FTotal(total) { FClock.start(); }
    void Written() {
        std::lock_guard lock(FLock);
        ++FWritten;
        Progress(false);
    }
    void Failed(int64_t number, const QString& message) {
        std::lock_guard lock(FLock);
        ++FFailed;
        // Returns to the start of the line and erases the bar, so the message gets a clean line;
        // Progress(true) then redraws the bar at once.
        if (FBar) PrintToStandardError(QStringLiteral("\r\033[K"));
        PrintToStandardError(QStringLiteral("record %1: %2\n").arg(number).arg(message));
        Progress(true);
    }
    int Finish() {
        std::lock_guard lock(FLock);
        if (FBar) PrintToStandardError(QStringLiteral("\r\033[K"));
        // The lower bound keeps the rate below from dividing by zero.
        const double seconds = std::max(FClock.nsecsElapsed() / 1e9, 1e-9);
        PrintToStandardError(
            QStringLiteral("%1 cards written, %2 records failed, %3 s, %4 cards/s\n")
                .arg(FWritten)
                .arg(FFailed)
                .arg(seconds, 0, 'f', 2)
                .arg(FWritten / seconds, 0, 'f', 0));
        return FFailed ? 1 : 0;
    }

private:
    // The caller must hold FLock; locking it again here would deadlock, as std::mutex is not
    // recursive. Unless now is set, the bar is redrawn at most every 100 ms.
    void Progress(bool now) {
        if (!FBar) return;
        const int64_t elapsed = FClock.elapsed();
        if (!now && elapsed - FShown < 100) return;
        FShown = elapsed;
        const int64_t done = FWritten + FFailed;
        const double rate = done / std::max(elapsed / 1000.0, 1e-3);
        QString line;
        if (FTotal > 0) {
            // With 45 of 200 done, 30 * 45 / 200 gives 6 marks and 24 spaces. The min keeps the
            // bar at 30 marks if the file has grown since it was counted.
            const int filled = int(30 * std::min<int64_t>(done, FTotal) / FTotal);
            line = QStringLiteral("[%1%2] %3/%4  %5 cards/s  %6 s left")
                       .arg(QString(filled, u'#'), QString(30 - filled, u' '))
                       .arg(done)
                       .arg(FTotal)
                       .arg(rate, 0, 'f', 0)
                       .arg(rate > 0 ? (FTotal - done) / rate : 0.0, 0, 'f', 0);
        } else {
            line = QStringLiteral("%1 done  %2 cards/s").arg(done).arg(rate, 0, 'f', 0);
        }
        PrintToStandardError(QStringLiteral("\r") + line);
    }

    std::mutex FLock;
    bool FBar;
    int64_t FTotal;
    QElapsedTimer FClock;
    // FShown starts far enough back that the first card shows at once: 0 - -1000 is over the 100
    // ms limit.
    int64_t FWritten = 0, FFailed = 0, FShown = -1000;
};

// Records in a file, for the progress bar; unknown (0) for a pipe.
int64_t CountRecords(const TBatchSettings& settings) {
    if (settings.Input == u"-") return 0;
    QFile file(settings.Input);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    // Counts with the same reader as the batch, so blank lines and malformed records are treated
    // alike. This reads the whole file an extra time, which RunBatch does only when a bar is
    // shown.
    TRecordReader reader(file, settings.Csv);
    TRecord record;
    int64_t n = 0;
    while (reader.Next(record))
        ++n;
    return n;
}

} // namespace

int RunBatch(const TCardJob& base, const TBatchSettings& settings) {
    QFile input;
    const bool stdinput = settings.Input == u"-";
    const bool opened = stdinput
                            ? input.open(stdin, QIODevice::ReadOnly)
                            : (input.setFileName(settings.Input), input.open(QIODevice::ReadOnly));
    if (!opened)
        throw FileOpenError(stdinput ? QStringLiteral("standard input")
                                     : QFileInfo(settings.Input).absoluteFilePath(),
                            input.errorString());
    TCardJob start = base;
    // Each card is whole when it appears; the disk is synced once at the end.
    start.Picture.Durable = false;
    // Replaces the base message only; a record's own message field still wins.
    if (!settings.MessageFile.isEmpty()) start.Msg.MSG = ReadMessageFile(settings.MessageFile);

    const bool bar = !settings.Quiet && ::isatty(STDERR_FILENO);
    TReport report(bar, bar ? CountRecords(settings) : 0);
    // Room for four jobs per worker: 8 workers give 32. Jobs must be at least 1, or the first Push
    // would wait forever.
    TQueue queue(size_t(settings.Jobs) * 4);
    std::vector<std::thread> workers;
    for (int i = 0; i < settings.Jobs; ++i)
        workers.emplace_back([&] {
            std::pair<int64_t, TCardJob> job;
            while (queue.Pop(job)) {
                // An exception leaving a thread's function would end the whole program, so
                // failures are caught for each card.
                try {
                    const QString folder = QFileInfo(job.second.Output).absolutePath();
                    if (!QDir().mkpath(folder))
                        throw FileCreateError(QFileInfo(job.second.Output).absoluteFilePath(),
                                              SysErrorMessage(errno ? errno : EACCES));
                    RenderCard(job.second);
                    report.Written();
                } catch (const Exception& e) {
                    report.Failed(job.first, FailureText(e));
                } catch (const std::exception& e) {
                    report.Failed(job.first, ErrorReportText(QString::fromLocal8Bit(e.what())));
                }
            }
        });

    TRecordReader reader(input, settings.Csv);
    TRecord record;
    std::set<QString> outputs;
    while (reader.Next(record)) {
        try {
            TCardJob job = JobOfRecord(start, settings, record);
            // The absolute, cleaned path makes different spellings of one file equal, so two
            // workers do not write the same file. The name stays claimed even if its first card
            // later fails to draw.
            const QString key = QDir::cleanPath(QFileInfo(job.Output).absoluteFilePath());
            if (!outputs.insert(key).second)
                throw EConvertError(QStringLiteral("the output '%1' is named by an earlier record")
                                        .arg(QDir(QFileInfo(settings.OutDir).absoluteFilePath())
                                                 .relativeFilePath(key)));
            queue.Push({record.Number, std::move(job)});
        } catch (const Exception& e) {
            report.Failed(record.Number, FailureText(e));
        }
    }
    // Without this the workers would wait in Pop forever and the joins below would not return.
    queue.Close();
    for (std::thread& t : workers)
        t.join();
    // One syncfs covers the file system that holds the output folder, in place of a sync for each
    // card. It comes after the joins, when the cards have been written.
    const int dir =
        ::open(QFile::encodeName(settings.OutDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::syncfs(dir);
        ::close(dir);
    }
    return report.Finish();
}
