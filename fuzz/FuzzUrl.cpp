// Any bytes as a host the server may fetch from (up to the first line
// break) and an address: the host is one form or none, an address is
// fetched only from it and only over http(s), and a data: address's bytes
// are read or refused.
#include "AvatarFetch.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype cut = text.indexOf(u'\n');
    const QString spec = cut < 0 ? text : text.left(cut);
    const QString address = cut < 0 ? QString() : text.mid(cut + 1);
    const QString host = FetchHostOf(spec);
    // A host's form is its own: read again, it is the same.
    if (!host.isEmpty() && FetchHostOf(host) != host) std::abort();
    TFetchLimits limits;
    if (MayFetch(address, limits)) std::abort(); // no host named: nothing is fetched
    if (!host.isEmpty()) limits.Hosts = {host};
    if (MayFetch(address, limits)) {
        const QUrl url(address, QUrl::StrictMode);
        if (url.scheme() != u"http" && url.scheme() != u"https") std::abort();
    }
    Base64Bytes(address);
    return 0;
}
