/*
 * Fetches a request's avatar photos over HTTP with libcurl, all at once in the calling thread,
 * under shared limits on time and bytes. FetchAvatars drops the addresses MayFetch refuses,
 * answers what it can from a process-wide cache and starts a transfer for each of the rest.
 * RunTransfers then drives them, with libcurl handing body and headers to the callbacks and each
 * ended transfer going to Finished, which yields bytes, caches them or starts the next hop of a
 * redirect. Hosts are compared as text, so the allowed list and the addresses must both pass
 * through the same normalising functions.
 */
#include "AvatarFetch.h"

#include "LateLibrary.h"

#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace {

// libcurl, loaded on the first fetch: a card or a server that fetches
// nothing never maps it and the dozen libraries it needs (TLS, Kerberos,
// LDAP, SSH), a sixth of a card's start.
struct TCurl {
    // True only when every function below was resolved and global initialisation succeeded; check
    // it before calling any of the pointers.
    bool Loaded = false;
    CURLcode (*GlobalInit)(long);
    CURL* (*EasyInit)();
    void (*EasyCleanup)(CURL*);
    CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
    CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...);
    curl_slist* (*SlistAppend)(curl_slist*, const char*);
    void (*SlistFreeAll)(curl_slist*);
    CURLM* (*MultiInit)();
    CURLMcode (*MultiCleanup)(CURLM*);
    CURLMcode (*MultiAddHandle)(CURLM*, CURL*);
    CURLMcode (*MultiRemoveHandle)(CURLM*, CURL*);
    CURLMcode (*MultiPerform)(CURLM*, int*);
    CURLMcode (*MultiPoll)(CURLM*, curl_waitfd*, unsigned, int, int*);
    CURLMsg* (*MultiInfoRead)(CURLM*, int*);
};

// libcurl's functions, or Loaded false when it cannot be had.
const TCurl& Curl() {
    // A function-local static is initialised once even if several threads arrive together. A
    // failure is remembered too, so a missing library is not looked for again.
    static const TCurl curl = [] {
        TCurl c{};
        TLateLibrary library("libcurl.so.4");
        // The && chain stops at the first failure, so GlobalInit, called last, is reached only
        // once its own pointer is set.
        c.Loaded = library.Resolve(c.GlobalInit, "curl_global_init") &&
                   library.Resolve(c.EasyInit, "curl_easy_init") &&
                   library.Resolve(c.EasyCleanup, "curl_easy_cleanup") &&
                   library.Resolve(c.EasySetopt, "curl_easy_setopt") &&
                   library.Resolve(c.EasyGetinfo, "curl_easy_getinfo") &&
                   library.Resolve(c.SlistAppend, "curl_slist_append") &&
                   library.Resolve(c.SlistFreeAll, "curl_slist_free_all") &&
                   library.Resolve(c.MultiInit, "curl_multi_init") &&
                   library.Resolve(c.MultiCleanup, "curl_multi_cleanup") &&
                   library.Resolve(c.MultiAddHandle, "curl_multi_add_handle") &&
                   library.Resolve(c.MultiRemoveHandle, "curl_multi_remove_handle") &&
                   library.Resolve(c.MultiPerform, "curl_multi_perform") &&
                   library.Resolve(c.MultiPoll, "curl_multi_poll") &&
                   library.Resolve(c.MultiInfoRead, "curl_multi_info_read") &&
                   c.GlobalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return c;
    }();
    return curl;
}

// These wrappers serve as unique_ptr deleters: they have an address before libcurl is loaded and
// look up the real function only when called.
void EasyCleanup(CURL* easy) {
    Curl().EasyCleanup(easy);
}

void SlistFreeAll(curl_slist* list) {
    Curl().SlistFreeAll(list);
}

CURLMcode MultiCleanup(CURLM* multi) {
    return Curl().MultiCleanup(multi);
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
    // The scheme is added only so that QUrl can parse the host: "Example.org:8080" comes out as
    // "example.org:8080", and "::1", bracketed above, as "[::1]".
    const QUrl url(QStringLiteral("http://") + spec, QUrl::StrictMode);
    // Anything beyond host and port is refused, even a lone trailing slash, which parses as a
    // path.
    if (spec.isEmpty() || !url.isValid() || url.host().isEmpty() || !url.path().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    return HostOf(url);
}

std::optional<QByteArray> Base64Bytes(const QString& text) {
    // A data: address's own header (its media type, ;base64) ends at the first comma.
    QByteArray data = text.toLatin1();
    // With no comma indexOf gives -1 and the text stays whole; the colon of "data:" then fails the
    // strict decoding.
    if (text.startsWith(QStringLiteral("data:"))) data = data.mid(data.indexOf(',') + 1);
    auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

bool MayFetch(const QString& address, const TFetchLimits& limits) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https")) return false;
    if (!url.userInfo().isEmpty()) return false;
    // An entry without a port admits the host on any port, while "example.org:8080" admits only
    // addresses that write that port.
    return limits.Hosts.contains(HostOnly(url)) || limits.Hosts.contains(HostOf(url));
}

namespace {

using TClock = std::chrono::steady_clock;

// Photos fetched lately, by address.
struct TCached {
    QByteArray Bytes, Tag, Modified;
    // When the bytes were received, or last confirmed unchanged by a 304.
    TClock::time_point At;
};

class TPhotoCache {
public:
    // A copy younger than this is used without asking the host; an older one is still kept, for
    // its validators.
    static constexpr auto Fresh = std::chrono::seconds(60);

    // Returns a copy, since another thread may clear the map once the lock is released. Stale
    // entries are returned too; the caller checks the age.
    std::optional<TCached> Find(const QString& url) const {
        const std::lock_guard lock(FLock);
        const auto it = FKept.find(url);
        if (it == FKept.end()) return std::nullopt;
        return it->second;
    }
    void Keep(const QString& url, TCached cached) {
        const std::lock_guard lock(FLock);
        // A new address arriving at 64 entries empties the whole cache; renewing one already held
        // does not.
        if (FKept.size() >= 64 && !FKept.count(url)) FKept.clear();
        FKept[url] = std::move(cached);
    }

private:
    mutable std::mutex FLock;
    std::map<QString, TCached> FKept;
};

TPhotoCache& Cache() {
    static TPhotoCache cache;
    return cache;
}

// One address being fetched, through its redirects.
struct TTransfer {
    // The position in the caller's list, and so in the results.
    size_t Index = 0;
    QString Url, Host;
    int Redirects = 0;
    std::optional<TCached> Cached; // asked again with its validators
    QByteArray Bytes, Tag, Modified;
    qsizetype Max = 0;
    // A plain counter is enough, as the callbacks of one request all run in the thread that calls
    // MultiPerform.
    qsizetype* Total = nullptr; // the request's bytes, all its transfers together
    qsizetype TotalMax = 0;
    std::unique_ptr<CURL, void (*)(CURL*)> Easy{nullptr, EasyCleanup};
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> Headers{nullptr, SlistFreeAll};
};

size_t TakeBody(char* data, size_t size, size_t count, void* into) {
    auto* t = static_cast<TTransfer*>(into);
    const auto n = qsizetype(size * count);
    // Returning less than was offered makes libcurl fail the transfer. The total is not lowered
    // when a redirect discards its body, so every hop counts towards it.
    if (t->Bytes.size() + n > t->Max || *t->Total + n > t->TotalMax) return 0; // aborts it
    t->Bytes.append(data, n);
    *t->Total += n;
    return size_t(n);
}

size_t TakeHeader(char* data, size_t size, size_t count, void* into) {
    auto* t = static_cast<TTransfer*>(into);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    const qsizetype colon = line.indexOf(':');
    // The status line and the blank line that ends the headers have no colon and are passed over.
    if (colon > 0) {
        const QByteArray name = line.first(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed().left(256);
        if (name == "etag") t->Tag = value;
        if (name == "last-modified") t->Modified = value;
    }
    // The full size is returned even for ignored lines, because any other count would abort the
    // transfer.
    return size * count;
}

bool Start(TTransfer& t, CURLM* multi, long milliseconds) {
    // Each hop gets a new handle. Resetting closes the previous one, which must already be out of
    // the multi handle; Finished sees to that.
    t.Easy.reset(Curl().EasyInit());
    if (!t.Easy) return false;
    t.Bytes.clear();
    t.Tag.clear();
    t.Modified.clear();
    CURL* easy = t.Easy.get();
    const QByteArray target = t.Url.toUtf8();
    Curl().EasySetopt(easy, CURLOPT_URL, target.constData()); // copied by libcurl
    Curl().EasySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to Finished, which checks the host before following.
    Curl().EasySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().EasySetopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Zero would mean no timeout to libcurl, so a spent budget is raised to 1 ms.
    Curl().EasySetopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, milliseconds));
    // This turns away a body whose declared length is too large; TakeBody counts what really
    // arrives.
    Curl().EasySetopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.Max));
    Curl().EasySetopt(easy, CURLOPT_WRITEFUNCTION, &TakeBody);
    Curl().EasySetopt(easy, CURLOPT_WRITEDATA, &t);
    Curl().EasySetopt(easy, CURLOPT_HEADERFUNCTION, &TakeHeader);
    Curl().EasySetopt(easy, CURLOPT_HEADERDATA, &t);
    Curl().EasySetopt(easy, CURLOPT_USERAGENT, "marvolet");
    // RunTransfers gets the transfer back through this pointer, so a TTransfer must not move while
    // its handle lives.
    Curl().EasySetopt(easy, CURLOPT_PRIVATE, &t);
    t.Headers.reset();
    // The validators belong to the original address and would mean nothing to a redirect's target.
    if (t.Cached && t.Redirects == 0) {
        curl_slist* headers = nullptr;
        if (!t.Cached->Tag.isEmpty())
            headers = Curl().SlistAppend(headers, ("If-None-Match: " + t.Cached->Tag).constData());
        if (!t.Cached->Modified.isEmpty())
            headers = Curl().SlistAppend(headers,
                                         ("If-Modified-Since: " + t.Cached->Modified).constData());
        t.Headers.reset(headers);
        Curl().EasySetopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    return Curl().MultiAddHandle(multi, easy) == CURLM_OK;
}

// What a finished transfer gives: its bytes, or true to go on (a redirect
// started), or nothing.
std::optional<QByteArray> Finished(TTransfer& t, CURLcode result, CURLM* multi, long left,
                                   bool& goesOn) {
    goesOn = false;
    CURL* easy = t.Easy.get();
    long status = 0;
    Curl().EasyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    Curl().EasyGetinfo(easy, CURLINFO_REDIRECT_URL, &location);
    // Copied now, because the string belongs to the handle that Start closes.
    const QString next = location ? QString::fromUtf8(location) : QString();
    Curl().MultiRemoveHandle(multi, easy);
    // A body cut short by a timeout or a limit is dropped here, not returned in part.
    if (result != CURLE_OK) return std::nullopt;
    if (status == 304 && t.Cached && t.Redirects == 0) {
        TCached cached = *t.Cached;
        cached.At = TClock::now();
        Cache().Keep(t.Url, cached);
        return cached.Bytes;
    }
    if (status >= 200 && status < 300) {
        // After a redirect t.Url is the target's address, so such an answer is not cached.
        if (t.Redirects == 0) Cache().Keep(t.Url, {t.Bytes, t.Tag, t.Modified, TClock::now()});
        return t.Bytes;
    }
    // Three redirects are followed with the count at 0, 1 and 2; a fourth finds it at 3 and ends
    // with nothing.
    if (status < 300 || status >= 400 || next.isEmpty() || t.Redirects >= 3) return std::nullopt;
    // Only to the same host, and only where it may be fetched.
    if (HostOnly(QUrl(next)) != t.Host) return std::nullopt;
    // Raised before Start, which sends validators only while the count is 0.
    ++t.Redirects;
    t.Url = next;
    goesOn = Start(t, multi, left);
    return std::nullopt;
}

// Runs the transfers started until each has ended or no time is left,
// each one's bytes into out at its index.
template <class TLeft>
void RunTransfers(CURLM* multi, int running, const TLeft& left,
                  std::vector<std::optional<QByteArray>>& out) {
    while (running > 0 && left() > 0) {
        Curl().MultiPerform(multi, &running);
        for (int queued = 0;;) {
            CURLMsg* message = Curl().MultiInfoRead(multi, &queued);
            if (!message) break;
            if (message->msg != CURLMSG_DONE) continue;
            TTransfer* t = nullptr;
            Curl().EasyGetinfo(message->easy_handle, CURLINFO_PRIVATE,
                               reinterpret_cast<char**>(&t));
            bool goesOn = false;
            // Read before Finished removes the handle, after which libcurl's message is no longer
            // valid.
            const CURLcode result = message->data.result;
            auto bytes = Finished(*t, result, multi, left(), goesOn);
            // MultiPerform counted before this hop was added. With a single transfer it had set
            // running to 0, and the loop would end with the redirect unfetched.
            if (goesOn) ++running;
            if (bytes) out[t->Index] = std::move(bytes);
        }
        // Waits for network activity, but at most 100 ms, so the deadline is looked at again soon.
        if (running > 0) Curl().MultiPoll(multi, nullptr, 0, int(std::min(left(), 100L)), nullptr);
    }
}

} // namespace

std::vector<std::optional<QByteArray>> FetchAvatars(const QStringList& urls,
                                                    const TFetchLimits& limits) {
    std::vector<std::optional<QByteArray>> out(size_t(urls.size()));
    if (!Curl().Loaded) return out; // no HTTP client on this machine: nothing is fetched
    // One deadline for the whole request, set after libcurl is loaded so that loading does not use
    // up its time.
    const auto end = TClock::now() + std::chrono::milliseconds(limits.Milliseconds);
    const auto left = [&] {
        return long(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count());
    };
    // Declared before the transfers, so it is destroyed after their easy handles.
    const std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(Curl().MultiInit(), MultiCleanup);
    if (!multi) return out;
    qsizetype total = 0;
    std::vector<std::unique_ptr<TTransfer>> transfers;
    std::map<QString, size_t> first; // each address fetched once; its others take its bytes
    std::vector<std::pair<size_t, size_t>> copies;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        const QString& url = urls[i];
        if (!MayFetch(url, limits)) continue;
        if (const auto it = first.find(url); it != first.end()) {
            // Only the pair of positions is noted, as the first one's bytes may not have arrived
            // yet.
            copies.emplace_back(size_t(i), it->second);
            continue;
        }
        // Refused addresses and repeats do not count towards the limit, cached ones do. The loop
        // goes on past it so that later repeats of an accepted address are still served.
        if (int(first.size()) >= limits.MaxUrls) continue;
        first[url] = size_t(i);
        auto t = std::make_unique<TTransfer>();
        t->Index = size_t(i);
        t->Url = url;
        t->Host = HostOnly(QUrl(url));
        t->Cached = Cache().Find(url);
        if (t->Cached && TClock::now() - t->Cached->At < TPhotoCache::Fresh) {
            out[size_t(i)] = t->Cached->Bytes;
            continue;
        }
        t->Max = limits.MaxBytes;
        t->Total = &total;
        t->TotalMax = limits.MaxTotalBytes;
        // Held by pointer, so the addresses given to libcurl stay good as the vector grows.
        if (Start(*t, multi.get(), left())) transfers.push_back(std::move(t));
    }
    RunTransfers(multi.get(), int(transfers.size()), left, out);
    // Transfers cut off by the deadline are still attached and must be detached before their
    // handles close; for finished ones this changes nothing.
    for (const auto& t : transfers)
        if (t->Easy) Curl().MultiRemoveHandle(multi.get(), t->Easy.get());
    // Done last, so a repeat shares its first one's outcome, failure included.
    for (const auto& [copy, of] : copies)
        out[copy] = out[of];
    return out;
}
