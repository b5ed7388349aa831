/*
 * Builds the errors and texts the program reports, turns text into 32-bit integers and writes
 * moments as text. The error helpers return an exception object and leave the throwing to the
 * caller, while StrToInt throws when TryStrToInt says no. Now asks the clock put in by SetClock,
 * or the system when that slot is empty. DateTimeToStr takes its locale from the environment, read
 * afresh at each call.
 */
#include "SysUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <limits>
#include <utility>

// FUtf8 is made from FMessage because message has been moved from by then; this needs FMessage
// declared before FUtf8.
Exception::Exception(QString message, QString detail)
    : FMessage(std::move(message)), FDetail(std::move(detail)), FUtf8(FMessage.toUtf8()) {}

QString SysErrorMessage(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Both places are filled in one arg call, so a "%2" inside the path is left as it is.
EFOpenError FileOpenError(const QString& path, const QString& reason) {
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

namespace {

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

} // namespace

// Takes leading spaces, one sign, then a prefix, in that order: "-$1F" gives -31 and "$-1F" is
// refused. The rest must be digits to the end, so a trailing space fails too. On false, value is
// unchanged.
bool TryStrToInt(const QString& text, int32_t& value) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i >= n) return false;

    if (hex) {
        // At most eight significant digits: leading zeros do not count.
        uint32_t bits = 0;
        int significant = 0;
        for (; i < n; ++i) {
            const int d = HexDigit(text[i]);
            if (d < 0) return false;
            if (significant > 0 || d != 0) ++significant;
            if (significant > 8) return false;
            bits = (bits << 4) | uint32_t(d);
        }
        // The 32 bits are a signed number, negated after a minus sign.
        const int64_t signedBits = int32_t(bits);
        // Worked out in 64 bits, since the lowest value has no 32-bit negative: "$FFFFFFFF" gives
        // -1, "-$FFFFFFFF" gives 1 and "-$80000000" wraps back to -2147483648.
        const int64_t result = negative ? -signedBits : signedBits;
        value = int32_t(uint32_t(uint64_t(result)));
        return true;
    }

    int64_t magnitude = 0;
    // One more is allowed below zero: "-2147483648" passes, "2147483648" does not. Testing after
    // each digit keeps magnitude far from overflowing 64 bits.
    const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < u'0' || u > u'9') return false;
        magnitude = magnitude * 10 + (u - u'0');
        if (magnitude > limit) return false;
    }
    value = int32_t(negative ? -magnitude : magnitude);
    return true;
}

int32_t StrToInt(const QString& text) {
    int32_t value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return value;
}

QString ErrorReportText(const QString& message) {
    // Compares character codes: a letter or "?" lies above the full stop and gets one added, while
    // ".", "!" and ")" do not.
    if (!message.isEmpty() && message.back() > u'.') return message + u'.';
    return message;
}

namespace {

TClock& ClockSlot() {
    static TClock clock;
    return clock;
}

// The locale the C library would use for LC_TIME.
QLocale TimeLocale() {
    // The first variable that is set and not empty decides; "de_DE.UTF-8" gives the locale de_DE.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const QByteArray value = qgetenv(name);
        if (value.isEmpty()) continue;
        if (value == "C" || value == "POSIX" || value.startsWith("C.")) return QLocale::c();
        return QLocale(QString::fromLatin1(value.left(value.indexOf('.'))));
    }
    return QLocale::c();
}

// Regional time formats carry a time-zone name ("t"); the clock text has none.
QString WithoutTimeZone(QString format) {
    QString out;
    bool quoted = false;
    for (const QChar c : format) {
        // A t between quotes is literal text and stays.
        if (c == u'\'') quoted = !quoted;
        if (!quoted && c == u't') continue;
        out += c;
    }
    // Trimming drops the space the zone leaves: "HH:mm:ss t" becomes "HH:mm:ss".
    return out.trimmed();
}

} // namespace

void SetClock(TClock clock) {
    ClockSlot() = std::move(clock);
}

QDateTime Now() {
    const TClock& clock = ClockSlot();
    return clock ? clock() : QDateTime::currentDateTime();
}

QString DateTimeToStr(const QDateTime& moment) {
    const QLocale locale = TimeLocale();
    QString text = locale.toString(moment.date(), QLocale::ShortFormat);
    const QTime t = moment.time();
    // Exact midnight gives the date alone; one millisecond past it already brings the time.
    if (t.hour() != 0 || t.minute() != 0 || t.second() != 0 || t.msec() != 0)
        text += u' ' + locale.toString(t, WithoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
    return text;
}
