/*
 * Checks batch rendering from the outside: most tests start the renderer as a child process
 * through Render, in a temporary folder of their own, then judge its exit code, its error text and
 * the files it left. Output is compared byte for byte between runs, which works because the runs
 * share one fixed time. Exit code 0 stands for a clean run, 1 for a batch with failed records and
 * 2 for a misused option. The last test calls RunBatch inside the test process instead, since it
 * has to make thread starts fail there.
 */
#include "Batch.h"
#include "TestSupport.h"
#include "ThreadGroup.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What one finished run left behind. Error text and output stay apart because a picture can be
// written to standard output while messages go to standard error.
struct TRun {
    // Stays -1 for a run that crashed, so it can't be mistaken for an exit code the tests expect.
    int Exit = -1;
    QString Err;
    QByteArray Out;
};

// Runs the renderer to its end with the input on its standard input. An empty folder leaves the
// child in the test's own working directory; otherwise relative names such as "out" or
// "missing.bmp" resolve against the given one.
TRun Render(const QStringList& args, const QByteArray& input = {},
            const QString& folder = QString()) {
    QProcess p;
    if (!folder.isEmpty()) p.setWorkingDirectory(folder);
    p.start(QStringLiteral(MARVOLET_RENDER), args);
    p.write(input);
    // Gives the child its end of input. Without it a run with "--batch -" would go on waiting for
    // more records.
    p.closeWriteChannel();
    // The limit is in milliseconds, so two minutes.
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardError()), p.readAllStandardOutput()};
}

// Every file under a folder, by its path inside it, with its bytes.
std::map<QString, QByteArray> Files(const QString& folder) {
    // The map is ordered by path, so two folders compare equal whatever order the directory
    // iterator finds their files in.
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = ReadFile(path);
    }
    return files;
}

// Put into the arguments wherever output must be repeatable: with the clock fixed, equal cards can
// be compared as equal bytes.
const QStringList At = {QStringLiteral("--time"), QStringLiteral("2026-12-16T09:30:00")};

// Of twelve lines, 1, 2 and 12 are drawn, 4 is blank and the other eight fail, each for a
// different reason. One failure is enough for exit code 1, though the batch runs on to its last
// record.
TEST(Batch, BadRecordsAreReportedAndTheBatchGoesOn) {
    QTemporaryDir dir;
    const QByteArray records = R"({"nick": "张三", "message": "你好", "output": "a/one.png"}
{"nick": "李四", "width": 300, "fixed": true, "height": "$64"}
not json

{"nick": "x", "colour": "red"}
{"width": "4x"}
{"avatar": "missing.bmp"}
{"fixed": true, "width": 100000, "height": 100000}
{"output": "../escape.png"}
{"output": "/tmp/absolute.png"}
{"output": "a/one.png"}
{"output": "c.bmp"}
)";
    // Records are numbered by their lines (the blank one counts), and one
    // worker reports them in that order, whether reading or drawing failed.
    const TRun run = Render(At + QStringList{QStringLiteral("--batch"), QStringLiteral("-"),
                                             QStringLiteral("--out-dir"), QStringLiteral("out"),
                                             QStringLiteral("--jobs"), QStringLiteral("1")},
                            records, dir.path());
    EXPECT_EQ(run.Exit, 1);
    const QStringList expected = {
        QStringLiteral("record 3: not a JSON object"),
        QStringLiteral("record 5: unknown field 'colour'"),
        QStringLiteral("record 6: width: '4x' is not a valid integer value."),
        QStringLiteral("record 7: Cannot open file \"%1\". No such file or directory.")
            .arg(dir.filePath(QStringLiteral("missing.bmp"))),
        QStringLiteral("record 8: Cannot create a picture of 100000 × 100000 pixels"),
        QStringLiteral("record 9: the output '../escape.png' is outside the output folder."),
        QStringLiteral("record 10: the output '/tmp/absolute.png' is outside the output folder."),
        QStringLiteral("record 11: the output 'a/one.png' is named by an earlier record."),
    };
    // Each search starts where the last line was found, so the order is tested as well as the
    // text. A line that is missing leaves the position alone, and the later ones are still looked
    // for.
    qsizetype at = 0;
    for (const QString& line : expected) {
        const qsizetype found = run.Err.indexOf(line, at);
        EXPECT_GE(found, 0) << line.toStdString() << "\n" << run.Err.toStdString();
        if (found >= 0) at = found;
    }
    EXPECT_TRUE(run.Err.contains(QStringLiteral("3 cards written, 8 records failed")))
        << run.Err.toStdString();
    // Record 2 names no output and so takes its number in six digits, 000002.png. The exact list
    // also shows that failed records left no file here.
    const auto files = Files(dir.filePath(QStringLiteral("out")));
    std::vector<QString> names;
    for (const auto& [name, bytes] : files)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("000002.png"),
                                           QStringLiteral("a/one.png"), QStringLiteral("c.bmp")}));
    // The record's height "$64" is hexadecimal: 6 * 16 + 4 = 100.
    EXPECT_EQ(QImage(dir.filePath(QStringLiteral("out/000002.png"))).size(), QSize(300, 100));
}

TEST(Batch, CsvWithQuotedFieldsAndTheCommandLinesDefaults) {
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("cards.csv"));
    // The first row holds a comma, a line break and doubled quotes inside quoted fields, and
    // leaves "fixed" empty. The second sets little but its output and "fixed", so its size has to
    // come from the command line.
    WriteFile(
        csv,
        "nick,message,output,fixed\r\n\"王,五\",\"两行\n\"\"消息\"\"\",w.png,\r\n,,d.png,1\r\n");
    const TRun run = Render(
        At + QStringList{QStringLiteral("--batch"), csv, QStringLiteral("--out-dir"),
                         dir.filePath(QStringLiteral("out")), QStringLiteral("--width"),
                         QStringLiteral("200"), QStringLiteral("--height"), QStringLiteral("90")});
    EXPECT_EQ(run.Exit, 0) << run.Err.toStdString();
    EXPECT_EQ(QImage(dir.filePath(QStringLiteral("out/d.png"))).size(), QSize(200, 90));
    // The same card from a single run is the same file.
    const QString single = dir.filePath(QStringLiteral("single.png"));
    // No --height is given here, while the batch had 90. The files can match only if that height
    // makes no difference to a card whose "fixed" is empty.
    ASSERT_EQ(Render(At + QStringList{QStringLiteral("--nick"), QStringLiteral("王,五"),
                                      QStringLiteral("--message"), QStringLiteral("两行\n\"消息\""),
                                      QStringLiteral("--width"), QStringLiteral("200"),
                                      QStringLiteral("-o"), single})
                  .Exit,
              0);
    EXPECT_EQ(ReadFile(dir.filePath(QStringLiteral("out/w.png"))), ReadFile(single));
}

// With a fixed moment a batch's files are those of single runs, whatever
// the number of jobs, and shards run apart (as GNU parallel runs them,
// here on this machine) give the same files again.
TEST(Batch, FilesDoNotDependOnJobsOrShards) {
    QTemporaryDir dir;
    QByteArray records;
    // Each %1 takes the index and %2 the scale, which is 2 for every third card: i = 3 gives nick
    // n3, output c/3.png and scale 2, while i = 4 gives scale 1.
    for (int i = 0; i < 40; ++i)
        records +=
            QStringLiteral(
                R"({"nick": "n%1", "message": "第 %1 张卡片 card %1", "output": "c/%1.png", "scale": %2})"
                "\n")
                .arg(i)
                .arg(i % 3 == 0 ? QStringLiteral("2") : QStringLiteral("1"))
                .toUtf8();
    const QString input = dir.filePath(QStringLiteral("cards.jsonl"));
    WriteFile(input, records);
    std::map<QString, QByteArray> reference;
    for (const int jobs : {1, 3}) {
        const QString out = dir.filePath(QStringLiteral("jobs%1").arg(jobs));
        const TRun run =
            Render(At + QStringList{QStringLiteral("--batch"), input, QStringLiteral("--out-dir"),
                                    out, QStringLiteral("--jobs"), QString::number(jobs)});
        ASSERT_EQ(run.Exit, 0) << run.Err.toStdString();
        const auto files = Files(out);
        EXPECT_EQ(files.size(), 40u);
        // The run with one job becomes the reference and the run with three is held against it.
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the bytes of forty pictures.
        if (reference.empty())
            reference = files;
        else
            EXPECT_TRUE(files == reference) << jobs;
    }
    // Card 7 can be repeated without a scale option because 7 % 3 is 1, which gave it scale 1 in
    // the batch.
    const QString single = dir.filePath(QStringLiteral("one.png"));
    ASSERT_EQ(
        Render(At + QStringList{QStringLiteral("--nick"), QStringLiteral("n7"),
                                QStringLiteral("--message"), QStringLiteral("第 7 张卡片 card 7"),
                                QStringLiteral("-o"), single})
            .Exit,
        0);
    EXPECT_EQ(ReadFile(single), reference[QStringLiteral("c/7.png")]);

    const QString parallel = QStandardPaths::findExecutable(QStringLiteral("parallel"));
    // The skip comes after the checks that need no outside tool, so those run on every machine.
    if (parallel.isEmpty()) GTEST_SKIP() << "GNU parallel is not installed";
    const QString out = dir.filePath(QStringLiteral("sharded"));
    QProcess p;
    p.setStandardInputFile(input);
    // Splits the input into shards of seven lines, so 40 records make five full shards and one of
    // five, run two at a time. Each shard counts its records from 1, so only the explicit output
    // names keep shards from writing the same numbered files.
    p.start(parallel,
            {QStringLiteral("--will-cite"), QStringLiteral("--pipe"), QStringLiteral("-N7"),
             QStringLiteral("--sshlogin"), QStringLiteral("2/:"),
             QStringLiteral(MARVOLET_RENDER) +
                 QStringLiteral(" --batch - --quiet --time 2026-12-16T09:30:00 --out-dir ") + out});
    ASSERT_TRUE(p.waitForFinished(120000));
    // GNU parallel exits with a nonzero code when a job fails, so this covers every shard.
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(Files(out) == reference);
}

// No record writes outside the out-dir, over the batch's own inputs, or
// over another record's output under a second name; what a record holds
// cannot forge a line of the report.
// A batch cut short and run again with --resume draws only what is missing
// or not whole, says how many it passed over, and ends with the files one
// whole run gives.
TEST(Batch, AResumedBatchDrawsOnlyWhatIsMissingOrCut) {
    QTemporaryDir dir;
    QByteArray records;
    const QStringList formats = {QStringLiteral("png"), QStringLiteral("jpg"),
                                 QStringLiteral("bmp"), QStringLiteral("webp")};
    // The four formats take turns, so c0 and c4 are PNG, c1 and c5 JPEG, c2 BMP and c3 WebP.
    for (int i = 0; i < 12; ++i)
        records += QStringLiteral(R"({"nick": "n%1", "output": "c%1.%2"})"
                                  "\n")
                       .arg(i)
                       .arg(formats[i % 4])
                       .toUtf8();
    const QString batch = dir.filePath(QStringLiteral("b.jsonl"));
    WriteFile(batch, records);
    const QString whole = dir.filePath(QStringLiteral("whole")),
                  cut = dir.filePath(QStringLiteral("cut"));
    // Both folders start as the same complete batch; one is then damaged and the other stays as
    // the reference.
    for (const QString& out : {whole, cut})
        ASSERT_EQ(Render(QStringList{QStringLiteral("--batch"), batch, QStringLiteral("--out-dir"),
                                     out, QStringLiteral("--quiet")} +
                         At)
                      .Exit,
                  0);
    // Two gone, and one of each format cut short as a kill would leave it.
    QFile::remove(cut + QStringLiteral("/c0.png"));
    QFile::remove(cut + QStringLiteral("/c5.jpg"));
    for (const QString& name : {QStringLiteral("c4.png"), QStringLiteral("c1.jpg"),
                                QStringLiteral("c2.bmp"), QStringLiteral("c3.webp")}) {
        const QByteArray bytes = ReadFile(cut + u'/' + name);
        // Only the last seven bytes go, so each file still exists and still opens with its
        // format's header. A check of the name or the first bytes alone would take it for whole.
        WriteFile(cut + u'/' + name, bytes.left(bytes.size() - 7));
    }
    const TRun resumed =
        Render(QStringList{QStringLiteral("--batch"), batch, QStringLiteral("--out-dir"), cut,
                           QStringLiteral("--quiet"), QStringLiteral("--resume")} +
               At);
    ASSERT_EQ(resumed.Exit, 0) << resumed.Err.toStdString();
    // Two removed and four cut make six to draw, and the other six of the twelve are skipped. The
    // summary has to appear even with --quiet, and first.
    EXPECT_TRUE(resumed.Err.startsWith(QStringLiteral("6 cards written, 6 whole already, skipped")))
        << resumed.Err.toStdString();
    EXPECT_EQ(Files(cut), Files(whole));
    EXPECT_EQ(Render({QStringLiteral("--resume")}).Exit, 2); // for batches only
}

// Fills the output folder with names that lead elsewhere or must not be overwritten, and aims one
// record at each. Just the last record, plain.png, may be written.
TEST(Batch, ARecordWritesOnlyItsOwnFileBeneathTheOutDir) {
    QTemporaryDir dir;
    auto path = [&](const char* name) { return dir.filePath(QString::fromUtf8(name)); };
    ASSERT_TRUE(QDir().mkpath(path("outside")));
    ASSERT_TRUE(QDir().mkpath(path("out")));
    WriteFile(path("outside/victim.png"), "keep");
    // Link targets are relative to the folder holding the link, so these lead from "out" to its
    // sibling "outside".
    ASSERT_TRUE(QFile::link(QStringLiteral("../outside"), path("out/linkdir")));
    ASSERT_TRUE(QFile::link(QStringLiteral("../outside/victim.png"), path("out/victim.png")));
    // The target doesn't exist, so writing through the link would create a new file outside; the
    // listing of "outside" further down would show it.
    ASSERT_TRUE(QFile::link(QStringLiteral("../outside/dangle.png"), path("out/dangle.png")));
    const QString avatar = path("out/face.bmp");
    ASSERT_TRUE(QFile::copy(QStringLiteral(MARVOLET_AVATAR), avatar));
    WriteFile(path("out/first.png"), "earlier");
    // Both names now share one file, so writing through either would change the other. That is why
    // records 7 and 8 are both refused.
    ASSERT_EQ(::link(QFile::encodeName(path("out/first.png")).constData(),
                     QFile::encodeName(path("out/second.png")).constData()),
              0);
    // A name inside that is a file outside too, and a FIFO no one reads.
    ASSERT_EQ(::link(QFile::encodeName(path("outside/victim.png")).constData(),
                     QFile::encodeName(path("out/hard.png")).constData()),
              0);
    // Opening a FIFO for writing normally blocks until someone reads it, so a renderer that opened
    // this one could hang instead of reporting.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("out/fifo.png")).constData(), 0600), 0);
    WriteFile(path("out/plain.png"), "earlier");
    // The batch file itself lies in the output folder under a picture's name, so record 5 can aim
    // at it. Its extension says nothing about its format, hence the explicit option.
    const QString batch = path("out/cards.png"); // JSON Lines, by --batch-format
    WriteFile(batch, R"({"output": "linkdir/escape.png"}
{"output": "victim.png"}
{"output": "dangle.png"}
{"output": "nul\u0000part.bmp"}
{"output": "cards.png"}
{"avatar": "out/face.bmp", "output": "face.bmp"}
{"output": "first.png"}
{"output": "second.png"}
{"nick\nrecord 99: forged\u001b[2J": 1}
{"output": "hard.png"}
{"output": "fifo.png"}
{"output": "plain.png"}
)");
    const TRun run = Render(
        At + QStringList{QStringLiteral("--batch"), batch, QStringLiteral("--batch-format"),
                         QStringLiteral("jsonl"), QStringLiteral("--out-dir"),
                         QStringLiteral("out"), QStringLiteral("--jobs"), QStringLiteral("256")},
        {}, dir.path());
    EXPECT_EQ(run.Exit, 1);
    const QStringList expected = {
        QStringLiteral(
            "record 1: the output 'linkdir/escape.png' leads outside the output folder."),
        QStringLiteral("record 2: the output 'victim.png' leads outside the output folder."),
        QStringLiteral("record 3: the output 'dangle.png' leads outside the output folder."),
        QStringLiteral("record 4: the output 'nul\\x00part.bmp' holds a control character."),
        QStringLiteral("record 5: the output 'cards.png' is an input of the batch."),
        QStringLiteral("record 6: the output 'face.bmp' is an input of the batch."),
        QStringLiteral("record 7: the output 'first.png' is a hard link to another file."),
        QStringLiteral("record 8: the output 'second.png' is a hard link to another file."),
        QStringLiteral("record 9: unknown field 'nick\\nrecord 99: forged\\x1b[2J'\n"),
        QStringLiteral("record 10: the output 'hard.png' is a hard link to another file."),
        QStringLiteral("record 11: the output 'fifo.png' is not a regular file."),
        QStringLiteral("1 card written, 11 records failed"),
        QStringLiteral("--jobs 256 is more than the"),
    };
    // Looked for anywhere in the report, unlike in the one-job test, since several workers may
    // report in any order.
    for (const QString& line : expected)
        EXPECT_TRUE(run.Err.contains(line)) << line.toStdString() << "\n" << run.Err.toStdString();
    // Had the line break in record 9's field name been printed raw, the report would hold a line
    // that seems to come from record 99.
    EXPECT_FALSE(run.Err.contains(QStringLiteral("\nrecord 99")));
    EXPECT_EQ(ReadFile(path("outside/victim.png")), QByteArray("keep"));
    EXPECT_EQ(QDir(path("outside")).entryList(QDir::Files),
              QStringList{QStringLiteral("victim.png")});
    EXPECT_EQ(ReadFile(path("out/first.png")), QByteArray("earlier"));
    // An ordinary file with a single name is replaced: the text "earlier" is now a card of the
    // default size.
    EXPECT_TRUE(QImage(path("out/plain.png")).size() == QSize(345, 88));
    EXPECT_EQ(ReadFile(path("out/face.bmp")), ReadFile(QStringLiteral(MARVOLET_AVATAR)));
}

// A batch named by a FIFO, /dev/stdin or a pipe is read to its end; an
// avatar that is a FIFO is refused at once instead of waited on.
TEST(Batch, PipesAreReadToTheirEndAndAFifoAvatarIsRefused) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("records"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QByteArray records = "{\"nick\": \"a\"}\n{\"nick\": \"b\", \"avatar\": \"records\"}\n";
    // Opening the FIFO for writing waits until the renderer opens it for reading, so it needs a
    // thread of its own, started before Render blocks this one.
    std::thread writer([&] {
        QFile f(fifo);
        if (f.open(QIODevice::WriteOnly)) f.write(records);
    });
    TRun run = Render(At + QStringList{QStringLiteral("--batch"), fifo, QStringLiteral("--out-dir"),
                                       QStringLiteral("fifo")},
                      {}, dir.path());
    writer.join();
    EXPECT_EQ(run.Exit, 1);
    // The avatar "records" is the very FIFO the batch was read from; the relative name is reported
    // as its full path.
    EXPECT_TRUE(run.Err.contains(QStringLiteral("record 2: Cannot open file \"%1\". It is not a "
                                                "regular file.")
                                     .arg(fifo)))
        << run.Err.toStdString();
    EXPECT_TRUE(run.Err.contains(QStringLiteral("1 card written, 1 record failed")));
    // Render feeds the child through a pipe, so /dev/stdin is here a stream of unknown length too.
    run = Render(At + QStringList{QStringLiteral("--batch"), QStringLiteral("/dev/stdin"),
                                  QStringLiteral("--out-dir"), QStringLiteral("stdin")},
                 "{\"nick\": \"a\"}\n{\"nick\": \"b\"}\n", dir.path());
    EXPECT_EQ(run.Exit, 0) << run.Err.toStdString();
    EXPECT_EQ(Files(dir.filePath(QStringLiteral("stdin"))).size(), 2u);
}

TEST(Batch, StandardOutputCarriesThePicture) {
    const TRun png = Render(At + QStringList{QStringLiteral("-o"), QStringLiteral("-")});
    ASSERT_EQ(png.Exit, 0) << png.Err.toStdString();
    // The escape ends at P, which is no hexadecimal digit, so the prefix is the byte 0x89 followed
    // by "PNG".
    EXPECT_TRUE(png.Out.startsWith("\x89PNG"));
    EXPECT_EQ(QImage::fromData(png.Out).size(), QSize(345, 88));
    // "-" has no extension to choose a format by, so --format does; the run above shows that PNG
    // is used without it.
    const TRun bmp = Render(At + QStringList{QStringLiteral("-o"), QStringLiteral("-"),
                                             QStringLiteral("--format"), QStringLiteral("bmp")});
    EXPECT_TRUE(bmp.Out.startsWith("BM"));
    const TRun jpeg = Render(At + QStringList{QStringLiteral("-o"), QStringLiteral("-"),
                                              QStringLiteral("--format"), QStringLiteral("jpeg")});
    EXPECT_TRUE(jpeg.Out.startsWith("\xFF\xD8\xFF"));
}

} // namespace

// With no thread to start, the batch draws each record itself and ends with
// its summary.
TEST(Batch, WithNoThreadToStartEveryCardIsStillDrawn) {
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("cards.jsonl"));
    WriteFile(records, "{\"nick\": \"a\"}\n{\"width\": \"x\"}\n{\"nick\": \"c\"}\n");
    // RunBatch is called directly, with no command line to parse, so the base card and the
    // settings are filled in by hand. Width and height are given as text.
    TCardJob base;
    base.Msg.FacePath = QStringLiteral(MARVOLET_AVATAR);
    base.Msg.Font = QStringLiteral("宋体");
    TBatchSettings settings;
    settings.Input = records;
    settings.OutDir = dir.filePath(QStringLiteral("out"));
    settings.Jobs = 4;
    settings.Quiet = true;
    settings.Width = QStringLiteral("400");
    settings.Height = QStringLiteral("300");
    // The setting belongs to the whole process, so it is put back to 0 before the checks;
    // otherwise later tests would be left without threads.
    TThreadGroup::FailStartsForTesting(1 << 20);
    // The report goes to this process's own standard error, so it is captured around the call.
    testing::internal::CaptureStderr();
    const int status = RunBatch(base, settings);
    const std::string report = testing::internal::GetCapturedStderr();
    TThreadGroup::FailStartsForTesting(0);
    EXPECT_EQ(status, 1);
    EXPECT_NE(report.find("record 2: "), std::string::npos) << report;
    EXPECT_NE(report.find("2 cards written, 1 record failed"), std::string::npos) << report;
    // The failed second record keeps its number, so the files are 000001 and 000003 with a gap
    // between them.
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("out/000001.png"))));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("out/000003.png"))));
}
