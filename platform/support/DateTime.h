// The clock the drawing reads, and the date and time as text.
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// The clock the drawing reads; tests and the renderer may fix the moment.
using TClock = std::function<QDateTime()>;
void SetClock(TClock clock); // an empty clock restores the system's
QDateTime Now();

// Short date, one blank, long time, in the regional format of the process's
// locale (LC_ALL, LC_TIME, LANG, read on every call); the time is left out
// at exactly midnight.
QString DateTimeToStr(const QDateTime& moment);
