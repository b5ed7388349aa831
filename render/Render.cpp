/*
 * Carries a card job from its request to a written picture, and holds the helpers that read its
 * inputs and word its failures. RenderCard draws to standard output, streams a single BMP card in
 * bands, or draws the whole picture and saves it. Message files are decoded from bytes first and
 * have their line ends made CR LF afterwards. Bad input is thrown as an exception; FailureText
 * makes one printable line of it, and PrintToStandardError writes under a shared lock so that
 * threads using it do not mix their lines.
 */
#include "Render.h"
#include "ByteOrderMark.h"

#include "Fonts.h"
#include "RecordReader.h"
#include "ScaleWords.h"

#include "Errors.h"
#include "SafeWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cstdio>

QString WithCrLf(QString text) {
    // CR LF is reduced to LF first; otherwise its CR and LF would each become a line end and the
    // text would gain blank lines. Text already in CR LF comes out unchanged.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

double ParseScale(const QString& text) {
    const auto scale = ScaleOfText(text.toStdString());
    if (!scale)
        throw EConvertError(
            QStringLiteral("must be %1: %2")
                .arg(QLatin1StringView(ScaleRule.data(), qsizetype(ScaleRule.size())), text));
    return *scale;
}

QDateTime ParseMoment(const QString& text) {
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!moment.isValid()) {
        // A local time that a daylight-saving change skips reads well as UTC.
        QDateTime asUtc = QDateTime::fromString(text + u'Z', Qt::ISODateWithMs);
        // Valid with a Z means the digits are a real date and time, and only the local zone lacks
        // it, as with 02:30 on a night when clocks jump from 02:00 to 03:00.
        if (asUtc.isValid())
            throw EConvertError(
                QStringLiteral("this local time does not exist (the clocks skip it): %1")
                    .arg(text));
        throw EConvertError(QStringLiteral("not an ISO 8601 time: %1").arg(text));
    }
    // A time given with an offset or Z stays the same instant but is now told in this machine's
    // zone.
    return moment.toLocalTime();
}

TThreadRequest ThreadOfJob(const TCardJob& job) {
    TThreadRequest r;
    // A list of messages, once set, replaces the job's own message; without one, that message
    // becomes a thread of one. Font, width and height come from Msg either way.
    if (job.Messages) {
        r.Messages = *job.Messages;
    } else {
        TThreadMessage m;
        m.FacePath = job.Msg.FacePath;
        m.Nick = job.Msg.Nick;
        m.Sign = job.Msg.Sign;
        m.Text = job.Msg.MSG;
        r.Messages.push_back(std::move(m));
    }
    r.Font = job.Msg.Font;
    r.Width = job.Msg.Width;
    r.Height = job.Msg.Height;
    r.Size = job.Size;
    r.Card = job.Card;
    r.Look = job.Look;
    r.Head = job.Head;
    r.FitFor = job.FitFor;
    return r;
}

namespace {

std::unique_ptr<TBitmap> DrawJob(const TCardJob& job) {
    // Look, Head and FitFor reach only the thread's builder; the single card is told just whether
    // its size is adaptive.
    if (job.IsThread()) return BuildThread(ThreadOfJob(job));
    return BuildPicMessage(job.Msg, job.Size == TCardSize::Adaptive, job.Card);
}

} // namespace

void RenderCard(const TCardJob& job) {
    if (job.Output == u"-") {
        // Drawn and checked before anything is written, so a job that fails here leaves no partial
        // picture in the stream.
        const std::unique_ptr<TBitmap> picture = DrawJob(job);
        CheckFitsFormat(picture->Image(), job.Format);
        QFile out;
        out.open(stdout, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
        // Cleared so that the catch below does not report a code left by an earlier call; when no
        // code is set by then, EIO stands in.
        errno = 0;
        try {
            WritePicture(picture->Image(), job.Format, out, job.Picture);
            // Buffered bytes may meet a full disk or a closed pipe only now, so a failed flush
            // counts as a failed write.
            if (!out.flush()) throw StreamWriteError();
        } catch (const EWriteError&) {
            throw StreamWriteError(
                PathReason(QStringLiteral("standard output"), errno ? errno : EIO));
        }
        return;
    }
    const TWriteTarget target = job.Target ? *job.Target : ResolveTarget(job.Output);
    if (job.Format == TPictureFormat::Bmp && !target.Special && !job.IsThread()) {
        // A BMP file takes the card a band at a time, so that a tall card is
        // never held whole.
        const TPicCard card(job.Msg, job.Size, job.Card);
        // A card without area gets the same refusal as an empty picture, before saving begins.
        if (card.Width() <= 0 || card.Height() <= 0) CheckNotEmpty(QImage());
        SaveFileSafely(
            target, [&](QIODevice& out) { WriteCardBmp(card, out); }, job.Picture.Durable);
        return;
    }
    const std::unique_ptr<TBitmap> picture = DrawJob(job);
    // Comes before SaveFileSafely, so a picture the format cannot hold is refused with the target
    // not yet touched.
    CheckFitsFormat(picture->Image(), job.Format);
    SaveFileSafely(
        target,
        [&](QIODevice& out) { WritePicture(picture->Image(), job.Format, out, job.Picture); },
        job.Picture.Durable);
}

namespace {

// Where UTF-8 text first goes wrong, or -1 when it is valid.
qsizetype InvalidUtf8At(const QByteArray& bytes) {
    const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const uchar c = b[i];
        int more = 0;
        char32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only spell ASCII in two bytes, 80 to BF cannot start a character, and F5
        // and up lie beyond U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF)
            more = 1, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3, min = 0x10000;
        else
            return i;
        // The mask keeps the lead byte's own bits: 5, 4 or 3 of them for 1, 2 or 3 following
        // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
        char32_t u = c & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            if (i + k >= n || (b[i + k] & 0xC0) != 0x80) return i;
            u = u << 6 | (b[i + k] & 0x3F);
        }
        // Refuses characters written longer than needed (E0 80 80), surrogates (ED A0 80) and
        // values past the last one (F4 90 80 80). The offset returned is the lead byte's.
        if (u < min || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return i;
        i += more + 1;
    }
    return -1;
}

// The text of a file's bytes: in the encoding named, or as its byte-order
// mark says (UTF-8, UTF-16, UTF-32), or else as UTF-8, which must be valid.
QString DecodeMessage(QByteArray bytes, const QString& encoding, const QString& fullPath) {
    if (!encoding.isEmpty()) {
        QStringDecoder decoder(encoding.toLatin1().constData(), QStringDecoder::Flag::Stateless);
        if (!decoder.isValid())
            throw EUsageError(
                QStringLiteral("--encoding names no known encoding: %1").arg(encoding));
        const QString text = decoder.decode(bytes);
        if (decoder.hasError())
            throw EConvertError(
                QStringLiteral("The message file \"%1\" is not valid %2").arg(fullPath, encoding));
        return text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text;
    }
    if (const auto mark = ByteOrderMarkOf(bytes)) {
        QStringDecoder decoder(mark->Encoding, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(bytes.mid(mark->Length));
        if (decoder.hasError())
            throw EConvertError(
                QStringLiteral("The message file \"%1\" is not valid %2")
                    .arg(fullPath,
                         QString::fromLatin1(QStringConverter::nameForEncoding(mark->Encoding))));
        return text;
    }
    // Searched by hand so that the message can name the byte; fromUtf8 alone would put replacement
    // characters in place of bad bytes without a word.
    if (const qsizetype at = InvalidUtf8At(bytes); at >= 0)
        throw EConvertError(QStringLiteral("The message file \"%1\" is not valid UTF-8 at byte %2; "
                                           "--encoding names another encoding")
                                .arg(fullPath)
                                .arg(at));
    return QString::fromUtf8(bytes);
}

} // namespace

QString ReadMessageFile(const QString& path, const QString& encoding) {
    QFile file;
    const bool stdinput = path == QStringLiteral("-");
    const bool opened = stdinput ? file.open(stdin, QIODevice::ReadOnly)
                                 : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    const QString fullPath =
        stdinput ? QStringLiteral("standard input") : QFileInfo(path).absoluteFilePath();
    if (!opened) throw FileOpenError(fullPath, file.errorString());
    const QByteArray bytes = file.readAll();
    // readAll gives back what it got before a failure, so without this test a cut-off file would
    // pass for a whole message.
    if (file.error() != QFileDevice::NoError)
        throw StreamReadError(fullPath + QStringLiteral(": ") + file.errorString());
    return WithCrLf(DecodeMessage(bytes, encoding, fullPath));
}

void ReportMissingFaces() {
    for (QString face : TakeMissingFaces()) {
        // Cut to a line's length: the name is a stranger's, of any length.
        if (face.size() > 64) face = face.left(64) + u'…';
        // The cut comes before the escaping, so it counts the name's own UTF-16 units and cannot
        // split an escape.
        PrintToStandardError(
            QStringLiteral("marvolet-render: no installed font has the face '%1'; it is drawn "
                           "as 宋体 (%2)\n")
                .arg(EscapeControls(face), SubstituteFace(QString())));
    }
}

QString FailureText(const Exception& e) {
    QString text = ErrorReportText(e.Message());
    if (!e.Detail().isEmpty()) text += QStringLiteral(" (%1)").arg(e.Detail());
    // Escaped last, so that the detail is covered as well as the message.
    return EscapeControls(text);
}

void PrintToStandardError(const QString& text) {
    // Converted before the lock is taken, which keeps other threads waiting only for the write
    // itself.
    const QByteArray bytes = text.toUtf8();
    const std::lock_guard lock(StandardErrorLock());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}
