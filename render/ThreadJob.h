// Threads as our requests give them: a record's "messages", a JSON array of
// messages with the record's own fields, for batches, the server and the
// renderer's --thread alike.
#pragma once

#include "Thread.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

// What one thread's request may hold, each bound checked where the field is
// read, before anything is laid out (ETooLarge past one).
struct TRequestBounds {
    qsizetype Messages = 1000;
    qsizetype MessageChars = 65536; // UTF-16 units of a message's or a reply's text
    // Entities of one text: at most this many, and at most four a code unit.
    qsizetype Entities = 10000;
    qsizetype FieldChars = 4096; // a nickname, signature, id, font name or link address
};

// A text of this length holds no more entities than its bound: at most four
// a code unit and bounds.Entities (ETooLarge naming where, past it).
void CheckEntityCount(qsizetype count, qsizetype textLength, const QString& where,
                      const TRequestBounds& bounds);

// A text field within its bound: ETooLarge naming it (where's name) past it.
void CheckFieldLength(const QString& text, qsizetype bound, const QString& what);

// Reads a message's avatar into it: the front's own rule (a file's name in
// a batch, the sent bytes on the server).
using TAvatarOf = std::function<void(const QJsonObject& message, TThreadMessage& into)>;

// The messages of a thread: each an object of nick, sign, time, message,
// id, entities, reply ({nick, message, entities}), avatar_tile and the
// avatar fields avatar reads. A field of the wrong kind, an unknown field,
// and an entity past its text's end, of negative length or of an unknown
// type are refused (EConvertError) with their message's number; what passes
// a bound, by ETooLarge.
// A message's picture, media and media_crop, media_type "sticker", and its
// voice ({"waveform": [0 to 31, ...], "duration": seconds}) are read too;
// media, the front's own way.
std::vector<TThreadMessage> MessagesOfJson(const QJsonArray& messages, const TAvatarOf& avatar,
                                           const TRequestBounds& bounds = {},
                                           const TAvatarOf& media = {});

// A voice message's waveform and length into m; ETooLarge past the bound
// of entities.
void VoiceOfJson(const QJsonObject& voice, TThreadMessage& m, const QString& where,
                 const TRequestBounds& bounds);

// The entities of a text, as Telegram's Bot API gives them; where names
// the text in what is refused.
std::vector<TEntity> EntitiesOfJson(const QJsonValue& entities, qsizetype textLength,
                                    const QString& where, const TRequestBounds& bounds = {});

// A colour as a request names it: #rgb, #rrggbb, or a CSS colour name.
TColor ColourOfText(const QString& text);

// A card's own colour as quote-api's backgroundColor names it: a colour
// (#rgb, #rrggbb, a CSS name, or random: one a seed picks); "a/b", a
// gradient from a to b; "//c", quote-api's pair made from c (lighter to
// darker). EConvertError for what names no colour.
struct TCardColours {
    TColor One, Two;
};
TCardColours CardColoursOf(const QString& text, uint64_t seed = 0);

// The palette a theme names: light (the card's own) or dark.
TCardPalette PaletteOfTheme(const QString& theme);
