// Cards as answers to requests, apart from how the requests arrive: a
// batch record in, the picture (or the error with its status) out.
#pragma once

#include "AvatarFetch.h"
#include "Batch.h"
#include "ByteBudget.h"
#include "ThreadJob.h"

#include <QByteArray>
#include <QList>

#include <exception>
#include <functional>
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
    // A picture's size, when the answer is one.
    int32_t Width = 0, Height = 0;
    // Senders' photos that could not be read, drawn as their initials' tiles.
    int UnreadPhotos = 0;
    bool TimedOut = false; // refused at its deadline
    QString Refusal;       // an error's message, as Error made it
};

// What one request may cost the server.
struct TServiceLimits {
    int64_t MaxPixels = int64_t(1) << 24; // a card's picture
    // Pictures being drawn and answers held, by all requests together.
    int64_t MemoryBytes = int64_t(512) << 20;
    // Of them, what the drawing threads keep of their pictures' memory.
    int64_t KeptBytes = 0;
    // What a request may hold: messages, entities, characters; FieldChars
    // bounds a card's nickname, signature and font name too.
    TRequestBounds Bounds;
    // Where quote-api's requests' photo addresses may be fetched from.
    TFetchLimits Fetch;
};

class TRequestAvatars;
struct TQuoteJob;
enum class TQuotePicture;
using TQuoteStep = std::variant<TReply, std::shared_ptr<TQuoteJob>>;

class TCardService {
public:
    // Cards start from base and the batch settings' sizes; a request may
    // name an avatar only beneath avatarsDir, when one is given.
    TCardService(const TCardJob& base, const TBatchSettings& sizes, const QString& avatarsDir,
                 const TServiceLimits& limits = {});
    ~TCardService();
    TCardService(const TCardService&) = delete;
    TCardService& operator=(const TCardService&) = delete;

    // POST /cards: a JSON record, and the avatar's bytes when the request
    // carried them apart from it (multipart).
    TReply Post(const QByteArray& json, const std::optional<QByteArray>& avatar,
                const QByteArray& accept) const;
    // GET /card.<format>: the query's fields as a record's. With a fixed
    // moment the answer has a strong ETag, and 304 for one the client has.
    TReply Get(const QList<std::pair<QString, QString>>& query, TPictureFormat format,
               const QByteArray& ifNoneMatch) const;

    // POST /generate, /generate.png, /generate.webp: quote-api's request
    // (the query's fields and the body's JSON) and answer: JSON, or the
    // picture as ext. GenerateOrFetch, FetchPhotos and DrawQuote in turn.
    TReply Generate(const QByteArray& body, const QList<std::pair<QString, QString>>& query,
                    std::optional<TPictureFormat> ext) const;
    // The request read: its answer when it is refused or has no photo to
    // fetch (drawn at once), else the job whose photos are to be fetched, so
    // that no drawing thread waits on the network.
    TQuoteStep GenerateOrFetch(const QByteArray& body,
                               const QList<std::pair<QString, QString>>& query,
                               std::optional<TPictureFormat> ext) const;
    // Fetches a job's photos, all together, within the fetch limits; draws nothing.
    void FetchPhotos(TQuoteJob& job) const;
    // The answer to a job whose photos are fetched.
    TReply DrawQuote(TQuoteJob& job) const;

    static TReply Error(int status, const QString& message);
    // The answer to a failure, its status chosen by its kind: the one
    // mapping every route and the drawing threads use.
    static TReply ErrorOf(const std::exception_ptr& failure);
    // An error of Error's in quote-api's shape, its headers kept: what
    // quote-api's routes answer for a refusal of the server's own.
    static TReply QuoteShaped(const TReply& error);
    // 503 with Retry-After: too much is in flight; the client tries again.
    static TReply Busy();
    // The fields a card starts from, as a JSON object, for the web page.
    QByteArray DefaultsJson() const;

private:
    TReply Draw(TRecord record, std::optional<QByteArray> avatar,
                std::optional<TPictureFormat> format) const;
    // A card's or a thread's picture drawn within the limits and written as
    // format, finished by finish when given.
    TReply DrawPicture(const TCardJob& job, TPictureFormat format,
                       const std::function<QImage(QImage)>& finish = {}) const;
    // A quote's message's photo or media, these bytes; one that is none or
    // no picture keeps the initial's tile (or no media), counted as unread.
    void SetPicture(TQuoteJob& job, size_t message, TQuotePicture kind,
                    const QByteArray& bytes) const;
    // An avatar beneath the avatars folder, by the name a request gave.
    TFd OpenAvatar(const QString& name) const;
    // The identities of the avatars a thread's messages (their JSON) name.
    QByteArray MessageAvatarsIdentity(const QJsonArray& messages) const;
    // What an avatar's picture depends on: the file's identity and time.
    QByteArray AvatarIdentity(const std::optional<QString>& name) const;
    static TReply NotModified(const std::vector<std::pair<QByteArray, QByteArray>>& caching,
                              qsizetype length);
    // The body lengths of the pictures tagged lately, for their 304s.
    std::optional<qsizetype> LengthOfTag(const QByteArray& tag) const;
    void KeepTag(const QByteArray& tag, qsizetype length) const;
    // The memory a request's JSON takes parsed, waiting briefly for it;
    // ETooLarge past the JSON's bounds.
    TByteBudget::TShare TakeParsed(const QByteArray& json) const;
    // What is done to a picture once drawn, for the memory it takes.
    struct TPictureWork {
        TPictureFormat Format;
        bool Outside; // a background or transparency outside the outlines
        bool Sticker; // fitted into quote-api's sticker
    };
    // The memory a card's picture, its finishing, encoding and answer take,
    // waiting briefly for it; EOutOfResources when it could never fit.
    TByteBudget::TShare TakeMemory(int32_t width, int32_t height, const TPictureWork& work) const;
    // A request's messages, their avatars opened into avatars; a message
    // without one has the request's, avatar.
    std::vector<TThreadMessage> ThreadMessages(const QJsonArray& messages, TRequestAvatars& avatars,
                                               const QString& avatar) const;

    TCardJob FBase;
    TBatchSettings FSizes;
    TServiceLimits FLimits;
    QByteArray FDefaultsJson;
    mutable TByteBudget FMemory;
    TByteBudget::TShare FKept; // the drawing threads' kept pictures, for good
    mutable std::mutex FTagsLock;
    mutable std::map<QByteArray, qsizetype> FTagLengths;
    QString FAvatarsDir;
    int FAvatars = -1; // the folder, open
};

// The format an Accept header asks for first, among those written.
std::optional<TPictureFormat> FormatOfAccept(const QByteArray& accept);
