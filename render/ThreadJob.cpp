#include "ThreadJob.h"

#include "Errors.h"
#include "Render.h"

#include <QColor>

namespace {

const QStringList MessageFields = {QStringLiteral("nick"),   QStringLiteral("sign"),
                                   QStringLiteral("time"),   QStringLiteral("message"),
                                   QStringLiteral("id"),     QStringLiteral("entities"),
                                   QStringLiteral("reply"),  QStringLiteral("avatar_tile"),
                                   QStringLiteral("avatar"), QStringLiteral("avatar_data")};

QString TextField(const QJsonObject& o, const QString& name, const QString& where) {
    const QJsonValue v = o.value(name);
    if (v.isUndefined() || v.isNull()) return {};
    if (v.isString()) return v.toString();
    if (v.isDouble() && name == u"id") return QString::number(qint64(v.toDouble()));
    throw EConvertError(QStringLiteral("%1: the field '%2' is not a text").arg(where, name));
}

} // namespace

std::vector<TEntity> EntitiesOfJson(const QJsonValue& entities, qsizetype textLength,
                                    const QString& where) {
    std::vector<TEntity> out;
    if (entities.isUndefined() || entities.isNull()) return out;
    if (!entities.isArray())
        throw EConvertError(QStringLiteral("%1: 'entities' is not a list").arg(where));
    const QJsonArray list = entities.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString which = QStringLiteral("%1, entity %2").arg(where).arg(i + 1);
        if (!list[i].isObject())
            throw EConvertError(QStringLiteral("%1 is not an object").arg(which));
        const QJsonObject o = list[i].toObject();
        const QString type = o.value(QStringLiteral("type")).toString();
        const auto kind = EntityKindOfName(type);
        if (!kind) throw EConvertError(QStringLiteral("%1: unknown type '%2'").arg(which, type));
        const QJsonValue offset = o.value(QStringLiteral("offset")),
                         length = o.value(QStringLiteral("length"));
        if (!offset.isDouble() || !length.isDouble() ||
            offset.toDouble() != double(qint64(offset.toDouble())) ||
            length.toDouble() != double(qint64(length.toDouble())))
            throw EConvertError(QStringLiteral("%1 (%2): offset and length must be whole numbers")
                                    .arg(which, type));
        TEntity e;
        e.Kind = *kind;
        e.Offset = qint64(offset.toDouble());
        e.Length = qint64(length.toDouble());
        e.Link = o.value(QStringLiteral("url")).toString();
        if (const auto fault = EntityFault(e, textLength))
            throw EConvertError(QStringLiteral("%1 (%2): %3").arg(which, type, *fault));
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<TThreadMessage> MessagesOfJson(const QJsonArray& messages, const TAvatarOf& avatar) {
    if (messages.isEmpty()) throw EConvertError(QStringLiteral("'messages' is empty"));
    std::vector<TThreadMessage> out;
    out.reserve(size_t(messages.size()));
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QString where = QStringLiteral("message %1").arg(i + 1);
        if (!messages[i].isObject())
            throw EConvertError(QStringLiteral("%1 is not an object").arg(where));
        const QJsonObject o = messages[i].toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!MessageFields.contains(it.key()))
                throw EConvertError(QStringLiteral("%1: unknown field '%2'").arg(where, it.key()));
        TThreadMessage m;
        m.Id = TextField(o, QStringLiteral("id"), where);
        m.Nick = TextField(o, QStringLiteral("nick"), where);
        m.Sign = TextField(o, QStringLiteral("sign"), where);
        const QString sent = TextField(o, QStringLiteral("message"), where);
        const QString time = TextField(o, QStringLiteral("time"), where);
        if (!time.isEmpty()) {
            try {
                m.Moment = ParseMoment(time);
            } catch (const TUsageError& e) {
                throw EConvertError(where + QStringLiteral(": ") + e.Message);
            }
        }
        // Entities count the text as sent: under them its line breaks stay as
        // they are; a plain text takes them as the card does, CR LF.
        m.Entities = EntitiesOfJson(o.value(QStringLiteral("entities")), sent.size(), where);
        m.Text = m.Entities.empty() ? WithCrLf(sent) : sent;
        const QString tile = TextField(o, QStringLiteral("avatar_tile"), where);
        if (!tile.isEmpty() && tile != u"initial" && tile != u"picture")
            throw EConvertError(
                QStringLiteral("%1: avatar_tile must be initial or picture: %2").arg(where, tile));
        m.InitialTile = tile == u"initial";
        const QJsonValue reply = o.value(QStringLiteral("reply"));
        if (reply.isObject()) {
            const QJsonObject r = reply.toObject();
            TReplyTo to;
            const QString rw = where + QStringLiteral("'s reply");
            to.Nick = TextField(r, QStringLiteral("nick"), rw);
            to.Text = TextField(r, QStringLiteral("message"), rw);
            to.Entities = EntitiesOfJson(r.value(QStringLiteral("entities")), to.Text.size(), rw);
            m.Reply = std::move(to);
        } else if (!reply.isUndefined() && !reply.isNull()) {
            throw EConvertError(QStringLiteral("%1: 'reply' is not an object").arg(where));
        }
        if (!m.InitialTile) avatar(o, m);
        out.push_back(std::move(m));
    }
    return out;
}

TColor ColourOfText(const QString& text) {
    const QColor c = QColor::fromString(text.trimmed());
    if (!c.isValid()) throw EConvertError(QStringLiteral("'%1' is not a colour").arg(text));
    return RGBColor(c.red(), c.green(), c.blue());
}

TCardPalette PaletteOfTheme(const QString& theme) {
    if (theme == u"light") return {};
    if (theme == u"dark") return TCardPalette::Dark();
    throw EConvertError(QStringLiteral("the theme must be light or dark: %1").arg(theme));
}
