// The renderer proper, shared by its two modules: it starts the GUI's
// fonts, draws and writes. The server's module adds the server, so that a
// card or a batch never loads the HTTP libraries.
#pragma once

#include "Options.h"
#include "Render.h"

#include <QString>

#include <string_view>

// An argument as the program received it, or fallback when not given.
QString Arg(const TArguments& a, std::string_view name);
QString Arg(const TArguments& a, std::string_view name, const QString& fallback);

// The threads that draw: --jobs, or the cores; more than the cores only
// add memory and switching. It sets the one thread budget of every kind of
// parallel work.
int Threads(int jobs);

// Serves cards that start from job until told to stop; the exit status.
using TServeMain = int(const TArguments& a, const TCheckedOptions& c, TCardJob job,
                       const QString& width, const QString& height);

// What the arguments ask for: serve, a module's server, or nothing when it
// has none (the front end loads the server's module for --serve). The
// program's exit status; every failure is reported here.
int RunRenderer(const TArguments& arguments, const TCheckedOptions& options, TServeMain* serve);
