/*
 * Supplies the current moment from a replaceable clock and writes moments as regional text.
 * SetClock and Now share one unlocked slot, so the clock must be set before other threads read it.
 */
#include "DateTime.h"

#include <QLocale>

#include <utility>

namespace {

TClock& ClockSlot() {
    static TClock clock;
    return clock;
}

// The locale the C library would use for LC_TIME.
QLocale TimeLocale() {
    // The first variable with a value decides; the later ones are then not consulted.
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
    // A quoted t is literal text and stays; an unquoted one goes, so "HH:mm:ss t" gives "HH:mm:ss"
    // after the trim.
    QString out;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == u'\'') quoted = !quoted;
        if (!quoted && c == u't') continue;
        out += c;
    }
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
    // Milliseconds count too, so 00:00:00.001 still prints a time.
    if (t.hour() != 0 || t.minute() != 0 || t.second() != 0 || t.msec() != 0)
        text += u' ' + locale.toString(t, WithoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
    return text;
}
