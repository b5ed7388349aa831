/*
 * Turns parsed options into a card job and sends it down one of four paths: a batch, a server, a
 * thread of messages or a single card. The job's plain fields are filled before the GUI
 * application exists; the default avatar's path, the screen's resolution and the message and
 * thread files wait until it is running. Failures travel up as exceptions to RunRenderer, which
 * turns each into a message on standard error and an exit status.
 */
#include "Run.h"
#include "Batch.h"
#include "Defaults.h"
#include "Errors.h"
#include "Render.h"
#include "RequestFields.h"
#include "StrToInt.h"
#include "ThreadBudget.h"
#include "ThreadJob.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cstdio>
#include <tuple>

QString Arg(const TArguments& a, std::string_view name) {
    return QString::fromLocal8Bit(a.Value(name));
}

// An option given with an empty value keeps that value: the choice rests on IsSet, not on the
// text.
QString Arg(const TArguments& a, std::string_view name, const QString& fallback) {
    return a.IsSet(name) ? Arg(a, name) : fallback;
}

// A count of 0 means none was asked for and takes the cores. With 8 cores, 0 gives 8, 4 gives 4,
// and 12 prints the notice and gives 8.
int Threads(int jobs) {
    const int cores = CoreCount();
    if (jobs > cores)
        PrintToStandardError(
            QStringLiteral("marvolet-render: --jobs %1 is more than the %2 cores; %2 are used\n")
                .arg(jobs)
                .arg(cores));
    const int threads = jobs ? std::min(jobs, cores) : cores;
    SetThreadBudget(threads);
    return threads;
}

namespace {

// The options that are a request's fields, filled through its table: the
// field's name is the option's with '_' for '-'.
constexpr std::string_view FieldOptions[] = {"nick", "sign",       "font",  "message",
                                             "time", "background", "theme", "card-colour"};

// The card the options describe; the batch's records start from it.
TCardJob JobOf(const TArguments& a, const TCheckedOptions& c) {
    // ApplyField needs the whole draft, while the lines before it write through job, a reference
    // into that draft, so both fill the same card.
    TCardDraft draft;
    TCardJob& job = draft.Job;
    job.Card.Scale = c.Scale;
    job.Picture.Scale = c.Scale;
    job.Picture.Quality = c.Quality;
    job.Size = a.IsSet("fixed") ? TCardSize::Fixed : TCardSize::Adaptive;
    job.Look.Transparent = a.IsSet("transparent");
    job.Msg.FacePath = Arg(a, "avatar"); // the default is known once the application is
    job.Msg.Nick = Defaults::Nick;
    job.Msg.Sign = Defaults::Sign;
    job.Msg.Font = Defaults::FontFace;
    // Defaults go in before the loop over FieldOptions, so that a given option is applied on top
    // of them. With --message-file no default text is set, as the file is read later.
    if (!a.IsSet("message-file"))
        job.Msg.MSG =
            Defaults::MessageLines().join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    if (c.Format) job.Format = *c.Format;
    for (const std::string_view option : FieldOptions) {
        if (!a.IsSet(option)) continue;
        const QLatin1StringView name(option.data(), qsizetype(option.size()));
        // The option card-colour looks up the field card_colour. The result is dereferenced at
        // once, so a name added to FieldOptions must also have its entry in the request table.
        const TRequestField& field = *RequestField(QString(name).replace(u'-', u'_'));
        try {
            ApplyField(draft, field, Arg(a, option), {}, QStringLiteral("--") + name);
        } catch (const EConvertError& e) {
            // A value that does not convert is a mistake in the command line, so it goes on as a
            // usage error.
            throw EUsageError(e.Message());
        }
    }
    return job;
}

// The thread a --thread file holds, over the options' card: its fields as
// a batch record's, its avatars files' names.
TCardJob ThreadJobOf(const TCardJob& job, const QString& width, const QString& height,
                     const QString& path) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(ReadMessageFile(path).toUtf8(), &error);
    // This catches text that does not parse and also valid JSON of another kind, such as a bare
    // list; in that second case there is no parse error and the detail stays empty.
    if (!doc.isObject())
        throw EConvertError(QStringLiteral("%1: not a JSON object: %2")
                                .arg(path, error.error ? error.errorString() : QString()));
    QJsonObject fields = doc.object();
    // A missing key fails here too, since its value is undefined and so not an array.
    if (!fields.value(QStringLiteral("messages")).isArray())
        throw EConvertError(QStringLiteral("%1: 'messages' is not a list of messages").arg(path));
    fields.remove(QStringLiteral("format"));
    TRequestRules rules;
    rules.Width = width;
    rules.Height = height;
    TCardJob thread = JobOfRecord(job, RecordOfJson(fields, 1), rules);
    // The output and format come from the options again, whatever the record made of them: the
    // file describes the thread, not where or how its picture is written.
    thread.Output = job.Output;
    thread.Format = job.Format;
    return thread;
}

int Run(const TArguments& a, const TCheckedOptions& c, TServeMain* serve) {
    TCardJob job = JobOf(a, c);
    const QString width = Arg(a, "width", Defaults::WidthText);
    const QString height = Arg(a, "height", Defaults::HeightText);
    TBatchSettings settings;
    if (c.Batch) {
        settings.Input = Arg(a, "batch");
        settings.OutDir = Arg(a, "out-dir");
        settings.Quiet = a.IsSet("quiet");
        settings.Resume = a.IsSet("resume");
        // Threads also sets the shared budget, so it is called once the run is known to be a
        // batch. The server makes its own call.
        settings.Jobs = Threads(c.Jobs);
        settings.Csv = c.Csv;
        settings.MessageFile = Arg(a, "message-file");
        settings.Encoding = Arg(a, "encoding");
        settings.BatchEncoding = Arg(a, "batch-encoding");
        // The name is checked before the application starts, so a misspelt one fails early. An
        // empty name passes through as not given.
        if (!settings.BatchEncoding.isEmpty() &&
            !QStringDecoder(settings.BatchEncoding.toLatin1().constData()).isValid())
            throw EUsageError(QStringLiteral("--batch-encoding names no known encoding: %1")
                                  .arg(settings.BatchEncoding));
        settings.Width = width;
        settings.Height = height;
    } else {
        job.Output = Arg(a, "output");
    }

    // Fonts need a GUI application; no display is ever used.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps references to argc and argv, so they are declared before it and
    // outlive it. Only the program's name is passed, which keeps Qt from reading the user's
    // options as its own.
    int argc = 1;
    char name[] = "marvolet-render";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    // Font heights follow this resolution, so it is set before any text is measured.
    Screen.PixelsPerInch = c.Dpi;
    if (!a.IsSet("avatar")) job.Msg.FacePath = Defaults::AvatarPath();
    if (c.Batch) return RunBatch(job, settings);
    if (c.Serve) {
        if (a.IsSet("message-file"))
            job.Msg.MSG = ReadMessageFile(Arg(a, "message-file"), Arg(a, "encoding"));
        // A null serve means this module was built with no server.
        if (!serve) throw Exception(QStringLiteral("This renderer has no server."));
        return serve(a, c, std::move(job), width, height);
    }

    // Height first, as the window converts its fields; a bad one is a
    // usage error here.
    for (const auto& [name, text, value] : {std::tuple{"--height", height, &job.Msg.Height},
                                            std::tuple{"--width", width, &job.Msg.Width}}) {
        // The pointer leads into job, so the loop fills the message's size in place. When both
        // texts are bad, --height is the one reported.
        try {
            *value = StrToInt(text);
        } catch (const EConvertError& e) {
            throw EUsageError(QLatin1StringView(name) + QStringLiteral(": ") + e.Message());
        }
    }
    if (a.IsSet("message-file"))
        job.Msg.MSG = ReadMessageFile(Arg(a, "message-file"), Arg(a, "encoding"));
    // The thread is built last, over a job that already has its avatar, sizes and message.
    if (a.IsSet("thread")) job = ThreadJobOf(job, width, height, Arg(a, "thread"));
    RenderCard(job);
    ReportMissingFaces();
    return 0;
}

// Only the program's own messages reach standard error.
void QuietQt(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

// The message handler goes in before any other Qt work, so Qt's own warnings are dropped from the
// start. Failures of the usage kind are printed in the form used for argument errors, others as
// plain failures, and the exit status comes from the failure's kind in both cases.
int RunRenderer(const TArguments& arguments, const TCheckedOptions& options, TServeMain* serve) {
    qInstallMessageHandler(QuietQt);
    try {
        return Run(arguments, options, serve);
    } catch (const TArgumentError& e) {
        PrintToStandardError(QString::fromStdString(UsageErrorText(e.Message)));
        return ExitUsage;
    } catch (const Exception& e) {
        // The exit status by the failure's kind, as the server's status is.
        if (e.Kind() == TFailureKind::Usage)
            PrintToStandardError(QString::fromStdString(UsageErrorText(e.Message().toStdString())));
        else
            PrintToStandardError(FailureText(e) + u'\n');
        return StatusOf(e.Kind()).Exit;
    } catch (const std::exception& e) {
        PrintToStandardError(ErrorReportText(e) + u'\n');
        return ExitFailure;
    }
}
