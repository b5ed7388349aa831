/*
 * Checks the support code on error texts, date formatting, the clock, the thread budget and CPU
 * quotas read from cgroup files. Much of this rests on state shared by the whole process: the
 * locale variables, the clock and the budget are changed in place, so the tests put them back for
 * those that follow. The quota tests instead build a small file tree in a temporary directory and
 * pass its path in.
 */
#include "DateTime.h"
#include "Errors.h"
#include "ThreadBudget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The last character's code decides: '?' (0x3F) is above '.' (0x2E) and gets a stop, while ','
// (0x2C) and '.' itself don't. An empty text has no last character and stays empty.
TEST(ErrorReportText, AppendsAFullStopOnlyAfterCharactersSortingAfterIt) {
    EXPECT_EQ(ErrorReportText(QStringLiteral("Stream read error")),
              QStringLiteral("Stream read error."));
    EXPECT_EQ(ErrorReportText(QStringLiteral("done.")), QStringLiteral("done."));
    EXPECT_EQ(ErrorReportText(QStringLiteral("what?")), QStringLiteral("what?."));
    EXPECT_EQ(ErrorReportText(QStringLiteral("ends in a comma,")),
              QStringLiteral("ends in a comma,")); // ',' sorts before '.'
    EXPECT_EQ(ErrorReportText(QStringLiteral("'x' is not a valid integer value")),
              QStringLiteral("'x' is not a valid integer value."));
    EXPECT_EQ(ErrorReportText(QStringLiteral("路径")), QStringLiteral("路径."));
    EXPECT_EQ(ErrorReportText(QString()), QString());
}

TEST(ErrorMessages, CarryPathAndReason) {
    // The message ends without a full stop, even after a system reason.
    EXPECT_EQ(FileOpenError(QStringLiteral("/a b/头像.bmp"), SysErrorMessage(ENOENT)).Message(),
              QStringLiteral("Cannot open file \"/a b/头像.bmp\". No such file or directory"));
    EXPECT_EQ(
        FileCreateError(QStringLiteral("/x.bmp"), QStringLiteral("Permission denied")).Message(),
        QStringLiteral("Cannot create file \"/x.bmp\". Permission denied"));
    EXPECT_EQ(StreamReadError().Message(), QStringLiteral("Stream read error"));
    EXPECT_EQ(StreamWriteError().Message(), QStringLiteral("Stream write error"));
    EXPECT_EQ(InvalidBitmapError().Message(), QStringLiteral("Bitmap image is not valid"));
}

// DateTimeToStr follows the environment at each call, so a test can switch locale midway. TearDown
// runs after a failed test too and pins LC_ALL to C again.
class DateTimeTest : public testing::Test {
protected:
    void SetLocale(const char* name) { qputenv("LC_ALL", name); }
    void TearDown() override { qputenv("LC_ALL", "C"); }
};

TEST_F(DateTimeTest, ShortDateBlankLongTimeWithoutZone) {
    const QDateTime moment(QDate(2026, 3, 4), QTime(5, 6, 7));
    SetLocale("en_US.UTF-8");
    EXPECT_EQ(DateTimeToStr(moment), QStringLiteral("3/4/26 5:06:07 AM"));
    SetLocale("de_DE.UTF-8");
    EXPECT_EQ(DateTimeToStr(moment), QStringLiteral("04.03.26 05:06:07"));
    SetLocale("zh_CN.UTF-8");
    const QString zh = DateTimeToStr(moment);
    // Only the date and the time are pinned here; the hour may be padded or not.
    EXPECT_TRUE(zh.startsWith(QStringLiteral("2026/3/4 "))) << zh.toStdString();
    EXPECT_TRUE(zh.contains(QStringLiteral("05:06:07")) || zh.contains(QStringLiteral("5:06:07")))
        << zh.toStdString();
}

TEST_F(DateTimeTest, TimeLeftOutAtExactlyMidnight) {
    SetLocale("de_DE.UTF-8");
    EXPECT_EQ(DateTimeToStr(QDateTime(QDate(2026, 3, 4), QTime(0, 0))), QStringLiteral("04.03.26"));
    // One millisecond past midnight brings the time back, though it still reads 00:00:00: the
    // whole time is tested, not the seconds shown.
    EXPECT_EQ(DateTimeToStr(QDateTime(QDate(2026, 3, 4), QTime(0, 0, 0, 1))),
              QStringLiteral("04.03.26 00:00:00"));
}

TEST_F(DateTimeTest, FollowsTheLocaleVariablesInOrder) {
    const QDateTime moment(QDate(2026, 3, 4), QTime(5, 6, 7));
    // LC_ALL overrides the other two, so it has to go before LC_TIME can decide; with LC_TIME gone
    // as well, LANG does.
    qunsetenv("LC_ALL");
    qputenv("LC_TIME", "de_DE.UTF-8");
    qputenv("LANG", "en_US.UTF-8");
    EXPECT_EQ(DateTimeToStr(moment), QStringLiteral("04.03.26 05:06:07"));
    qunsetenv("LC_TIME");
    EXPECT_EQ(DateTimeToStr(moment), QStringLiteral("3/4/26 5:06:07 AM"));
    qunsetenv("LANG");
}

TEST(Clock, CanBeFixedAndRestored) {
    const QDateTime fixed(QDate(2001, 2, 3), QTime(4, 5, 6));
    // Stays in force for the whole process until an empty function brings the system clock back.
    SetClock([fixed] { return fixed; });
    EXPECT_EQ(Now(), fixed);
    SetClock({});
    // The two readings are taken at different instants, hence the second of tolerance.
    EXPECT_LE(qAbs(Now().secsTo(QDateTime::currentDateTime())), 1);
}

} // namespace

namespace {

// Work inside work takes only the threads the budget has free, and gives
// them back when it ends.
TEST(ThreadBudget, ExtraThreadsComeOnlyFromWhatIsFree) {
    // Kept so that the budget, which outlives this test, can be restored at the end.
    const int before = ThreadBudget();
    SetThreadBudget(3);
    {
        // The budget counts one thread before any extras, so 3 leaves two to hand out and the
        // request for five is cut to 2.
        const TExtraThreads first(5);
        EXPECT_EQ(first.Count(), 2);
        // Gets none because first still holds both.
        const TExtraThreads second(1);
        EXPECT_EQ(second.Count(), 0);
    }
    // The block's end has returned both threads. Each temporary here gives back its own at the end
    // of its statement, so the checks don't affect each other.
    EXPECT_EQ(TExtraThreads(1).Count(), 1);
    SetThreadBudget(1);
    EXPECT_EQ(TExtraThreads(8).Count(), 0);
    EXPECT_EQ(TExtraThreads(-1).Count(), 0);
    // A budget below one is raised to 1.
    SetThreadBudget(0);
    EXPECT_EQ(ThreadBudget(), 1);
    SetThreadBudget(before);
    EXPECT_EQ(TExtraThreads(before).Count(), before - 1);
}

} // namespace

namespace {

// A cgroup tree as a container or host lays it out: files beneath root.
class CpuQuota : public testing::Test {
protected:
    // Makes the missing directories first. Writing to an existing path replaces its text, which
    // lets a test change a quota midway; the file is closed on return, before Cores reads it.
    void Write(const QString& path, const QByteArray& text) {
        const QString full = Root.filePath(path);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // Takes the text of a process's cgroup list, one "id:controllers:path" per line, and has its
    // paths looked up beneath Root. Zero means no quota.
    int Cores(const char* cgroups) {
        return QuotaCoresOf(cgroups, QFile::encodeName(Root.path()).toStdString());
    }
    QTemporaryDir Root;
};

TEST_F(CpuQuota, Version2IsTheSmallestFromTheGroupUpAndRoundedUp) {
    Write(QStringLiteral("cpu.max"), "max 100000\n");
    Write(QStringLiteral("a/cpu.max"), "250000 100000\n");
    Write(QStringLiteral("a/b/cpu.max"), "max 100000\n");
    // The group's own "max" sets no limit, so 250000 / 100000 = 2.5 from a/ counts and rounds up
    // to 3.
    EXPECT_EQ(Cores("0::/a/b\n"), 3); // 2.5 cores, from the parent
    Write(QStringLiteral("a/b/cpu.max"), "50000 100000\n");
    // Now 50000 / 100000 = 0.5 is the smallest and rounds up to 1.
    EXPECT_EQ(Cores("0::/a/b\n"), 1);
    EXPECT_EQ(Cores("0::/\n"), 0); // no quota at the root
}

TEST_F(CpuQuota, Version1ReadsTheCfsQuotaOfTheCpuHierarchy) {
    // podman run --cpus 1 on a cgroup v1 host: the container's own group at
    // the mount's root, whatever path the host names.
    Write(QStringLiteral("cpu,cpuacct/cpu.cfs_quota_us"), "100000\n");
    Write(QStringLiteral("cpu,cpuacct/cpu.cfs_period_us"), "100000\n");
    // No machine/libpod-1 directory exists yet, so the 1 comes from the files at the mount's root.
    EXPECT_EQ(Cores("4:memory:/x\n3:cpu,cpuacct:/machine/libpod-1\n0::/\n"), 1);
    // On the host: the group's own files, under a parent without a quota.
    Write(QStringLiteral("cpu,cpuacct/cpu.cfs_quota_us"), "-1\n");
    Write(QStringLiteral("cpu,cpuacct/machine/libpod-1/cpu.cfs_quota_us"), "150000\n");
    Write(QStringLiteral("cpu,cpuacct/machine/libpod-1/cpu.cfs_period_us"), "100000\n");
    // A quota of -1 at the root means unlimited, leaving the group's 150000 / 100000 = 1.5,
    // rounded up to 2.
    EXPECT_EQ(Cores("3:cpu,cpuacct:/machine/libpod-1\n"), 2);
    // No quota anywhere, or no cpu hierarchy: none.
    EXPECT_EQ(Cores("3:cpu,cpuacct:/\n"), 0);
    EXPECT_EQ(Cores("4:memory:/x\n"), 0);
}

TEST_F(CpuQuota, BothVersionsTakeTheSmaller) {
    Write(QStringLiteral("cpu/cpu.cfs_quota_us"), "400000\n");
    Write(QStringLiteral("cpu/cpu.cfs_period_us"), "100000\n");
    Write(QStringLiteral("g/cpu.max"), "200000 100000\n");
    // Version 1 allows 4 cores and version 2 allows 2. The version 1 directory has the name of the
    // controller field, here "cpu" alone.
    EXPECT_EQ(Cores("2:cpu:/\n0::/g\n"), 2);
}

} // namespace
