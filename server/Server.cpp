#include "Server.h"
#include "Framing.h"
#include "Metrics.h"

#include "PictureWords.h"

#include "DateTime.h"
#include "Deadline.h"
#include "Errors.h"
#include "ThreadBudget.h"
#include "WorkQueue.h"

#include <QFile>

#include <microhttpd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One request, from its headers to its answer's end.
struct TRequest {
    enum class TKind { Plain, Json, Multipart };
    TSteadyClock::time_point Start = TSteadyClock::now();
    TKind Kind = TKind::Plain;
    bool Admitted = false;
    bool Answered = false;
    bool Card = false;
    bool Quote = false; // on quote-api's routes, whose refusals take its shape
    int Status = 0;
    int UnreadPhotos = 0;
    bool TimedOut = false;
    qsizetype Received = 0;
    qsizetype Held = 0; // body bytes counted against the budget
    QByteArray Body;
    MHD_PostProcessor* Post = nullptr;
    QByteArray JsonPart;
    std::optional<QByteArray> AvatarPart;
    QString PartError;
    // A card is drawn by a drawing thread while the connection is suspended
    // (its access handler is not called meanwhile); the answer waits here
    // until the connection is resumed.
    std::optional<TReply> Reply;
    // The answer to a body refused while it arrived, sent once it has ended.
    std::optional<TReply> Refusal;
    std::optional<TReply> Shaped; // a refusal in quote-api's shape, while it is answered

    ~TRequest() {
        if (Post) MHD_destroy_post_processor(Post);
    }
};

// The drawing threads and their bounded queue of cards. The event thread
// only reads and answers: a card is handed over with its connection
// suspended, and the connection resumed when its answer is ready, so no
// drawing ever holds up another connection's reading.
class TDrawers {
public:
    struct TJob {
        MHD_Connection* Connection = nullptr;
        TRequest* Request = nullptr;
        // The answer; nothing when the work was handed on to threads that
        // answer it themselves.
        std::function<std::optional<TReply>()> Draw;
    };

    TDrawers(int threads, size_t capacity, std::chrono::milliseconds deadline)
        : FDeadline(deadline), FQueue(capacity), FThreads(threads, [this](int) { Serve(); }) {
        if (FThreads.Count() == 0)
            throw EOutOfResources(QStringLiteral("Cannot start the drawing threads: %1")
                                      .arg(SysErrorMessage(EAGAIN)));
    }
    ~TDrawers() {
        try {
            Finish();
        } catch (...) {
        }
    }

    int Count() const { return FThreads.Count(); }

    // Draws what is queued, then ends the threads; later cards are refused.
    void Finish() {
        FQueue.Close();
        FThreads.Join();
    }

    // False when the queue is full or finishing.
    bool TryPush(TJob& job) { return FQueue.TryPush(job); }

private:
    // Every failure is answered: nothing a card does ends the thread.
    std::optional<TReply> Drawn(const TJob& job) const noexcept {
        try {
            const TDeadlineScope deadline(FDeadline);
            CheckDeadline(); // cut at once while the server stops
            return job.Draw();
        } catch (...) {
            return FailureReply(std::current_exception());
        }
    }

    void Serve() {
        TJob job;
        while (FQueue.Pop(job)) {
            if (std::optional<TReply> reply = Drawn(job)) {
                job.Request->Reply = std::move(*reply);
                MHD_resume_connection(job.Connection);
            }
            job = {}; // its body, of megabytes perhaps, is not kept until the next card
        }
    }

    const std::chrono::milliseconds FDeadline;
    TWorkQueue<TJob> FQueue;
    TThreadGroup FThreads;
};

class TServer {
public:
    TServer(const TCardService& service, const TServeSettings& settings)
        : FRoutes(service), FSettings(settings) {}

    int Run();

private:
    // libmicrohttpd's daemon on the inherited socket, or on the address.
    MHD_Daemon* Start(int inherited, const addrinfo* address);
    // Refuses new connections, finishes those in flight, then stops.
    void Drain(MHD_Daemon* daemon, class TDrawers& fetchers, class TDrawers& drawers,
               bool inherited);

private:
    static MHD_Result Access(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload,
                             size_t* uploadSize, void** state) {
        (void)version;
        return static_cast<TServer*>(self)->OnAccess(connection, url, method, upload, uploadSize,
                                                     state);
    }

    static void Connections(void* self, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code) {
        auto* server = static_cast<TServer*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->FHeads->Opened(connection);
        else
            server->FHeads->Closed(connection);
    }

    static void Completed(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode) {
        auto* server = static_cast<TServer*>(self);
        server->FHeads->Answered(connection);
        auto* request = static_cast<TRequest*>(*state);
        if (!request) return;
        const double seconds =
            std::chrono::duration<double>(TSteadyClock::now() - request->Start).count();
        if (request->Status)
            server->FMetrics.Observe(request->Status, seconds, request->Card, request->UnreadPhotos,
                                     request->TimedOut);
        --server->FMetrics.InFlight;
        server->FBuffered -= request->Held;
        const bool large = request->Received > (qsizetype(1) << 20);
        delete request;
        *state = nullptr;
        if (large) ::malloc_trim(0); // the body's pieces, given back (see TCardService::Post)
    }

    static MHD_Result Part(void* cls, MHD_ValueKind, const char* key, const char*,
                           const char* contentType, const char*, const char* data, uint64_t,
                           size_t size) {
        auto* request = static_cast<TRequest*>(cls);
        const QByteArray name(key ? key : "");
        if (name == "avatar") {
            if (!request->AvatarPart) request->AvatarPart = QByteArray();
            request->AvatarPart->append(data, qsizetype(size));
        } else if (name == "card" ||
                   (contentType && QByteArray(contentType).startsWith("application/json"))) {
            request->JsonPart.append(data, qsizetype(size));
        } else {
            request->PartError =
                QStringLiteral("unknown part '%1'; the parts are 'card' and 'avatar'")
                    .arg(QString::fromUtf8(name));
        }
        return MHD_YES;
    }

    MHD_Result OnAccess(MHD_Connection* connection, const char* url, const char* method,
                        const char* upload, size_t* uploadSize, void** state);
    // A request's head come: admitted, its framing and body's kind checked.
    MHD_Result Begin(MHD_Connection* connection, const QByteArray& path, const QByteArray& verb,
                     void** state);
    // A piece of a request's body: kept, or passed over once it is refused.
    MHD_Result Receive(TRequest& request, const char* upload, size_t size);
    MHD_Result Route(MHD_Connection* connection, TRequest& request, const QByteArray& path,
                     const QByteArray& method);
    MHD_Result WrongMethod(MHD_Connection* connection, TRequest& request, const char* allowed);
    // POST /cards: the body, JSON or multipart, to the drawing threads.
    MHD_Result PostCard(MHD_Connection* connection, TRequest& request);
    // POST /generate(.png|.webp): quote-api's request, to the drawing threads.
    MHD_Result PostGenerate(MHD_Connection* connection, TRequest& request,
                            std::optional<TPictureFormat> ext);
    // GET /card.<format>: the query's fields to the drawing threads.
    MHD_Result CardLink(MHD_Connection* connection, TRequest& request, TPictureFormat format);
    MHD_Result Answer(MHD_Connection* connection, TRequest& request, const TReply& reply);
    // Hands a card to the drawing threads, or answers 503 when they have
    // enough waiting.
    MHD_Result Defer(MHD_Connection* connection, TRequest& request,
                     std::function<std::optional<TReply>()> draw);
    // Work to threads, whose answer resumes the connection; or 503 when they
    // have enough waiting.
    static void HandTo(TDrawers& threads, MHD_Connection* connection, TRequest& request,
                       std::function<std::optional<TReply>()> work);

    const TRoutes FRoutes;
    TServeSettings FSettings;
    TMetrics FMetrics;
    std::atomic<bool> FDraining{false};
    std::atomic<qsizetype> FBuffered{0};
    TDrawers* FDrawers = nullptr;
    TDrawers* FFetchers = nullptr; // fetching the photos quote-api's requests name
    THeadDeadlines* FHeads = nullptr;
    unsigned FConnectionBound = 0;
};

MHD_Result TServer::Defer(MHD_Connection* connection, TRequest& request,
                          std::function<std::optional<TReply>()> draw) {
    MHD_suspend_connection(connection);
    HandTo(*FDrawers, connection, request, std::move(draw));
    return MHD_YES;
}

void TServer::HandTo(TDrawers& threads, MHD_Connection* connection, TRequest& request,
                     std::function<std::optional<TReply>()> work) {
    TDrawers::TJob job{connection, &request, std::move(work)};
    if (!threads.TryPush(job)) {
        // Full or stopping: answered when the connection is taken up again.
        request.Reply = BusyReply();
        MHD_resume_connection(connection);
    }
}

MHD_Result TServer::Answer(MHD_Connection* connection, TRequest& request, const TReply& given) {
    const TReply& reply = request.Quote && !given.Refusal.isEmpty()
                              ? request.Shaped.emplace(QuoteShaped(given))
                              : given;
    request.Answered = true;
    request.Status = reply.Status;
    request.Card = reply.Status == 200 && reply.ContentType.startsWith("image/");
    request.UnreadPhotos = reply.UnreadPhotos;
    request.TimedOut = reply.TimedOut;
    // The library is handed the answer's own bytes, and frees them (with
    // their share of the memory budget) once sent: no second copy.
    struct THeld {
        QByteArray Body;
        std::shared_ptr<TByteBudget::TShare> Share;
    };
    // A 304 has no body: its Content-Length, where sent, is the 200's, so
    // it is not made of a buffer, whose length libmicrohttpd would send.
    const bool noBody = reply.Status == 304;
    auto* held = new THeld{reply.Body, reply.Held};
    MHD_Response* response =
        noBody ? MHD_create_response_from_callback(
                     uint64_t(reply.BodyLength), 1024,
                     [](void*, uint64_t, char*, size_t) -> ssize_t {
                         return MHD_CONTENT_READER_END_OF_STREAM;
                     },
                     held, [](void* held) { delete static_cast<THeld*>(held); })
               : MHD_create_response_from_buffer_with_free_callback_cls(
                     size_t(held->Body.size()), const_cast<char*>(held->Body.constData()),
                     [](void* held) { delete static_cast<THeld*>(held); }, held);
    if (!response) {
        delete held;
        return MHD_NO;
    }
    // A header libmicrohttpd refuses (a line break or NUL in it) is the
    // server's own fault: answered as one, never sent without it.
    bool headed = reply.ContentType.isEmpty() ||
                  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                          reply.ContentType.constData()) == MHD_YES;
    for (const auto& [name, value] : reply.Headers)
        headed = headed && !name.contains('\0') && !value.contains('\0') &&
                 MHD_add_response_header(response, name.constData(), value.constData()) == MHD_YES;
    // While the server stops, clients are told not to send more on this connection.
    if (FDraining)
        headed = headed &&
                 MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
    if (!headed) {
        MHD_destroy_response(response);
        return Answer(connection, request,
                      ErrorReply(500, QStringLiteral("The answer's headers could not "
                                                     "be made.")));
    }
    const MHD_Result queued = MHD_queue_response(connection, unsigned(reply.Status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result TServer::Begin(MHD_Connection* connection, const QByteArray& path,
                          const QByteArray& verb, void** state) {
    FHeads->HeadCame(connection);
    auto* request = new TRequest;
    *state = request;
    request->Quote = path.startsWith("/generate");
    request->Admitted = ++FMetrics.InFlight <= FSettings.MaxRequests;
    if (!request->Admitted) return Answer(connection, *request, BusyReply());
    if (std::optional<TReply> refusal = FramingError(connection)) {
        refusal->Headers.push_back({"Connection", "close"});
        return Answer(connection, *request, *refusal);
    }
    if (verb != "POST") return MHD_YES;
    const QByteArray length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length.isEmpty())
        if (std::optional<TReply> fault =
                BodyFault(qsizetype(std::min(length.toLongLong(), LLONG_MAX / 2)), {}, FSettings))
            return Answer(connection, *request, *fault);
    const QByteArray type = Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE).toLower();
    if (type.startsWith("multipart/form-data")) {
        request->Kind = TRequest::TKind::Multipart;
        request->Post = MHD_create_post_processor(connection, 64 * 1024, &Part, request);
        if (!request->Post)
            return Answer(connection, *request,
                          ErrorReply(400, QStringLiteral("The multipart body has no boundary.")));
    } else if (type.startsWith("application/json") || type.isEmpty()) {
        request->Kind = TRequest::TKind::Json;
    } else if (path == "/cards" || path.startsWith("/generate")) {
        return Answer(connection, *request,
                      ErrorReply(415, QStringLiteral("The body must be application/json or "
                                                     "multipart/form-data.")));
    }
    return MHD_YES;
}

MHD_Result TServer::OnAccess(MHD_Connection* connection, const char* url, const char* method,
                             const char* upload, size_t* uploadSize, void** state) {
    const QByteArray verb(method);
    const QByteArray path(url);
    if (!*state) return Begin(connection, path, verb, state);
    auto& request = *static_cast<TRequest*>(*state);
    if (*uploadSize) {
        const size_t size = *uploadSize;
        *uploadSize = 0;
        return Receive(request, upload, size);
    }
    if (request.Answered) return MHD_YES;
    if (request.Reply) return Answer(connection, request, *request.Reply);
    if (request.Post) {
        // A multipart body that ends inside a part was never whole.
        const bool whole = MHD_destroy_post_processor(request.Post) == MHD_YES;
        request.Post = nullptr;
        if (!whole && !request.Refusal)
            request.Refusal = ErrorReply(400, QStringLiteral("The multipart body is broken."));
    }
    if (request.Refusal) {
        // Answered once the body has ended: no answer can be sent while it arrives.
        request.Refusal->Headers.push_back({"Connection", "close"});
        return Answer(connection, request, *request.Refusal);
    }
    return Route(connection, request, path, verb);
}

MHD_Result TServer::Receive(TRequest& request, const char* upload, size_t size) {
    // Once refused, the rest of the body is passed over until it ends; one
    // still arriving long past its deadline is cut off.
    const auto elapsed = TSteadyClock::now() - request.Start;
    if (request.Refusal)
        return elapsed > std::chrono::seconds(2 * FSettings.RequestSeconds) ? MHD_NO : MHD_YES;
    request.Received += qsizetype(size);
    const auto refuse = [&](TReply reply) {
        request.Refusal = std::move(reply);
        FBuffered -= std::exchange(request.Held, 0);
        request.Body.clear();
        return MHD_YES;
    };
    if (std::optional<TReply> fault = BodyFault(request.Received, elapsed, FSettings))
        return refuse(std::move(*fault));
    if (FBuffered.fetch_add(qsizetype(size)) + qsizetype(size) >
        std::max(FSettings.BodyBudget, FSettings.MaxBody)) {
        FBuffered -= qsizetype(size);
        return refuse(BusyReply());
    }
    request.Held += qsizetype(size);
    if (request.Kind == TRequest::TKind::Multipart) {
        if (MHD_post_process(request.Post, upload, size) != MHD_YES)
            return refuse(ErrorReply(400, QStringLiteral("The multipart body is broken.")));
    } else {
        request.Body.append(upload, qsizetype(size));
    }
    return MHD_YES;
}

MHD_Result TServer::Route(MHD_Connection* connection, TRequest& request, const QByteArray& path,
                          const QByteArray& method) {
    using W = TRoute::TWhat;
    const TRoute route = RouteOf(path, method);
    switch (route.What) {
    case W::PostCard:
        return PostCard(connection, request);
    case W::Generate:
        return PostGenerate(connection, request, route.Format);
    case W::CardLink:
        return CardLink(connection, request, *route.Format);
    case W::Page:
        return Answer(connection, request,
                      FRoutes.Page(path, FDraining, path == "/metrics" ? FMetrics.Text() : ""));
    case W::NoIcon: {
        TReply reply;
        reply.Status = 204; // the page has no icon of its own
        return Answer(connection, request, reply);
    }
    case W::WrongMethod:
        return WrongMethod(connection, request, route.Allowed);
    case W::NotFound:
        break;
    }
    return Answer(
        connection, request,
        ErrorReply(
            404, QStringLiteral("No such page: %1").arg(EscapeControls(QString::fromUtf8(path)))));
}

MHD_Result TServer::WrongMethod(MHD_Connection* connection, TRequest& request,
                                const char* allowed) {
    TReply reply = ErrorReply(405, QStringLiteral("Use %1 here.").arg(QLatin1StringView(allowed)));
    reply.Headers.push_back({"Allow", allowed});
    return Answer(connection, request, reply);
}

MHD_Result TServer::PostCard(MHD_Connection* connection, TRequest& request) {
    const QByteArray accept = Header(connection, "Accept");
    if (request.Kind != TRequest::TKind::Multipart)
        return Defer(connection, request, [this, body = request.Body, accept] {
            return FRoutes.PostCard(body, std::nullopt, accept);
        });
    if (!request.PartError.isEmpty())
        return Answer(connection, request, ErrorReply(400, request.PartError));
    return Defer(connection, request,
                 [this, json = request.JsonPart.isEmpty() ? QByteArray("{}") : request.JsonPart,
                  avatar = request.AvatarPart,
                  accept] { return FRoutes.PostCard(json, avatar, accept); });
}

namespace {

// The query's words, in order.
QList<std::pair<QString, QString>> QueryOf(MHD_Connection* connection) {
    QList<std::pair<QString, QString>> query;
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            static_cast<QList<std::pair<QString, QString>>*>(cls)->append(
                {QString::fromUtf8(key), QString::fromUtf8(value ? value : "")});
            return MHD_YES;
        },
        &query);
    return query;
}

} // namespace

MHD_Result TServer::PostGenerate(MHD_Connection* connection, TRequest& request,
                                 std::optional<TPictureFormat> ext) {
    QList<std::pair<QString, QString>> query = QueryOf(connection);
    if (query.size() > MaxQueryWords)
        return Answer(
            connection, request,
            ErrorReply(414,
                       QStringLiteral("The query has more than %1 words.").arg(MaxQueryWords)));
    if (request.Kind == TRequest::TKind::Multipart)
        return Answer(connection, request,
                      ErrorReply(415, QStringLiteral("The body must be application/json.")));
    // A request whose photos are fetched goes to the fetching threads, and
    // back to the drawing threads when they have come: no drawing thread
    // waits on another host.
    return Defer(
        connection, request,
        [this, connection, &request, body = request.Body, query, ext]() -> std::optional<TReply> {
            TRoutes::TQuoteStep step = FRoutes.Generate(body, query, ext);
            if (auto* reply = std::get_if<TReply>(&step)) return std::move(*reply);
            auto job = std::get<std::shared_ptr<TQuoteJob>>(step);
            HandTo(*FFetchers, connection, request,
                   [this, connection, &request, job]() -> std::optional<TReply> {
                       FRoutes.FetchPhotos(*job);
                       HandTo(*FDrawers, connection, request,
                              [this, job] { return FRoutes.DrawQuote(*job); });
                       return std::nullopt;
                   });
            return std::nullopt;
        });
}

MHD_Result TServer::CardLink(MHD_Connection* connection, TRequest& request, TPictureFormat format) {
    const QList<std::pair<QString, QString>> query = QueryOf(connection);
    // A card has a dozen fields: a query of hundreds of words is no card's.
    if (query.size() > MaxQueryWords)
        return Answer(
            connection, request,
            ErrorReply(414,
                       QStringLiteral("The query has more than %1 words.").arg(MaxQueryWords)));
    return Defer(connection, request,
                 [this, query, format, tag = Header(connection, "If-None-Match")] {
                     return FRoutes.CardLink(query, format, tag);
                 });
}

// The socket systemd handed over, when it did.
int InheritedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::atoi(pid) != ::getpid() || std::atoi(fds) < 1) return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return 3;
}

// SIGTERM and SIGINT, taken by this thread alone: the server's threads
// inherit the mask.
sigset_t BlockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

using TAddress = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The address to listen on, as the host and port say.
TAddress ListenAddress(const TServeSettings& settings) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    const std::string port = std::to_string(settings.Port);
    addrinfo* address = nullptr;
    const int error = ::getaddrinfo(settings.Host.c_str(), port.c_str(), &hints, &address);
    if (error != 0 || !address)
        throw EFOpenError(QStringLiteral("Cannot listen on %1:%2: %3")
                              .arg(QString::fromStdString(settings.Host))
                              .arg(settings.Port)
                              .arg(QString::fromLocal8Bit(::gai_strerror(error))));
    return TAddress(address, ::freeaddrinfo);
}

MHD_Daemon* TServer::Start(int inherited, const addrinfo* address) {
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (address && address->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
    MHD_OptionItem options[] = {
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&TServer::Completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&TServer::Connections), this},
        // One address may not take every connection; 0 leaves it unbounded.
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, FSettings.MaxPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, FSettings.IdleSeconds, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, FConnectionBound, nullptr},
        // Room for a request's head: libmicrohttpd keeps each query word there
        // too, and drops a request whose words do not fit (at 256 KiB, some
        // 3,000 of them) without an answer.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 256 * 1024, nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_Daemon* daemon =
        inherited >= 0
            ? MHD_start_daemon(flags, 0, nullptr, nullptr, &TServer::Access, this,
                               MHD_OPTION_LISTEN_SOCKET, inherited, MHD_OPTION_ARRAY, options,
                               MHD_OPTION_END)
            : MHD_start_daemon(flags, uint16_t(FSettings.Port), nullptr, nullptr, &TServer::Access,
                               this, MHD_OPTION_SOCK_ADDR, address->ai_addr, MHD_OPTION_ARRAY,
                               options, MHD_OPTION_END);
    const int startError = errno;
    if (!daemon)
        throw EFOpenError(QStringLiteral("Cannot listen on %1:%2: %3")
                              .arg(QString::fromStdString(FSettings.Host))
                              .arg(FSettings.Port)
                              .arg(SysErrorMessage(startError ? startError : EADDRINUSE)));
    return daemon;
}

void TServer::Drain(MHD_Daemon* daemon, TDrawers& fetchers, TDrawers& drawers, bool inherited) {
    FDraining = true;
    // The socket is shut at once, so new connections are refused, but closed
    // only once the daemon has stopped: its thread may still be using it.
    const MHD_socket listening = MHD_quiesce_daemon(daemon);
    const bool ours = listening != MHD_INVALID_SOCKET && !inherited;
    if (ours) ::shutdown(listening, SHUT_RDWR);
    const auto deadline = TSteadyClock::now() + std::chrono::seconds(FSettings.RequestSeconds);
    while (FMetrics.InFlight > 0 && TSteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A proxy keeps idle connections to this server and sends on them: each
    // answered meanwhile says "Connection: close", so the proxy lets it go
    // rather than meet it closed and count this server failed. The server
    // stops once a moment passes with nothing asked, two seconds at most.
    const auto lingering = std::min(deadline, TSteadyClock::now() + std::chrono::seconds(2));
    for (int64_t seen = -1; TSteadyClock::now() < lingering;) {
        const int64_t answered = FMetrics.Answered;
        if (answered == seen && FMetrics.InFlight == 0) break;
        seen = answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // What is still drawing or queued is cut and answered 503; no connection
    // may be left suspended when the daemon stops.
    CutWorkWithDeadlines();
    fetchers.Finish(); // before the drawers: a fetch hands its drawing on to them
    drawers.Finish();
    MHD_stop_daemon(daemon);
    if (ours) ::close(listening);
}

int TServer::Run() {
    // Large buffers (a stranger's body of megabytes, a big answer) are mapped
    // apart and given back when freed: glibc would otherwise raise this
    // threshold after the first such buffer and keep the memory of the
    // largest request it ever had.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Below that, an arena keeps 2 MiB free at its top: trimmed after every
    // card, its pages were given back and faulted in again by the next, each
    // trim flushing the other cores' address caches.
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
    sigset_t stop = BlockStopSignals();
    const int inherited = InheritedSocket();
    const TAddress address =
        inherited < 0 ? ListenAddress(FSettings) : TAddress(nullptr, ::freeaddrinfo);
    // The drawing threads hold the budget's shares, this one's own among them;
    // libmicrohttpd's one event thread reads and answers.
    const TExtraThreads extra(FSettings.Threads - 1);
    TDrawers drawers(1 + extra.Count(), size_t(16 * (1 + extra.Count())), FSettings.Deadline);
    FDrawers = &drawers;
    // Fetching waits on other hosts and draws nothing: two threads of their
    // own, outside the budget, each fetch bounded in time.
    TDrawers fetchers(2, 64, FSettings.Deadline);
    FFetchers = &fetchers;
    FConnectionBound = ConnectionBound(drawers.Count(), fetchers.Count());
    THeadDeadlines heads(std::chrono::seconds(FSettings.HeadSeconds), FConnectionBound);
    FHeads = &heads;
    FMetrics.Connections = [&heads] {
        return std::array<int64_t, 3>{heads.Open(), heads.Cut(), heads.ShedCount()};
    };
    MHD_Daemon* daemon = Start(inherited, address.get());
    const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    const QString host = QString::fromStdString(FSettings.Host);
    PrintToStandardError(
        QStringLiteral("marvolet-render: serving on http://%1:%2/ with %3 drawing threads\n")
            .arg(host.contains(u':') ? u'[' + host + u']' : host)
            .arg(bound ? bound->port : FSettings.Port)
            .arg(drawers.Count()));
    int signal = 0;
    sigwait(&stop, &signal);
    // Stop accepting, let what is in flight finish, then close.
    Drain(daemon, fetchers, drawers, inherited >= 0);
    return 0;
}

} // namespace

int RunServer(const TCardService& service, const TServeSettings& settings) {
    TServer server(service, settings);
    return server.Run();
}
