#include "QuoteApi.h"

#include "ThreadJob.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>

#include <array>
#include <cmath>

namespace {

QString Text(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
    return {};
}

// quote-api draws entities by their types' styles, passing over a type it
// does not know; one past the text's end fails the whole request.
std::vector<TEntity> QuoteEntities(const QJsonValue& value, qsizetype textLength) {
    std::vector<TEntity> out;
    for (const QJsonValue& v : value.toArray()) {
        const QJsonObject o = v.toObject();
        const auto kind = EntityKindOfName(o.value(QStringLiteral("type")).toString());
        TEntity e;
        e.Offset = qint64(o.value(QStringLiteral("offset")).toDouble());
        e.Length = qint64(o.value(QStringLiteral("length")).toDouble());
        e.Link = o.value(QStringLiteral("url")).toString();
        if (e.Length <= 0) continue;
        if (e.Offset < 0 || e.Offset + e.Length > textLength)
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

TQuoteRequest QuoteRequestOf(const QJsonObject& props, const TQuotePhoto& photo) {
    const QJsonArray messages = props.value(QStringLiteral("messages")).toArray();
    if (messages.isEmpty()) throw TQuoteError{400, QStringLiteral("messages_empty")};
    TQuoteRequest r;
    for (const QJsonValue& v : messages) {
        if (!v.isObject()) continue; // quote-api passes over a message that is none
        const QJsonObject o = v.toObject();
        if (!o.value(QStringLiteral("from")).isObject())
            throw TQuoteError{500, QStringLiteral("a message has no sender ('from')")};
        const QJsonObject from = o.value(QStringLiteral("from")).toObject();
        TThreadMessage m;
        m.Id = Text(from.value(QStringLiteral("id")));
        m.Nick = NameOf(from);
        m.Text = Text(o.value(QStringLiteral("text")));
        m.Entities = QuoteEntities(o.value(QStringLiteral("entities")), m.Text.size());
        m.InitialTile = true;
        photo(from, m);
        const QJsonObject reply = o.value(QStringLiteral("replyMessage")).toObject();
        const QString replyName = Text(reply.value(QStringLiteral("name")));
        const QString replyText = Text(reply.value(QStringLiteral("text")));
        if (!replyName.isEmpty() && !replyText.isEmpty()) {
            TReplyTo to;
            to.Nick = replyName;
            to.Text = replyText;
            to.Entities = QuoteEntities(reply.value(QStringLiteral("entities")), replyText.size());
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

QImage FitSticker(const QImage& picture) {
    constexpr int side = 512, below = 75;
    const auto fit = [&](const QImage& image) {
        return image.width() >= image.height()
                   ? image.scaledToWidth(side, Qt::SmoothTransformation)
                   : image.scaledToHeight(side, Qt::SmoothTransformation);
    };
    const QImage fitted = fit(picture.convertToFormat(QImage::Format_ARGB32));
    QImage padded(fitted.width(), fitted.height() + below, QImage::Format_ARGB32);
    padded.fill(Qt::transparent);
    QPainter(&padded).drawImage(0, 0, fitted);
    return fit(padded);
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
