// The error types with their messages, the system's reasons, and the error
// report's wording.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <mutex>
#include <utility>

// What kind of failure one is, for what answers it: a request's fault, one
// past a bound, a card that cannot be drawn, the server too busy or out of
// time, a usage error, or the program's own fault.
enum class TFailureKind { Request, TooLarge, Unprocessable, Busy, Deadline, Usage, Fault };

// How a failure of a kind is answered: the HTTP status and the exit status.
// The one mapping, for every front.
struct TFailureStatus {
    int Http;
    int Exit;
};
TFailureStatus StatusOf(TFailureKind kind);

// Base of every failure the program reports; carries the message a user sees.
class Exception : public std::exception {
public:
    explicit Exception(QString message, QString detail = {});
    virtual TFailureKind Kind() const { return TFailureKind::Unprocessable; }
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
public:
    using Exception::Exception;
    TFailureKind Kind() const override { return TFailureKind::Request; }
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
// A request holds more than a bound allows: more messages, entities or
// characters, a deeper or larger JSON value.
class ETooLarge : public Exception {
public:
    using Exception::Exception;
    TFailureKind Kind() const override { return TFailureKind::TooLarge; }
};
// What the program was asked to do is not what it can be asked: an option's
// value, answered as a usage error.
class EUsageError : public Exception {
public:
    using Exception::Exception;
    TFailureKind Kind() const override { return TFailureKind::Usage; }
};
// Too much is in flight: the client is to try again soon.
class EBusy : public Exception {
public:
    using Exception::Exception;
    TFailureKind Kind() const override { return TFailureKind::Busy; }
};
// A request took longer than its deadline to draw, or the server is stopping.
class EDeadline : public Exception {
public:
    using Exception::Exception;
    TFailureKind Kind() const override { return TFailureKind::Deadline; }
};

// A failure told in other words, of the same kind: a path put back as the
// request named it.
class EReworded : public Exception {
public:
    EReworded(const Exception& failure, QString message, QString detail)
        : Exception(std::move(message), std::move(detail)), FKind(failure.Kind()) {}
    TFailureKind Kind() const override { return FKind; }

private:
    TFailureKind FKind;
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

// The error report's text: a full stop is appended when the message's last
// character sorts after '.'.
QString ErrorReportText(const QString& message);
// The same of a fault that is no Exception (memory, a thread), by its what().
QString ErrorReportText(const std::exception& e);
