// The card service, quote-api's translation, the memory budget and the
// photo fetcher, without HTTP: the server's own tests drive them over it.
#include "AvatarFetch.h"
#include "ByteBudget.h"
#include "CardService.h"
#include "Defaults.h"
#include "QuoteApi.h"
#include "RequestFields.h"
#include "TestSupport.h"
#include "ThreadGroup.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TCardJob BaseJob() {
    TCardJob base;
    base.Msg.FacePath = Defaults::AvatarPath();
    base.Msg.Nick = Defaults::Nick;
    base.Msg.Sign = Defaults::Sign;
    base.Msg.Font = Defaults::FontFace;
    base.Msg.MSG = QStringLiteral("hello\r\n");
    return base;
}

TBatchSettings Sizes() {
    TBatchSettings sizes;
    sizes.Width = QStringLiteral("400");
    sizes.Height = QStringLiteral("300");
    return sizes;
}

// The failure's kind, or Fault when the call did not fail as the family does.
template <class TCall> TFailureKind KindOf(TCall call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.Kind();
    } catch (...) {
    }
    return TFailureKind::Fault;
}

// What the service gives is the picture it says: its bytes decode to its
// format and size; a field names the format over the one asked for.
TEST(CardService, APictureIsWhatItsDescriptionSays) {
    const TCardService service(BaseJob(), Sizes(), QString());
    const TPicture png = service.CardOfJson(R"({"nick":"a","message":"hi"})", std::nullopt, {});
    const QImage image = QImage::fromData(png.Bytes);
    EXPECT_EQ(png.Format, TPictureFormat::Png);
    EXPECT_EQ(image.width(), png.Width);
    EXPECT_EQ(image.height(), png.Height);
    EXPECT_TRUE(png.MissingFace.isEmpty());
    ASSERT_TRUE(png.Held);
    const TPicture webp = service.CardOfJson(R"({"message":"hi","format":"webp"})", std::nullopt,
                                             TPictureFormat::Bmp);
    EXPECT_EQ(webp.Format, TPictureFormat::Webp);
    EXPECT_TRUE(webp.Bytes.startsWith("RIFF"));
    const TPicture missing =
        service.CardOfJson(R"({"font":"No Such Face At All"})", std::nullopt, {});
    EXPECT_EQ(missing.MissingFace, QStringLiteral("No Such Face At All"));
}

// A refusal is an exception of the family whose kind the routes answer by;
// an avatar is named as the request named it, never by the path it was read by.
TEST(CardService, RefusalsAreOfTheirKind) {
    const TCardService service(BaseJob(), Sizes(), QString());
    const std::pair<QByteArray, TFailureKind> cases[] = {
        {R"({"colour":"red"})", TFailureKind::Request},
        {R"({"nick":")" + QByteArray(5000, 'n') + "\"}", TFailureKind::TooLarge},
        {"[1,2]", TFailureKind::Request},
        {R"({"avatar":"a.png"})", TFailureKind::Request}, // no avatars folder
        {R"({"output":"x.png"})", TFailureKind::Request},
        {R"({"fixed":true,"width":100000,"height":100000})", TFailureKind::Unprocessable},
        {"[" + QByteArray(100, '[') + QByteArray(100, ']') + "]", TFailureKind::TooLarge},
    };
    for (const auto& [json, kind] : cases)
        EXPECT_EQ(KindOf([&] { service.CardOfJson(json, std::nullopt, {}); }), kind)
            << json.left(80).toStdString();
    const QString shown =
        MessageOf([&] { service.CardOfJson("{}", QByteArray("not a picture"), {}); });
    EXPECT_FALSE(shown.contains(QStringLiteral("/proc/"))) << shown.toStdString();
}

// A link with a moment has a tag of all it depends on; without one, none.
TEST(CardService, AFixedLinksTagFollowsItsFields) {
    const TCardService service(BaseJob(), Sizes(), QString());
    const auto tag = [&](QList<std::pair<QString, QString>> query, TPictureFormat format) {
        TRecord record = TCardService::FieldsOfQuery(query);
        return service.TagOf(record, format);
    };
    const std::pair<QString, QString> moment{QStringLiteral("time"),
                                             QStringLiteral("2026-12-18T09:00:00")};
    const std::pair<QString, QString> nick{QStringLiteral("nick"), QStringLiteral("a")};
    const std::pair<QString, QString> other{QStringLiteral("utm_source"), QStringLiteral("x")};
    EXPECT_TRUE(tag({nick}, TPictureFormat::Png).isEmpty());
    const QByteArray one = tag({moment, nick}, TPictureFormat::Png);
    EXPECT_FALSE(one.isEmpty());
    EXPECT_EQ(tag({nick, moment, other}, TPictureFormat::Png), one); // order and others aside
    EXPECT_NE(tag({moment, nick}, TPictureFormat::Webp), one);
    EXPECT_NE(tag({moment, {QStringLiteral("nick"), QStringLiteral("b")}}, TPictureFormat::Png),
              one);
}

// The API's document names every field of the request's table, in a card's
// body and in a link's query, so a field added to the table is documented.
TEST(CardService, TheApiDocumentNamesEveryField) {
    const QJsonObject api =
        QJsonDocument::fromJson(ReadFile(QStringLiteral(MARVOLET_OPENAPI))).object();
    ASSERT_FALSE(api.isEmpty());
    const QJsonObject body =
        api[u"components"][u"schemas"][u"CardRequest"][u"properties"].toObject();
    QStringList query;
    for (const QJsonValue& p : api[u"paths"][u"/card.{format}"][u"get"][u"parameters"].toArray())
        query.append(p[u"name"].toString());
    for (const TRequestField& field : RequestFields()) {
        if (field.Name == QLatin1StringView("output"))
            continue; // the server's answer is the picture
        EXPECT_TRUE(body.contains(QString(field.Name))) << field.Name.data();
        EXPECT_TRUE(query.contains(QString(field.Name))) << field.Name.data();
    }
}

// quote-api's request becomes a thread as quote-api reads it.
TEST(QuoteTranslation, ARequestIsReadAsQuoteApiReadsIt) {
    const QByteArray body = R"({"type":"quote","backgroundColor":"#112233","scale":7,
      "messages":[
        {"from":{"id":1,"first_name":"Ann","last_name":"Lee"},"text":"hello there",
         "entities":[{"type":"bold","offset":0,"length":5}],"avatar":true},
        {"from":{"id":2,"title":"Chan"},"text":"re",
         "replyMessage":{"name":"Ann","text":"hello there"}},
        "not a message",
        {"from":{"id":3,"username":"u","name":"Named"},"text":"x",
         "media":[{"url":"data:,a","width":10,"height":10}]}]})";
    std::vector<std::pair<size_t, TQuotePicture>> pictures;
    const TQuoteRequest r =
        QuoteRequestOf(QuoteProps({}, body), [&](size_t index, TQuotePicture kind, const QString&) {
            pictures.push_back({index, kind});
        });
    ASSERT_EQ(r.Messages.size(), 3u);
    EXPECT_EQ(r.Messages[0].Nick, QStringLiteral("Ann Lee"));
    EXPECT_EQ(r.Messages[1].Nick, QStringLiteral("Chan"));
    EXPECT_EQ(r.Messages[2].Nick, QStringLiteral("Named"));
    ASSERT_EQ(r.Messages[0].Entities.size(), 1u);
    ASSERT_TRUE(r.Messages[1].Reply);
    EXPECT_EQ(r.Messages[1].Reply->Nick, QStringLiteral("Ann"));
    EXPECT_TRUE(r.Avatars);
    EXPECT_EQ(r.Scale, 7);
    EXPECT_EQ(r.Type, QStringLiteral("quote"));
    const std::vector<std::pair<size_t, TQuotePicture>> asked = {{0, TQuotePicture::Photo},
                                                                 {2, TQuotePicture::Media}};
    EXPECT_EQ(pictures, asked);
}

// What quote-api refuses is refused in its words and with its statuses.
TEST(QuoteTranslation, RefusalsAreQuoteApisOwn) {
    const auto refusal = [](const QByteArray& body) -> std::pair<QString, int> {
        try {
            QuoteRequestOf(QuoteProps({}, body), [](size_t, TQuotePicture, const QString&) {});
        } catch (const EQuoteError& e) {
            return {e.Message(), StatusOf(e.Kind()).Http};
        } catch (const Exception& e) {
            return {QStringLiteral("other: ") + e.Message(), StatusOf(e.Kind()).Http};
        }
        return {};
    };
    using R = std::pair<QString, int>;
    EXPECT_EQ(refusal(R"({"messages":[]})"), R(QStringLiteral("messages_empty"), 400));
    EXPECT_EQ(refusal(R"({"messages":[1,2]})"), R(QStringLiteral("empty_messages"), 400));
    EXPECT_EQ(refusal(R"({"messages":[{"text":"x"}]})"),
              R(QStringLiteral("a message has no sender ('from')"), 500));
    EXPECT_EQ(refusal("{not json"), R(QStringLiteral("Bad Request"), 400));
    const QByteArray many =
        R"({"messages":[)" +
        QByteArray(R"({"from":{"id":1},"text":"x"},)").repeated(1001).chopped(1) + "]}";
    EXPECT_EQ(refusal(many).second, 413);
}

// Shares of the budget never pass its limit together; a share given back
// or shrunk lets another in.
TEST(ByteBudget, SharesNeverPassTheLimit) {
    TByteBudget budget(100);
    auto a = budget.Take(60, std::chrono::milliseconds(0));
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.Take(50, std::chrono::milliseconds(10)));
    EXPECT_FALSE(budget.Take(101, std::chrono::milliseconds(0)));
    a.Shrink(40);
    auto b = budget.Take(60, std::chrono::milliseconds(0));
    EXPECT_TRUE(b);
    EXPECT_EQ(budget.Used(), 100);
    // One waiting is let in when another gives its share back.
    TThreadGroup giver(1, [&](int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b = {};
    });
    ASSERT_EQ(giver.Count(), 1);
    auto c = budget.Take(60, std::chrono::seconds(5));
    giver.Join();
    EXPECT_TRUE(c);
    EXPECT_EQ(budget.Used(), 100);
    a = {};
    c = {};
    EXPECT_EQ(budget.Used(), 0);
}

// A small HTTP server on 127.0.0.1 that answers by path and counts its requests.
class TFakeHost {
public:
    TFakeHost() {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FSocket, 16);
        socklen_t n = sizeof a;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &n);
        FPort = ntohs(a.sin_port);
        FThreads = std::make_unique<TThreadGroup>(Answering, [this](int) { Serve(); });
    }
    ~TFakeHost() {
        ::shutdown(FSocket, SHUT_RDWR); // each thread's accept then fails
        FThreads.reset();
        ::close(FSocket);
    }
    QString Url(const char* path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(QLatin1StringView(path));
    }
    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(FPort); }
    int Hits(const std::string& path) {
        const std::lock_guard lock(FLock);
        return FHits[path];
    }

private:
    // Connections answered at once, each thread taking the next: a slow
    // answer holds up no other.
    static constexpr int Answering = 8;

    void Serve() {
        for (;;) {
            const int c = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            Answer(c);
        }
    }

    void Answer(int c) {
        {
            char buffer[4096];
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            const std::string head(buffer, size_t(std::max<ssize_t>(n, 0)));
            const size_t at = head.find(' ') + 1;
            const std::string path = head.substr(at, head.find(' ', at) - at);
            {
                const std::lock_guard lock(FLock);
                ++FHits[path];
            }
            std::string body = "photo", status = "200 OK", extra;
            if (path == "/big") body.assign(size_t(5) << 20, 'x');
            if (path == "/same") status = "302 Found", extra = "Location: /ok\r\n", body.clear();
            if (path == "/away")
                status = "302 Found", extra = "Location: http://127.0.0.2/ok\r\n", body.clear();
            if (path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const std::string answer = "HTTP/1.1 " + status +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n" + extra + "\r\n" + body;
            for (size_t done = 0; done < answer.size();) {
                const ssize_t w =
                    ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
                if (w <= 0) break;
                done += size_t(w);
            }
            ::close(c);
        }
    }

    int FSocket = -1;
    int FPort = 0;
    std::mutex FLock;
    std::map<std::string, int> FHits;
    std::unique_ptr<TThreadGroup> FThreads; // last: it ends before what it reads
};

// Photos are fetched only from the hosts named, within their bounds: one
// too large, a redirect to another host and one past the time are nothing;
// an address asked twice is fetched once.
TEST(PhotoFetch, OnlyWhatTheBoundsAllowIsFetched) {
    TFakeHost host;
    TFetchLimits limits;
    limits.Hosts = {FetchHostOf(host.Host())};
    limits.MaxBytes = 1 << 20;
    limits.Milliseconds = 700;
    const QStringList urls = {host.Url("/ok"),
                              host.Url("/big"),
                              host.Url("/same"),
                              host.Url("/away"),
                              host.Url("/ok"),
                              host.Url("/slow"),
                              QStringLiteral("ftp://127.0.0.1/ok"),
                              QStringLiteral("http://127.0.0.3/ok")};
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::optional<QByteArray>> got = FetchAvatars(urls, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.size(), size_t(urls.size()));
    EXPECT_EQ(got[0], QByteArray("photo"));
    EXPECT_FALSE(got[1]) << "past its size";
    EXPECT_EQ(got[2], QByteArray("photo")) << "a redirect to the same host";
    EXPECT_FALSE(got[3]) << "a redirect to another host";
    EXPECT_EQ(got[4], QByteArray("photo"));
    EXPECT_FALSE(got[5]) << "past the time";
    EXPECT_FALSE(got[6]);
    EXPECT_FALSE(got[7]);
    EXPECT_LT(took, std::chrono::milliseconds(1400));
    EXPECT_EQ(host.Hits("/ok"), 2); // itself once, and the redirect's end
    EXPECT_FALSE(MayFetch(QStringLiteral("http://127.0.0.3/ok"), limits));
    EXPECT_TRUE(MayFetch(host.Url("/x"), limits));
}

} // namespace
