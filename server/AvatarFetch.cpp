#include "AvatarFetch.h"

#include <QUrl>

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

struct TBody {
    QByteArray Bytes;
    qsizetype Max = 0;
};

size_t Take(char* data, size_t size, size_t count, void* body) {
    auto* b = static_cast<TBody*>(body);
    const size_t n = size * count;
    if (b->Bytes.size() + qsizetype(n) > b->Max) return 0; // aborts the transfer
    b->Bytes.append(data, qsizetype(n));
    return n;
}

// The host as URLs write it, an IPv6 address in brackets.
QString HostOnly(const QUrl& url) {
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    return host.contains(u':') ? u'[' + host + u']' : host;
}

QString HostOf(const QUrl& url) {
    const QString host = HostOnly(url);
    return url.port() < 0 ? host : host + u':' + QString::number(url.port());
}

} // namespace

QString FetchHostOf(const QString& given) {
    QString spec = given.trimmed();
    // A bare IPv6 address has colons of its own; with a port it is bracketed.
    if (!spec.startsWith(u'[') && spec.count(u':') > 1) spec = u'[' + spec + u']';
    const QUrl url(QStringLiteral("http://") + spec, QUrl::StrictMode);
    if (spec.isEmpty() || !url.isValid() || url.host().isEmpty() || !url.path().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    return HostOf(url);
}

bool MayFetch(const QString& address, const TFetchLimits& limits) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https")) return false;
    if (!url.userInfo().isEmpty()) return false;
    return limits.Hosts.contains(HostOnly(url)) || limits.Hosts.contains(HostOf(url));
}

std::optional<QByteArray> FetchAvatar(const QString& address, const TFetchLimits& limits) {
    if (!MayFetch(address, limits)) return std::nullopt;
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.Milliseconds);
    const QString host = HostOnly(QUrl(address));
    QString url = address;
    for (int redirects = 0; redirects <= 3; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return std::nullopt;
        TBody body{{}, limits.MaxBytes};
        const QByteArray target = url.toUtf8();
        curl_easy_setopt(curl.get(), CURLOPT_URL, target.constData());
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, long(left));
        curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.MaxBytes));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Take);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "marvolet");
        if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) return body.Bytes;
        char* location = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
        if (status < 300 || status >= 400 || !location) return std::nullopt;
        url = QString::fromUtf8(location);
        // Only to the same host, and only where it may be fetched.
        if (HostOnly(QUrl(url)) != host || !MayFetch(url, limits)) return std::nullopt;
    }
    return std::nullopt;
}
