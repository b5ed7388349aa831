// Cards as answers to requests, apart from how the requests arrive: a
// batch record in, the picture (or the error with its status) out.
#pragma once

#include "Batch.h"

#include <QByteArray>
#include <QList>

#include <optional>
#include <utility>
#include <vector>

struct TReply {
    int Status = 200;
    QByteArray ContentType;
    QByteArray Body;
    std::vector<std::pair<QByteArray, QByteArray>> Headers;
};

class TCardService {
public:
    // Cards start from base and the batch settings' sizes; a request may
    // name an avatar only beneath avatarsDir, when one is given.
    TCardService(const TCardJob& base, const TBatchSettings& sizes, const QString& avatarsDir);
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

    TCardJob FBase;
    TBatchSettings FSizes;
    QString FAvatarsDir;
    int FAvatars = -1; // the folder, open
};

// The format an Accept header asks for first, among those written.
std::optional<TPictureFormat> FormatOfAccept(const QByteArray& accept);
