// The one helper that starts threads: a thread's exception reaches the
// caller, a thread that cannot start leaves its work to the caller, and the
// parallel paths give the same result either way.
#include "Graphics.h"
#include "PngWriter.h"
#include "TestSupport.h"
#include "ThreadBudget.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Threads fail to start while it lives.
struct TNoThreads {
    explicit TNoThreads(int n = 1 << 20) { TThreadGroup::FailStartsForTesting(n); }
    ~TNoThreads() { TThreadGroup::FailStartsForTesting(0); }
};

QByteArray PngOf(const QImage& image) {
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    WritePng(image, out, 1);
    return png;
}

} // namespace

TEST(Threads, AnExceptionOnAThreadIsRethrownByJoin) {
    TThreadGroup group(3, [](int i) {
        if (i == 1) throw std::runtime_error("part 1");
    });
    EXPECT_EQ(group.Count(), 3);
    try {
        group.Join();
        ADD_FAILURE() << "nothing was rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 1");
    }
    // A group that ends without Join keeps its thread's exception to itself.
    {
        TThreadGroup dropped(1, [](int) { throw std::bad_alloc(); });
    }
}

TEST(Threads, ThreadsThatCannotStartLeaveEveryPartToTheCaller) {
    SetThreadBudget(4);
    for (const int failing : {0, 1, 1 << 20}) {
        const TNoThreads none(failing);
        std::vector<std::atomic<int>> done(50);
        ParallelParts(50, [&](int i) { ++done[size_t(i)]; });
        for (size_t i = 0; i < done.size(); ++i)
            EXPECT_EQ(done[i].load(), 1) << "part " << i << " with " << failing << " failing";
    }
    const TNoThreads none(2);
    TThreadGroup group(3, [](int) {});
    EXPECT_EQ(group.Count(), 0); // the first start failed: no more are tried
    SetThreadBudget(CoreCount());
}

TEST(Threads, APartsFailureIsRethrownOnTheCallerAndNoPartBeginsAfterIt) {
    SetThreadBudget(4);
    std::atomic<int> begun{0};
    EXPECT_THROW(ParallelParts(1000,
                               [&](int i) {
                                   ++begun;
                                   if (i == 3) throw std::bad_alloc();
                                   std::this_thread::sleep_for(std::chrono::microseconds(100));
                               }),
                 std::bad_alloc);
    EXPECT_LT(begun.load(), 100);
    SetThreadBudget(CoreCount());
}

// A big PNG's blocks, deflated on several threads or on one, give one file.
TEST(Threads, ABigPngIsTheSameWhenNoThreadCanStart) {
    SetThreadBudget(4);
    QImage image(1500, 1200, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 7 % 256, y * 3 % 256, (x ^ y) % 256));
    const QByteArray threaded = PngOf(image);
    const TNoThreads none;
    EXPECT_EQ(PngOf(image), threaded);
    SetThreadBudget(CoreCount());
}
