// Cost of composing a card: the default request, and long messages whose
// cost must grow linearly with their length.
#include "DateTime.h"
#include "Defaults.h"
#include "DrawPicMessage.h"
#include "DrawText.h"
#include "Errors.h"
#include "PictureFiles.h"
#include "Thread.h"

#include <QBuffer>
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

// The default card at a scale (the argument in quarters): each glyph at its
// own size, from maps kept as at 1x.
void BM_ScaledCard(benchmark::State& state) {
    const TPicMSG msg = DefaultRequest();
    TCardOptions options;
    options.Scale = double(state.range(0)) / 4;
    for (auto _ : state)
        benchmark::DoNotOptimize(BuildPicMessage(msg, true, options));
}
BENCHMARK(BM_ScaledCard)->Arg(6)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// A card whose message is new each time, as a bot's are: nothing of it is
// kept but its glyphs.
void BM_FreshCard(benchmark::State& state) {
    TPicMSG msg = DefaultRequest();
    msg.Nick = QStringLiteral("张三");
    int64_t n = 0;
    for (auto _ : state) {
        msg.MSG = QStringLiteral("周末一起去爬山吧！我们早上八点在公园门口集合，记得带水和午饭。"
                                 "Let's meet at 8 am. x-1-%1")
                      .arg(++n, 6, 10, QChar(u'0'));
        benchmark::DoNotOptimize(BuildPicMessage(msg, true));
    }
}
BENCHMARK(BM_FreshCard)->Unit(benchmark::kMillisecond);

// A thread of five messages from three senders, with bold, a link, code and
// one reply, its first text new each time; and of as many messages as the
// argument.
TThreadRequest Thread(int64_t n, int messages) {
    const auto one = [](const char* id, const QString& nick, const QString& text,
                        std::vector<TEntity> entities = {}) {
        TThreadMessage m;
        m.Id = QString::fromLatin1(id);
        m.Nick = nick;
        m.Text = text;
        m.InitialTile = true;
        m.Entities = std::move(entities);
        return m;
    };
    std::vector<TThreadMessage> five{
        one("1", QStringLiteral("Alice"), QStringLiteral("Did the release go out? %1").arg(n),
            {{TEntity::Bold, 8, 7}}),
        one("1", QStringLiteral("Alice"),
            QStringLiteral("The notes are at https://example.org/notes"), {{TEntity::Url, 17, 25}}),
        one("2", QStringLiteral("Bob"), QStringLiteral("Yes: run make release then check"),
            {{TEntity::Code, 9, 12}}),
        one("3", QStringLiteral("Carol"), QStringLiteral("周末一起去爬山吧！我们早上八点集合。")),
        one("2", QStringLiteral("Bob"), QStringLiteral("See you there.")),
    };
    five[2].Reply =
        TReplyTo{QStringLiteral("Alice"), QStringLiteral("Did the release go out?"), {}};
    TThreadRequest r;
    for (int i = 0; i < messages; ++i)
        r.Messages.push_back(five[size_t(i % 5)]);
    r.Messages[0] = five[0];
    r.Font = Defaults::FontFace;
    r.Width = 512;
    return r;
}

// The second argument 1: every message from one sender, one card.
void BM_Thread(benchmark::State& state) {
    int64_t n = 0;
    for (auto _ : state) {
        TThreadRequest r = Thread(++n, int(state.range(0)));
        if (state.range(1))
            for (TThreadMessage& m : r.Messages) {
                m.Id = QStringLiteral("1");
                m.Nick = QStringLiteral("Alice");
            }
        benchmark::DoNotOptimize(BuildThread(r));
    }
}
BENCHMARK(BM_Thread)->Args({1, 0})->Args({5, 0})->Args({100, 0})->Args({100, 1})->Unit(
    benchmark::kMillisecond);

// The default card encoded as each format, into memory: what a server's
// answer costs beyond the drawing.
void BM_DefaultCardEncoded(benchmark::State& state) {
    const auto picture = BuildPicMessage(DefaultRequest(), true);
    const auto format = TPictureFormat(state.range(0));
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray data;
        QBuffer out(&data);
        out.open(QIODevice::WriteOnly);
        WritePicture(picture->Image(), format, out);
        bytes = data.size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_DefaultCardEncoded)
    ->Arg(int(TPictureFormat::Png))
    ->Arg(int(TPictureFormat::Bmp))
    ->Unit(benchmark::kMicrosecond);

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

// Laying out a million characters of each kind of text at a card's width:
// every kind must cost time in proportion to its length.
QString TextOfKind(int kind, int length) {
    QString text;
    text.reserve(length + 8);
    switch (kind) {
    case 0: // one word with no spaces
        text.fill(u'a', length);
        break;
    case 1: // lone surrogates
        text.fill(QChar(0xD800), length);
        break;
    case 2: // one chain of emoji joined by ZWJ
        while (text.size() < length)
            text += QStringLiteral("👨\u200D");
        break;
    default: // Chinese text
        for (int i = 0; i < length; ++i)
            text += QChar(0x4E00 + (i * 7919) % 20000);
        break;
    }
    text.truncate(length);
    return text;
}

void BM_TextKinds(benchmark::State& state) {
    const QString text = TextOfKind(int(state.range(0)), int(state.range(1)));
    TBitmap probe;
    TCanvas& c = probe.Canvas();
    c.Font.Name = Defaults::FontFace;
    c.Font.Size = 10;
    for (auto _ : state) {
        TRect r{10, 62, 390, 0};
        benchmark::DoNotOptimize(MeasureText(c.Font, text, r.Right - r.Left, DT_WORDBREAK));
    }
    static const char* const names[] = {"word", "lone surrogates", "ZWJ chain", "Chinese"};
    state.SetLabel(names[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_TextKinds)
    ->ArgsProduct({{0, 1, 2, 3}, {100000, 1000000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
