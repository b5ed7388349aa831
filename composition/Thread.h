// A thread: several messages drawn as one picture in the card's look.
// Consecutive messages of one sender share a card (its header band, then
// each message's text in the body); cards follow each other down the
// picture, all of the thread's width.
#pragma once

#include "DrawPicMessage.h"

#include <QDateTime>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A span of a message's text drawn in a style: Telegram's message entity.
struct TEntity {
    enum TKind {
        Bold,
        Italic,
        Underline,
        Strikethrough,
        Spoiler,
        Code,
        Pre,
        Url,
        TextLink,
        Mention,
        TextMention,
        Hashtag,
        Cashtag,
        Email,
        PhoneNumber,
        BotCommand,
        Blockquote,
        CustomEmoji,
    };
    TKind Kind = Bold;
    int64_t Offset = 0, Length = 0; // in UTF-16 code units
    QString Link;                   // a text_link's address

    TEntity() = default;
    TEntity(TKind kind, int64_t offset, int64_t length, QString link = {})
        : Kind(kind), Offset(offset), Length(length), Link(std::move(link)) {}
};

// The kind an entity's type names, as Telegram's Bot API names it.
std::optional<TEntity::TKind> EntityKindOfName(const QString& type);

// What is wrong with an entity of a text: past its end, of negative or no
// length; empty when nothing is.
std::optional<QString> EntityFault(const TEntity& entity, qsizetype textLength);

// The message a message answers.
struct TReplyTo {
    QString Nick;
    QString Text;
    std::vector<TEntity> Entities;
};

struct TThreadMessage {
    QString Id;               // the sender's; messages without one group by nickname and avatar
    QString FacePath;         // the avatar's file
    QImage Face;              // or its picture, when read already
    bool InitialTile = false; // a tile of the nickname's initial instead of a picture
    // A picture that cannot be read gives the initial's tile instead of
    // failing the thread: a photo fetched or sent for a sender, not the file
    // a user chose.
    bool PhotoMayFail = false;
    QString Nick;
    QString Sign;
    std::optional<QDateTime> Moment; // the card's moment when not set
    QString Text;
    std::vector<TEntity> Entities;
    std::optional<TReplyTo> Reply;
    // A picture in the message, above its text: its file, its middle square
    // when cropped; a sticker is the picture alone, with no card around it.
    // One that cannot be read is left out, counted with the unread photos.
    QString MediaPath;
    bool MediaCrop = false;
    bool MediaSticker = false;
    // A voice message: its waveform's values, 0 to 31, and its length.
    bool Voice = false;
    std::vector<uint8_t> Waveform;
    std::optional<int64_t> VoiceSeconds;
};

// The colours of a thread, and of a card drawn as one.
struct TThreadLook {
    std::optional<TColor> Background; // the corners and the gaps; the card's when not set
    bool Transparent = false;         // outside the outlines fully transparent
    bool Dark = false;
};

// A thread's scale and its picture's size, 0 for the thread's own.
struct TThreadFit {
    double Scale = 1;
    int32_t Width = 0, Height = 0;
};

struct TThreadRequest {
    std::vector<TThreadMessage> Messages;
    QString Font;
    int32_t Width = 0; // the width messages are wrapped to, or the fixed width
    int32_t Height = 0;
    TCardSize Size = TCardSize::Adaptive;
    TCardOptions Card; // scale, moment
    TThreadLook Look;
    TCardHead Head = TCardHead::Full; // the cards' headers: all three lines, or the name alone
    // Chooses the scale from the thread's size at 1x, over Card.Scale, and
    // the picture's size (the thread at its top left, the rest outside
    // it): a sticker is drawn at the size it is shown, never resampled.
    std::function<TThreadFit(int32_t width, int32_t height)> FitFor;
    int64_t PixelBound = MaxBitmapPixels; // refused past it, while it is measured
};

// Pixels between the messages of one card, and between cards, at 1x.
constexpr int32_t ThreadMessageGap = 6;
constexpr int32_t ThreadCardGap = 8;

// A thread measured once, its avatars read: the size bound and the avatars'
// read errors are raised here, before anything is drawn. A thread of one
// message without entities or reply is the card TPicCard measures and
// draws of the same fields.
class TThreadCard {
public:
    explicit TThreadCard(TThreadRequest Request);
    ~TThreadCard();
    TThreadCard(const TThreadCard&) = delete;
    TThreadCard& operator=(const TThreadCard&) = delete;

    int32_t Width() const;
    int32_t Height() const;
    // The senders whose photo could not be read, drawn with the initial's tile.
    int UnreadPhotos() const;
    // The picture: ARGB32 when transparent, else RGB32.
    std::unique_ptr<TBitmap> Draw() const;

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// The thread measured and drawn.
std::unique_ptr<TBitmap> BuildThread(const TThreadRequest& Request);

// The colour of the initial tile of a sender with this id (or nickname).
TColor InitialTileColour(const QString& key);
