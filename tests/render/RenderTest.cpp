/*
 * Runs the built marvolet-render program as a child process and judges it from outside: by its
 * exit status, its standard error and the files it leaves. The statuses tested are 0 for success,
 * 1 for a job that failed and 2 for a command line that was refused. Render() starts a run and
 * gathers its status and errors; tests that need their own environment, a kill or another user
 * drive QProcess themselves. The fixture gives a test a folder of its own, so what is found there
 * after a run came from that test. Pictures are mostly compared byte for byte, which holds only
 * while the drawn moment is pinned.
 */
#include "BmpCodec.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one run left behind; Exit is -1 when the program did not end by itself.
struct TRun {
    int Exit = -1;
    QString Err;
};

// Runs the program to its end, with input as its standard input, and collects the result. Another
// program path lets a test run a copy of it or a link to it.
TRun Render(const QStringList& args, const QString& program = QStringLiteral(MARVOLET_RENDER),
            const QByteArray& input = {}) {
    QProcess p;
    p.start(program, args);
    p.write(input);
    // Closing the channel is what gives a child reading "-" its end of input; left open, the child
    // would wait for more until the time below ran out.
    p.closeWriteChannel();
    p.waitForFinished(30000);
    // A crash becomes -1, so it cannot pass for one of the statuses 0, 1 or 2 that the tests
    // expect.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardError())};
}

// GoogleTest builds a new fixture object for each test, so no file carries over from one test to
// the next.
class RenderTest : public testing::Test {
protected:
    // Gives a path inside Dir without creating anything; the name may hold a subfolder, which must
    // then exist before a file is written there.
    QString Out(const QString& name) { return Dir.filePath(name); }
    // A fixed moment for the card. Without it two runs could draw different times, and comparing
    // their bytes would prove nothing.
    const QStringList At = {QStringLiteral("--time"), QStringLiteral("2026-12-16T09:30:00")};
    // Deleted with its contents when the fixture goes.
    QTemporaryDir Dir;
};

TEST_F(RenderTest, DrawsTheDefaultCardAdaptiveOrFixed) {
    ASSERT_EQ(Render(At + QStringList{QStringLiteral("-o"), Out(QStringLiteral("card.png"))}).Exit,
              0);
    const QImage adaptive(Out(QStringLiteral("card.png")));
    ASSERT_FALSE(adaptive.isNull());
    EXPECT_GT(adaptive.width(), 57);
    EXPECT_GT(adaptive.height(), 62);
    // 400 × 300 is the size --fixed gives below; an adaptive card must not have fallen back to it.
    EXPECT_NE(adaptive.size(), QSize(400, 300));

    // This run also covers the long --output= spelling and a suffix in capitals, which must still
    // choose BMP.
    ASSERT_EQ(
        Render(At + QStringList{QStringLiteral("--fixed"),
                                QStringLiteral("--output=") + Out(QStringLiteral("card.BMP"))})
            .Exit,
        0);
    const QImage fixed = LoadBmpFile(Out(QStringLiteral("card.BMP")));
    EXPECT_EQ(fixed.size(), QSize(400, 300));
    // The pixel at (28, 5) must be exactly this colour; BMP loses nothing, so no tolerance is
    // needed.
    EXPECT_EQ(fixed.pixel(5 + 23, 5), qRgb(0, 153, 255)); // the default avatar's tile
}

TEST_F(RenderTest, SameMomentSameBytesAndMessageFileLinesBecomeCrLf) {
    const QString a = Out(QStringLiteral("a.bmp")), b = Out(QStringLiteral("b.bmp")),
                  c = Out(QStringLiteral("c.bmp"));
    const QStringList fixedText =
        At + QStringList{QStringLiteral("--nick"), QStringLiteral("张三")};
    // The first two runs have the same arguments but for the output, so a difference between a and
    // b could come only from something that varies between runs.
    ASSERT_EQ(Render(fixedText + QStringList{QStringLiteral("--message"),
                                             QStringLiteral("一\r\ntwo"), QStringLiteral("-o"), a})
                  .Exit,
              0);
    ASSERT_EQ(Render(fixedText + QStringList{QStringLiteral("--message"),
                                             QStringLiteral("一\r\ntwo"), QStringLiteral("-o"), b})
                  .Exit,
              0);
    // "-" reads the message from standard input. It is sent with a bare LF where the others had CR
    // LF, so c can equal a only if the program turned the line break into CR LF.
    ASSERT_EQ(Render(fixedText + QStringList{QStringLiteral("--message-file"), QStringLiteral("-"),
                                             QStringLiteral("-o"), c},
                     QStringLiteral(MARVOLET_RENDER), QByteArray("一\ntwo"))
                  .Exit,
              0);
    EXPECT_EQ(ReadFile(a), ReadFile(b));
    EXPECT_EQ(ReadFile(a), ReadFile(c));
}

TEST_F(RenderTest, FailuresReportTheWindowsMessageAndWriteNothing) {
    const QString out = Out(QStringLiteral("keep.png"));
    // The output already exists with known content, so a failing run that empties, replaces or
    // deletes it is noticed.
    WriteFile(out, "earlier");
    const QString missing = Out(QStringLiteral("no avatar.bmp"));
    // A PNG cut short: libpng's own complaint must not reach standard error.
    const QString broken = Out(QStringLiteral("broken.png"));
    {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(broken));
        // 60 bytes keep the 8-byte PNG signature and the 25-byte IHDR chunk, 33 in all, and cut
        // what follows. The file is thus still recognised as PNG and fails later, while it is
        // being read.
        WriteFile(broken, ReadFile(broken).left(60));
    }
    // An empty message means that the wording is left open: the run must fail with status 1 and
    // say something. That case asks for 100000 × 100000, ten thousand million pixels, which must
    // be refused and not attempted.
    const std::pair<QStringList, QString> cases[] = {
        {{QStringLiteral("--avatar"), missing},
         QStringLiteral("Cannot open file \"%1\". No such file or directory.\n").arg(missing)},
        {{QStringLiteral("--avatar"), broken},
         QStringLiteral("Bitmap image is not valid. (libpng: Read Error)\n")},
        {{QStringLiteral("--fixed"), QStringLiteral("--width"), QStringLiteral("100000"),
          QStringLiteral("--height"), QStringLiteral("100000")},
         QString()},
    };
    for (const auto& [args, message] : cases) {
        const TRun run = Render(args + QStringList{QStringLiteral("-o"), out});
        EXPECT_EQ(run.Exit, 1) << args.join(u' ').toStdString();
        if (!message.isEmpty()) {
            // The whole of standard error is compared, so one extra line from a library fails the
            // test too.
            EXPECT_EQ(run.Err, message);
        }
        EXPECT_FALSE(run.Err.isEmpty());
        // Checked after each case, since the cases share one output path and a later one could
        // otherwise hide which run spoiled it.
        EXPECT_EQ(ReadFile(out), QByteArray("earlier"));
    }
}

TEST_F(RenderTest, UsageErrorsExitTwoWithAHint) {
    // One kind of mistake per case: no arguments, an output suffix that is not supported, an
    // unknown option, a bad time, a zero dpi, two sources for the message, and a stray argument.
    const QStringList cases[] = {
        {},
        {QStringLiteral("-o"), Out(QStringLiteral("card.gif"))},
        {QStringLiteral("--bogus"), QStringLiteral("-o"), Out(QStringLiteral("card.png"))},
        {QStringLiteral("--time"), QStringLiteral("yesterday"), QStringLiteral("-o"),
         Out(QStringLiteral("c.png"))},
        {QStringLiteral("--dpi"), QStringLiteral("0"), QStringLiteral("-o"),
         Out(QStringLiteral("c.png"))},
        {QStringLiteral("--message"), QStringLiteral("a"), QStringLiteral("--message-file"),
         QStringLiteral("-"), QStringLiteral("-o"), Out(QStringLiteral("c.png"))},
        {QStringLiteral("stray"), QStringLiteral("-o"), Out(QStringLiteral("c.png"))},
    };
    for (const QStringList& args : cases) {
        const TRun run = Render(args);
        EXPECT_EQ(run.Exit, 2) << args.join(u' ').toStdString();
        EXPECT_TRUE(run.Err.contains(QStringLiteral("--help"))) << run.Err.toStdString();
    }
    // A size that is no integer is named with the conversion's own words,
    // the height first, as the window converts its fields.
    const std::pair<QStringList, QString> sizes[] = {
        {{QStringLiteral("--width"), QStringLiteral("4x"), QStringLiteral("--height"),
          QStringLiteral(" h")},
         QStringLiteral("marvolet-render: --height: ' h' is not a valid integer value\n")},
        {{QStringLiteral("--width"), QStringLiteral("400 ")},
         QStringLiteral("marvolet-render: --width: '400 ' is not a valid integer value\n")},
    };
    // Only the start is compared, which leaves room for the hint after it. Blanks stay inside the
    // quotes: '400 ' is refused for its trailing space and is not trimmed to 400.
    for (const auto& [args, first] : sizes) {
        const TRun run =
            Render(args + QStringList{QStringLiteral("-o"), Out(QStringLiteral("c.png"))});
        EXPECT_EQ(run.Exit, 2) << args.join(u' ').toStdString();
        EXPECT_TRUE(run.Err.startsWith(first)) << run.Err.toStdString();
    }
    // Every run above was given an output in this folder or none, so a refused command line must
    // not even have created its file.
    EXPECT_TRUE(QDir(Dir.path()).isEmpty());
    // Help and version succeed with no output named, while the empty command line above is an
    // error.
    EXPECT_EQ(Render({QStringLiteral("--help")}).Exit, 0);
    EXPECT_EQ(Render({QStringLiteral("--version")}).Exit, 0);
}

// Help, version and usage errors need nothing but the front end; drawing
// says plainly when the renderer beside it is missing.
TEST_F(RenderTest, TheFrontEndAloneAnswersHelpAndUsage) {
    const QString alone = Out(QStringLiteral("marvolet-render"));
    // A copy, not a link: the folder then holds the front end and nothing it could load from
    // beside itself. QFile::copy carries the permissions over, so the copy can be run.
    ASSERT_TRUE(QFile::copy(QStringLiteral(MARVOLET_RENDER), alone));
    EXPECT_EQ(Render({QStringLiteral("--help")}, alone).Exit, 0);
    EXPECT_EQ(Render({QStringLiteral("--version")}, alone).Exit, 0);
    EXPECT_EQ(Render({QStringLiteral("--bogus")}, alone).Exit, 2);
    // The arguments are valid this time, so the run gets past the usage checks and fails at
    // loading, with 1 and not 2.
    const TRun run = Render({QStringLiteral("-o"), Out(QStringLiteral("c.png"))}, alone);
    EXPECT_EQ(run.Exit, 1);
    EXPECT_TRUE(run.Err.startsWith(QStringLiteral("marvolet-render: cannot load the renderer ")))
        << run.Err.toStdString();
    // A module left by an older build is refused before it is called.
    ASSERT_TRUE(QFile::copy(QStringLiteral(MARVOLET_STALE_CORE),
                            Out(QStringLiteral("marvolet-render-core.so"))));
    const TRun stale = Render({QStringLiteral("-o"), Out(QStringLiteral("c.png"))}, alone);
    EXPECT_EQ(stale.Exit, 1);
    EXPECT_TRUE(stale.Err.contains(QStringLiteral("is older and this program")))
        << stale.Err.toStdString();
}

// A card or a batch loads no library it does not use: the server and its
// libraries are in a module of their own, loaded only to serve; libtiff and
// libheif are opened on the first TIFF or HEIF.
TEST_F(RenderTest, ACardLoadsNoLibraryItDoesNotUse) {
    QProcess p;
    // setProcessEnvironment replaces the child's whole environment, so it starts from the current
    // one and adds to it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Makes the dynamic loader report on standard error the objects it loads, those opened later
    // while running included.
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(MARVOLET_RENDER), {QStringLiteral("-o"), Out(QStringLiteral("c.png"))});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString loaded = QString::fromUtf8(p.readAllStandardError());
    // The checks below look for names that are absent, so an empty trace would pass them all.
    // Finding the core module proves that the trace is there.
    ASSERT_TRUE(loaded.contains(QStringLiteral("marvolet-render-core.so"))) << "no loader trace";
    for (const char* library :
         {"marvolet-render-serve", "libmicrohttpd", "libcurl", "libgnutls", "libtiff", "libheif"})
        EXPECT_FALSE(loaded.contains(QLatin1StringView(library))) << library;
}

TEST_F(RenderTest, ALinkToTheProgramStillFindsTheDefaultAvatar) {
    const QString link = Out(QStringLiteral("linked-render"));
    // The link sits alone in the folder. A program that looked for its files beside the path it
    // was started by would find none there; it has to follow the link first.
    ASSERT_TRUE(QFile::link(QStringLiteral(MARVOLET_RENDER), link));
    const TRun run = Render({QStringLiteral("-o"), Out(QStringLiteral("x.png"))}, link);
    EXPECT_EQ(run.Exit, 0) << run.Err.toStdString();
}

// A save killed at any moment leaves the old file or the whole new one, and
// nothing beside it.
TEST_F(RenderTest, AKilledSaveLeavesNoPartialOrTemporaryFile) {
    const QString target = Out(QStringLiteral("big.bmp"));
    WriteFile(target, "earlier");
    // The delays spread the kill over different stages of drawing and saving. The target is not
    // reset between rounds, so once a round has finished its save, the later ones start from that
    // complete picture.
    for (const int delay : {30, 120, 250, 400, 600}) {
        QProcess p;
        p.start(QStringLiteral(MARVOLET_RENDER),
                {QStringLiteral("--fixed"), QStringLiteral("--width"), QStringLiteral("6000"),
                 QStringLiteral("--height"), QStringLiteral("5000"), QStringLiteral("-o"), target});
        // The delay must count from a running program; killing one that has not started would test
        // nothing.
        ASSERT_TRUE(p.waitForStarted());
        QThread::msleep(delay);
        // On Unix this is SIGKILL, which a program cannot catch, so no cleanup code of its own can
        // remove a half-written file.
        p.kill();
        p.waitForFinished();
        const QByteArray bytes = ReadFile(target);
        // A whole file is 54 bytes and then 6000 × 5000 pixels of 4 bytes, 120000054 in all. Any
        // other size is a partial save.
        EXPECT_TRUE(bytes == "earlier" || bytes.size() == 54 + 6000 * 5000 * 4) << delay;
        // Hidden entries are listed too, so a temporary file whose name begins with a dot is found
        // as well.
        EXPECT_EQ(
            QDir(Dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList{QStringLiteral("big.bmp")})
            << delay;
    }
}

// marvolet-render -o target run as the user nobody: its exit status and
// standard error; nothing where that cannot run here.
std::optional<std::pair<int, QString>> RenderAsNobody(const QString& target) {
    const QString runuser = QStandardPaths::findExecutable(QStringLiteral("runuser"));
    // runuser can switch users without a password only for root. The empty result tells the caller
    // to skip, not to fail.
    if (::geteuid() != 0 || runuser.isEmpty()) return std::nullopt;
    QProcess p;
    p.start(runuser, {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                      QStringLiteral(MARVOLET_RENDER), QStringLiteral("-o"), target});
    // A hang is a failure and not a reason to skip, so it comes back as a status that no test
    // expects.
    if (!p.waitForFinished(30000)) return std::pair{-1, QStringLiteral("timed out")};
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // Taken as a sign that this user cannot reach the program's files. The refusal tested below
    // says "Cannot create file", so it is not swallowed here.
    if (err.contains(QStringLiteral("Cannot open file"))) return std::nullopt; // the program
    return std::pair{p.exitCode(), err};
}

// A file its user may not write is refused with the system's reason and
// stays, though the folder would allow replacing it.
TEST_F(RenderTest, AFileTheUserMayNotWriteIsRefused) {
    // QTemporaryDir makes its folder for the owner alone. Opened to everybody, it lets the other
    // user create and rename files here, so only the file's own mode can forbid the save.
    ASSERT_EQ(::chmod(QFile::encodeName(Dir.path()).constData(), 0777), 0);
    const QString target = Out(QStringLiteral("kept.png"));
    WriteFile(target, "kept");
    // The file belongs to root and is read-only for others. A save that renamed a new file over it
    // would succeed all the same, which is what this test must catch.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0444), 0);
    const auto run = RenderAsNobody(target);
    if (!run) GTEST_SKIP() << "needs root, runuser and a program nobody can reach";
    EXPECT_EQ(run->first, 1);
    EXPECT_EQ(run->second,
              QStringLiteral("Cannot create file \"%1\". Permission denied.\n").arg(target));
    EXPECT_EQ(ReadFile(target), QByteArray("kept"));
}

// A file the user may write in a folder they may not, or in a sticky
// folder they do not own, is written in place; it keeps its owner.
TEST_F(RenderTest, AFileTheUserMayWriteInAFolderTheyMayNotIsWrittenInPlace) {
    // Others may enter this folder but not create files in it, so neither a temporary file nor a
    // rename is possible there.
    ASSERT_EQ(::chmod(QFile::encodeName(Dir.path()).constData(), 0755), 0);
    ASSERT_TRUE(QDir().mkpath(Out(QStringLiteral("sticky"))));
    // With the sticky bit others may create files here but may not replace or remove one they do
    // not own, so a save by renaming fails at its last step.
    ASSERT_EQ(::chmod(QFile::encodeName(Out(QStringLiteral("sticky"))).constData(), 01777), 0);
    for (const QString& name :
         {QStringLiteral("shared.png"), QStringLiteral("sticky/shared.png")}) {
        const QString target = Out(name);
        WriteFile(target, "old");
        // The mode lets the other user write the contents while the file stays root's.
        ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0666), 0);
        const auto run = RenderAsNobody(target);
        if (!run) GTEST_SKIP() << "needs root, runuser and a program nobody can reach";
        EXPECT_EQ(run->first, 0) << run->second.toStdString();
        // Decoding the picture shows that the new contents are complete and that nothing of "old"
        // was kept.
        EXPECT_EQ(QImage(target).size(), QSize(345, 88)) << name.toStdString();
        // A replacement would belong to the user who ran the program; owner 0 proves that the
        // existing file was written into.
        EXPECT_EQ(QFileInfo(target).ownerId(), 0u);
    }
}

// Each failure is named as what happened.
TEST_F(RenderTest, MessagesSayWhatHappened) {
    const QString fifo = Out(QStringLiteral("fifo"));
    // Nothing writes to this pipe, so a plain blocking open for reading would wait forever. The
    // program must find out what the file is before it waits on it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString damaged = Out(QStringLiteral("damaged.png"));
    // One letter away from the PNG signature, M for N. It fails on being recognised, unlike a cut
    // PNG, which is recognised and fails in the reading.
    WriteFile(damaged, QByteArray("\x89PMG\r\n\x1a\n") + QByteArray(64, '\0'));
    // The last case names WebP by --format while the output ends in .png; the WebP limit in the
    // answer shows that the option outranks the suffix. 20000 is past 16383, and 400 is the width
    // used when none is given.
    const std::pair<QStringList, QString> cases[] = {
        {{QStringLiteral("--avatar"), fifo},
         QStringLiteral("Cannot open file \"%1\". It is not a regular file.\n").arg(fifo)},
        {{QStringLiteral("--avatar"), damaged},
         QStringLiteral("Bitmap image is not valid. (the file's first bytes are of no picture "
                        "format known here)\n")},
        {{QStringLiteral("--fixed"), QStringLiteral("--height"), QStringLiteral("20000"),
          QStringLiteral("--format"), QStringLiteral("webp")},
         QStringLiteral("A WebP picture is at most 16383 pixels on a side; this one is 400 × "
                        "20000.\n")},
    };
    for (const auto& [args, message] : cases) {
        const TRun run =
            Render(At + args + QStringList{QStringLiteral("-o"), Out(QStringLiteral("c.png"))});
        EXPECT_EQ(run.Exit, 1) << args.join(u' ').toStdString();
        EXPECT_EQ(run.Err, message);
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // In Berlin the clocks go from 02:00 straight to 03:00 on this date, so 02:30 falls in the
    // gap. The zone is set for the child alone, which keeps the test independent of the machine's
    // own.
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(MARVOLET_RENDER),
            {QStringLiteral("--time"), QStringLiteral("2026-03-29T02:30:00"), QStringLiteral("-o"),
             Out(QStringLiteral("c.png"))});
    ASSERT_TRUE(p.waitForFinished(30000));
    // A time that does not exist is a mistake in the command line, hence 2 and not the 1 of the
    // cases above.
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().startsWith(
        "marvolet-render: --time: this local time does not exist (the clocks skip it)"));
    // All the runs of this test named this one file, so its absence speaks for each of them.
    EXPECT_FALSE(QFile::exists(Out(QStringLiteral("c.png"))));
}

// Every family name of a face, in any language, selects it in every locale;
// a full name or a family and a style select that face; a face nobody has
// is said, once.
TEST_F(RenderTest, AFaceIsFoundByAnyOfItsNames) {
    // Draws a card with the given face under the given locale and returns the file's bytes. The
    // moment is fixed, so cards that differ do so through the face or the locale.
    auto card = [&](const QString& locale, const QString& face, QString* err = nullptr) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LANG"), locale);
        // LC_ALL overrides LANG and the other LC_ variables, so the locale of the test machine has
        // no say.
        env.insert(QStringLiteral("LC_ALL"), locale);
        p.setProcessEnvironment(env);
        const QString out = Out(QStringLiteral("face.png"));
        p.start(QStringLiteral(MARVOLET_RENDER),
                At + QStringList{QStringLiteral("--font"), face, QStringLiteral("-o"), out});
        p.waitForFinished(30000);
        if (err) *err = QString::fromUtf8(p.readAllStandardError());
        return ReadFile(out);
    };
    for (const QString& locale : {QStringLiteral("C.UTF-8"), QStringLiteral("zh_CN.UTF-8"),
                                  QStringLiteral("zh_TW.UTF-8")}) {
        SCOPED_TRACE(locale.toStdString());
        const QByteArray wqy = card(locale, QStringLiteral("WenQuanYi Zen Hei"));
        const QByteArray plain = card(locale, QStringLiteral("宋体"));
        // A face that is not found is drawn as 宋体. Without this check the two comparisons below
        // could hold merely because none of the names was found.
        EXPECT_NE(wqy, plain);
        // The simplified and then the traditional spelling of the same family must give the card
        // of its English name.
        EXPECT_EQ(card(locale, QStringLiteral("文泉驿正黑")), wqy);
        EXPECT_EQ(card(locale, QStringLiteral("文泉驛正黑")), wqy);
        const QByteArray freeSans = card(locale, QStringLiteral("FreeSans"));
        const QByteArray bold = card(locale, QStringLiteral("FreeSans Bold"));
        // Two checks are needed: differing from 宋体 shows that the name was found, and differing
        // from FreeSans shows that the style was taken and not dropped.
        EXPECT_NE(bold, plain);
        EXPECT_NE(bold, freeSans);
        EXPECT_NE(card(locale, QStringLiteral("DejaVu Sans Light")),
                  card(locale, QStringLiteral("DejaVu Sans")));
    }
    QString err;
    EXPECT_EQ(card(QStringLiteral("C.UTF-8"), QStringLiteral("No Such Face"), &err),
              card(QStringLiteral("C.UTF-8"), QStringLiteral("宋体")));
    // Comparing the whole of standard error also proves that the notice is given once.
    EXPECT_EQ(err, QStringLiteral("marvolet-render: no installed font has the face 'No Such Face'; "
                                  "it is drawn as 宋体 (AR PL UMing CN)\n"));
}

// A message file in another encoding gives the card of its text: named by
// --encoding, or told by its byte-order mark; invalid UTF-8 is refused by
// the byte where it goes wrong.
TEST_F(RenderTest, MessageFilesInOtherEncodingsGiveTheSameCard) {
    const QString text = QStringLiteral("你好，世界 hello\n第二行");
    const QString reference = Out(QStringLiteral("reference.png"));
    ASSERT_EQ(
        Render(At + QStringList{QStringLiteral("--message"), text, QStringLiteral("-o"), reference})
            .Exit,
        0);
    // The mark is put in front by hand, since QStringEncoder writes none unless it is told to.
    auto encoded = [&](const char* name, const QByteArray& mark) {
        QStringEncoder encoder(name);
        return mark + QByteArray(encoder.encode(text));
    };
    // An empty Encoding means that the file must be told by its mark alone. The UTF-32LE mark FF
    // FE 00 00 begins with the UTF-16LE mark FF FE, so a reader that tried the shorter one first
    // would take the wrong encoding.
    const struct {
        const char* Name;
        QByteArray Bytes;
        QString Encoding;
    } cases[] = {
        {"gbk", encoded("GBK", {}), QStringLiteral("GBK")},
        {"gb18030", encoded("GB18030", {}), QStringLiteral("gb18030")},
        {"big5", encoded("Big5", {}), QStringLiteral("Big5")},
        {"utf8-bom", encoded("UTF-8", QByteArray("\xEF\xBB\xBF", 3)), {}},
        {"utf16le-bom", encoded("UTF-16LE", QByteArray("\xFF\xFE", 2)), {}},
        {"utf16be-bom", encoded("UTF-16BE", QByteArray("\xFE\xFF", 2)), {}},
        {"utf32le-bom", encoded("UTF-32LE", QByteArray("\xFF\xFE\0\0", 4)), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString file = Out(QString::fromLatin1(c.Name) + QStringLiteral(".txt"));
        WriteFile(file, c.Bytes);
        const QString out = Out(QString::fromLatin1(c.Name) + QStringLiteral(".png"));
        QStringList args =
            At + QStringList{QStringLiteral("--message-file"), file, QStringLiteral("-o"), out};
        if (!c.Encoding.isEmpty()) args += {QStringLiteral("--encoding"), c.Encoding};
        const TRun run = Render(args);
        ASSERT_EQ(run.Exit, 0) << run.Err.toStdString();
        // Equal bytes mean that the text was decoded exactly, and that no mark was left in it as a
        // character.
        EXPECT_EQ(ReadFile(out), ReadFile(reference));
    }
    // Written by the loop above, so this part has to come after it.
    const QString gbk = Out(QStringLiteral("gbk.txt"));
    // With no encoding named and no mark the file is read as UTF-8. In GBK 你 is C4 E3: C4 would
    // open a two-byte sequence, but E3 cannot continue one, so the error is at byte 0.
    const TRun invalid =
        Render(At + QStringList{QStringLiteral("--message-file"), gbk, QStringLiteral("-o"),
                                Out(QStringLiteral("x.png"))});
    EXPECT_EQ(invalid.Exit, 1);
    EXPECT_EQ(invalid.Err, QStringLiteral("The message file \"%1\" is not valid UTF-8 at byte 0; "
                                          "--encoding names another encoding.\n")
                               .arg(gbk));
    // An encoding nobody knows is a mistake in the command line and gives 2, where contents that
    // do not fit gave 1.
    EXPECT_EQ(Render(At + QStringList{QStringLiteral("--message-file"), gbk,
                                      QStringLiteral("--encoding"), QStringLiteral("NOPE"),
                                      QStringLiteral("-o"), Out(QStringLiteral("x.png"))})
                  .Exit,
              2);
}

} // namespace
