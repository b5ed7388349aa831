/*
 * Checks a request at two points: its headers before the body is taken, then the body's size and
 * pace as it comes. Each check gives either nothing, meaning go on, or the finished error reply to
 * send. Apart from them, the connection bound is worked out from the process's descriptor limit.
 */
#include "Framing.h"

#include "Errors.h"
#include "RecordReader.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

// An absent header and one with an empty value both come back empty, so callers cannot tell them
// apart.
QByteArray Header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? QByteArray(value) : QByteArray();
}

std::optional<TReply> FramingError(MHD_Connection* connection) {
    struct TSeen {
        int Lengths = 0;
        std::vector<QByteArray> Codings, Expectations;
    } seen;
    // The callback is handed over as a plain C function pointer, so the lambda captures nothing
    // and reaches seen through cls. Repeated headers each get a call, which is what lets
    // duplicates be counted.
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            auto& s = *static_cast<TSeen*>(cls);
            const QByteArray name = QByteArray(key).toLower();
            if (name == "content-length") ++s.Lengths;
            if (name == "transfer-encoding") s.Codings.push_back(QByteArray(value).trimmed());
            if (name == "expect") s.Expectations.push_back(QByteArray(value).trimmed());
            return MHD_YES;
        },
        &seen);
    if (seen.Lengths > 1)
        return ErrorReply(400, QStringLiteral("The request has two Content-Length headers."));
    if (seen.Lengths && !seen.Codings.empty())
        return ErrorReply(
            400, QStringLiteral("The request has both Content-Length and Transfer-Encoding."));
    for (const QByteArray& coding : seen.Codings)
        if (coding.toLower() != "chunked")
            return ErrorReply(
                501, QStringLiteral("The transfer coding '%1' is not supported; send the body "
                                    "chunked or with a Content-Length.")
                         .arg(EscapeControls(QString::fromLatin1(coding))));
    // Every coding left here is chunked, so a second one can only be a repeat.
    if (seen.Codings.size() > 1)
        return ErrorReply(400, QStringLiteral("The body is chunked twice."));
    for (const QByteArray& expectation : seen.Expectations)
        if (expectation.toLower() != "100-continue")
            return ErrorReply(417, QStringLiteral("The expectation '%1' cannot be met.")
                                       .arg(EscapeControls(QString::fromLatin1(expectation))));
    return std::nullopt;
}

std::optional<TReply> BodyFault(qsizetype received, TSteadyClock::duration elapsed,
                                const TServeSettings& settings) {
    // A body of exactly MaxBody bytes passes, and one both too large and too slow is answered 413.
    if (received > settings.MaxBody)
        return ErrorReply(
            413, QStringLiteral("The body is larger than %1 bytes.").arg(settings.MaxBody));
    if (elapsed > std::chrono::seconds(settings.RequestSeconds))
        return ErrorReply(408, QStringLiteral("The body came too slowly."));
    return std::nullopt;
}

unsigned ConnectionBound(int drawing, int fetching) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Read again rather than assumed, since raising the soft limit may have failed.
    const rlim_t open = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    const rlim_t reserve = 256 + 64 * rlim_t(drawing) + 16 * rlim_t(fetching);
    // The comparison keeps the unsigned subtraction from wrapping. With 1024 descriptors, 4
    // drawing and 2 fetching threads, the reserve is 256 + 256 + 32 = 544 and the bound 480.
    return unsigned(std::clamp<rlim_t>(open > reserve ? open - reserve : 16, 16, 16384));
}
