// Cards as answers to requests, apart from how the requests arrive and how
// they are answered: a request's fields in, the picture's bytes and what
// describes them out. A failure is an exception of the one family; what
// status it is answered with is the routes' to say.
#pragma once

#include "AvatarFetch.h"
#include "Batch.h"
#include "ByteBudget.h"
#include "QuoteApi.h"
#include "ThreadJob.h"

#include <QByteArray>
#include <QList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// A picture drawn: its bytes and what describes them.
struct TPicture {
    QByteArray Bytes;
    TPictureFormat Format = TPictureFormat::Png;
    int32_t Width = 0, Height = 0;
    // The bytes' share of the memory budget, given back when the last copy
    // of them is freed.
    std::shared_ptr<TByteBudget::TShare> Held;
    // Senders' photos that could not be read, drawn as their initials' tiles.
    int UnreadPhotos = 0;
    QString MissingFace; // the face asked for, when no installed font has it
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

// quote-api's request read, with the photos it still has to fetch.
struct TQuoteJob;

// quote-api's quote drawn: the picture, the type asked and whether the
// picture's own bytes are the answer (ext) rather than quote-api's JSON.
struct TQuoteDrawn {
    TPicture Picture;
    QString Type;
    bool Ext = false;
};

class TCardService {
public:
    // Cards start from base and the batch settings' sizes; a request may
    // name an avatar only beneath avatarsDir, when one is given.
    TCardService(const TCardJob& base, const TBatchSettings& sizes, const QString& avatarsDir,
                 const TServiceLimits& limits = {});
    ~TCardService();
    TCardService(const TCardService&) = delete;
    TCardService& operator=(const TCardService&) = delete;

    // A card from a JSON object's text, and the avatar's bytes when they came
    // apart from it; drawn as the object's "format" says, else as asked,
    // else as PNG.
    TPicture CardOfJson(const QByteArray& json, const std::optional<QByteArray>& avatar,
                        std::optional<TPictureFormat> asked) const;
    // A card from a record's fields: a card's own, "format" and "avatar_data".
    TPicture CardOf(TRecord record, std::optional<QByteArray> avatar,
                    std::optional<TPictureFormat> asked) const;
    // The words of a link's query that are a card's fields, in order: a
    // shared link carries words of its own (utm_source, a cache-buster).
    static TRecord FieldsOfQuery(const QList<std::pair<QString, QString>>& query);
    // What a record with a fixed moment draws always the same: a tag of its
    // fields, the defaults and its avatars as their files are now. Its
    // messages are parsed into it on the way, once. Empty without a moment.
    QByteArray TagOf(TRecord& record, TPictureFormat format) const;

    // quote-api's request (the query's fields and the body's JSON) read,
    // the photos it names to fetch listed. ext is the route's own format.
    std::shared_ptr<TQuoteJob> ReadQuote(const QByteArray& body,
                                         const QList<std::pair<QString, QString>>& query,
                                         std::optional<TPictureFormat> ext) const;
    // Whether the job has photos to fetch before it is drawn.
    static bool HasPhotosToFetch(const TQuoteJob& job);
    // Fetches a job's photos, all together, within the fetch limits; draws nothing.
    void FetchPhotos(TQuoteJob& job) const;
    // The quote of a job whose photos are fetched.
    TQuoteDrawn DrawQuote(TQuoteJob& job) const;

    // The fields a card starts from, as a JSON object, for the web page.
    QByteArray DefaultsJson() const;

private:
    // A card's or a thread's picture drawn within the limits and written as
    // format, finished by finish when given.
    TPicture DrawPicture(const TCardJob& job, TPictureFormat format,
                         const std::function<QImage(QImage)>& finish = {}) const;
    // A quote's message's photo or media, these bytes; one that is none or
    // no picture keeps the initial's tile (or no media), counted as unread.
    void SetPicture(TQuoteJob& job, size_t message, TQuotePicture kind,
                    const QByteArray& bytes) const;
    // An avatar beneath the avatars folder, by the name a request gave.
    TFd OpenAvatar(const QString& name) const;
    // The identities of the avatars a thread's messages name.
    QByteArray MessageAvatarsIdentity(const QJsonArray& messages) const;
    // What an avatar's picture depends on: the file's identity and time.
    QByteArray AvatarIdentity(const std::optional<QString>& name) const;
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
    QString FAvatarsDir;
    int FAvatars = -1; // the folder, open
};
