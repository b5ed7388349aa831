// A card's request in one table of fields: what batch records (JSON Lines
// and CSV), the server's POST /cards and GET /card, --thread files and the
// renderer's options of the same names fill. A field is added here alone.
#pragma once

#include "RecordReader.h"
#include "Render.h"
#include "ThreadJob.h"

#include <QJsonArray>
#include <QLatin1StringView>
#include <QString>

#include <functional>
#include <optional>
#include <span>
#include <vector>

// A request being read: the card, and what is settled once every field is
// (the sizes and the output, which depend on each other's fields).
struct TCardDraft {
    TCardJob Job;
    QString Width, Height, Output;
    size_t Seed = 0;                    // what a "random" colour is picked by: the request's fields
    std::optional<QJsonArray> Messages; // a thread's, parsed
};

enum class TFieldKind { Text, Integer, Truth, Colour, Moment, Scale, Choice, Messages };

struct TRequestField {
    QLatin1StringView Name;
    TFieldKind Kind;
    bool Bounded; // a text of at most TRequestBounds::FieldChars
    // The value into the draft; EConvertError saying why it cannot be, in
    // words that follow the field's name.
    void (*Apply)(TCardDraft& draft, const QString& value);
};

// Every field, and the one of a name (none for an unknown name).
std::span<const TRequestField> RequestFields();
const TRequestField* RequestField(QStringView name);

// One field's value into the draft: ETooLarge past its bound; EConvertError
// as "<shownAs>: <why>", shownAs the field's name unless given (the option
// "--card-colour" for the field card_colour).
void ApplyField(TCardDraft& draft, const TRequestField& field, const QString& value,
                const TRequestBounds& bounds, const QString& shownAs = {});

// How a front reads what the table leaves to it.
struct TRequestRules {
    QString Width, Height; // the sizes a request may leave out
    TRequestBounds Bounds;
    // A thread's messages read the front's way, their avatars and media
    // named by the front's rule; by default as a batch names its files.
    std::function<std::vector<TThreadMessage>(const QJsonArray&)> Messages;
};

// The card a record asks for, starting from base: raises the error a single
// run would give for a bad field. Its output is a clean path relative to
// the batch's folder. Its messages are read once, as the record holds them
// (parsed, from JSON; as text, from CSV or a query).
TCardJob JobOfRecord(const TCardJob& base, const TRecord& record, const TRequestRules& rules);

// A record's "messages" text parsed, once, into its list; EConvertError
// when it is none, ETooLarge past the JSON's bounds.
QJsonArray MessagesOfText(const QString& text);
