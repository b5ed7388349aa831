#include "QuoteApi.h"

#include "ThreadJob.h"

#include "Errors.h"
#include "StrToInt.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

QString Text(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
    return {};
}

// A JSON number as JavaScript's string methods take it: truncated toward
// zero; nothing for one that is no number or past 2^53.
std::optional<int64_t> Truncated(const QJsonValue& v) {
    return v.isDouble() ? WholeNumberOf(std::trunc(v.toDouble())) : std::optional<int64_t>(0);
}

// quote-api draws entities by their types' styles, passing over a type it
// does not know; one past the text's end fails the whole request.
std::vector<TEntity> QuoteEntities(const QJsonValue& value, qsizetype textLength,
                                   const QString& where, const TRequestBounds& bounds) {
    std::vector<TEntity> out;
    const QJsonArray list = value.toArray();
    CheckEntityCount(list.size(), textLength, where, bounds);
    for (const QJsonValue& v : list) {
        const QJsonObject o = v.toObject();
        const auto kind = EntityKindOfName(o.value(QStringLiteral("type")).toString());
        const auto offset = Truncated(o.value(QStringLiteral("offset")));
        const auto length = Truncated(o.value(QStringLiteral("length")));
        TEntity e;
        e.Link = o.value(QStringLiteral("url")).toString();
        CheckFieldLength(e.Link, bounds.FieldChars, where + QStringLiteral(": an entity's url"));
        if (length && *length <= 0) continue;
        e.Offset = offset.value_or(-1);
        e.Length = length.value_or(0);
        if (!offset || !length || EntityFault(e, textLength))
            throw TQuoteError{500, QStringLiteral("an entity lies outside its text")};
        if (!kind) continue;
        e.Kind = *kind;
        out.push_back(e);
    }
    return out;
}

QString NameOf(const QJsonObject& from) {
    const QString name = Text(from.value(QStringLiteral("name")));
    if (!name.isEmpty()) return name;
    const QString first = Text(from.value(QStringLiteral("first_name")));
    const QString last = Text(from.value(QStringLiteral("last_name")));
    if (!first.isEmpty() || !last.isEmpty())
        return last.isEmpty() ? first : first.isEmpty() ? last : first + u' ' + last;
    return Text(from.value(QStringLiteral("title")));
}

} // namespace

QJsonObject QuoteProps(const QList<std::pair<QString, QString>>& query, const QByteArray& body) {
    QJsonObject props;
    for (const auto& [key, value] : query)
        props.insert(key, value);
    if (body.trimmed().isEmpty()) return props;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray()))
        throw TQuoteError{400, QStringLiteral("Bad Request"), true};
    const QJsonObject fields = doc.object();
    for (auto it = fields.begin(); it != fields.end(); ++it)
        props.insert(it.key(), it.value());
    return props;
}

double QuoteScale(double asked) {
    if (!(asked > 0)) asked = 2; // missing or not a number: quote-api's default
    double scale = 1;
    for (const double s : {1.0, 1.25, 1.5, 2.0, 3.0, 4.0})
        if (s <= asked) scale = s;
    return scale;
}

TQuoteRequest QuoteRequestOf(const QJsonObject& props, const TQuotePhoto& photo,
                             const TRequestBounds& bounds) {
    const QJsonArray messages = props.value(QStringLiteral("messages")).toArray();
    if (messages.isEmpty()) throw TQuoteError{400, QStringLiteral("messages_empty")};
    if (messages.size() > bounds.Messages)
        throw ETooLarge(QStringLiteral("the request has %1 messages, more than %2")
                            .arg(messages.size())
                            .arg(bounds.Messages));
    TQuoteRequest r;
    r.Messages.reserve(size_t(messages.size()));
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QJsonValue& v = messages[i];
        if (!v.isObject()) continue; // quote-api passes over a message that is none
        const QString where = QStringLiteral("message %1").arg(i + 1);
        const QJsonObject o = v.toObject();
        if (!o.value(QStringLiteral("from")).isObject())
            throw TQuoteError{500, QStringLiteral("a message has no sender ('from')")};
        const QJsonObject from = o.value(QStringLiteral("from")).toObject();
        TThreadMessage m;
        m.Id = Text(from.value(QStringLiteral("id")));
        m.Nick = NameOf(from);
        CheckFieldLength(m.Id, bounds.FieldChars, where + QStringLiteral(": the sender's id"));
        CheckFieldLength(m.Nick, bounds.FieldChars, where + QStringLiteral(": the sender's name"));
        m.Text = Text(o.value(QStringLiteral("text")));
        CheckFieldLength(m.Text, bounds.MessageChars, where + QStringLiteral(": its text"));
        m.Entities =
            QuoteEntities(o.value(QStringLiteral("entities")), m.Text.size(), where, bounds);
        m.InitialTile = true;
        photo(from, m);
        const QJsonObject reply = o.value(QStringLiteral("replyMessage")).toObject();
        const QString replyName = Text(reply.value(QStringLiteral("name")));
        const QString replyText = Text(reply.value(QStringLiteral("text")));
        CheckFieldLength(replyName, bounds.FieldChars,
                         where + QStringLiteral(": its reply's name"));
        CheckFieldLength(replyText, bounds.MessageChars,
                         where + QStringLiteral(": its reply's text"));
        if (!replyName.isEmpty() && !replyText.isEmpty()) {
            TReplyTo to;
            to.Nick = replyName;
            to.Text = replyText;
            to.Entities = QuoteEntities(reply.value(QStringLiteral("entities")), replyText.size(),
                                        where + QStringLiteral("'s reply"), bounds);
            m.Reply = std::move(to);
        }
        r.Messages.push_back(std::move(m));
    }
    if (r.Messages.empty()) throw TQuoteError{400, QStringLiteral("empty_messages")};
    QString background = Text(props.value(QStringLiteral("backgroundColor")));
    if (background.startsWith(QStringLiteral("//"))) background = background.mid(2);
    background = background.section(u'/', 0, 0);
    const QColor colour = QColor::fromString(background.trimmed());
    if (colour.isValid()) r.Background = RGBColor(colour.red(), colour.green(), colour.blue());
    const double width = Text(props.value(QStringLiteral("width"))).toDouble();
    if (width >= 1) r.Width = int32_t(std::min(width, 10000.0));
    r.Scale = QuoteScale(Text(props.value(QStringLiteral("scale"))).toDouble());
    r.Type = Text(props.value(QStringLiteral("type")));
    r.Format = Text(props.value(QStringLiteral("format")));
    return r;
}

namespace {

// The picture at a new size, each pixel the average of the source area it
// covers (alpha-weighted, so no dark fringe at transparent edges), on this
// thread: Qt's smooth scaling hands large pictures to its own thread pool.
QImage Resampled(const QImage& source, int width, int height) {
    const QImage in = source.convertToFormat(QImage::Format_ARGB32);
    QImage out(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32);
    Q_ASSERT(in.depth() == 32); // read as 32-bit words below
    const double sx = double(in.width()) / out.width(), sy = double(in.height()) / out.height();
    for (int y = 0; y < out.height(); ++y) {
        const double y0 = y * sy, y1 = std::max(y0 + sy, std::floor(y0) + 1);
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const double x0 = x * sx, x1 = std::max(x0 + sx, std::floor(x0) + 1);
            double r = 0, g = 0, b = 0, a = 0, area = 0;
            for (int v = int(y0); v < std::min<int>(int(std::ceil(y1)), in.height()); ++v) {
                const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
                const auto* src = reinterpret_cast<const QRgb*>(in.constScanLine(v));
                for (int u = int(x0); u < std::min<int>(int(std::ceil(x1)), in.width()); ++u) {
                    const double w = wy * (std::min<double>(u + 1, x1) - std::max<double>(u, x0));
                    const QRgb p = src[u];
                    const double pa = qAlpha(p) * w;
                    r += qRed(p) * pa;
                    g += qGreen(p) * pa;
                    b += qBlue(p) * pa;
                    a += pa;
                    area += w;
                }
            }
            row[x] = a > 0 ? qRgba(int(std::lround(r / a)), int(std::lround(g / a)),
                                   int(std::lround(b / a)), int(std::lround(a / area)))
                           : 0;
        }
    }
    return out;
}

} // namespace

QImage FitSticker(const QImage& picture) {
    constexpr int side = 512, below = 75;
    const auto fit = [&](const QImage& image) {
        const bool wide = image.width() >= image.height();
        const int w = wide ? side : int(std::lround(double(image.width()) * side / image.height()));
        const int h = wide ? int(std::lround(double(image.height()) * side / image.width())) : side;
        return Resampled(image, w, h);
    };
    const QImage fitted = fit(picture);
    QImage padded(fitted.width(), fitted.height() + below, QImage::Format_ARGB32);
    padded.fill(Qt::transparent);
    for (int y = 0; y < fitted.height(); ++y)
        std::copy_n(reinterpret_cast<const QRgb*>(fitted.constScanLine(y)), fitted.width(),
                    reinterpret_cast<QRgb*>(padded.scanLine(y)));
    return fit(padded);
}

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
