// Cost of composing a card: the default request, and long messages whose
// cost must grow linearly with their length.
#include "Defaults.h"
#include "DrawPicMessage.h"
#include "SysUtils.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

TPicMSG DefaultRequest() {
    TPicMSG msg;
    msg.FacePath = Defaults::AvatarPath();
    msg.Height = 300;
    msg.Width = 400;
    msg.Nick = Defaults::Nick;
    msg.Sign = Defaults::Sign;
    msg.MSG = Defaults::MessageLines().join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    msg.Font = Defaults::FontFace;
    return msg;
}

// Mixed Chinese and English prose with a line break now and then.
QString MixedText(int length) {
    const QString pattern = QStringLiteral(
        "人生总是起起伏伏，曲曲折折，但是未来终究是好的！ The quick brown fox jumps over the lazy "
        "dog, again and again. 欢迎光临我们的网站。\r\n");
    QString text;
    text.reserve(length + pattern.size());
    while (text.size() < length)
        text += pattern;
    text.truncate(length);
    return text;
}

void BM_DefaultCard(benchmark::State& state) {
    const TPicMSG msg = DefaultRequest();
    for (auto _ : state)
        benchmark::DoNotOptimize(BuildPicMessage(msg, true));
}
BENCHMARK(BM_DefaultCard)->Unit(benchmark::kMillisecond);

void BM_LongMessage(benchmark::State& state) {
    TPicMSG msg = DefaultRequest();
    msg.MSG = MixedText(int(state.range(0)));
    int height = 0;
    for (auto _ : state) {
        const auto picture = BuildPicMessage(msg, true);
        height = picture->Height();
    }
    state.counters["height"] = height;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LongMessage)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    SetClock([] { return QDateTime(QDate(2026, 12, 16), QTime(9, 30, 0)); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
