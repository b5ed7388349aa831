// The renderer's module with the server, loaded by its front end for
// --serve: the HTTP libraries are loaded only here.
#include "Core.h"
#include "Run.h"
#include "Server.h"

#include "Errors.h"

namespace {

// The server, until it is told to stop.
int Serve(const TArguments& a, const TCheckedOptions& c, TCardJob job, const QString& width,
          const QString& height) {
    TBatchSettings sizes;
    sizes.Width = width;
    sizes.Height = height;
    TServiceLimits limits;
    limits.MaxPixels = c.MaxPixels;
    limits.MemoryBytes = c.Memory;
    // Each drawing thread keeps its pictures' memory for its next ones,
    // out of what --memory has to spare beside the largest card.
    const int drawing = Threads(c.Jobs);
    const int64_t kept =
        std::clamp<int64_t>((c.Memory - 9 * c.MaxPixels) / (2 * drawing), 0, int64_t(64) << 20);
    SetPicturePoolBytes(kept);
    limits.KeptBytes = kept * drawing;
    for (const QString& given : Arg(a, "fetch-avatars").split(u',', Qt::SkipEmptyParts)) {
        const QString host = FetchHostOf(given);
        if (host.isEmpty())
            throw EUsageError(
                QStringLiteral("--fetch-avatars: '%1' is not a host or host:port").arg(given));
        limits.Fetch.Hosts.append(host);
    }
    const TCardService service(job, sizes, Arg(a, "avatars"), limits);
    TServeSettings serve;
    serve.Host = c.Host;
    serve.Port = c.Port;
    serve.Threads = drawing;
    serve.MaxRequests = c.MaxRequests;
    serve.MaxBody = c.MaxBody;
    serve.MaxPerAddress = unsigned(c.MaxPerAddress);
    serve.Deadline = std::chrono::seconds(c.DeadlineSeconds);
    return RunServer(service, serve);
}

} // namespace

TCoreInterface MarvoletRenderInterface() {
    return CoreInterface();
}

int MarvoletRenderMain(const TArguments& arguments, const TCheckedOptions& options) {
    return RunRenderer(arguments, options, Serve);
}
