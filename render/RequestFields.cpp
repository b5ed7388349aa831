/*
 * Turns the named text values of a request into a card job. JobOfRecord copies the base job into a
 * draft, hashes the record's fields into a seed, then looks up each field in the table and has
 * ApplyField bound and convert it. Sizes and output stay text in the draft until the fields are
 * in; then the sizes become numbers, the thread's messages are read and the output path is
 * settled. The first bad value ends the run with an exception, so no half-filled job is returned.
 */
#include "RequestFields.h"
#include "PictureWords.h"

#include "Errors.h"
#include "StrToInt.h"

#include <QDir>
#include <QJsonDocument>

#include <algorithm>

namespace {

// Blanks around the word and its case do not matter, so " Yes " is true. An empty text is refused
// rather than read as false, and the error quotes the text as it was given.
bool TruthOf(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == u"true" || t == u"1" || t == u"yes") return true;
    if (t == u"false" || t == u"0" || t == u"no") return false;
    throw EConvertError(QStringLiteral("'%1' is not a truth value").arg(text));
}

using K = TFieldKind;
using D = TCardDraft;
using S = const QString&;

// The lambdas capture nothing, so they convert to the plain function pointers a constexpr table
// can hold. Each converts its value before assigning, so a value that throws leaves the draft as
// it was. Only message and messages skip the FieldChars bound.
constexpr TRequestField Fields[] = {
    {QLatin1StringView("avatar"), K::Text, true, [](D& d, S v) { d.Job.Msg.FacePath = v; }},
    {QLatin1StringView("nick"), K::Text, true, [](D& d, S v) { d.Job.Msg.Nick = v; }},
    {QLatin1StringView("sign"), K::Text, true, [](D& d, S v) { d.Job.Msg.Sign = v; }},
    {QLatin1StringView("message"), K::Text, false, [](D& d, S v) { d.Job.Msg.MSG = WithCrLf(v); }},
    {QLatin1StringView("font"), K::Text, true, [](D& d, S v) { d.Job.Msg.Font = v; }},
    {QLatin1StringView("width"), K::Integer, true, [](D& d, S v) { d.Width = v; }},
    {QLatin1StringView("height"), K::Integer, true, [](D& d, S v) { d.Height = v; }},
    {QLatin1StringView("fixed"), K::Truth, true,
     [](D& d, S v) { d.Job.Size = TruthOf(v) ? TCardSize::Fixed : TCardSize::Adaptive; }},
    {QLatin1StringView("time"), K::Moment, true,
     [](D& d, S v) { d.Job.Card.Moment = ParseMoment(v); }},
    {QLatin1StringView("output"), K::Text, true, [](D& d, S v) { d.Output = v; }},
    {QLatin1StringView("scale"), K::Scale, true,
     [](D& d, S v) { d.Job.Picture.Scale = d.Job.Card.Scale = ParseScale(v); }},
    {QLatin1StringView("messages"), K::Messages, false,
     [](D& d, S v) { d.Messages = MessagesOfText(v); }},
    {QLatin1StringView("background"), K::Colour, true,
     [](D& d, S v) { d.Job.Look.Background = ColourOfText(v); }},
    {QLatin1StringView("transparent"), K::Truth, true,
     [](D& d, S v) { d.Job.Look.Transparent = TruthOf(v); }},
    {QLatin1StringView("theme"), K::Choice, true,
     [](D& d, S v) { d.Job.Card.Palette = PaletteOfTheme(v); }},
    {QLatin1StringView("avatar_fit"), K::Choice, true,
     [](D& d, S v) {
         // Compared exactly, without trimming or folding case; past this test anything but cover
         // can only be stretch.
         if (v != u"cover" && v != u"stretch")
             throw EConvertError(QStringLiteral("must be cover or stretch: %1").arg(v));
         d.Job.Card.CoverAvatar = v == u"cover";
     }},
    {QLatin1StringView("card_colour"), K::Colour, true,
     [](D& d, S v) {
         // The seed has to be complete before this runs, as "random" takes its colour from it. The
         // theme field writes the same Palette, so whichever of the two is applied later wins.
         const TCardColours c = CardColoursOf(v, d.Seed);
         d.Job.Card.Palette = TCardPalette::OfColour(c.One, c.Two);
     }},
};

// A batch's messages: each avatar and media a file's name, or the request's.
std::vector<TThreadMessage> FileMessages(const QJsonArray& messages, const QString& avatar,
                                         const TRequestBounds& bounds) {
    return MessagesOfJson(
        messages,
        [&](const QJsonObject& o, TThreadMessage& m) {
            if (o.contains(QStringLiteral("avatar_data")))
                throw EConvertError(QStringLiteral("avatar_data is the server's; a batch names "
                                                   "its avatar files"));
            const QJsonValue v = o.value(QStringLiteral("avatar"));
            // Only a missing or non-text avatar takes the fallback; an empty text stays empty.
            m.FacePath = v.isString() ? v.toString() : avatar;
        },
        bounds,
        [](const QJsonObject& o, TThreadMessage& m) {
            if (o.contains(QStringLiteral("media_data")))
                throw EConvertError(QStringLiteral("media_data is the server's; a batch names "
                                                   "its media files"));
            m.MediaPath = o.value(QStringLiteral("media")).toString();
        });
}

// The output a record names, clean and beneath the batch's folder, and
// the format its name says; numbered after the record when it names none.
void SettleOutput(TCardJob& job, const QString& output, int64_t number) {
    if (output.isEmpty()) {
        // Padded with zeros to six digits and never cut: record 42 gives 000042 and the suffix of
        // the format the job already has.
        job.Output =
            QStringLiteral("%1.%2").arg(number, 6, 10, QChar(u'0')).arg(PictureSuffix(job.Format));
        return;
    }
    for (const QChar c : output)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            throw EConvertError(
                QStringLiteral("the output '%1' holds a control character").arg(output));
    // Tested after cleaning, so that a climb inside the path shows: "a/../../b.png" becomes
    // "../b.png" and is refused, while "a/../b.png" becomes "b.png" and passes.
    const QString clean = QDir::cleanPath(output);
    if (QDir::isAbsolutePath(output) || clean == u".." || clean.startsWith(QStringLiteral("../")))
        throw EConvertError(
            QStringLiteral("the output '%1' is outside the output folder").arg(output));
    const auto format = PictureFormatOfName(clean);
    if (!format)
        throw EConvertError(
            QStringLiteral("the output must end in .bmp, .png, .jpg, .jpeg or .webp: %1")
                .arg(output));
    // The ending of the name overrides the format the job took from its base.
    job.Format = *format;
    job.Output = clean;
}

} // namespace

std::span<const TRequestField> RequestFields() {
    return Fields;
}

const TRequestField* RequestField(QStringView name) {
    // Names match exactly, case included. The pointer is into the static table, so it stays valid
    // and must not be freed.
    for (const TRequestField& f : Fields)
        if (f.Name == name) return &f;
    return nullptr;
}

void ApplyField(TCardDraft& draft, const TRequestField& field, const QString& value,
                const TRequestBounds& bounds, const QString& shownAs) {
    const QString name = shownAs.isEmpty() ? QString(field.Name) : shownAs;
    // Checked before Apply, so an overlong text is never converted, and outside the try, so its
    // message, which already has the name, gets no second prefix.
    if (field.Bounded)
        CheckFieldLength(value, bounds.FieldChars, QStringLiteral("the field '%1'").arg(name));
    try {
        field.Apply(draft, value);
    } catch (const EConvertError& e) {
        if (field.Kind == TFieldKind::Messages) throw; // it names itself, and its message
        // With shownAs "--card-colour" and the value "blurplish" this reads "--card-colour:
        // 'blurplish' is not a colour".
        throw EConvertError(name + QStringLiteral(": ") + e.Message());
    }
}

QJsonArray MessagesOfText(const QString& text) {
    const QByteArray json = text.toUtf8();
    // The shape is checked on the raw bytes before the parser builds a document from them.
    if (const auto fault = JsonShapeFault(json)) throw ETooLarge(*fault);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // True for broken JSON and for valid JSON of another kind; only the first has a parser error
    // to append, so {"a":1} gets the message without a reason.
    if (!doc.isArray())
        throw EConvertError(
            QStringLiteral("the field 'messages' is not a list of messages%1")
                .arg(error.error ? QStringLiteral(": ") + error.errorString() : QString()));
    return doc.array();
}

TCardJob JobOfRecord(const TCardJob& base, const TRecord& record, const TRequestRules& rules) {
    if (!record.Error.isEmpty()) throw EConvertError(record.Error);
    // Filled by position, in the order TCardDraft declares its members. Output starts empty, so a
    // record that names none gets a numbered file and not the base's output.
    TCardDraft draft{base, rules.Width, rules.Height, {}, 0, record.Messages};
    // A loop of its own, ahead of the one that applies fields: a card_colour standing before nick
    // must still see a seed that counts nick.
    for (const auto& [name, value] : record.Fields)
        draft.Seed = qHashMulti(draft.Seed, name, value);
    for (const auto& [name, value] : record.Fields) {
        const TRequestField* field = RequestField(name);
        if (!field) throw EConvertError(QStringLiteral("unknown field '%1'").arg(name));
        ApplyField(draft, *field, value, rules.Bounds);
    }
    TCardJob& job = draft.Job;
    // Converted after the loop, so a size the record leaves out goes through the same check as one
    // it gives. Height comes first and is the one reported when both are bad.
    for (const auto& [name, text, value] : {std::tuple{"height", draft.Height, &job.Msg.Height},
                                            std::tuple{"width", draft.Width, &job.Msg.Width}}) {
        try {
            *value = StrToInt(text);
        } catch (const EConvertError& e) {
            throw EConvertError(QLatin1StringView(name) + QStringLiteral(": ") + e.Message());
        }
    }
    // Messages arrive here already parsed, from the record itself or from a "messages" text, which
    // replaces the record's list.
    if (draft.Messages)
        job.Messages = std::make_shared<const std::vector<TThreadMessage>>(
            rules.Messages ? rules.Messages(*draft.Messages)
                           : FileMessages(*draft.Messages, base.Msg.FacePath, rules.Bounds));
    SettleOutput(job, draft.Output, record.Number);
    return job;
}
