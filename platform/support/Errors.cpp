/*
 * Turns failures into statuses and wording. StatusOf gives a failure's kind its HTTP and exit
 * status, while the builders fix the message of each error type and keep the caller's detail apart
 * from it where the type is given one. ErrorReportText then finishes a message for the report.
 */
#include "Errors.h"

#include <cstring>

TFailureStatus StatusOf(TFailureKind kind) {
    switch (kind) {
    case TFailureKind::Request:
        return {400, 1};
    case TFailureKind::TooLarge:
        return {413, 1};
    case TFailureKind::Unprocessable:
        return {422, 1};
    case TFailureKind::Busy:
    case TFailureKind::Deadline:
        return {503, 1};
    case TFailureKind::Usage:
        return {400, 2};
    // Leaves the switch for the last return, which also answers a value outside the enumeration.
    case TFailureKind::Fault:
        break;
    }
    return {500, 1};
}

// FUtf8 is made from FMessage, as message is already moved from; this relies on FMessage being
// declared before it.
Exception::Exception(QString message, QString detail)
    : FMessage(std::move(message)), FDetail(std::move(detail)), FUtf8(FMessage.toUtf8()) {}

QString SysErrorMessage(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

EFOpenError FileOpenError(const QString& path, const QString& reason) {
    // Both places are filled by one arg call, so a "%2" inside the path stays as it is.
    return EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason));
}

EFCreateError FileCreateError(const QString& path, const QString& reason) {
    return EFCreateError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, reason));
}

EReadError StreamReadError(const QString& detail) {
    return EReadError(QStringLiteral("Stream read error"), detail);
}
EWriteError StreamWriteError(const QString& detail) {
    return EWriteError(QStringLiteral("Stream write error"), detail);
}
EInvalidGraphic InvalidBitmapError(const char* detail) {
    return EInvalidGraphic(QStringLiteral("Bitmap image is not valid"),
                           QString::fromLatin1(detail));
}

QString PathReason(const QString& path, int error) {
    return QStringLiteral("%1: %2").arg(path, SysErrorMessage(error));
}

std::mutex& StandardErrorLock() {
    static std::mutex lock;
    return lock;
}

QString ErrorReportText(const QString& message) {
    // The empty test must come first, as back() needs a character. "Disk full" gains a stop; "Disk
    // full." does not.
    if (!message.isEmpty() && message.back() > u'.') return message + u'.';
    return message;
}

QString ErrorReportText(const std::exception& e) {
    return ErrorReportText(QString::fromLocal8Bit(e.what()));
}
