// Avatars a quote-api request names by address, fetched only from the hosts
// the server was started with, within a size and a time, never through a
// redirect to another host.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct TFetchLimits {
    QStringList Hosts; // each as FetchHostOf gives it; none: nothing is fetched
    qsizetype MaxBytes = qsizetype(4) << 20;      // one photo
    qsizetype MaxTotalBytes = qsizetype(8) << 20; // all of one request's photos
    int MaxUrls = 16;                             // addresses one request fetches
    int Milliseconds = 5000; // for all of one request's fetches, their redirects included
};

// A host the server may fetch from, "host", "host:port", "[v6]:port" or a
// bare IPv6 address, in the one form hosts are compared in (lower case, an
// IPv6 address bracketed and in its shortest form); empty when it is none.
QString FetchHostOf(const QString& given);

// The bytes of base64 text, or of a data: address holding it; nothing when
// it is not base64.
std::optional<QByteArray> Base64Bytes(const QString& text);

// Whether the address may be fetched: http or https, of a host named.
bool MayFetch(const QString& url, const TFetchLimits& limits);

// The bytes at each address, fetched together (each once, at most MaxUrls of
// them, MaxTotalBytes and Milliseconds for all), or nothing for one that may
// not be fetched, fails, is larger than its limit or takes longer; a
// redirect is followed only to the same host, three at most. What was
// fetched is kept for 60 seconds, then asked again with its validators
// (ETag, Last-Modified), 64 photos at most.
std::vector<std::optional<QByteArray>> FetchAvatars(const QStringList& urls,
                                                    const TFetchLimits& limits);
