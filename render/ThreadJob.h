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

// Reads a message's avatar into it: the front's own rule (a file's name in
// a batch, the sent bytes on the server).
using TAvatarOf = std::function<void(const QJsonObject& message, TThreadMessage& into)>;

// The messages of a thread: each an object of nick, sign, time, message,
// id, entities, reply ({nick, message, entities}), avatar_tile and the
// avatar fields avatar reads. A field of the wrong kind, an unknown field,
// and an entity past its text's end, of negative length or of an unknown
// type are refused (EConvertError) with their message's number.
std::vector<TThreadMessage> MessagesOfJson(const QJsonArray& messages, const TAvatarOf& avatar);

// The entities of a text, as Telegram's Bot API gives them; where names
// the text in what is refused.
std::vector<TEntity> EntitiesOfJson(const QJsonValue& entities, qsizetype textLength,
                                    const QString& where);

// A colour as a request names it: #rgb, #rrggbb, or a CSS colour name.
TColor ColourOfText(const QString& text);

// The palette a theme names: light (the card's own) or dark.
TCardPalette PaletteOfTheme(const QString& theme);
