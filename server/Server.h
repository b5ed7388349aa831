// The card server: the card service over HTTP, on libmicrohttpd.
#pragma once

#include "CardService.h"

#include <chrono>
#include <string>

struct TServeSettings {
    std::string Host = "127.0.0.1";
    int Port = 0;           // 0: any free port
    int Threads = 1;        // drawing threads, which also read and answer requests
    int MaxRequests = 1024; // requests held at once; more are answered 503
    qsizetype MaxBody = qsizetype(16) << 20;
    // Body bytes held by all requests together; past it, 503.
    qsizetype BodyBudget = qsizetype(256) << 20;
    int IdleSeconds = 15;    // a keep-alive or stalled connection is closed after this
    int RequestSeconds = 30; // a request's body must arrive within this
    int HeadSeconds = 10;    // and its head within this of its connection's opening or last answer
    unsigned MaxPerAddress = 256; // connections from one address at once; 0: any number
    // A request's drawing past this is cut and answered 503.
    std::chrono::milliseconds Deadline{10000};
};

// Serves until SIGTERM or SIGINT, then stops accepting, finishes the
// requests in flight and returns 0. Prints the address it listens on.
int RunServer(const TCardService& service, const TServeSettings& settings);
