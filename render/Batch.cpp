#include "Batch.h"
#include "PictureWords.h"
#include "ThreadJob.h"
#include "WorkQueue.h"

#include "Errors.h"
#include "StrToInt.h"
#include "ThreadBudget.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A record waiting for a worker: the card to draw, or why it cannot be,
// reported by the worker in its turn, so that one worker reports every
// record in order.
struct TQueued {
    int64_t Number = 0;
    TCardJob Job;
    QString Failure;
};

// Counts, error lines and the progress bar, shared by the threads.
class TReport {
public:
    TReport(bool bar, int64_t total, bool resume) : FBar(bar), FResume(resume), FTotal(total) {
        FClock.start();
    }
    void Written() {
        std::lock_guard lock(FLock);
        ++FWritten;
        Progress(false);
    }
    void Skipped() {
        std::lock_guard lock(FLock);
        ++FSkipped;
        Progress(false);
    }
    void Failed(int64_t number, const QString& message) {
        std::lock_guard lock(FLock);
        ++FFailed;
        if (FBar) PrintToStandardError(QStringLiteral("\r\033[K"));
        PrintToStandardError(QStringLiteral("record %1: %2\n").arg(number).arg(message));
        Progress(true);
    }
    int Finish() {
        std::lock_guard lock(FLock);
        if (FBar) PrintToStandardError(QStringLiteral("\r\033[K"));
        const double seconds = std::max(FClock.nsecsElapsed() / 1e9, 1e-9);
        const QString skipped =
            FResume ? QStringLiteral(", %1 whole already, skipped").arg(FSkipped) : QString();
        PrintToStandardError(QStringLiteral("%1 %2 written%7, %3 %4 failed, %5 s, %6 cards/s\n")
                                 .arg(FWritten)
                                 .arg(FWritten == 1 ? u"card" : u"cards")
                                 .arg(FFailed)
                                 .arg(FFailed == 1 ? u"record" : u"records")
                                 .arg(seconds, 0, 'f', 2)
                                 .arg(FWritten / seconds, 0, 'f', 0)
                                 .arg(skipped));
        return FFailed ? 1 : 0;
    }

private:
    void Progress(bool now) {
        if (!FBar) return;
        const int64_t elapsed = FClock.elapsed();
        if (!now && elapsed - FShown < 100) return;
        FShown = elapsed;
        const int64_t done = FWritten + FFailed + FSkipped;
        const double rate = done / std::max(elapsed / 1000.0, 1e-3);
        QString line;
        if (FTotal > 0) {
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
    bool FResume; // skipped records are said
    int64_t FTotal;
    QElapsedTimer FClock;
    int64_t FWritten = 0, FFailed = 0, FSkipped = 0, FShown = -1000;
};

// Records in a file, for the progress bar; unknown (0) for a pipe.
int64_t CountRecords(int input, bool csv, const QString& encoding) {
    struct stat st {};
    if (::fstat(input, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t start = ::lseek(input, 0, SEEK_CUR);
    int64_t n = 0;
    try {
        TRecordReader reader(input, csv, TRecordReader::MaxRecordBytes, encoding);
        TRecord record;
        while (reader.Next(record))
            ++n;
    } catch (const Exception&) {
        n = 0;
    }
    ::lseek(input, start, SEEK_SET);
    return n;
}

// A file by its identity, whatever name reaches it.
struct TIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    auto operator<=>(const TIdentity&) const = default;
};

std::optional<TIdentity> IdentityOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return TIdentity{st.st_dev, st.st_ino};
}

// What the batch has read and written so far, so that no record writes
// over the batch's inputs or over another record's output.
// An exact set of short byte strings, kept back to back in one buffer with
// an open-addressing table of their places: some 24 bytes a key beside the
// key itself, where a node-based set takes over a hundred.
class TKeySet {
public:
    // False when the key is in the set already.
    bool Insert(std::string_view key) {
        if ((FCount + 1) * 2 > FSlots.size()) Grow();
        const size_t mask = FSlots.size() - 1;
        for (size_t i = std::hash<std::string_view>()(key) & mask;; i = (i + 1) & mask) {
            if (FSlots[i] == 0) {
                FSlots[i] = Append(key) + 1;
                ++FCount;
                return true;
            }
            if (KeyAt(FSlots[i] - 1) == key) return false;
        }
    }

private:
    uint64_t Append(std::string_view key) {
        const uint64_t at = FBytes.size();
        const auto size = uint32_t(key.size());
        FBytes.append(reinterpret_cast<const char*>(&size), sizeof size);
        FBytes.append(key);
        return at;
    }
    std::string_view KeyAt(uint64_t at) const {
        uint32_t size = 0;
        std::memcpy(&size, FBytes.data() + at, sizeof size);
        return std::string_view(FBytes.data() + at + sizeof size, size);
    }
    void Grow() {
        std::vector<uint64_t> old(std::max<size_t>(1024, FSlots.size() * 2), 0);
        old.swap(FSlots);
        const size_t mask = FSlots.size() - 1;
        for (const uint64_t slot : old) {
            if (slot == 0) continue;
            size_t i = std::hash<std::string_view>()(KeyAt(slot - 1)) & mask;
            while (FSlots[i] != 0)
                i = (i + 1) & mask;
            FSlots[i] = slot;
        }
    }

    std::string FBytes;
    std::vector<uint64_t> FSlots;
    size_t FCount = 0;
};

// What the batch has read and written so far, so that no record writes
// over the batch's inputs or over another record's output: the folder and
// name each record's target has, and the identity of each file it replaces.
class TOutputsSeen {
public:
    void AddInput(const std::optional<TIdentity>& input) {
        if (input) FInputs.insert(*input);
    }
    // Raises the record's error when its target is taken.
    void Claim(const TWriteTarget& target, const QString& shown) {
        struct stat folder {};
        ::fstat(target.Folder ? target.Folder->Get() : -1, &folder);
        if (target.Exists && S_ISREG(target.Status.st_mode)) {
            const TIdentity file{target.Status.st_dev, target.Status.st_ino};
            if (FInputs.contains(file))
                throw EConvertError(
                    QStringLiteral("the output '%1' is an input of the batch").arg(shown));
            if (!FKeys.Insert(Key('F', file, {}))) throw Taken(shown);
        }
        // Folders are few: each is known by a small number.
        const auto [it, added] = FFolders.try_emplace(TIdentity{folder.st_dev, folder.st_ino},
                                                      uint32_t(FFolders.size()));
        const TIdentity place{dev_t(it->second), 0};
        if (!FKeys.Insert(Key('N', place, target.Name))) throw Taken(shown);
    }

private:
    static std::string Key(char kind, const TIdentity& id, const QByteArray& name) {
        std::string key(1, kind);
        if (kind == 'N') {
            const auto folder = uint32_t(id.Device);
            key.append(reinterpret_cast<const char*>(&folder), sizeof folder);
        } else {
            key.append(reinterpret_cast<const char*>(&id.Device), sizeof id.Device);
            key.append(reinterpret_cast<const char*>(&id.Inode), sizeof id.Inode);
        }
        key.append(name.constData(), size_t(name.size()));
        return key;
    }
    static EConvertError Taken(const QString& shown) {
        return EConvertError(
            QStringLiteral("the output '%1' is named by an earlier record").arg(shown));
    }
    std::set<TIdentity> FInputs;
    std::map<TIdentity, uint32_t> FFolders;
    TKeySet FKeys;
};

} // namespace

namespace {

// A fault of ours (memory, a thread) as a record's failure is shown.
QString FaultText(const std::exception& e) {
    return EscapeControls(ErrorReportText(e));
}

// One record drawn and written, or its failure reported.
void DrawQueued(const TQueued& job, TReport& report) {
    if (!job.Failure.isEmpty()) {
        report.Failed(job.Number, job.Failure);
        return;
    }
    try {
        RenderCard(job.Job);
        ReportMissingFaces();
        report.Written();
    } catch (const Exception& e) {
        report.Failed(job.Number, FailureText(e));
    } catch (const std::exception& e) {
        report.Failed(job.Number, FaultText(e));
    }
}

// Whether a record's output is already a whole picture (a batch resumed):
// the safe writer never leaves a partial file, but a copy into a shared
// file in place may be cut short by a kill.
bool IsWhole(const TWriteTarget& target) {
    if (!target.Exists || !S_ISREG(target.Status.st_mode) || !target.Folder) return false;
    const TFd file(::openat(target.Folder->Get(), target.Name.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return file && IsWholePicture(file.Get());
}

// The errno of syncing the folder's file system, 0 when every card is on disk.
int SyncFolder(const QString& path) {
    const TFd dir(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    return ::syncfs(dir.Get()) == 0 ? 0 : errno;
}

} // namespace

namespace {

// The batch's input, open: a file, or standard input.
struct TBatchInput {
    TFd Opened;
    int Fd = STDIN_FILENO;
    QString Path; // as it is named in messages
};

TBatchInput OpenInput(const QString& input) {
    TBatchInput in;
    if (input == u"-") {
        in.Path = QStringLiteral("standard input");
        return in;
    }
    in.Path = QFileInfo(input).absoluteFilePath();
    in.Opened = TFd(::open(QFile::encodeName(input).constData(), O_RDONLY | O_CLOEXEC));
    if (!in.Opened) throw FileOpenError(in.Path, SysErrorMessage(errno));
    in.Fd = in.Opened.Get();
    return in;
}

// What a batch's records are read against: the card they start from, the
// folder and the outputs claimed so far.
struct TBatchContext {
    const TBatchSettings& Settings;
    TCardJob Start;
    TRequestRules Rules;
    TOutputFolder Folder;
    TOutputsSeen Seen;
    QString LastAvatar; // most records share their avatar: it is looked up once
};

// A record as a worker takes it: its card, or why it cannot be drawn;
// nothing when a resumed batch has its output whole already.
std::optional<TQueued> QueuedOf(TBatchContext& batch, const TRecord& record) {
    try {
        TCardJob job = JobOfRecord(batch.Start, record, batch.Rules);
        if (job.Msg.FacePath != batch.LastAvatar) {
            batch.Seen.AddInput(IdentityOf(job.Msg.FacePath));
            batch.LastAvatar = job.Msg.FacePath;
        }
        job.Target = batch.Folder.Resolve(job.Output);
        batch.Seen.Claim(*job.Target, job.Output);
        job.Output = job.Target->FullPath;
        if (batch.Settings.Resume && IsWhole(*job.Target)) return std::nullopt;
        return TQueued{record.Number, std::move(job), {}};
    } catch (const Exception& e) {
        return TQueued{record.Number, {}, FailureText(e)};
    } catch (const std::exception& e) {
        return TQueued{record.Number, {}, FaultText(e)};
    }
}

// How reading the records ended, when not at their end.
struct TReadEnd {
    std::optional<EReadError> Error;
    std::optional<QString> Failure; // a fault of ours while reading, such as memory
};

// Reads every record, handing each to hand (or counting it skipped).
template <class THand>
TReadEnd ReadRecords(TBatchContext& batch, int input, TReport& report, THand hand) {
    const TBatchSettings& settings = batch.Settings;
    TRecordReader reader(input, settings.Csv, TRecordReader::MaxRecordBytes,
                         settings.BatchEncoding);
    TRecord record;
    for (;;) {
        try {
            if (!reader.Next(record)) return {};
        } catch (const EReadError& e) {
            return {e, std::nullopt};
        } catch (const std::exception& e) {
            return {std::nullopt, FaultText(e)};
        }
        if (std::optional<TQueued> queued = QueuedOf(batch, record))
            hand(std::move(*queued));
        else
            report.Skipped();
    }
}

// The exit status once every card is drawn: every card is whole on disk
// only once the folder's sync succeeds, and a failure is said.
int FinishBatch(TReport& report, const TOutputFolder& folder, const TReadEnd& end,
                const QString& inputPath) {
    const int syncError = SyncFolder(folder.Path());
    int status = report.Finish();
    if (syncError) {
        PrintToStandardError(
            QStringLiteral("marvolet-render: the pictures may not be on disk: %1\n")
                .arg(PathReason(folder.Path(), syncError)));
        status = std::max(status, 1);
    }
    if (end.Failure) throw EOutOfResources(*end.Failure);
    if (end.Error)
        throw StreamReadError(QStringLiteral("%1: %2").arg(inputPath, end.Error->Detail()));
    return status;
}

} // namespace

int RunBatch(const TCardJob& base, const TBatchSettings& settings) {
    const TBatchInput input = OpenInput(settings.Input);
    TBatchContext batch{settings, base, {}, TOutputFolder(settings.OutDir), {}, {}};
    // Each card is whole when it appears; the disk is synced once at the end.
    batch.Start.Picture.Durable = false;
    if (!settings.MessageFile.isEmpty())
        batch.Start.Msg.MSG = ReadMessageFile(settings.MessageFile, settings.Encoding);
    batch.Rules.Width = settings.Width;
    batch.Rules.Height = settings.Height;
    struct stat inputStatus {};
    if (::fstat(input.Fd, &inputStatus) == 0 && S_ISREG(inputStatus.st_mode))
        batch.Seen.AddInput(TIdentity{inputStatus.st_dev, inputStatus.st_ino});
    if (!settings.MessageFile.isEmpty()) batch.Seen.AddInput(IdentityOf(settings.MessageFile));

    const bool bar = !settings.Quiet && ::isatty(STDERR_FILENO);
    TReport report(bar, bar ? CountRecords(input.Fd, settings.Csv, settings.BatchEncoding) : 0,
                   settings.Resume);
    // The workers hold the budget's shares: the first is this thread's own,
    // which only reads records while they draw.
    const TExtraThreads extra(settings.Jobs - 1);
    const int jobs = 1 + extra.Count();
    // Records waiting for the workers; bounded, so memory stays flat however
    // long the batch is.
    TWorkQueue<TQueued> queue(size_t(jobs) * 4);
    TThreadGroup workers(jobs, [&](int) {
        TQueued job;
        while (queue.Pop(job)) {
            DrawQueued(job, report);
            job = {}; // the record is not kept until the next one
        }
    });
    // However the reading ends, the workers are let go before they are
    // joined; with none started, this thread draws each record itself.
    const struct TLetGo {
        TWorkQueue<TQueued>& Queue;
        ~TLetGo() { Queue.Close(); }
    } letGo{queue};
    const TReadEnd end = ReadRecords(batch, input.Fd, report, [&](TQueued job) {
        if (workers.Count() == 0)
            DrawQueued(job, report);
        else
            queue.Push(std::move(job));
    });
    queue.Close();
    workers.Join();
    return FinishBatch(report, batch.Folder, end, input.Path);
}
