// What the renderer's options ask for, and drawing and writing one card.
#pragma once

#include "DrawPicMessage.h"
#include "PictureFiles.h"
#include "SafeWriter.h"
#include "Thread.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// One card: the request, its size rule, how it is drawn and written.
struct TCardJob {
    TPicMSG Msg;
    TCardSize Size = TCardSize::Adaptive;
    TCardOptions Card;
    TPictureFormat Format = TPictureFormat::Png;
    TPictureOptions Picture;
    QString Output; // "-" for standard output
    // Where Output was found beneath a batch's folder; found from Output
    // when not set.
    std::optional<TWriteTarget> Target;
    // A thread's messages, drawn instead of Msg's one (whose font and sizes
    // the thread takes); its look, for a card too.
    std::shared_ptr<const std::vector<TThreadMessage>> Messages;
    TThreadLook Look;
    TCardHead Head = TCardHead::Full;
    std::function<TThreadFit(int32_t, int32_t)> FitFor; // see TThreadRequest
    // Whether the job is drawn by the thread's engine: it has messages, or
    // a look or header the card alone does not draw.
    bool IsThread() const {
        return Messages || Look.Transparent || Look.Background || Head != TCardHead::Full || FitFor;
    }
};

// The thread a job draws: its messages, or its card's one.
TThreadRequest ThreadOfJob(const TCardJob& job);

// Every kind of line break becomes CR LF, as the window's memo gives them.
QString WithCrLf(QString text);

// The texts of the scale option, and the scale one names; EConvertError otherwise.
double ParseScale(const QString& text);
// An ISO 8601 moment; EConvertError otherwise.
QDateTime ParseMoment(const QString& text);

// A message from a file, "-" for standard input, its line breaks as CR LF:
// in the encoding named (ICU's names: GB18030, GBK, Big5, Shift_JIS,
// EUC-KR, UTF-16, ...), or as its byte-order mark says, or else in UTF-8,
// whose first invalid byte is named.
QString ReadMessageFile(const QString& path, const QString& encoding = {});

// Draws the card and writes it (through the safe writer, or to standard
// output); nothing is written when drawing fails.
void RenderCard(const TCardJob& job);

// One warning on standard error for each face asked for that no installed
// font has, the first time it is drawn.
void ReportMissingFaces();

// Text to standard error as UTF-8, whole among other threads' lines.
void PrintToStandardError(const QString& text);

// The system's message for a failure, and what the renderer shows of it,
// its control characters escaped.
QString FailureText(const class Exception& e);
