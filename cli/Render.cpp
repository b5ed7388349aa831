/*
 * Draws one card job to standard output or a file, and holds the helpers around it that read its
 * texts and report its failures. RenderCard chooses between building the whole picture in memory
 * and writing a BMP piece by piece, with files going through SaveFileSafely. Problems are raised
 * as exceptions; FailureText makes one printable, and PrintToStandardError writes such text under
 * a lock.
 */
#include "Render.h"

#include "Fonts.h"
#include "Options.h"
#include "RecordReader.h"

#include "SafeWriter.h"
#include "SysUtils.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

QString WithCrLf(QString text) {
    // Pairs must shrink to one \n before lone \r are converted, or each pair would become two line
    // ends. "a\r\nb\rc" ends as "a\r\nb\r\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

double ParseScale(const QString& text) {
    const auto scale = ScaleOfText(text.toStdString());
    if (!scale)
        throw TUsageError{
            QStringLiteral("--scale must be one of 1, 1.25, 1.5, 2, 3, 4: %1").arg(text)};
    return *scale;
}

QDateTime ParseMoment(const QString& text) {
    const QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!moment.isValid()) {
        // A local time that a daylight-saving change skips reads well as UTC.
        QDateTime asUtc = QDateTime::fromString(text + u'Z', Qt::ISODateWithMs);
        if (asUtc.isValid())
            throw TUsageError{
                QStringLiteral("this local time does not exist (the clocks skip it): %1")
                    .arg(text)};
        throw TUsageError{QStringLiteral("not an ISO 8601 time: %1").arg(text)};
    }
    // A text with Z or an offset keeps its instant but is expressed in the local zone.
    return moment.toLocalTime();
}

void RenderCard(const TCardJob& job) {
    if (job.Output == u"-") {
        const std::unique_ptr<TBitmap> picture = BuildPicMessage(job.Msg, !job.Fixed, job.Card);
        // Checked before the first byte goes out, since output already sent to a stream cannot be
        // taken back.
        CheckFitsFormat(picture->Image(), job.Format);
        QFile out;
        out.open(stdout, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
        // Cleared so that the handler does not report a stale error from earlier calls; if it is
        // still 0 there, EIO stands in.
        errno = 0;
        try {
            WritePicture(picture->Image(), job.Format, out, job.Picture);
            // Buffered bytes may fail only now, so the flush belongs inside the try.
            if (!out.flush()) throw StreamWriteError();
        } catch (const EWriteError&) {
            throw StreamWriteError(
                PathReason(QStringLiteral("standard output"), errno ? errno : EIO));
        }
        return;
    }
    const TWriteTarget target = job.Target ? *job.Target : ResolveTarget(job.Output);
    if (job.Format == TPictureFormat::Bmp && !target.Special) {
        // A BMP file takes the card a band at a time, so that a tall card is
        // never held whole.
        const TPicCard card(job.Msg, !job.Fixed, job.Card);
        // Runs before SaveFileSafely, so a card without area is checked before any writing starts.
        if (card.Width() <= 0 || card.Height() <= 0) CheckNotEmpty(QImage());
        SaveFileSafely(
            target, [&](QIODevice& out) { WriteCardBmp(card, out); }, job.Picture.Durable);
        return;
    }
    const std::unique_ptr<TBitmap> picture = BuildPicMessage(job.Msg, !job.Fixed, job.Card);
    CheckFitsFormat(picture->Image(), job.Format);
    SaveFileSafely(
        target,
        [&](QIODevice& out) { WritePicture(picture->Image(), job.Format, out, job.Picture); },
        job.Picture.Durable);
}

QString ReadMessageFile(const QString& path) {
    QFile file;
    const bool stdinput = path == QStringLiteral("-");
    const bool opened = stdinput ? file.open(stdin, QIODevice::ReadOnly)
                                 : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    const QString fullPath =
        stdinput ? QStringLiteral("standard input") : QFileInfo(path).absoluteFilePath();
    if (!opened) throw FileOpenError(fullPath, file.errorString());
    const QByteArray bytes = file.readAll();
    // readAll returns what it got before a failure, so without this test a cut-off message would
    // be drawn as if whole.
    if (file.error() != QFileDevice::NoError)
        throw StreamReadError(fullPath + QStringLiteral(": ") + file.errorString());
    return WithCrLf(QString::fromUtf8(bytes));
}

void ReportMissingFaces() {
    // Both values go into one arg call, so a face name that itself contains "%2" is not expanded.
    for (const QString& face : TakeMissingFaces())
        PrintToStandardError(
            QStringLiteral("marvolet-render: no installed font has the face '%1'; it is drawn "
                           "as 宋体 (%2)\n")
                .arg(EscapeControls(face), SubstituteFace(QString())));
}

QString FailureText(const Exception& e) {
    QString text = ErrorReportText(e.Message());
    if (!e.Detail().isEmpty()) text += QStringLiteral(" (%1)").arg(e.Detail());
    // Escaping comes last to cover the detail too; a line break in either part becomes a visible
    // \n and the report stays on one line.
    return EscapeControls(text);
}

void PrintToStandardError(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // The text is converted before locking, and a single write under the lock keeps messages from
    // drawing threads whole as long as they use the same lock.
    const std::lock_guard lock(StandardErrorLock());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}
