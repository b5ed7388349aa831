/*
 * Reads a thread's JSON into messages ready to draw, and turns colour and theme texts into colours
 * and palettes. MessagesOfJson checks the number of messages, then takes them in order through
 * their text fields, entities, reply, avatar, media and voice. How avatars and media are found is
 * left to the two callbacks, which get the JSON object and the message filled so far. The same
 * bounds are handed down to each reader, and counts are checked before memory is reserved for
 * them. The first fault throws with the message's number in its text, so a caller gets the whole
 * list or none.
 */
#include "ThreadJob.h"

#include "Errors.h"
#include "Render.h"
#include "StrToInt.h"

#include <QColor>

#include <algorithm>
#include <cmath>

namespace {

// The keys a message may have. A new field must be added here as well as read below, or messages
// that use it are refused as unknown. avatar_data and media_data are listed so that the callbacks
// can decide about them.
const QStringList MessageFields = {
    QStringLiteral("nick"),        QStringLiteral("sign"),        QStringLiteral("time"),
    QStringLiteral("message"),     QStringLiteral("id"),          QStringLiteral("entities"),
    QStringLiteral("reply"),       QStringLiteral("avatar_tile"), QStringLiteral("avatar"),
    QStringLiteral("avatar_data"), QStringLiteral("media"),       QStringLiteral("media_data"),
    QStringLiteral("media_crop"),  QStringLiteral("media_type"),  QStringLiteral("voice")};

QString TextField(const QJsonObject& o, const QString& name, const QString& where,
                  qsizetype bound) {
    const QJsonValue v = o.value(name);
    // A missing field and an explicit null both read as an empty text, so callers cannot tell them
    // from "".
    if (v.isUndefined() || v.isNull()) return {};
    QString text;
    if (v.isString()) {
        text = v.toString();
    } else if (v.isDouble() && name == u"id") {
        const auto whole = WholeNumberOf(v.toDouble());
        text = whole ? QString::number(*whole) : QString::number(v.toDouble(), 'g', 17);
    } else {
        throw EConvertError(QStringLiteral("%1: the field '%2' is not a text").arg(where, name));
    }
    CheckFieldLength(text, bound, QStringLiteral("%1: the field '%2'").arg(where, name));
    return text;
}

} // namespace

void CheckEntityCount(qsizetype count, qsizetype textLength, const QString& where,
                      const TRequestBounds& bounds) {
    // The inner min keeps the multiplication by four from overflowing on a huge length. With the
    // default 10000, a text of 5 units may have 20 entities, one of 3000 units 10000 (not 12000),
    // and an empty text none.
    const qsizetype bound = std::min(bounds.Entities, 4 * std::min(textLength, bounds.Entities));
    if (count > bound)
        throw ETooLarge(QStringLiteral("%1 has %2 entities, more than the %3 its text may hold")
                            .arg(where)
                            .arg(count)
                            .arg(bound));
}

void CheckFieldLength(const QString& text, qsizetype bound, const QString& what) {
    // The bound itself is allowed. Sizes are UTF-16 units, so a character outside the basic plane,
    // such as most emoji, counts as two.
    if (text.size() > bound)
        throw ETooLarge(QStringLiteral("%1 is longer than %2 characters").arg(what).arg(bound));
}

std::vector<TEntity> EntitiesOfJson(const QJsonValue& entities, qsizetype textLength,
                                    const QString& where, const TRequestBounds& bounds) {
    std::vector<TEntity> out;
    if (entities.isUndefined() || entities.isNull()) return out;
    if (!entities.isArray())
        throw EConvertError(QStringLiteral("%1: 'entities' is not a list").arg(where));
    const QJsonArray list = entities.toArray();
    // Must come before the reserve, which would otherwise take its size from an unchecked request.
    CheckEntityCount(list.size(), textLength, where, bounds);
    out.reserve(size_t(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Counted from 1 for the reader of the error, as in "message 3, entity 1".
        const QString which = QStringLiteral("%1, entity %2").arg(where).arg(i + 1);
        if (!list[i].isObject())
            throw EConvertError(QStringLiteral("%1 is not an object").arg(which));
        const QJsonObject o = list[i].toObject();
        const QString type = o.value(QStringLiteral("type")).toString();
        const auto kind = EntityKindOfName(type);
        if (!kind) throw EConvertError(QStringLiteral("%1: unknown type '%2'").arg(which, type));
        const QJsonValue offset = o.value(QStringLiteral("offset")),
                         length = o.value(QStringLiteral("length"));
        // A missing offset, or one sent as a text such as "5", gives nullopt and is refused below;
        // it is never taken as 0.
        const auto from = offset.isDouble() ? WholeNumberOf(offset.toDouble()) : std::nullopt;
        const auto count = length.isDouble() ? WholeNumberOf(length.toDouble()) : std::nullopt;
        if (!from || !count)
            throw EConvertError(QStringLiteral("%1 (%2): offset and length must be whole numbers")
                                    .arg(which, type));
        TEntity e;
        e.Kind = *kind;
        e.Offset = *from;
        e.Length = *count;
        e.Link = o.value(QStringLiteral("url")).toString();
        CheckFieldLength(e.Link, bounds.FieldChars, which + QStringLiteral(": its 'url'"));
        // Needs the finished entity, and textLength must be the length of the very text its
        // offsets count in.
        if (const auto fault = EntityFault(e, textLength))
            throw EConvertError(QStringLiteral("%1 (%2): %3").arg(which, type, *fault));
        out.push_back(std::move(e));
    }
    return out;
}

void VoiceOfJson(const QJsonObject& voice, TThreadMessage& m, const QString& where,
                 const TRequestBounds& bounds) {
    // A missing waveform, or one that is not a list, reads as empty: the message is still a voice
    // message, with no values.
    const QJsonArray waveform = voice.value(QStringLiteral("waveform")).toArray();
    if (waveform.size() > bounds.Entities)
        throw ETooLarge(QStringLiteral("%1: its voice's waveform has %2 values, more than %3")
                            .arg(where)
                            .arg(waveform.size())
                            .arg(bounds.Entities));
    m.Voice = true;
    m.Waveform.clear();
    m.Waveform.reserve(size_t(waveform.size()));
    // Clamped before the cast, because converting a double outside uint8_t's range is undefined.
    // 40 becomes 31, -2 becomes 0, 7.9 is cut to 7, and a value that is no number reads as 0.
    for (const QJsonValue& v : waveform)
        m.Waveform.push_back(uint8_t(std::clamp(v.toDouble(), 0.0, 31.0)));
    // The default of -1 stands for a missing duration, and like a negative one it leaves
    // VoiceSeconds untouched. 12.7 is stored as 12, and the cap keeps the cast to int64_t in
    // range.
    const double seconds = voice.value(QStringLiteral("duration")).toDouble(-1);
    if (seconds >= 0) m.VoiceSeconds = int64_t(std::min(seconds, 1e9));
}

namespace {

// A message's reply: its own nick, text and entities.
std::optional<TReplyTo> ReplyOfJson(const QJsonValue& reply, const QString& where,
                                    const TRequestBounds& bounds) {
    if (reply.isUndefined() || reply.isNull()) return std::nullopt;
    if (!reply.isObject())
        throw EConvertError(QStringLiteral("%1: 'reply' is not an object").arg(where));
    const QJsonObject r = reply.toObject();
    TReplyTo to;
    const QString rw = where + QStringLiteral("'s reply");
    to.Nick = TextField(r, QStringLiteral("nick"), rw, bounds.FieldChars);
    to.Text = TextField(r, QStringLiteral("message"), rw, bounds.MessageChars);
    // Checked against the reply's own text, not the message's. That text keeps its line breaks as
    // sent, so the offsets still fit it.
    to.Entities = EntitiesOfJson(r.value(QStringLiteral("entities")), to.Text.size(), rw, bounds);
    return to;
}

// A message's picture, as media names it, and its voice.
void MediaOfJson(const QJsonObject& o, TThreadMessage& m, const QString& where,
                 const TRequestBounds& bounds, const TAvatarOf& media) {
    m.MediaCrop = o.value(QStringLiteral("media_crop")).toBool();
    const QString type = TextField(o, QStringLiteral("media_type"), where, bounds.FieldChars);
    if (!type.isEmpty() && type != u"sticker" && type != u"photo")
        throw EConvertError(
            QStringLiteral("%1: media_type must be photo or sticker: %2").arg(where, type));
    // A missing media_type and "photo" both leave this false.
    m.MediaSticker = type == u"sticker";
    // An empty callback means the caller reads no media: the keys are then accepted and ignored.
    // The test is for the key alone, so the callback also has to cope with a null or a value of
    // the wrong kind.
    if (media && (o.contains(QStringLiteral("media")) || o.contains(QStringLiteral("media_data"))))
        media(o, m);
    const QJsonValue voice = o.value(QStringLiteral("voice"));
    if (voice.isObject())
        VoiceOfJson(voice.toObject(), m, where, bounds);
    else if (!voice.isUndefined() && !voice.isNull())
        throw EConvertError(QStringLiteral("%1: 'voice' is not an object").arg(where));
}

// One message of a thread; where names it in what is refused.
TThreadMessage MessageOfJson(const QJsonObject& o, const QString& where, const TAvatarOf& avatar,
                             const TRequestBounds& bounds, const TAvatarOf& media) {
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!MessageFields.contains(it.key()))
            throw EConvertError(QStringLiteral("%1: unknown field '%2'").arg(where, it.key()));
    TThreadMessage m;
    m.Id = TextField(o, QStringLiteral("id"), where, bounds.FieldChars);
    m.Nick = TextField(o, QStringLiteral("nick"), where, bounds.FieldChars);
    m.Sign = TextField(o, QStringLiteral("sign"), where, bounds.FieldChars);
    const QString sent = TextField(o, QStringLiteral("message"), where, bounds.MessageChars);
    const QString time = TextField(o, QStringLiteral("time"), where, bounds.FieldChars);
    if (!time.isEmpty()) {
        // ParseMoment knows nothing of the thread, so its error is raised again with the message's
        // number in front.
        try {
            m.Moment = ParseMoment(time);
        } catch (const EConvertError& e) {
            throw EConvertError(where + QStringLiteral(": ") + e.Message());
        }
    }
    // Entities count the text as sent: under them its line breaks stay as
    // they are; a plain text takes them as the card does, CR LF.
    m.Entities = EntitiesOfJson(o.value(QStringLiteral("entities")), sent.size(), where, bounds);
    // In "a" LF "b" an entity on the b has offset 2; with CR LF the b would move to 3 and the
    // entity would cover the line feed instead. An empty entities list counts as plain text.
    m.Text = m.Entities.empty() ? WithCrLf(sent) : sent;
    const QString tile = TextField(o, QStringLiteral("avatar_tile"), where, bounds.FieldChars);
    if (!tile.isEmpty() && tile != u"initial" && tile != u"picture")
        throw EConvertError(
            QStringLiteral("%1: avatar_tile must be initial or picture: %2").arg(where, tile));
    m.InitialTile = tile == u"initial";
    if (auto reply = ReplyOfJson(o.value(QStringLiteral("reply")), where, bounds))
        m.Reply = std::move(*reply);
    // With the initial tile the avatar fields are not read at all. Unlike media, avatar is called
    // without a test, so callers must pass a real function: an empty std::function throws here.
    if (!m.InitialTile) avatar(o, m);
    MediaOfJson(o, m, where, bounds, media);
    return m;
}

} // namespace

std::vector<TThreadMessage> MessagesOfJson(const QJsonArray& messages, const TAvatarOf& avatar,
                                           const TRequestBounds& bounds, const TAvatarOf& media) {
    if (messages.isEmpty()) throw EConvertError(QStringLiteral("'messages' is empty"));
    // Comes before the reserve and the loop, so an overlong thread is refused without reading any
    // of its messages.
    if (messages.size() > bounds.Messages)
        throw ETooLarge(QStringLiteral("the thread has %1 messages, more than %2")
                            .arg(messages.size())
                            .arg(bounds.Messages));
    std::vector<TThreadMessage> out;
    out.reserve(size_t(messages.size()));
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QString where = QStringLiteral("message %1").arg(i + 1);
        if (!messages[i].isObject())
            throw EConvertError(QStringLiteral("%1 is not an object").arg(where));
        out.push_back(MessageOfJson(messages[i].toObject(), where, avatar, bounds, media));
    }
    return out;
}

TColor ColourOfText(const QString& text) {
    // Qt also parses colours with an alpha, which is dropped below: #80FF0000 comes out as 255, 0,
    // 0.
    const QColor c = QColor::fromString(text.trimmed());
    if (!c.isValid()) throw EConvertError(QStringLiteral("'%1' is not a colour").arg(text));
    return RGBColor(c.red(), c.green(), c.blue());
}

namespace {

// Each channel moved by lum of itself (-0.15 darker, 0.35 lighter).
TColor Luminated(TColor c, double lum) {
    // With 0.35 a channel of 100 becomes 135 and one of 200, at 270, is held to 255; with -0.15
    // the 100 becomes 85. A channel of 0 stays 0 either way.
    const auto m = [lum](int v) { return std::clamp(int(std::lround(v + v * lum)), 0, 255); };
    return RGBColor(m(qRed(c)), m(qGreen(c)), m(qBlue(c)));
}

} // namespace

TCardColours CardColoursOf(const QString& text, uint64_t seed) {
    const auto one = [&](const QString& name) {
        const QString t = name.trimmed();
        if (t.compare(u"random", Qt::CaseInsensitive) == 0) {
            // The unsigned product wraps around, which is well defined, and its top three bytes
            // become red, green and blue. The same seed always gives the same colour: seed 1 gives
            // 158, 55, 121 and seed 0 gives black.
            const uint64_t h = seed * 0x9E3779B97F4A7C15ull;
            return RGBColor(int(h >> 56), int((h >> 48) & 0xFF), int((h >> 40) & 0xFF));
        }
        return ColourOfText(t);
    };
    const QStringList parts = text.split(u'/');
    // "//c" splits into two empty parts and c, so the test for an empty first part lets it through
    // to the next case. "a/" stops here with an error, as its second part names no colour.
    if (parts.size() > 1 && !parts[0].trimmed().isEmpty()) return {one(parts[0]), one(parts[1])};
    if (text.startsWith(QStringLiteral("//"))) {
        const TColor c = one(text.mid(2));
        // The lighter one comes first: "//#646464", 100 in each channel, gives 135 and then 85.
        // "//random" works too, since c is read by the same lambda.
        return {Luminated(c, 0.35), Luminated(c, -0.15)};
    }
    // A text such as "/c" also ends up here, and is refused because the slash is still part of the
    // name.
    const TColor c = one(text);
    return {c, c};
}

TCardPalette PaletteOfTheme(const QString& theme) {
    // A default-made palette is the light one. The names are matched exactly, so "Dark" is
    // refused.
    if (theme == u"light") return {};
    if (theme == u"dark") return TCardPalette::Dark();
    throw EConvertError(QStringLiteral("must be light or dark: %1").arg(theme));
}
