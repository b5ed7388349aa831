// Cards as answers to requests, apart from how the requests arrive: a
// batch record in, the picture (or the error with its status) out.
#pragma once

#include "Batch.h"
#include "ByteBudget.h"

#include <QByteArray>
#include <QList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct TReply {
    int Status = 200;
    QByteArray ContentType;
    QByteArray Body;
    std::vector<std::pair<QByteArray, QByteArray>> Headers;
    // The body's share of the memory budget, given back when the last copy
    // of the answer is freed.
    std::shared_ptr<TByteBudget::TShare> Held;
};

// What one request may cost the server.
struct TServiceLimits {
    int64_t MaxPixels = int64_t(1) << 24; // a card's picture
    // Pictures being drawn and answers held, by all requests together.
    int64_t MemoryBytes = int64_t(512) << 20;
    int FieldChars = 4096; // a nickname, signature or font name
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

    // POST /cards: a JSON record, and the avatar's bytes when the request
    // carried them apart from it (multipart).
    TReply Post(const QByteArray& json, const std::optional<QByteArray>& avatar,
                const QByteArray& accept) const;
    // GET /card.<format>: the query's fields as a record's. With a fixed
    // moment the answer has a strong ETag, and 304 for one the client has.
    TReply Get(const QList<std::pair<QString, QString>>& query, TPictureFormat format,
               const QByteArray& ifNoneMatch) const;

    static TReply Error(int status, const QString& message);
    // The fields a card starts from, as a JSON object, for the web page.
    QByteArray DefaultsJson() const;

private:
    TReply Draw(TRecord record, std::optional<QByteArray> avatar,
                std::optional<TPictureFormat> format) const;
    // The memory a card's picture and answer take, waiting briefly for it.
    TByteBudget::TShare TakeMemory(const class TPicCard& card) const;

    TCardJob FBase;
    TBatchSettings FSizes;
    TServiceLimits FLimits;
    mutable TByteBudget FMemory;
    QString FAvatarsDir;
    int FAvatars = -1; // the folder, open
};

// The format an Accept header asks for first, among those written.
std::optional<TPictureFormat> FormatOfAccept(const QByteArray& accept);
