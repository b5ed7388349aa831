// Avatars a quote-api request names by address, fetched only from the hosts
// the server was started with, within a size and a time, never through a
// redirect to another host.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

struct TFetchLimits {
    QStringList Hosts; // "host" or "host:port", lower case; none: nothing is fetched
    qsizetype MaxBytes = qsizetype(4) << 20;
    int Milliseconds = 5000; // for the whole fetch, its redirects included
};

// Whether the address may be fetched: http or https, of a host named.
bool MayFetch(const QString& url, const TFetchLimits& limits);

// The bytes at the address, or nothing when it may not be fetched, fails,
// is larger than the limit or takes longer; a redirect is followed only to
// the same host, three at most.
std::optional<QByteArray> FetchAvatar(const QString& url, const TFetchLimits& limits);
