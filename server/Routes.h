// The server's routes: what a request's path and method ask for, and the
// service's pictures and failures as HTTP answers (statuses, headers,
// ETag and 304, Accept, quote-api's shapes). Apart from the library that
// carries the bytes.
#pragma once

#include "CardService.h"

#include <QByteArray>
#include <QList>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

struct TReply {
    int Status = 200;
    QByteArray ContentType;
    QByteArray Body;
    std::vector<std::pair<QByteArray, QByteArray>> Headers;
    // The body's share of the memory budget, given back when the last copy
    // of the answer is freed.
    std::shared_ptr<TByteBudget::TShare> Held;
    // A 304's: the length of the picture it stands for, which it does not send.
    qsizetype BodyLength = 0;
    // Senders' photos that could not be read, drawn as their initials' tiles.
    int UnreadPhotos = 0;
    bool TimedOut = false; // refused at its deadline
    QString Refusal;       // an error's message, as ErrorReply made it
};

// {"error": message} with the status; 503 says when to try again.
TReply ErrorReply(int status, const QString& message);
// 503 with Retry-After: too much is in flight; the client tries again.
TReply BusyReply();
// The answer to a failure: its status by its kind (StatusOf, the one
// mapping), its message as the system words it.
TReply FailureReply(const std::exception_ptr& failure);
// An error of ErrorReply's in quote-api's shape, its headers kept: what
// quote-api's routes answer for a refusal of the server's own.
TReply QuoteShaped(const TReply& error);

// The format an Accept header asks for first, among those written.
std::optional<TPictureFormat> FormatOfAccept(const QByteArray& accept);

// What a request's path and method ask for.
struct TRoute {
    enum class TWhat { PostCard, Generate, CardLink, Page, NoIcon, WrongMethod, NotFound };
    TWhat What = TWhat::NotFound;
    std::optional<TPictureFormat> Format; // a link's, or a generate route's own
    const char* Allowed = "";             // the methods, for WrongMethod
};
TRoute RouteOf(const QByteArray& path, const QByteArray& method);

class TRoutes {
public:
    explicit TRoutes(const TCardService& service);

    // POST /cards: a JSON record, and the avatar's bytes when the request
    // carried them apart from it (multipart).
    TReply PostCard(const QByteArray& json, const std::optional<QByteArray>& avatar,
                    const QByteArray& accept) const;
    // GET /card.<format>: the query's fields as a record's. With a fixed
    // moment the answer has a strong ETag, and 304 for one the client has.
    TReply CardLink(const QList<std::pair<QString, QString>>& query, TPictureFormat format,
                    const QByteArray& ifNoneMatch) const;

    // POST /generate, /generate.png, /generate.webp: quote-api's request and
    // answer, JSON or the picture as ext. The request read: its answer when
    // refused or drawn at once, else the job whose photos are to be fetched,
    // so that no drawing thread waits on the network.
    using TQuoteStep = std::variant<TReply, std::shared_ptr<TQuoteJob>>;
    TQuoteStep Generate(const QByteArray& body, const QList<std::pair<QString, QString>>& query,
                        std::optional<TPictureFormat> ext) const;
    // Fetches a job's photos; draws nothing.
    void FetchPhotos(TQuoteJob& job) const;
    // The answer to a job whose photos are fetched.
    TReply DrawQuote(TQuoteJob& job) const;

    // The page, /healthz, /metrics and /openapi.json.
    TReply Page(const QByteArray& path, bool draining, const QByteArray& metrics) const;

private:
    static TReply NotModified(const std::vector<std::pair<QByteArray, QByteArray>>& caching,
                              qsizetype length);
    // The body lengths of the pictures tagged lately, for their 304s.
    std::optional<qsizetype> LengthOfTag(const QByteArray& tag) const;
    void KeepTag(const QByteArray& tag, qsizetype length) const;

    const TCardService& FService;
    QByteArray FPage;
    QByteArray FOpenApi; // the API's OpenAPI document
    mutable std::mutex FTagsLock;
    mutable std::map<QByteArray, qsizetype> FTagLengths;
};
