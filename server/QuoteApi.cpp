/*
 * Reads the JSON request of a quote API into a thread to draw, works out the scale and size of the
 * drawn picture, lays a quote on a wallpaper with a shadow, and writes the JSON answers.
 * QuoteProps merges query and body into one object, and QuoteRequestOf walks its messages, handing
 * picture addresses to a callback as it meets them. Input that is refused leaves by exception, so
 * a request is returned whole or not at all. The fitting and drawing functions share no state with
 * the reading ones and depend on their arguments alone.
 */
#include "QuoteApi.h"

#include "ThreadJob.h"

#include "Errors.h"
#include "StrToInt.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// Lets a field come as a string or a number, so an id of 12345 reads as "12345". Seventeen
// significant digits bring a double back unchanged when the text is parsed again. Booleans, null,
// arrays and objects give an empty string, which callers treat as missing.
QString Text(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
    return {};
}

// A JSON number as JavaScript's string methods take it: truncated toward
// zero; nothing for one that is no number or past 2^53.
std::optional<int64_t> Truncated(const QJsonValue& v) {
    // A missing or non-numeric value counts as 0, so an entity without an offset starts at the
    // text's first character and one without a length is skipped. 3.9 is handed on as 3.
    return v.isDouble() ? WholeNumberOf(std::trunc(v.toDouble())) : std::optional<int64_t>(0);
}

// quote-api draws entities by their types' styles, passing over a type it
// does not know; one past the text's end fails the whole request.
std::vector<TEntity> QuoteEntities(const QJsonValue& value, qsizetype textLength,
                                   const QString& where, const TRequestBounds& bounds) {
    std::vector<TEntity> out;
    const QJsonArray list = value.toArray();
    // The count is checked before any entity is read. A value that is no array becomes an empty
    // list and gives no entities.
    CheckEntityCount(list.size(), textLength, where, bounds);
    for (const QJsonValue& v : list) {
        const QJsonObject o = v.toObject();
        const auto kind = EntityKindOfName(o.value(QStringLiteral("type")).toString());
        const auto offset = Truncated(o.value(QStringLiteral("offset")));
        const auto length = Truncated(o.value(QStringLiteral("length")));
        TEntity e;
        e.Link = o.value(QStringLiteral("url")).toString();
        // Checked ahead of the skips below, so an url's length counts even for an entity that is
        // then dropped.
        CheckFieldLength(e.Link, bounds.FieldChars, where + QStringLiteral(": an entity's url"));
        // An entity of no length is dropped before its place is checked, so a wrong offset on it
        // does not fail the request.
        if (length && *length <= 0) continue;
        e.Offset = offset.value_or(-1);
        e.Length = length.value_or(0);
        if (!offset || !length || EntityFault(e, textLength))
            throw EQuoteError(TFailureKind::Fault,
                              QStringLiteral("an entity lies outside its text"));
        // An unknown type is passed over only after the range check, so one outside the text still
        // fails the request. Kind is set last, which means EntityFault sees it at its default.
        if (!kind) continue;
        e.Kind = *kind;
        out.push_back(e);
    }
    return out;
}

// Takes the first of three sources that has text: name, then first_name with last_name, then
// title. "Ann" and "Lee" give "Ann Lee", while one of them alone comes without a stray space. With
// none of them the result is empty.
QString NameOf(const QJsonObject& from) {
    const QString name = Text(from.value(QStringLiteral("name")));
    if (!name.isEmpty()) return name;
    const QString first = Text(from.value(QStringLiteral("first_name")));
    const QString last = Text(from.value(QStringLiteral("last_name")));
    if (!first.isEmpty() || !last.isEmpty())
        return last.isEmpty() ? first : first.isEmpty() ? last : first + u' ' + last;
    return Text(from.value(QStringLiteral("title")));
}

// The bubble's colours as quote-api takes backgroundColor: its default
// when none is given; a name no colour has is black, as a canvas leaves it;
// random, one colour for each request, the same for the same request.
TCardColours QuoteColours(const QString& asked, const QJsonObject& props) {
    const QString text = asked.isEmpty() ? QStringLiteral("//#292232") : asked;
    // The hash covers the whole merged request, so a change in any field may change a random
    // colour. QJsonObject keeps its keys sorted, so the order in which fields were sent makes no
    // difference.
    const uint64_t seed = qHash(QJsonDocument(props).toJson(QJsonDocument::Compact), 0);
    try {
        return CardColoursOf(text, seed);
    } catch (const EConvertError&) {
        // Only a colour that cannot be converted ends here; any other exception goes on to the
        // caller.
        return {clBlack, clBlack};
    }
}

// A message's media as quote-api takes it: media.url, or of a list the
// last (the second when cropped); mediaType "sticker"; voice.waveform.
// Media named by the chat service's file_id alone cannot be had here.
template <class TAddress>
void ReadMedia(const QJsonObject& o, TThreadMessage& m, const QString& where,
               const TRequestBounds& bounds, TAddress address) {
    const QJsonValue media = o.value(QStringLiteral("media"));
    m.MediaCrop = o.value(QStringLiteral("mediaCrop")).toBool();
    m.MediaSticker = Text(o.value(QStringLiteral("mediaType"))) == u"sticker";
    QJsonObject chosen;
    if (media.isObject()) {
        chosen = media.toObject();
    } else if (media.isArray() && !media.toArray().isEmpty()) {
        const QJsonArray list = media.toArray();
        // Of three pictures a cropped message takes list[1] and an uncropped one list[2]; a list
        // of one gives that one either way. An element that is no object becomes an empty one and
        // counts as no media.
        chosen = (list.size() > 1 && m.MediaCrop ? list[1] : list.last()).toObject();
    }
    if (!chosen.isEmpty()) {
        const QString url = Text(chosen.value(QStringLiteral("url")));
        // An empty object was let through above as no media, but one with fields and no url fails
        // the request rather than losing its picture silently.
        if (url.isEmpty())
            throw EQuoteError(TFailureKind::Request,
                              QStringLiteral("%1: its media has no url; media named by a "
                                             "file_id alone needs the chat service")
                                  .arg(where));
        // The bound is sixteen times that of a message's text because a data: address carries the
        // picture itself.
        CheckFieldLength(url, bounds.MessageChars * 16, where + QStringLiteral(": its media"));
        // Called at most once for a message, and only with an address that is not empty and has
        // passed the length check.
        address(url);
    }
    const QJsonValue voice = o.value(QStringLiteral("voice"));
    if (voice.isObject()) VoiceOfJson(voice.toObject(), m, where, bounds);
}

} // namespace

// Inserting replaces, so the last of a repeated query key wins and a body field wins over the
// query's. Query values go in as strings, so messages, which is read as an array, can come only
// from the body.
QJsonObject QuoteProps(const QList<std::pair<QString, QString>>& query, const QByteArray& body) {
    QJsonObject props;
    for (const auto& [key, value] : query)
        props.insert(key, value);
    // A blank body is no error: the query alone then makes the request.
    if (body.trimmed().isEmpty()) return props;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // The last argument marks the refusal as plain, which makes QuoteAnswer send it as text
    // instead of JSON.
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray()))
        throw EQuoteError(TFailureKind::Request, QStringLiteral("Bad Request"), true);
    // For a body that is an array this object is empty, so the body adds nothing and the query's
    // fields stand.
    const QJsonObject fields = doc.object();
    for (auto it = fields.begin(); it != fields.end(); ++it)
        props.insert(it.key(), it.value());
    return props;
}

double QuoteScale(double asked) {
    if (!(asked > 0)) return 2; // missing or not a number: quote-api's default
    return std::clamp(asked, 1.0, 20.0);
}

namespace {

// A message's reply, when it names both whom and what it answers.
std::optional<TReplyTo> QuoteReplyOf(const QJsonObject& reply, const QString& where,
                                     const TRequestBounds& bounds) {
    const QString name = Text(reply.value(QStringLiteral("name")));
    const QString text = Text(reply.value(QStringLiteral("text")));
    CheckFieldLength(name, bounds.FieldChars, where + QStringLiteral(": its reply's name"));
    CheckFieldLength(text, bounds.MessageChars, where + QStringLiteral(": its reply's text"));
    // A reply lacking either part is dropped without reading its entities, so faulty ones there do
    // no harm. The lengths above are checked first and count even for a dropped reply.
    if (name.isEmpty() || text.isEmpty()) return std::nullopt;
    TReplyTo to;
    to.Nick = name;
    to.Text = text;
    to.Entities = QuoteEntities(reply.value(QStringLiteral("entities")), text.size(),
                                where + QStringLiteral("'s reply"), bounds);
    return to;
}

// One of quote-api's messages, the index'th of the thread; its pictures'
// addresses are given to pictures. asksPhoto says whether it asked for its
// sender's photo.
TThreadMessage QuoteMessageOf(const QJsonObject& o, size_t index, const QString& where,
                              const TQuotePictures& pictures, const TRequestBounds& bounds,
                              bool& asksPhoto) {
    // Comes before anything else is read, so no picture of a message without a sender is handed
    // on.
    if (!o.value(QStringLiteral("from")).isObject())
        throw EQuoteError(TFailureKind::Fault, QStringLiteral("a message has no sender ('from')"));
    const QJsonObject from = o.value(QStringLiteral("from")).toObject();
    TThreadMessage m;
    m.Id = Text(from.value(QStringLiteral("id")));
    m.Nick = NameOf(from);
    CheckFieldLength(m.Id, bounds.FieldChars, where + QStringLiteral(": the sender's id"));
    CheckFieldLength(m.Nick, bounds.FieldChars, where + QStringLiteral(": the sender's name"));
    m.Text = Text(o.value(QStringLiteral("text")));
    CheckFieldLength(m.Text, bounds.MessageChars, where + QStringLiteral(": its text"));
    // Offsets are measured against QString's size, which counts UTF-16 units: an emoji outside the
    // basic plane takes two.
    m.Entities = QuoteEntities(o.value(QStringLiteral("entities")), m.Text.size(), where, bounds);
    m.InitialTile = true;
    // quote-api draws a sender's photo only where the message asks for it.
    asksPhoto = o.value(QStringLiteral("avatar")).toBool();
    // When a photo is asked for but has no url, pictures is still called, with an empty address,
    // so the callback must be ready for one.
    if (asksPhoto) {
        const QString photo =
            from.value(QStringLiteral("photo")).toObject().value(QStringLiteral("url")).toString();
        CheckFieldLength(photo, bounds.MessageChars * 16, where + QStringLiteral(": its photo"));
        pictures(index, TQuotePicture::Photo, photo);
    }
    // The photo, if asked for, is handed on before the media. Both calls happen before this
    // message is in the thread, so the callback cannot yet look it up by index.
    ReadMedia(o, m, where, bounds,
              [&](const QString& address) { pictures(index, TQuotePicture::Media, address); });
    // A missing replyMessage reads as an empty object and gives no reply. A refusal here comes
    // after pictures was called, so a callback may have taken addresses for a request that then
    // fails.
    if (auto reply =
            QuoteReplyOf(o.value(QStringLiteral("replyMessage")).toObject(), where, bounds))
        m.Reply = std::move(*reply);
    return m;
}

} // namespace

TQuoteRequest QuoteRequestOf(const QJsonObject& props, const TQuotePictures& pictures,
                             const TRequestBounds& bounds) {
    const QJsonArray messages = props.value(QStringLiteral("messages")).toArray();
    // A messages field that is missing or no array reads as an empty one and is refused here too.
    if (messages.isEmpty())
        throw EQuoteError(TFailureKind::Request, QStringLiteral("messages_empty"));
    if (messages.size() > bounds.Messages)
        throw ETooLarge(QStringLiteral("the request has %1 messages, more than %2")
                            .arg(messages.size())
                            .arg(bounds.Messages));
    TQuoteRequest r;
    r.Messages.reserve(size_t(messages.size()));
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (!messages[i].isObject()) continue; // quote-api passes over a message that is none
        bool asksPhoto = false;
        // The index is the place in the thread kept, while the name in errors counts the list as
        // sent. For [5, {...}] the object has index 0 but is called "message 2".
        r.Messages.push_back(QuoteMessageOf(messages[i].toObject(), r.Messages.size(),
                                            QStringLiteral("message %1").arg(i + 1), pictures,
                                            bounds, asksPhoto));
        // One message asking for its sender's photo turns avatars on for the whole thread.
        r.Avatars = r.Avatars || asksPhoto;
    }
    // Reached when the list had elements but none was an object.
    if (r.Messages.empty())
        throw EQuoteError(TFailureKind::Request, QStringLiteral("empty_messages"));
    r.Colours = QuoteColours(Text(props.value(QStringLiteral("backgroundColor"))), props);
    const double width = Text(props.value(QStringLiteral("width"))).toDouble();
    // Capped before the cast, so a huge number cannot overflow int32_t: 640.7 gives 640 and 20000
    // gives 10000. Text that is no number parses as 0 and leaves the default of 512.
    if (width >= 1) r.Width = int32_t(std::min(width, 10000.0));
    r.Scale = QuoteScale(Text(props.value(QStringLiteral("scale"))).toDouble());
    r.Type = Text(props.value(QStringLiteral("type")));
    r.Format = Text(props.value(QStringLiteral("format")));
    // An empty ext leaves Ext unset, while any word other than "webp", even "jpeg", asks for PNG.
    const QString ext = Text(props.value(QStringLiteral("ext")));
    if (ext == u"webp")
        r.Ext = TPictureFormat::Webp;
    else if (!ext.isEmpty())
        r.Ext = TPictureFormat::Png;
    return r;
}

TThreadFit StickerFitOf(int32_t width, int32_t height) {
    constexpr double side = 512, below = 75;
    // At least 1, so that an empty thread does not divide by zero.
    const double w = std::max(width, 1), h = std::max(height, 1);
    // The longer side made 512; then, where the rows below make it taller
    // than wide and past 512, all of it made 512 high.
    const double k = side / std::max(w, h);
    const double padded = h * k + below;
    // The rows below can make a thread tall that is itself wider than high: 400 x 390 has a padded
    // height of 574.2 against a width of 512.
    const bool tall = padded >= w * k && padded > side;
    const double m = tall ? side / padded : 1;
    TThreadFit fit;
    // Rounded down, not to the nearest, so the step never enlarges the thread past the scale
    // worked out. The lower limit keeps a very large thread from getting a scale of 0.
    fit.Scale = std::max(1.0 / 32, std::floor(k * m * 32) / 32);
    const auto drawn = [&](double length) { return int32_t(std::llround(length * fit.Scale)); };
    // Taller than wide, 512 high; else 512 wide (a picture taller than wide
    // is always the first, with its rows below).
    fit.Width = tall ? std::min<int32_t>(512, drawn(w)) : 512;
    fit.Height = tall ? 512 : std::min<int32_t>(512, drawn(h) + int32_t(std::lround(below)));
    return fit;
}

TThreadFit StoriesFitOf(int32_t width, int32_t height, double scale) {
    constexpr int32_t side = 720, tall = 1280, margin = 110;
    const double w = std::max(width, 1), h = std::max(height, 1);
    TThreadFit fit;
    // The margins leave 500 x 1060 for the quote. A width of 300 allows 500 / 300 = 1.667, which
    // steps down to 53/32 and draws about 497 pixels. Only Scale is set here; the fit's width and
    // height keep their defaults.
    fit.Scale = std::min({scale, (side - 2 * margin) / w, (tall - 2 * margin) / h});
    fit.Scale = std::max(1.0 / 32, std::floor(fit.Scale * 32) / 32);
    return fit;
}

namespace {

// The alpha of a picture blurred by three box passes each way (near a
// Gaussian of about radius), as a canvas's shadowBlur softens a shadow.
std::vector<float> BlurredAlpha(const QImage& picture, int pad, int radius) {
    // The result is wider and higher than the picture by pad on each side, and a caller must index
    // it with that wider row. Rows are read as QRgb, so the picture must have 32 bits a pixel.
    const int w = picture.width() + 2 * pad, h = picture.height() + 2 * pad;
    std::vector<float> a(size_t(w) * size_t(h), 0), t(a.size());
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            a[size_t(y + pad) * size_t(w) + size_t(x + pad)] = float(qAlpha(row[x])) / 255.f;
    }
    // A radius of 13 gives r = 4, a window of 9 pixels. Three passes spread the alpha 12 pixels
    // each way, which stays within a pad of 13.
    const int r = std::max(1, radius / 3);
    const auto pass = [&](std::vector<float>& from, std::vector<float>& to, bool across) {
        const int n = across ? w : h, lines = across ? h : w;
        for (int line = 0; line < lines; ++line) {
            const auto at = [&](int i) -> float& {
                return across ? from[size_t(line) * size_t(w) + size_t(i)]
                              : from[size_t(i) * size_t(w) + size_t(line)];
            };
            // A running sum over the window: each step adds the pixel entering and takes off the
            // one leaving, so the cost does not grow with the radius. Pixels past the ends count
            // as 0 but the divisor stays 2r + 1, which fades the edges.
            float sum = 0;
            for (int i = -r; i <= r; ++i)
                sum += i >= 0 && i < n ? at(i) : 0;
            for (int i = 0; i < n; ++i) {
                (across ? to[size_t(line) * size_t(w) + size_t(i)]
                        : to[size_t(i) * size_t(w) + size_t(line)]) = sum / float(2 * r + 1);
                if (i + r + 1 < n) sum += at(i + r + 1);
                if (i - r >= 0) sum -= at(i - r);
            }
        }
    };
    for (int k = 0; k < 3; ++k) {
        // Each round goes across into t and down back into a, so the finished blur is in a.
        pass(a, t, true);
        pass(t, a, false);
    }
    return a;
}

TColor Lifted(TColor c, double lum) {
    // The lift is a share of the channel's own value: with 0.2, 100 becomes 120 and 240 stops at
    // 255, while 0 stays 0.
    const auto m = [lum](int v) { return std::clamp(int(std::lround(v + v * lum)), 0, 255); };
    return RGBColor(m(qRed(c)), m(qGreen(c)), m(qBlue(c)));
}

} // namespace

QImage OnWallpaper(const QImage& quote, QSize canvas, const TCardColours& colours,
                   double centreLift, double edgeLift) {
    // A radial gradient from the middle, as quote-api's wallpaper, made here:
    // Qt's painter fills a large picture on its own thread pool.
    QImage out(canvas, QImage::Format_ARGB32);
    const TColor centre = Lifted(colours.Two, centreLift), edge = Lifted(colours.One, edgeLift);
    // The radius is half the width, whatever the height. On a 720 x 1280 canvas the edge colour is
    // reached 360 pixels from the middle, and the rows beyond are all of that colour.
    const double cx = canvas.width() / 2.0, cy = canvas.height() / 2.0, radius = std::max(cx, 1.0);
    for (int y = 0; y < canvas.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < canvas.width(); ++x) {
            const double t = std::min(1.0, std::hypot(x + 0.5 - cx, y + 0.5 - cy) / radius);
            const auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
            row[x] = qRgb(mix(qRed(centre), qRed(edge)), mix(qGreen(centre), qGreen(edge)),
                          mix(qBlue(centre), qBlue(edge)));
        }
    }
    // This format keeps colours not multiplied by their alpha, as the blending below needs, and
    // gives BlurredAlpha its 32-bit rows.
    const QImage in = quote.convertToFormat(QImage::Format_ARGB32);
    // Both are negative when the quote is larger than the canvas; the range tests below then crop
    // it evenly.
    const int x0 = (canvas.width() - in.width()) / 2, y0 = (canvas.height() - in.height()) / 2;
    // Its shadow: half-black, 8 pixels right and down, softened by 13.
    constexpr int offset = 8, blur = 13;
    const std::vector<float> shadow = BlurredAlpha(in, blur, blur);
    const int sw = in.width() + 2 * blur;
    for (int y = 0; y < canvas.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        // Turns a canvas row into a row of the padded shadow. With y0 = 100, row 95 gives 95 - 100
        // - 8 + 13 = 0, so the shadow starts 5 pixels above the quote and reaches 21 below it.
        const int sy = y - y0 - offset + blur;
        for (int x = 0; x < canvas.width(); ++x) {
            const int sx = x - x0 - offset + blur;
            float s = 0;
            if (sy >= 0 && sy < in.height() + 2 * blur && sx >= 0 && sx < sw)
                s = 0.5f * shadow[size_t(sy) * size_t(sw) + size_t(sx)];
            QRgb c = row[x];
            // The shadow darkens the wallpaper before the quote is laid over it, so it shows
            // through the quote's transparent parts. At full strength s is 0.5 and a channel of
            // 200 becomes 100.
            if (s > 0)
                c = qRgb(int(qRed(c) * (1 - s)), int(qGreen(c) * (1 - s)), int(qBlue(c) * (1 - s)));
            const int qy = y - y0, qx = x - x0;
            if (qy >= 0 && qy < in.height() && qx >= 0 && qx < in.width()) {
                const QRgb q = reinterpret_cast<const QRgb*>(in.constScanLine(qy))[qx];
                const int a = qAlpha(q);
                const auto over = [a](int top, int under) {
                    // An alpha of 255 gives the quote's colour and 0 the wallpaper's; 200 over 100
                    // at 128 gives 38300 / 255 = 150.
                    return (top * a + under * (255 - a)) / 255;
                };
                c = qRgb(over(qRed(q), qRed(c)), over(qGreen(q), qGreen(c)),
                         over(qBlue(q), qBlue(c)));
            }
            row[x] = c;
        }
    }
    return out;
}

// Compares exactly, so "Quote" or an empty type gives "png".
QByteArray QuoteTypeWord(const QString& type) {
    for (const char* known : {"quote", "image", "stories"})
        if (type == QLatin1StringView(known)) return known;
    return "png";
}

QByteArray QuoteResultJson(const QByteArray& image, const QString& type, int32_t width,
                           int32_t height) {
    QJsonObject result{{QStringLiteral("image"), QString::fromLatin1(image.toBase64())},
                       {QStringLiteral("width"), width},
                       {QStringLiteral("height"), height}};
    // The type goes back just as it was asked, unlike in the header, since JSON escapes whatever
    // it holds.
    if (!type.isEmpty()) result.insert(QStringLiteral("type"), type);
    return QJsonDocument(
               QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}})
        .toJson(QJsonDocument::Compact);
}

QByteArray QuoteErrorJson(int status, const QString& message) {
    return QJsonDocument(QJsonObject{{QStringLiteral("ok"), false},
                                     {QStringLiteral("error"),
                                      QJsonObject{{QStringLiteral("code"), status},
                                                  {QStringLiteral("message"), message}}}})
        .toJson(QJsonDocument::Compact);
}
