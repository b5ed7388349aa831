#include "CardService.h"
#include "Fonts.h"
#include "PictureReaders.h"
#include "PictureWords.h"

#include "Errors.h"
#include "QuoteApi.h"
#include "SafeWriter.h"
#include "ThreadJob.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QString BusyMessage() {
    return QStringLiteral("The server is busy; try again.");
}

// Takes a field out of the record; its text when it was there.
std::optional<QString> TakeField(TRecord& record, QStringView name) {
    std::optional<QString> value;
    record.Fields.removeIf([&](const std::pair<QString, QString>& field) {
        if (field.first != name) return false;
        value = field.second;
        return true;
    });
    return value;
}

// The bytes of an avatar field; field names it as the request gave it.
QByteArray DecodeAvatar(const QString& text, const QString& field) {
    auto bytes = Base64Bytes(text);
    if (!bytes) throw EConvertError(QStringLiteral("%1 is not base64").arg(field));
    return *bytes;
}

// The avatar's bytes in a file of their own in memory, read by its path.
TFd AvatarFile(const QByteArray& bytes) {
    TFd file(::memfd_create("marvolet-avatar", MFD_CLOEXEC));
    if (!file) throw EOutOfResources(QStringLiteral("Out of system resources"));
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n =
            ::write(file.Get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) throw EOutOfResources(QStringLiteral("Out of system resources"));
        done += n;
    }
    return file;
}

QString PathOf(const TFd& file) {
    return QStringLiteral("/proc/self/fd/%1").arg(file.Get());
}

} // namespace

// The avatars a request's messages carry, as files as long as the drawing:
// one for each distinct picture or name, so that a thousand messages of one
// sender hold one descriptor, and at most MaxFiles in all.
class TRequestAvatars {
public:
    static constexpr size_t MaxFiles = 64;

    // The path of the file holding these bytes; nothing when they are empty.
    QString OfBytes(const QByteArray& bytes) {
        const QByteArray key = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        if (const auto it = FByBytes.find(key); it != FByBytes.end()) return it->second;
        return FByBytes[key] = Add(AvatarFile(bytes));
    }
    // The path of the avatar a request names, opened by open.
    QString OfName(const QString& name, const std::function<TFd(const QString&)>& open) {
        if (const auto it = FByName.find(name); it != FByName.end()) return it->second;
        return FByName[name] = Add(open(name));
    }

private:
    QString Add(TFd file) {
        if (FFiles.size() >= MaxFiles)
            throw ETooLarge(
                QStringLiteral("the request holds more than %1 different avatars").arg(MaxFiles));
        FFiles.push_back(std::move(file));
        return PathOf(FFiles.back());
    }

    std::vector<TFd> FFiles;
    std::map<QByteArray, QString> FByBytes;
    std::map<QString, QString> FByName;
};

namespace {

// A message with the path an avatar was read by put back as the request
// named it.
QString Shown(QString text, const std::pair<QString, QString>& shownAs) {
    if (!shownAs.first.isEmpty()) text.replace(shownAs.first, shownAs.second);
    return text;
}

} // namespace

TCardService::TCardService(const TCardJob& base, const TBatchSettings& sizes,
                           const QString& avatarsDir, const TServiceLimits& limits)
    : FBase(base), FSizes(sizes), FLimits(limits), FMemory(limits.MemoryBytes),
      FAvatarsDir(avatarsDir) {
    FKept = FMemory.Take(limits.KeptBytes, std::chrono::milliseconds(0));
    FBase.Picture.Durable = false;
    FDefaultsJson = DefaultsJson(); // the defaults never change: every link's tag holds them
    if (avatarsDir.isEmpty()) return;
    FAvatarsDir = QFileInfo(avatarsDir).absoluteFilePath();
    FAvatars = ::open(QFile::encodeName(FAvatarsDir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (FAvatars < 0) throw FileOpenError(FAvatarsDir, SysErrorMessage(errno));
}

TCardService::~TCardService() {
    if (FAvatars >= 0) ::close(FAvatars);
}

QByteArray TCardService::DefaultsJson() const {
    QString message = FBase.Msg.MSG;
    message.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (message.endsWith(u'\n')) message.chop(1);
    const QJsonObject fields{
        {QStringLiteral("nick"), FBase.Msg.Nick}, {QStringLiteral("sign"), FBase.Msg.Sign},
        {QStringLiteral("message"), message},     {QStringLiteral("font"), FBase.Msg.Font},
        {QStringLiteral("width"), FSizes.Width},  {QStringLiteral("height"), FSizes.Height}};
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

QByteArray TCardService::AvatarIdentity(const std::optional<QString>& name) const {
    // The file as it is now: a changed avatar is a new picture.
    struct stat st {};
    if (name) {
        const TFd file = OpenAvatar(*name);
        if (::fstat(file.Get(), &st) != 0) return {};
    } else if (::stat(QFile::encodeName(FBase.Msg.FacePath).constData(), &st) != 0) {
        return "none";
    }
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) +
           ':' + QByteArray::number(qint64(st.st_size)) + ':' +
           QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_mtim.tv_nsec)) + '\n';
}

QByteArray TCardService::MessageAvatarsIdentity(const QJsonArray& messages) const {
    QByteArray identity;
    for (const QJsonValue& message : messages) {
        const QJsonValue name = message.toObject().value(QStringLiteral("avatar"));
        if (name.isString()) identity += AvatarIdentity(name.toString());
    }
    return identity;
}

std::vector<TThreadMessage> TCardService::ThreadMessages(const QJsonArray& messages,
                                                         TRequestAvatars& avatars,
                                                         const QString& avatar) const {
    return MessagesOfJson(
        messages,
        [&](const QJsonObject& o, TThreadMessage& m) {
            const QJsonValue data = o.value(QStringLiteral("avatar_data"));
            const QJsonValue name = o.value(QStringLiteral("avatar"));
            if (!data.isUndefined() && !name.isUndefined())
                throw EConvertError(QStringLiteral("a message has two avatars"));
            if (data.isString()) {
                const QByteArray bytes =
                    DecodeAvatar(data.toString(), QStringLiteral("a message's 'avatar_data'"));
                if (bytes.isEmpty()) throw InvalidBitmapError("the avatar sent is empty");
                m.FacePath = avatars.OfBytes(bytes);
            } else if (name.isString()) {
                m.FacePath = avatars.OfName(name.toString(),
                                            [this](const QString& n) { return OpenAvatar(n); });
            } else {
                m.FacePath = avatar;
            }
        },
        FLimits.Bounds,
        [&](const QJsonObject& o, TThreadMessage& m) {
            // A picture in the message: sent, or a file beneath --avatars.
            const QJsonValue data = o.value(QStringLiteral("media_data"));
            const QJsonValue name = o.value(QStringLiteral("media"));
            if (data.isString()) {
                const QByteArray bytes =
                    DecodeAvatar(data.toString(), QStringLiteral("a message's 'media_data'"));
                if (!bytes.isEmpty()) m.MediaPath = avatars.OfBytes(bytes);
            } else if (name.isString()) {
                m.MediaPath = avatars.OfName(name.toString(),
                                             [this](const QString& n) { return OpenAvatar(n); });
            }
        });
}

TByteBudget::TShare TCardService::TakeMemory(int32_t width, int32_t height,
                                             const TPictureWork& work) const {
    // Bytes a pixel: the picture, and an answer no larger than it (a PNG's
    // rows stored plainly at worst); a transparent or coloured outside's
    // mask and the picture's copy with alpha; a WebP encoder's picture and
    // its working rows; Qt's JPEG writer's copy in RGB; a sticker's copy
    // fitted, with its own 512 x 587 pictures.
    const int64_t pixels = int64_t(width) * height;
    int64_t perPixel = 8;
    if (work.Outside) perPixel += 8;
    if (work.Format == TPictureFormat::Webp) perPixel += 12;
    if (work.Format == TPictureFormat::Jpeg) perPixel += 4;
    int64_t bytes = perPixel * pixels + pixels / 16 + (64 << 10);
    if (work.Sticker) bytes += 4 * pixels + 3 * 4 * 512 * 587;
    if (bytes > FMemory.Limit())
        throw EOutOfResources(QStringLiteral("A picture of %1 × %2 pixels in this form needs %3 "
                                             "MiB, more than the server's memory for pictures "
                                             "(%4 MiB)")
                                  .arg(width)
                                  .arg(height)
                                  .arg((bytes + (1 << 20) - 1) >> 20)
                                  .arg(FMemory.Limit() >> 20));
    TByteBudget::TShare share = FMemory.Take(bytes, std::chrono::seconds(1));
    if (!share) throw EBusy(BusyMessage());
    return share;
}

TByteBudget::TShare TCardService::TakeParsed(const QByteArray& json) const {
    qsizetype values = 0;
    if (const auto fault = JsonShapeFault(json, {}, &values)) throw ETooLarge(*fault);
    // A parsed value's cost beside its text: its strings in UTF-16, and a
    // node of some 48 bytes for each value.
    TByteBudget::TShare share =
        FMemory.Take(3 * int64_t(json.size()) + 48 * int64_t(values), std::chrono::seconds(1));
    if (!share) throw EBusy(BusyMessage());
    return share;
}

TFd TCardService::OpenAvatar(const QString& name) const {
    if (FAvatars < 0)
        throw EConvertError(QStringLiteral("the field 'avatar' names a file on the "
                                           "server; send avatar_data instead"));
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            throw EConvertError(QStringLiteral("the avatar '%1' holds a control character")
                                    .arg(EscapeControls(name)));
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    TFd file(int(
        ::syscall(SYS_openat2, FAvatars, QFile::encodeName(name).constData(), &how, sizeof how)));
    if (file) return file;
    if (errno == EXDEV || errno == ELOOP)
        throw EConvertError(
            QStringLiteral("the avatar '%1' is outside the avatars folder").arg(name));
    // Named as the request named it: the server's own folders are its own.
    throw EFOpenError(FileOpenError(name, SysErrorMessage(errno)).Message());
}

TPicture TCardService::DrawPicture(const TCardJob& job, TPictureFormat format,
                                   const std::function<QImage(QImage)>& finish) const {
    TPicture drawn;
    drawn.Format = format;
    std::shared_ptr<TByteBudget::TShare> held;
    // The card outlives its picture, as the picture came after it: freed in
    // the other order, the drawing thread's heap gave its top back to the
    // system after every card and took it again for the next (a fifth of
    // the server's time in page faults and zeroing).
    std::optional<TThreadCard> thread;
    std::optional<TPicCard> card;
    const TPictureWork work{format, job.Look.Transparent || job.Look.Background.has_value(),
                            bool(finish)};
    {
        std::unique_ptr<TBitmap> picture;
        if (job.IsThread()) {
            TThreadRequest request = ThreadOfJob(job);
            request.PixelBound = FLimits.MaxPixels;
            thread.emplace(std::move(request));
            held = std::make_shared<TByteBudget::TShare>(
                TakeMemory(thread->Width(), thread->Height(), work));
            picture = thread->Draw();
            drawn.UnreadPhotos = thread->UnreadPhotos();
        } else {
            card.emplace(job.Msg, job.Size, job.Card);
            CheckBitmapSize(card->Width(), card->Height(), FLimits.MaxPixels);
            held = std::make_shared<TByteBudget::TShare>(
                TakeMemory(card->Width(), card->Height(), work));
            picture = std::make_unique<TBitmap>();
            picture->SetSize(card->Width(), card->Height());
            card->DrawRows(*picture, 0);
        }
        ReportMissingFaces();
        if (!FindFace(job.Msg.Font).Found) drawn.MissingFace = job.Msg.Font;
        if (finish) picture->SetImage(finish(picture->Image()));
        drawn.Width = picture->Width();
        drawn.Height = picture->Height();
        CheckFitsFormat(picture->Image(), format);
        QBuffer out(&drawn.Bytes);
        out.open(QIODevice::WriteOnly);
        WritePicture(picture->Image(), format, out, job.Picture);
    }
    // The picture is gone; the answer keeps its own bytes until it is sent.
    held->Shrink(drawn.Bytes.size());
    drawn.Held = std::move(held);
    return drawn;
}

// quote-api's request read, with the photos it still has to fetch.
struct TQuoteJob {
    TQuoteRequest Request;
    std::optional<TPictureFormat> Ext;
    TRequestAvatars Avatars; // the photos, as files as long as the drawing
    int Unread = 0;          // photos asked for that could not be had
    // The messages whose pictures are fetched, by index, what each is and
    // its address.
    std::vector<std::tuple<size_t, TQuotePicture, QString>> Pending;
    TByteBudget::TShare Parsed;
};

void TCardService::SetPicture(TQuoteJob& job, size_t message, TQuotePicture kind,
                              const QByteArray& bytes) const {
    const QString path = bytes.isEmpty() ? QString() : job.Avatars.OfBytes(bytes);
    // What a host answered that is no picture (a page of its own) is passed over.
    if (path.isEmpty() || !IsPictureFile(path)) {
        ++job.Unread;
        return;
    }
    TThreadMessage& m = job.Request.Messages[message];
    if (kind == TQuotePicture::Media) {
        m.MediaPath = path;
        return;
    }
    m.FacePath = path;
    m.InitialTile = false;
    m.PhotoMayFail = true;
}

std::shared_ptr<TQuoteJob> TCardService::ReadQuote(const QByteArray& body,
                                                   const QList<std::pair<QString, QString>>& query,
                                                   std::optional<TPictureFormat> ext) const {
    auto job = std::make_shared<TQuoteJob>();
    job->Ext = ext;
    std::vector<std::tuple<size_t, TQuotePicture, QByteArray>> sent;
    job->Parsed = TakeParsed(body);
    job->Request = QuoteRequestOf(
        QuoteProps(query, body),
        [&](size_t message, TQuotePicture kind, const QString& url) {
            // A picture in the request is read; one elsewhere only from the
            // hosts the server may fetch from. Any other photo keeps its
            // initial (media is left out), and so does one that cannot be
            // had or read.
            if (url.startsWith(QStringLiteral("data:")))
                sent.push_back({message, kind, Base64Bytes(url).value_or(QByteArray())});
            else if (MayFetch(url, FLimits.Fetch))
                job->Pending.push_back({message, kind, url});
            else if (kind == TQuotePicture::Media)
                ++job->Unread;
        },
        FLimits.Bounds);
    for (const auto& [message, kind, bytes] : sent)
        SetPicture(*job, message, kind, bytes);
    if (!job->Ext) job->Ext = job->Request.Ext; // the body's ext, where the route has none
    return job;
}

bool TCardService::HasPhotosToFetch(const TQuoteJob& job) {
    return !job.Pending.empty();
}

void TCardService::FetchPhotos(TQuoteJob& job) const {
    QStringList urls;
    for (const auto& [message, kind, url] : job.Pending)
        urls.append(url);
    const std::vector<std::optional<QByteArray>> fetched = FetchAvatars(urls, FLimits.Fetch);
    for (size_t i = 0; i < job.Pending.size(); ++i)
        SetPicture(job, std::get<0>(job.Pending[i]), std::get<1>(job.Pending[i]),
                   fetched[i].value_or(QByteArray()));
    job.Pending.clear();
}

TQuoteDrawn TCardService::DrawQuote(TQuoteJob& quote) const {
    const TQuoteRequest& q = quote.Request;
    TCardJob job = FBase;
    job.Msg.Width = q.Width;
    job.Msg.Font = SansFace();
    job.Size = TCardSize::Adaptive;
    job.Messages = std::make_shared<const std::vector<TThreadMessage>>(q.Messages);
    const bool sticker = q.Type == u"quote";
    // A chat's bubble: the name alone over the text, in the bubble's
    // colour, the chat showing through around it.
    job.Head = q.Avatars ? TCardHead::NameOnly : TCardHead::NameOnlyNoTile;
    job.Card.Palette = TCardPalette::OfColour(q.Colours.One, q.Colours.Two);
    job.Card.CoverAvatar = true;
    job.Look.Transparent = true;
    job.Card.Scale = job.Picture.Scale = q.Scale;
    // A sticker is drawn at the size that fills 512 x 512, a story at one
    // that fits its picture.
    if (sticker) job.FitFor = StickerFitOf;
    const bool image = q.Type == u"image", stories = q.Type == u"stories";
    if (stories)
        job.FitFor = [scale = q.Scale](int32_t w, int32_t h) { return StoriesFitOf(w, h, scale); };
    std::function<QImage(QImage)> finish;
    if (image)
        finish = [&q](const QImage& quote) {
            const QSize margins(int(std::lround(95 * q.Scale)), int(std::lround(75 * q.Scale)));
            return OnWallpaper(quote, quote.size() + margins, q.Colours, 0.15, 0.15);
        };
    if (stories)
        finish = [&q](const QImage& quote) {
            return OnWallpaper(quote, QSize(720, 1280), q.Colours, 0.25, 0.15);
        };
    // The route's own format wins over the body's, so the bytes are what
    // its name and the Content-Type say.
    const TPictureFormat format =
        quote.Ext ? *quote.Ext
        : sticker ? (q.Format == u"png" ? TPictureFormat::Png : TPictureFormat::Webp)
                  : TPictureFormat::Png;
    if (format == TPictureFormat::Webp) job.Picture.Quality = 100; // lossless, as quote-api's
    TQuoteDrawn drawn{DrawPicture(job, format, finish), q.Type, quote.Ext.has_value()};
    drawn.Picture.UnreadPhotos += quote.Unread;
    return drawn;
}

TPicture TCardService::CardOfJson(const QByteArray& json, const std::optional<QByteArray>& avatar,
                                  std::optional<TPictureFormat> asked) const {
    // A large request's parse and layout leave their memory in this thread's
    // arena, in pieces too small to be mapped apart: it is given back once
    // the picture is made, so a stranger's megabytes do not stay.
    const struct TGiveBack {
        bool Large;
        ~TGiveBack() {
            if (Large) ::malloc_trim(0);
        }
    } giveBack{json.size() + (avatar ? avatar->size() : 0) > (qsizetype(1) << 20)};
    const TByteBudget::TShare parsed = TakeParsed(json);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (!doc.isObject())
        throw EConvertError(error.error != QJsonParseError::NoError
                                ? QStringLiteral("not a JSON object: %1").arg(error.errorString())
                                : QStringLiteral("not a JSON object"));
    if (const auto fault = JsonObjectFault(json)) throw EConvertError(*fault);
    return CardOf(RecordOfJson(doc.object(), 1), avatar, asked);
}

TRecord TCardService::FieldsOfQuery(const QList<std::pair<QString, QString>>& query) {
    TRecord record;
    record.Number = 1;
    for (const auto& field : query)
        if (RequestField(field.first) || field.first == u"format" || field.first == u"avatar_data")
            record.Fields.append(field);
    return record;
}

QByteArray TCardService::TagOf(TRecord& record, TPictureFormat format) const {
    const bool fixed = std::any_of(record.Fields.begin(), record.Fields.end(),
                                   [](const auto& field) { return field.first == u"time"; });
    if (!fixed) return {};
    QList<std::pair<QString, QString>> sorted = record.Fields;
    std::sort(sorted.begin(), sorted.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayLiteral(MARVOLET_VERSION "\n") + PictureSuffix(format).toUtf8() + '\n' +
                 FDefaultsJson + '\n');
    const auto named = std::find_if(sorted.begin(), sorted.end(),
                                    [](const auto& field) { return field.first == u"avatar"; });
    hash.addData(AvatarIdentity(named == sorted.end() ? std::optional<QString>()
                                                      : std::optional(named->second)));
    // And every avatar a thread's messages name, as each file is now; the
    // messages are parsed here once, for this and for the drawing.
    if (const auto messages = TakeField(record, u"messages")) {
        record.Messages = MessagesOfText(*messages);
        hash.addData(MessageAvatarsIdentity(*record.Messages));
    }
    for (const auto& [name, value] : sorted) {
        const QByteArray n = name.toUtf8(), v = value.toUtf8();
        hash.addData(QByteArray::number(n.size()) + ':' + n + QByteArray::number(v.size()) + ':' +
                     v);
    }
    return '"' + hash.result().toHex().left(32) + '"';
}

TPicture TCardService::CardOf(TRecord record, std::optional<QByteArray> avatar,
                              std::optional<TPictureFormat> format) const {
    // The path the avatar was read by, and the name the request knows it by.
    std::pair<QString, QString> shownAs;
    try {
        if (const auto word = TakeField(record, u"format")) {
            format = PictureFormatOfWord(*word);
            if (!format)
                throw EConvertError(
                    QStringLiteral("the format must be png, bmp, jpeg or webp: %1").arg(*word));
        }
        if (const auto data = TakeField(record, u"avatar_data"))
            avatar = DecodeAvatar(*data, QStringLiteral("the field 'avatar_data'"));
        if (TakeField(record, u"output"))
            throw EConvertError(QStringLiteral("the field 'output' names a file on the "
                                               "server; the picture is the answer"));
        TFd avatarFile;
        if (const auto name = TakeField(record, u"avatar")) {
            if (avatar) throw EConvertError(QStringLiteral("the request has two avatars"));
            avatarFile = OpenAvatar(*name);
            shownAs = {PathOf(avatarFile), *name};
        } else if (avatar) {
            // An empty file is an empty tile, as on the desktop; an upload of
            // nothing is a request gone wrong, and said so.
            if (avatar->isEmpty()) throw InvalidBitmapError("the avatar sent is empty");
            avatarFile = AvatarFile(*avatar);
            shownAs = {PathOf(avatarFile), QStringLiteral("avatar_data")};
        }
        // A thread's avatars, each sent in its message, live as long as the drawing.
        TRequestAvatars messageAvatars;
        TRequestRules rules;
        rules.Width = FSizes.Width;
        rules.Height = FSizes.Height;
        rules.Bounds = FLimits.Bounds;
        rules.Messages = [&](const QJsonArray& messages) {
            return ThreadMessages(messages, messageAvatars,
                                  avatarFile ? PathOf(avatarFile) : FBase.Msg.FacePath);
        };
        TCardJob job = JobOfRecord(FBase, record, rules);
        if (avatarFile) job.Msg.FacePath = PathOf(avatarFile);
        return DrawPicture(job, format.value_or(TPictureFormat::Png));
    } catch (const Exception& e) {
        // The avatar's path put back as the request named it.
        if (shownAs.first.isEmpty() || !(e.Message() + e.Detail()).contains(shownAs.first)) throw;
        throw EReworded(e, Shown(e.Message(), shownAs), Shown(e.Detail(), shownAs));
    }
}
