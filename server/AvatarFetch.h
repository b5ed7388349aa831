// Avatars a quote-api request names by address, fetched only from the hosts
// the server was started with, within a size and a time, never through a
// redirect to another host.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

struct TFetchLimits {
    QStringList Hosts; // each as FetchHostOf gives it; none: nothing is fetched
    qsizetype MaxBytes = qsizetype(4) << 20;
    int Milliseconds = 5000; // for the whole fetch, its redirects included
};

// A host the server may fetch from, "host", "host:port", "[v6]:port" or a
// bare IPv6 address, in the one form hosts are compared in (lower case, an
// IPv6 address bracketed and in its shortest form); empty when it is none.
QString FetchHostOf(const QString& given);

// Whether the address may be fetched: http or https, of a host named.
bool MayFetch(const QString& url, const TFetchLimits& limits);

// The bytes at the address, or nothing when it may not be fetched, fails,
// is larger than the limit or takes longer; a redirect is followed only to
// the same host, three at most.
std::optional<QByteArray> FetchAvatar(const QString& url, const TFetchLimits& limits);
