// Run-time library stand-ins: the error types with their messages, text to
// integer, the local date and time as text, and the error report's wording.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

// Base of every failure the program reports; carries the message a user sees.
class Exception : public std::exception {
public:
    explicit Exception(QString message, QString detail = {});
    const QString& Message() const { return FMessage; }
    // Which check failed, for developers; never shown to the user.
    const QString& Detail() const { return FDetail; }
    const char* what() const noexcept override { return FUtf8.constData(); }

private:
    QString FMessage;
    QString FDetail;
    QByteArray FUtf8;
};

class EConvertError : public Exception {
    using Exception::Exception;
};
class EFOpenError : public Exception {
    using Exception::Exception;
};
class EFCreateError : public Exception {
    using Exception::Exception;
};
class EReadError : public Exception {
    using Exception::Exception;
};
class EWriteError : public Exception {
    using Exception::Exception;
};
class EInvalidGraphic : public Exception {
    using Exception::Exception;
};
class EOutOfResources : public Exception {
    using Exception::Exception;
};
class EClipboardException : public Exception {
    using Exception::Exception;
};

// The system's reason for an errno value, as strerror words it.
QString SysErrorMessage(int error);

// Message builders, so every caller words a failure the same way. The
// detail says which check or call failed and why (path and system reason);
// the user's message stays the platform's own.
EFOpenError FileOpenError(const QString& path, const QString& reason);
EFCreateError FileCreateError(const QString& path, const QString& reason);
EReadError StreamReadError(const QString& detail = {});
EWriteError StreamWriteError(const QString& detail = {});
EInvalidGraphic InvalidBitmapError(const char* detail = nullptr);
// "path: reason" for a detail.
QString PathReason(const QString& path, int error);

// Taken by whoever writes to standard error, and while a library that would
// print there unasked is silenced.
std::mutex& StandardErrorLock();

// Text to integer: leading spaces, optional sign, decimal or "$"/"x"/"0x"
// hexadecimal of at most eight digits; anything else raises EConvertError.
int32_t StrToInt(const QString& text);
// The same rule without raising; false when the text is not an integer.
bool TryStrToInt(const QString& text, int32_t& value);

// The error report's text: a full stop is appended when the message's last
// character sorts after '.'.
QString ErrorReportText(const QString& message);

// The clock the drawing reads; tests and the renderer may fix the moment.
using TClock = std::function<QDateTime()>;
void SetClock(TClock clock); // an empty clock restores the system's
QDateTime Now();

// Short date, one blank, long time, in the regional format of the process's
// locale (LC_ALL, LC_TIME, LANG, read on every call); the time is left out
// at exactly midnight.
QString DateTimeToStr(const QDateTime& moment);
