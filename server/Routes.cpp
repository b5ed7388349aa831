/*
 * Turns requests into replies: it picks a route from path and method, has the card service draw,
 * and shapes pictures, pages and failures into status, headers and body. Cards and quotes share
 * the mapping of exceptions to statuses in WithFailure but answer in different JSON shapes. A
 * quote takes steps: Generate reads it and either draws at once or returns a job, which goes
 * through FetchPhotos and then DrawQuote. The pages are loaded once by the constructor; the tag
 * lengths behind 304 answers change later, under a lock.
 */
#include "Routes.h"
#include "PictureWords.h"
#include "QuoteApi.h"

#include "Errors.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <new>

namespace {

// FormatOfAccept matches against these same words, so a change here also changes which Accept
// headers are understood.
QByteArray MediaType(TPictureFormat format) {
    switch (format) {
    case TPictureFormat::Bmp:
        return "image/bmp";
    case TPictureFormat::Png:
        return "image/png";
    case TPictureFormat::Jpeg:
        return "image/jpeg";
    case TPictureFormat::Webp:
        return "image/webp";
    }
    return "application/octet-stream";
}

// A failure as it is answered: its status and message.
struct TFailure {
    int Status = 500;
    QString Message;
    bool TimedOut = false;
    // Points at the exception being handled, so it is valid only while fn runs and must not be
    // kept in a reply.
    const EQuoteError* Quote = nullptr; // quote-api's own refusal, in its words
};

// The one place a failure's kind becomes its status; fn is given the failure.
template <class TFn> auto WithFailure(const std::exception_ptr& failure, TFn fn) {
    // The order of the handlers matters. EQuoteError derives from Exception and bad_alloc from
    // std::exception, so each must come before its base or lose its own answer. The failure given
    // must hold an exception, and fn must return the same type for each.
    try {
        std::rethrow_exception(failure);
    } catch (const EQuoteError& e) {
        return fn(TFailure{StatusOf(e.Kind()).Http, e.Message(), false, &e});
    } catch (const Exception& e) {
        return fn(
            TFailure{StatusOf(e.Kind()).Http, FailureText(e), e.Kind() == TFailureKind::Deadline});
    } catch (const std::bad_alloc&) {
        return fn(TFailure{503, QStringLiteral("Out of memory; try again later.")});
    } catch (const std::exception& e) {
        // The server's own fault, answered; the server goes on.
        return fn(TFailure{500, ErrorReportText(e)});
    } catch (...) {
        return fn(TFailure{500, QStringLiteral("The card could not be drawn.")});
    }
}

// A picture drawn, as it is answered.
TReply PictureReply(TPicture picture) {
    // A missing face's name is cut to 256 characters and percent-encoded, since a header cannot
    // carry every letter: "Noto Sans" becomes Noto%20Sans. Held moves along with the bytes, which
    // lets DrawQuote adjust it later.
    TReply reply;
    reply.ContentType = MediaType(picture.Format);
    reply.Body = std::move(picture.Bytes);
    reply.Held = std::move(picture.Held);
    reply.UnreadPhotos = picture.UnreadPhotos;
    // The page says a missing face as the window does, by its name.
    if (!picture.MissingFace.isEmpty())
        reply.Headers.push_back(
            {"X-Missing-Face", picture.MissingFace.left(256).toUtf8().toPercentEncoding()});
    return reply;
}

// A card's answer: the picture, its size said.
TReply CardReply(TPicture picture) {
    // The size is read before the picture is moved away.
    const int32_t width = picture.Width, height = picture.Height;
    TReply reply = PictureReply(std::move(picture));
    reply.Headers.push_back({"X-Card-Width", QByteArray::number(width)});
    reply.Headers.push_back({"X-Card-Height", QByteArray::number(height)});
    return reply;
}

// quote-api's answer to what failed, in its shape.
TReply QuoteFailure(int status, const QString& message) {
    TReply reply;
    reply.Status = status;
    reply.ContentType = "application/json; charset=utf-8";
    reply.Body = QuoteErrorJson(status, message);
    // A 503 is passing, so the client is told to try again after one second.
    if (status == 503) reply.Headers.push_back({"Retry-After", "1"});
    return reply;
}

// The work's reply, or quote-api's answer to its failure.
template <class TWork> TReply QuoteAnswer(TWork work) noexcept {
    // Being noexcept, this ends the program if building the failure's answer itself throws; what
    // the work throws is caught.
    try {
        return work();
    } catch (...) {
        return WithFailure(std::current_exception(), [](const TFailure& failure) {
            // Only a refusal marked plain, as QuoteProps makes for a body it cannot parse, goes
            // out as bare text. Every other failure takes the JSON shape and carries its TimedOut
            // mark along.
            if (failure.Quote && failure.Quote->Plain()) {
                TReply reply;
                reply.Status = failure.Status;
                reply.ContentType = "text/plain; charset=utf-8";
                reply.Body = failure.Message.toUtf8();
                return reply;
            }
            TReply reply = QuoteFailure(failure.Status, failure.Message);
            reply.TimedOut = failure.TimedOut;
            return reply;
        });
    }
}

} // namespace

TReply ErrorReply(int status, const QString& message) {
    TReply reply;
    reply.Status = status;
    reply.ContentType = "application/json";
    reply.Body = QJsonDocument(QJsonObject{{QStringLiteral("error"), message}})
                     .toJson(QJsonDocument::Compact) +
                 '\n';
    if (status == 503) reply.Headers.push_back({"Retry-After", "1"});
    // Keeps the bare message beside the JSON body, so QuoteShaped can write it anew without
    // parsing the body.
    reply.Refusal = message;
    return reply;
}

TReply BusyReply() {
    return ErrorReply(503, QStringLiteral("The server is busy; try again."));
}

// The counterpart of QuoteAnswer for cards: the same statuses, but in ErrorReply's shape.
TReply FailureReply(const std::exception_ptr& failure) {
    return WithFailure(failure, [](const TFailure& f) {
        TReply reply = ErrorReply(f.Status, f.Message);
        reply.TimedOut = f.TimedOut;
        return reply;
    });
}

// Expects a reply made by ErrorReply, because the message is taken from Refusal. Status and
// headers, such as Retry-After, are kept, and Refusal is emptied once it has been used.
TReply QuoteShaped(const TReply& error) {
    TReply reply = error;
    reply.ContentType = "application/json; charset=utf-8";
    reply.Body = QuoteErrorJson(error.Status, error.Refusal);
    reply.Refusal.clear();
    return reply;
}

std::optional<TPictureFormat> FormatOfAccept(const QByteArray& accept) {
    for (const QByteArray& item : accept.split(',')) {
        const qsizetype end = item.indexOf(';');
        const QByteArray type = (end < 0 ? item : item.first(end)).trimmed().toLower();
        for (const TPictureFormat format :
             {TPictureFormat::Png, TPictureFormat::Bmp, TPictureFormat::Jpeg, TPictureFormat::Webp})
            if (type == MediaType(format)) return format;
    }
    return std::nullopt;
}

TRoute RouteOf(const QByteArray& path, const QByteArray& method) {
    using W = TRoute::TWhat;
    // HEAD takes the same routes as GET. A route of WrongMethod carries in its last field the
    // methods its path does take.
    const bool get = method == "GET" || method == "HEAD";
    if (path == "/cards")
        return method == "POST" ? TRoute{W::PostCard, {}, ""} : TRoute{W::WrongMethod, {}, "POST"};
    if (path == "/generate" || path == "/generate.png" || path == "/generate.webp") {
        if (method != "POST") return {W::WrongMethod, {}, "POST"};
        if (path == "/generate") return {W::Generate, {}, ""};
        // Ten characters are "/generate" and its dot, leaving "png" or "webp".
        return {W::Generate, PictureFormatOfWord(QString::fromLatin1(path.mid(10))), ""};
    }
    // An ending that names no format falls through to NotFound whatever the method, so "/card.xyz"
    // is never answered as a wrong method.
    if (path.startsWith("/card."))
        if (const auto format = PictureFormatOfWord(QString::fromLatin1(path.mid(6))))
            return get ? TRoute{W::CardLink, format, ""} : TRoute{W::WrongMethod, {}, "GET, HEAD"};
    if (path == "/favicon.ico") return {W::NoIcon, {}, ""};
    if (path == "/" || path == "/healthz" || path == "/metrics" || path == "/openapi.json")
        return get ? TRoute{W::Page, {}, ""} : TRoute{W::WrongMethod, {}, "GET, HEAD"};
    return {W::NotFound, {}, ""};
}

TRoutes::TRoutes(const TCardService& service) : FService(service) {
    // Read once and served from memory from then on. A resource that cannot be opened leaves its
    // page empty and does not stop the server from starting.
    QFile page(QStringLiteral(":/marvolet/index.html"));
    if (page.open(QIODevice::ReadOnly)) FPage = page.readAll();
    // Inside a script element no "<" may end it early.
    FPage.replace("<!--DEFAULTS-->", service.DefaultsJson().replace("<", "\\u003c"));
    QFile api(QStringLiteral(":/marvolet/openapi.json"));
    if (api.open(QIODevice::ReadOnly)) FOpenApi = api.readAll();
}

TReply TRoutes::PostCard(const QByteArray& json, const std::optional<QByteArray>& avatar,
                         const QByteArray& accept) const {
    // Nothing thrown by reading or drawing leaves this method; it becomes an error reply.
    try {
        return CardReply(FService.CardOfJson(json, avatar, FormatOfAccept(accept)));
    } catch (...) {
        return FailureReply(std::current_exception());
    }
}

TReply TRoutes::CardLink(const QList<std::pair<QString, QString>>& query, TPictureFormat format,
                         const QByteArray& ifNoneMatch) const {
    try {
        TRecord record = TCardService::FieldsOfQuery(query);
        // The tag must be taken before the record is moved into CardOf below.
        const QByteArray tag = FService.TagOf(record, format);
        // No tag means the bytes may differ next time, so the picture is sent with no-store and
        // any If-None-Match is ignored.
        if (tag.isEmpty()) {
            TReply reply = CardReply(FService.CardOf(std::move(record), std::nullopt, format));
            reply.Headers.push_back({"Cache-Control", "no-store"});
            return reply;
        }
        // The same fields, defaults and avatar with a fixed moment always
        // give the same bytes. A 304 says the length of the picture it stands
        // for; the lengths of the pictures tagged lately are kept, and any
        // other is drawn to learn it.
        const std::vector<std::pair<QByteArray, QByteArray>> caching = {
            {"ETag", tag}, {"Cache-Control", "public, max-age=31536000, immutable"}};
        bool matched = false;
        for (const QByteArray& given : ifNoneMatch.split(','))
            matched = matched || given.trimmed() == tag || given.trimmed() == "*";
        // A lone "*" does not take this short way: it holds only if the picture can be drawn, so
        // it goes on to the drawing, where a failure becomes an error reply.
        if (matched && ifNoneMatch.trimmed() != "*")
            if (const auto length = LengthOfTag(tag)) return NotModified(caching, *length);
        TReply reply = CardReply(FService.CardOf(std::move(record), std::nullopt, format));
        // Kept before the matched return, so the next request with this tag gets its 304 without
        // drawing.
        KeepTag(tag, reply.Body.size());
        // The client has the picture but its length was not known: it was drawn for that alone and
        // the bytes are dropped.
        if (matched) return NotModified(caching, reply.Body.size());
        reply.Headers.insert(reply.Headers.end(), caching.begin(), caching.end());
        return reply;
    } catch (...) {
        return FailureReply(std::current_exception()); // "*" matches only a picture there is
    }
}

TReply TRoutes::NotModified(const std::vector<std::pair<QByteArray, QByteArray>>& caching,
                            qsizetype length) {
    TReply reply;
    reply.Status = 304;
    reply.Headers = caching;
    // A 304 has no body, so the picture's length travels in a field of its own instead of being
    // taken from Body.
    reply.BodyLength = length;
    return reply;
}

std::optional<qsizetype> TRoutes::LengthOfTag(const QByteArray& tag) const {
    // The length is copied out under the lock, so nothing pointing into the map outlives it.
    const std::lock_guard lock(FTagsLock);
    const auto it = FTagLengths.find(tag);
    if (it == FTagLengths.end()) return std::nullopt;
    return it->second;
}

void TRoutes::KeepTag(const QByteArray& tag, qsizetype length) const {
    const std::lock_guard lock(FTagsLock);
    // Bounds the memory by emptying the whole map at 4096 tags. What is lost is only speed: a
    // forgotten tag has its picture drawn once more. emplace leaves an entry already there as it
    // is.
    if (FTagLengths.size() >= 4096) FTagLengths.clear();
    FTagLengths.emplace(tag, length);
}

TRoutes::TQuoteStep TRoutes::Generate(const QByteArray& body,
                                      const QList<std::pair<QString, QString>>& query,
                                      std::optional<TPictureFormat> ext) const {
    std::shared_ptr<TQuoteJob> job;
    TReply refused = QuoteAnswer([&] {
        job = FService.ReadQuote(body, query, ext);
        return TReply{};
    });
    // job is set only if ReadQuote returned, so an empty one means that refused holds the answer
    // to its failure. On success the blank reply is thrown away.
    if (!job) return refused;
    // With photos to fetch the job itself is returned undrawn, so the caller can run FetchPhotos
    // before DrawQuote; without any the finished reply comes back at once.
    if (TCardService::HasPhotosToFetch(*job)) return job;
    return DrawQuote(*job);
}

void TRoutes::FetchPhotos(TQuoteJob& job) const {
    // Catches nothing, unlike the steps around it: an exception from the service reaches the
    // caller.
    FService.FetchPhotos(job);
}

TReply TRoutes::DrawQuote(TQuoteJob& job) const {
    return QuoteAnswer([&] {
        TQuoteDrawn drawn = FService.DrawQuote(job);
        // Taken before the picture is moved into the reply, as both forms of answer need the size.
        const int32_t width = drawn.Picture.Width, height = drawn.Picture.Height;
        TReply reply = PictureReply(std::move(drawn.Picture));
        if (reply.UnreadPhotos)
            reply.Headers.push_back({"X-Unread-Photos", QByteArray::number(reply.UnreadPhotos)});
        // With a format asked the picture's own bytes are the body and its facts go into headers.
        // Otherwise the body is replaced by JSON with the picture in base64, about a third longer.
        if (drawn.Ext) {
            reply.Headers.push_back({"quote-type", QuoteTypeWord(drawn.Type)});
            reply.Headers.push_back({"quote-width", QByteArray::number(width)});
            reply.Headers.push_back({"quote-height", QByteArray::number(height)});
            return reply;
        }
        reply.Body = QuoteResultJson(reply.Body, drawn.Type, width, height);
        reply.ContentType = "application/json; charset=utf-8";
        // Told the JSON's length, since the body is no longer the picture's bytes; it must
        // therefore follow the change of body.
        reply.Held->Shrink(reply.Body.size());
        return reply;
    });
}

TReply TRoutes::Page(const QByteArray& path, bool draining, const QByteArray& metrics) const {
    TReply reply;
    if (path == "/healthz") {
        reply.ContentType = "text/plain";
        reply.Body = draining ? "stopping\n" : "ok\n";
        // A draining server answers 503 here, so a health check can see that it is stopping while
        // it still replies.
        if (draining) reply.Status = 503;
    } else if (path == "/openapi.json") {
        reply.ContentType = "application/json";
        reply.Body = FOpenApi;
    } else if (path == "/metrics") {
        reply.ContentType = "text/plain; version=0.0.4";
        reply.Body = metrics;
    } else {
        // Any path not named above gets the page; RouteOf sends only "/" this way.
        reply.ContentType = "text/html; charset=utf-8";
        reply.Body = FPage;
        reply.Headers.push_back({"Cache-Control", "no-cache"});
        // Inline scripts have to be allowed, because the constructor writes the defaults into a
        // script element of the page itself.
        reply.Headers.push_back({"Content-Security-Policy",
                                 "default-src 'self'; img-src 'self' blob: data:; connect-src "
                                 "'self' blob:; style-src 'self' "
                                 "'unsafe-inline'; script-src 'self' 'unsafe-inline'"});
    }
    return reply;
}
