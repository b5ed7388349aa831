// The card service on cpp-httplib, for comparing HTTP libraries under the
// same load as marvolet-render --serve (bench/server.sh). Not shipped.
#include "Defaults.h"
#include "Routes.h"
#include "ThreadBudget.h"

#include <QGuiApplication>

#include <httplib.h>

#include <cstdlib>

int main(int argc, char* argv[]) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 8092;
    const int threads = argc > 2 ? std::atoi(argv[2]) : CoreCount();
    // Set before QGuiApplication is constructed, which is when the platform is chosen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TCardJob base;
    base.Msg.FacePath = Defaults::AvatarPath();
    base.Msg.Nick = Defaults::Nick;
    base.Msg.Sign = Defaults::Sign;
    base.Msg.Font = Defaults::FontFace;
    base.Msg.MSG = Defaults::MessageLines().join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    TBatchSettings sizes;
    sizes.Width = Defaults::WidthText;
    sizes.Height = Defaults::HeightText;
    const TCardService service(base, sizes, QString());
    const TRoutes routes(service);

    httplib::Server server;
    // The server takes ownership of the pool made here once it starts to listen.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    // A high limit keeps connections open through a long load run, so that reconnecting does not
    // distort the figures.
    server.set_keep_alive_max_count(1000000);
    server.set_tcp_nodelay(true);
    // 16 << 20 is 16,777,216 bytes, or 16 MiB; a larger body is refused before the handler runs.
    server.set_payload_max_length(16 << 20);
    // Runs on the pool's threads, several at a time, all sharing the one routes object by
    // reference.
    server.Post("/cards", [&](const httplib::Request& request, httplib::Response& response) {
        const TReply reply =
            routes.PostCard(QByteArray::fromStdString(request.body), std::nullopt,
                            QByteArray::fromStdString(request.get_header_value("Accept")));
        response.status = reply.Status;
        for (const auto& [name, value] : reply.Headers)
            response.set_header(name.toStdString(), value.toStdString());
        response.set_content(reply.Body.toStdString(), reply.ContentType.toStdString());
    });
    std::fprintf(stderr, "cpp-httplib candidate on 127.0.0.1:%d with %d threads\n", port, threads);
    // Blocks while the server runs, so the objects captured above stay alive; false, as when the
    // port is taken, gives exit code 1.
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
