// quote-api's request and answer, as the bots written for it send and read
// them: POST /generate, /generate.png and /generate.webp.
#pragma once

#include "Errors.h"
#include "PictureFormat.h"
#include "Thread.h"
#include "ThreadJob.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

// A quote-api request read: the thread it draws and how it is answered.
struct TQuoteRequest {
    std::vector<TThreadMessage> Messages;
    TCardColours Colours; // the bubble's, quote-api's default when not asked
    bool Avatars = false; // a message asked for its sender's tile ("avatar": true)
    int32_t Width = 512;
    double Scale = 2;
    QString Type;   // "quote": a sticker, fitted into 512 x 512; "image", "stories"
    QString Format; // a sticker's: "png", else WebP
    std::optional<TPictureFormat> Ext; // "ext": the picture's own bytes answered, in this format
};

// quote-api's "image": the quote on a wallpaper of its colours with a soft
// shadow and quote-api's margins; "stories": on a 720 x 1280 one, in its
// middle, the quote's scale at most what fits 110 pixels from its edges.
TThreadFit StoriesFitOf(int32_t width, int32_t height, double scale);
QImage OnWallpaper(const QImage& quote, QSize canvas, const TCardColours& colours,
                   double centreLift, double edgeLift);

// How a sticker fills 512 x 512 as quote-api fits it: the thread drawn at
// a scale that makes its longer side 512 (or less, so that the rows below
// it fit) on a transparent picture one side of which is 512. The scale is
// a step of 1/32 (glyphs of a few sizes, kept from sticker to sticker);
// the picture's side makes up the pixels it leaves.
TThreadFit StickerFitOf(int32_t width, int32_t height);

// What quote-api answers a request it refuses: its word, of a request's
// fault or (as quote-api answers some) its own, and answered as plain text
// where its body parser answers a body that is no JSON.
class EQuoteError : public Exception {
public:
    EQuoteError(TFailureKind kind, QString word, bool plain = false)
        : Exception(std::move(word)), FKind(kind), FPlain(plain) {}
    TFailureKind Kind() const override { return FKind; }
    bool Plain() const { return FPlain; }

private:
    TFailureKind FKind;
    bool FPlain;
};

// A picture a message names: its sender's photo (where it asks for its
// avatar) or its media, by address.
enum class TQuotePicture { Photo, Media };

// Takes the address of a picture of the message of index in the thread
// read: a data: address's picture is read, one elsewhere fetched or not.
using TQuotePictures =
    std::function<void(size_t index, TQuotePicture kind, const QString& address)>;

// The request's fields (the query's, then the body's over them) as quote-api
// reads them; EQuoteError for what it refuses, ETooLarge past a bound.
TQuoteRequest QuoteRequestOf(const QJsonObject& props, const TQuotePictures& pictures,
                             const TRequestBounds& bounds = {});

// The query's words and the body's JSON object together, as quote-api
// merges them; EQuoteError when the body is not JSON.
QJsonObject QuoteProps(const QList<std::pair<QString, QString>>& query, const QByteArray& body);

// The scale drawn for the scale asked: 2 when none or none that is a
// number, else from 1 to 20.
double QuoteScale(double asked);

// The quote-type header's word for the type asked: one of quote-api's own
// types, else "png"; a stranger's text never reaches a header.
QByteArray QuoteTypeWord(const QString& type);

// The JSON answers: {"ok": true, "result": {...}} and {"ok": false, "error": {...}}.
QByteArray QuoteResultJson(const QByteArray& image, const QString& type, int32_t width,
                           int32_t height);
QByteArray QuoteErrorJson(int status, const QString& message);
