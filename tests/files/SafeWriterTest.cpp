/*
 * Checks where saved bytes end up and what is left behind, using real links, FIFOs, devices and
 * owners in a temporary folder. SaveBytesToFile and SaveFileSafely are tried on ordinary, linked
 * and special targets, and with callbacks that throw halfway. TOutputFolder.Resolve turns a
 * relative name into a path for SaveFileSafely, or throws if the name leads outside. Steps that
 * need root run only when the test has that right.
 */
#include "SafeWriter.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

// Each test gets its own fixture and so its own empty folder, which is removed with it.
class SafeWriterAt : public testing::Test {
protected:
    QTemporaryDir Dir;
    QString Path(const QString& name) const { return Dir.filePath(name); }
    QByteArray Native(const QString& name) const { return QFile::encodeName(Path(name)); }
    // lstat looks at a link itself and not at its target, which the link checks rely on. If the
    // call fails, the failure is recorded and a zeroed status is returned.
    struct stat Status(const QString& name) const {
        struct stat st {};
        EXPECT_EQ(::lstat(Native(name).constData(), &st), 0) << name.toStdString();
        return st;
    }
    // The choice of named temporaries outlives a single test, so it is reset here even when a test
    // stops early.
    void TearDown() override { Testing::SetNamedTemporaries(false); }
};

// A relative link is read from the folder that holds it, not from the path
// that led there: out/ld is a link to d1, and d1/l.png -> ../z.png names
// z.png beside d1, not out/z.png.
TEST_F(SafeWriterAt, ALinkBehindALinkedFolderIsResolvedAsTheKernelDoes) {
    ASSERT_TRUE(QDir().mkpath(Path(QStringLiteral("out"))));
    ASSERT_TRUE(QDir().mkpath(Path(QStringLiteral("d1"))));
    ASSERT_EQ(::symlink("../d1", Native(QStringLiteral("out/ld")).constData()), 0);
    ASSERT_EQ(::symlink("../z.png", Native(QStringLiteral("d1/l.png")).constData()), 0);
    // This decoy sits where joining the path as plain text would lead, so a wrong resolution would
    // overwrite it and be seen.
    WriteFile(Path(QStringLiteral("out/z.png")), "unrelated");
    SaveBytesToFile(Path(QStringLiteral("out/ld/l.png")), "new");
    EXPECT_EQ(ReadFile(Path(QStringLiteral("z.png"))), QByteArray("new"));
    EXPECT_EQ(ReadFile(Path(QStringLiteral("out/z.png"))), QByteArray("unrelated"));
    // The save goes through the link to its target and leaves the link in place.
    EXPECT_TRUE(S_ISLNK(Status(QStringLiteral("d1/l.png")).st_mode));
}

// A FIFO, a device or a pipe behind /dev/stdout is written into as cp
// writes into it; it stays what it was.
TEST_F(SafeWriterAt, AFileThatIsNotRegularIsWrittenIntoNeverReplaced) {
    const QString fifo = QStringLiteral("fifo");
    ASSERT_EQ(::mkfifo(Native(fifo).constData(), 0600), 0);
    QByteArray received;
    // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs its
    // own thread. Its readAll ends once the writer has closed.
    std::thread reader([&] {
        QFile in(Path(fifo));
        if (in.open(QIODevice::ReadOnly)) received = in.readAll();
    });
    SaveBytesToFile(Path(fifo), "through the fifo");
    // Joining first makes sure the reader has finished with the received bytes before they are
    // compared.
    reader.join();
    EXPECT_EQ(received, QByteArray("through the fifo"));
    EXPECT_TRUE(S_ISFIFO(Status(fifo).st_mode));

    if (::geteuid() == 0) {
        const QString null = QStringLiteral("null");
        // Device 1, 3 is the Linux null device, and making its node needs root. The type and
        // number are checked afterwards, since a replaced node would be a regular file.
        ASSERT_EQ(::mknod(Native(null).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        SaveBytesToFile(Path(null), "gone");
        EXPECT_TRUE(S_ISCHR(Status(null).st_mode));
        EXPECT_EQ(Status(null).st_rdev, makedev(1, 3));
    }

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // The pipe's writing end is reached through a path, as /dev/stdout would be. Five bytes fit in
    // the pipe's buffer, so the save can finish before anything is read.
    const QString self = QStringLiteral("/proc/self/fd/%1").arg(pipe[1]);
    SaveBytesToFile(self, "piped");
    ::close(pipe[1]);
    char buffer[16] = {};
    EXPECT_EQ(::read(pipe[0], buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "piped");
    ::close(pipe[0]);
}

// Where a rename would lose the file's owner, group or other names, the
// new content is copied into it in place instead.
TEST_F(SafeWriterAt, AReplacedFileKeepsItsOwnerGroupAndOtherNames) {
    const QString card = QStringLiteral("card.png");
    WriteFile(Path(card), "old content, longer than the new");
    // Both names share one file. A rename would give card.png a new file and leave second.png with
    // the old content, so reading the second name tells the two ways apart.
    ASSERT_EQ(::link(Native(card).constData(), Native(QStringLiteral("second.png")).constData()),
              0);
    SaveBytesToFile(Path(card), "new");
    // The old content was longer, so an exact match also shows that its tail was cut off.
    EXPECT_EQ(ReadFile(Path(QStringLiteral("second.png"))), QByteArray("new"));
    EXPECT_EQ(Status(card).st_nlink, 2u);

    if (::geteuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const QString shared = QStringLiteral("shared.png");
    WriteFile(Path(shared), "old");
    ASSERT_EQ(::chown(Native(shared).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    // chmod sets the mode exactly, whatever the umask was when the file was made.
    ASSERT_EQ(::chmod(Native(shared).constData(), 0664), 0);
    SaveBytesToFile(Path(shared), "new");
    EXPECT_EQ(ReadFile(Path(shared)), QByteArray("new"));
    EXPECT_EQ(Status(shared).st_uid, nobody->pw_uid);
    EXPECT_EQ(Status(shared).st_gid, nobody->pw_gid);
    EXPECT_EQ(Status(shared).st_mode & 07777, 0664u);
}

// Whatever ends a write early, with anonymous or named temporaries, the
// folder holds what it held before.
TEST_F(SafeWriterAt, NoTemporaryOutlivesAFailure) {
    // The three kinds are a write error, a picture error and a standard exception, so cleaning up
    // must not depend on the type thrown.
    const std::function<void()> failures[] = {
        [] { throw StreamWriteError(); },
        [] { throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid")); },
        [] { throw std::bad_alloc(); },
    };
    WriteFile(Path(QStringLiteral("card.bmp")), "earlier");
    for (const bool named : {false, true}) {
        Testing::SetNamedTemporaries(named);
        for (const auto& fail : failures) {
            // One target already exists and the other does not: the first must keep its content
            // and the second must not appear.
            for (const QString& name : {QStringLiteral("card.bmp"), QStringLiteral("new.bmp")}) {
                EXPECT_ANY_THROW(SaveFileSafely(Path(name), [&](QIODevice& out) {
                    // Some bytes are written before the failure, so there is unfinished output to
                    // clear away.
                    out.write("partial");
                    fail();
                }));
                EXPECT_EQ(QDir(Dir.path())
                              .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                          QStringList{QStringLiteral("card.bmp")})
                    << named;
                EXPECT_EQ(ReadFile(Path(QStringLiteral("card.bmp"))), QByteArray("earlier"));
            }
        }
        // And a write that succeeds leaves only its file.
        SaveBytesToFile(Path(QStringLiteral("card.bmp")), "replaced");
        SaveBytesToFile(Path(QStringLiteral("made.bmp")), "made");
        EXPECT_EQ(ReadFile(Path(QStringLiteral("card.bmp"))), QByteArray("replaced"));
        // The extra brackets keep the macro from taking the comma inside the braces as one between
        // its arguments.
        EXPECT_EQ(
            QDir(Dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral("card.bmp"), QStringLiteral("made.bmp")}));
        // Puts the folder back to its starting state, or the second pass would find an extra file
        // and the wrong earlier content.
        QFile::remove(Path(QStringLiteral("made.bmp")));
        WriteFile(Path(QStringLiteral("card.bmp")), "earlier");
    }
}

// Beneath an output folder no path leads out, whether by its words or by a
// link already inside; missing folders on the way are made.
TEST_F(SafeWriterAt, AnOutputFolderKeepsEveryPathBeneathIt) {
    ASSERT_TRUE(QDir().mkpath(Path(QStringLiteral("outside"))));
    ASSERT_TRUE(QDir().mkpath(Path(QStringLiteral("out/real"))));
    WriteFile(Path(QStringLiteral("outside/victim.png")), "keep");
    const std::pair<const char*, const char*> links[] = {
        {"../outside", "out/linkdir"},
        {"../outside/victim.png", "out/victim.png"},
        {"../outside/dangle.png", "out/dangle.png"},
        {"/etc/passwd", "out/absolute.png"},
        {"real/missing.png", "out/inside-dangle.png"},
        {"real/kept.png", "out/inside.png"},
    };
    // The first text of each pair is stored in the link as it stands and is read from the out
    // folder, so ../outside means the folder beside out.
    for (const auto& [target, name] : links)
        ASSERT_EQ(::symlink(target, Native(QString::fromUtf8(name)).constData()), 0) << name;
    // Writing this file makes inside.png a working link, while real/missing.png stays absent for
    // the dangling case.
    WriteFile(Path(QStringLiteral("out/real/kept.png")), "old");
    const TOutputFolder folder(Path(QStringLiteral("out")));
    // The dangling link inside the folder has its own reason: it does not lead out, but it names
    // no file. ../x.png is refused for its words alone, with no link involved.
    const std::pair<QString, QString> refused[] = {
        {QStringLiteral("linkdir/escape.png"), QStringLiteral("leads outside the output folder")},
        {QStringLiteral("victim.png"), QStringLiteral("leads outside the output folder")},
        {QStringLiteral("dangle.png"), QStringLiteral("leads outside the output folder")},
        {QStringLiteral("absolute.png"), QStringLiteral("leads outside the output folder")},
        {QStringLiteral("../x.png"), QStringLiteral("leads outside the output folder")},
        {QStringLiteral("inside-dangle.png"), QStringLiteral("is a symbolic link to no file")},
    };
    for (const auto& [relative, words] : refused) {
        // Resolve alone must throw, before any save is tried.
        const QString message = MessageOf([&] { folder.Resolve(relative); });
        EXPECT_TRUE(message.contains(words))
            << relative.toStdString() << ": " << message.toStdString();
    }
    EXPECT_EQ(ReadFile(Path(QStringLiteral("outside/victim.png"))), QByteArray("keep"));
    // Only victim.png may be there; a dangle.png or escape.png would mean that a refused name had
    // been created outside.
    EXPECT_TRUE(QDir(Path(QStringLiteral("outside")))
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .size() == 1);

    // A link that stays inside is followed, so the bytes land in out/real/kept.png.
    SaveFileSafely(folder.Resolve(QStringLiteral("inside.png")),
                   [](QIODevice& out) { out.write("through"); });
    EXPECT_EQ(ReadFile(Path(QStringLiteral("out/real/kept.png"))), QByteArray("through"));
    // Neither a nor a/b exists yet, so both folders have to be made on the way to the file.
    SaveFileSafely(folder.Resolve(QStringLiteral("a/b/c.png")),
                   [](QIODevice& out) { out.write("deep"); });
    EXPECT_EQ(ReadFile(Path(QStringLiteral("out/a/b/c.png"))), QByteArray("deep"));
}

} // namespace
