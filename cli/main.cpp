// marvolet-render: draws message cards into picture files, no window. The
// options are read before anything of the GUI starts, so help, version and
// usage errors cost only the program's own start.
#include "Batch.h"
#include "Defaults.h"
#include "Render.h"
#include "SysUtils.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <cstdio>
#include <thread>

namespace {

// A failure while working ends with 1 and a command line that cannot be carried out with 2, so a
// calling script can tell them apart.
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// The text is encoded before the lock is taken, so the lock is held for the write alone. Standard
// output goes through the same lock as standard error, which keeps whole messages from mixing.
void Print(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    const std::lock_guard lock(StandardErrorLock());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// Each option is a member, so the code asks the parser by object and not by a repeated name. A
// default given here is what value() returns when the option is absent, while isSet() stays false;
// code that must tell the two apart has to ask isSet(). A new option needs both a member and a
// place in the constructor's list.
struct TOptions {
    QCommandLineParser Parser;
    QCommandLineOption Help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help and exit.")};
    QCommandLineOption Version{QStringLiteral("version"),
                               QStringLiteral("Show the version and exit.")};
    QCommandLineOption Output{{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("Picture to write: .bmp, .png, .jpg, .jpeg or .webp; "
                                             "- for standard output."),
                              QStringLiteral("PATH")};
    QCommandLineOption Format{QStringLiteral("format"),
                              QStringLiteral("Picture format: png, bmp, jpeg or webp (default: "
                                             "from the output's name; png for - and batches)."),
                              QStringLiteral("FORMAT")};
    QCommandLineOption Quality{QStringLiteral("quality"),
                               QStringLiteral("JPEG and WebP quality, 0 to 100 (default 90)."),
                               QStringLiteral("N"), QStringLiteral("90")};
    QCommandLineOption Avatar{QStringLiteral("avatar"),
                              QStringLiteral("Avatar picture: BMP, PNG, JPEG, WebP, GIF or TIFF "
                                             "(default: 素材/avatar.bmp beside the program)."),
                              QStringLiteral("PATH")};
    QCommandLineOption Nick{QStringLiteral("nick"), QStringLiteral("Nickname."),
                            QStringLiteral("TEXT"), Defaults::Nick};
    QCommandLineOption Sign{QStringLiteral("sign"), QStringLiteral("Signature."),
                            QStringLiteral("TEXT"), Defaults::Sign};
    // It has no default value here: JobOf supplies the default lines itself, and only when no
    // message file is given either.
    QCommandLineOption Message{QStringLiteral("message"), QStringLiteral("Message text."),
                               QStringLiteral("TEXT")};
    QCommandLineOption MessageFile{
        QStringLiteral("message-file"),
        QStringLiteral("Read the message from a UTF-8 file, - for standard input."),
        QStringLiteral("PATH")};
    QCommandLineOption Font{QStringLiteral("font"), QStringLiteral("Font face."),
                            QStringLiteral("FACE"), Defaults::FontFace};
    // The size stays text until Run converts it for a single card; a batch is handed the text as
    // it is.
    QCommandLineOption Width{QStringLiteral("width"), QStringLiteral("Picture width."),
                             QStringLiteral("TEXT"), Defaults::WidthText};
    QCommandLineOption Height{QStringLiteral("height"),
                              QStringLiteral("Picture height (used with --fixed)."),
                              QStringLiteral("TEXT"), Defaults::HeightText};
    QCommandLineOption Fixed{QStringLiteral("fixed"),
                             QStringLiteral("Draw at the given width and height instead of "
                                            "fitting the picture to its texts.")};
    QCommandLineOption Time{QStringLiteral("time"),
                            QStringLiteral("Moment of drawing, ISO 8601 (default: now)."),
                            QStringLiteral("ISO-8601")};
    QCommandLineOption Dpi{QStringLiteral("dpi"),
                           QStringLiteral("Logical resolution for the font sizes only, as on a "
                                          "screen of that resolution (default 96)."),
                           QStringLiteral("N"), QStringLiteral("96")};
    QCommandLineOption Scale{QStringLiteral("scale"),
                             QStringLiteral("Draw the whole card at 1, 1.25, 1.5, 2, 3 or 4 "
                                            "times its size (default 1)."),
                             QStringLiteral("S"), QStringLiteral("1")};
    QCommandLineOption BatchFile{QStringLiteral("batch"),
                                 QStringLiteral("Draw one card per record of a JSON Lines or "
                                                "CSV file, - for standard input."),
                                 QStringLiteral("FILE")};
    QCommandLineOption BatchFormat{QStringLiteral("batch-format"),
                                   QStringLiteral("The batch's format: jsonl or csv (default: csv "
                                                  "for a .csv name, else jsonl)."),
                                   QStringLiteral("FORMAT")};
    QCommandLineOption OutDir{QStringLiteral("out-dir"),
                              QStringLiteral("Folder of a batch's pictures (default: the current "
                                             "folder)."),
                              QStringLiteral("DIR"), QStringLiteral(".")};
    // No default value is set, as the number of cores is known only at run time; Run works it out
    // when the option is absent.
    QCommandLineOption Jobs{QStringLiteral("jobs"),
                            QStringLiteral("Cards drawn at once in a batch (default: the number "
                                           "of cores)."),
                            QStringLiteral("N")};
    QCommandLineOption Quiet{QStringLiteral("quiet"),
                             QStringLiteral("No progress bar during a batch.")};

    TOptions() {
        Parser.setApplicationDescription(
            QStringLiteral("Draws Marvolet message cards into picture files."));
        // With this mode -output means --output. In Qt's default mode it would be read as -o with
        // the value "utput".
        Parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        // The order here is the order in which the help lists the options. One left out would be
        // refused by the parser as unknown.
        Parser.addOptions({Help,    Version,     Output,      Format, Quality, Avatar, Nick, Sign,
                           Message, MessageFile, Font,        Width,  Height,  Fixed,  Time, Dpi,
                           Scale,   BatchFile,   BatchFormat, OutDir, Jobs,    Quiet});
    }
};

// Qt's help begins with a usage line of its own, so only what follows its "Options:" heading is
// kept, below the program's two usage lines. The 9 is the length of that heading with its line
// break and must change along with the searched text.
QString HelpText(const TOptions& o) {
    QString text = QStringLiteral("Usage: marvolet-render [options] -o PATH\n"
                                  "       marvolet-render [options] --batch FILE [--out-dir DIR]\n"
                                  "%1\n\nOptions:\n")
                       .arg(o.Parser.applicationDescription());
    const QString help = o.Parser.helpText();
    text += help.mid(help.indexOf(QStringLiteral("Options:\n")) + 9);
    return text;
}

// The option's name is passed without its dashes, which the message adds. Both ends are allowed:
// with a max of 256, 1 and 256 pass, while 0, 257 and text that is no number throw.
int PositiveNumber(const QString& text, const QString& option, int max) {
    int32_t value = 0;
    if (!TryStrToInt(text, value) || value <= 0 || value > max)
        throw TUsageError{QStringLiteral("--%1 needs a number from 1 to %2").arg(option).arg(max)};
    return value;
}

// The card the options describe; the batch's records start from it.
TCardJob JobOf(const TOptions& o) {
    const QCommandLineParser& p = o.Parser;
    TCardJob job;
    // Checked before either is used, so that neither silently wins over the other.
    if (p.isSet(o.Message) && p.isSet(o.MessageFile))
        throw TUsageError{QStringLiteral("--message and --message-file exclude each other")};
    // Without --time the moment stays unset, and a card then takes the clock when it is built.
    if (p.isSet(o.Time)) job.Card.Moment = ParseMoment(p.value(o.Time));
    job.Card.Scale = ParseScale(p.value(o.Scale));
    job.Picture.Scale = job.Card.Scale;
    // Zero is a valid quality, so PositiveNumber cannot be used here. The default of 90 passes
    // through the same check as a given value.
    int32_t quality = 0;
    if (!TryStrToInt(p.value(o.Quality), quality) || quality < 0 || quality > 100)
        throw TUsageError{QStringLiteral("--quality needs a number from 0 to 100")};
    job.Picture.Quality = quality;
    job.Fixed = p.isSet(o.Fixed);
    job.Msg.FacePath = p.value(o.Avatar); // the default is known once the application is
    job.Msg.Nick = p.value(o.Nick);
    job.Msg.Sign = p.value(o.Sign);
    job.Msg.Font = p.value(o.Font);
    // There are three cases: a given text has its line breaks converted, no text at all takes the
    // default lines, each ended by CR LF, and with --message-file the message is left alone
    // because the file is read later.
    if (p.isSet(o.Message))
        job.Msg.MSG = WithCrLf(p.value(o.Message));
    else if (!p.isSet(o.MessageFile))
        job.Msg.MSG =
            Defaults::MessageLines().join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    // A format named here takes precedence: Run looks at the output's name only when --format is
    // absent.
    if (p.isSet(o.Format)) {
        const auto format = PictureFormatOfWord(p.value(o.Format));
        if (!format)
            throw TUsageError{QStringLiteral("--format must be png, bmp, jpeg or webp: %1")
                                  .arg(p.value(o.Format))};
        job.Format = *format;
    }
    return job;
}

// The steps run from cheap to costly: parsing, help and version, the checks of the options, and
// only then the GUI application and the drawing. A usage error found by these checks therefore
// never waits for fonts to load.
int Run(const QStringList& arguments) {
    TOptions o;
    // parse() reports failure to the caller, where Qt's process() would print and exit by itself.
    // An unknown option is refused even beside --help, since this comes first.
    if (!o.Parser.parse(arguments)) throw TUsageError{o.Parser.errorText()};
    if (o.Parser.isSet(o.Help)) {
        Print(stdout, HelpText(o));
        return 0;
    }
    if (o.Parser.isSet(o.Version)) {
        Print(stdout, QStringLiteral("marvolet-render %1\n").arg(QStringLiteral(MARVOLET_VERSION)));
        return 0;
    }
    // Input is named through options alone, so a stray word, such as a path without its -o, is
    // refused rather than ignored.
    if (!o.Parser.positionalArguments().isEmpty())
        throw TUsageError{
            QStringLiteral("unexpected argument '%1'").arg(o.Parser.positionalArguments().first())};
    // Checked now, but kept in a local until the application exists and Screen is set.
    const int ppi = PositiveNumber(o.Parser.value(o.Dpi), QStringLiteral("dpi"), 9600);
    TCardJob job = JobOf(o);
    const bool batch = o.Parser.isSet(o.BatchFile);
    TBatchSettings settings;
    if (batch) {
        if (o.Parser.isSet(o.Output))
            throw TUsageError{QStringLiteral("--batch names its outputs in the records and "
                                             "--out-dir, not with -o")};
        settings.Input = o.Parser.value(o.BatchFile);
        settings.OutDir = o.Parser.value(o.OutDir);
        settings.Quiet = o.Parser.isSet(o.Quiet);
        // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. A
        // given number is limited to 256, not to the cores.
        settings.Jobs = o.Parser.isSet(o.Jobs)
                            ? PositiveNumber(o.Parser.value(o.Jobs), QStringLiteral("jobs"), 256)
                            : int(std::max(1u, std::thread::hardware_concurrency()));
        // A given format is lowered first, so CSV is accepted as csv. Otherwise the name decides
        // without regard to case: CARDS.CSV gives csv, while cards.txt and - give jsonl. The check
        // that follows can thus fail only for a given --batch-format.
        const QString kind =
            o.Parser.isSet(o.BatchFormat)
                ? o.Parser.value(o.BatchFormat).toLower()
                : (settings.Input.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)
                       ? QStringLiteral("csv")
                       : QStringLiteral("jsonl"));
        if (kind != u"csv" && kind != u"jsonl")
            throw TUsageError{QStringLiteral("--batch-format must be jsonl or csv: %1").arg(kind)};
        settings.Csv = kind == u"csv";
        // Only the file's name is passed on; for a batch, reading it is not done in this function.
        settings.MessageFile = o.Parser.value(o.MessageFile);
        settings.Width = o.Parser.value(o.Width);
        settings.Height = o.Parser.value(o.Height);
    } else {
        job.Output = o.Parser.value(o.Output);
        // The option has no default, so this catches both a missing -o and one given an empty
        // path.
        if (job.Output.isEmpty())
            throw TUsageError{QStringLiteral("an output file is needed (-o PATH)")};
        // Standard output has no ending to judge by, so it keeps the job's initial format unless
        // --format is given. With --format png, a name such as card.dat is accepted as it is.
        if (!o.Parser.isSet(o.Format) && job.Output != u"-") {
            const auto format = PictureFormatOfName(job.Output);
            if (!format)
                throw TUsageError{QStringLiteral("the output must end in .bmp, .png, .jpg, .jpeg "
                                                 "or .webp, or --format must name one: %1")
                                      .arg(job.Output)};
            job.Format = *format;
        }
    }

    // Fonts need a GUI application; no display is ever used.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application refers to these for as long as it lives, so they are declared before it. The
    // user's arguments are not among them, as the parser has already dealt with them.
    int argc = 1;
    char name[] = "marvolet-render";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    // This must come before any card is measured, because font heights depend on it.
    Screen.PixelsPerInch = ppi;
    // The default path lies beside the executable, which Qt can locate only through a running
    // application.
    if (!o.Parser.isSet(o.Avatar)) job.Msg.FacePath = Defaults::AvatarPath();
    if (batch) return RunBatch(job, settings);

    // Height first, as the window converts its fields.
    job.Msg.Height = StrToInt(o.Parser.value(o.Height));
    job.Msg.Width = StrToInt(o.Parser.value(o.Width));
    // JobOf left the message empty for this case, so it is filled here, before the drawing.
    if (o.Parser.isSet(o.MessageFile)) job.Msg.MSG = ReadMessageFile(o.Parser.value(o.MessageFile));
    RenderCard(job);
    return 0;
}

// Only the program's own messages reach standard error.
void QuietQt(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

// Everything below reports failure by throwing, and this is the one place where an exception
// becomes a message and an exit status. Qt's messages are silenced first, before the parser or the
// application can write any.
int main(int argc, char* argv[]) {
    qInstallMessageHandler(QuietQt);
    QStringList arguments;
    // The program's own name stays in front, as the parser skips the first entry.
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    try {
        return Run(arguments);
    } catch (const TUsageError& e) {
        // A usage error also points to --help; the other failures print only their own text.
        Print(stderr, QStringLiteral("marvolet-render: %1\nTry 'marvolet-render --help' for more "
                                     "information.\n")
                          .arg(e.Message));
        return ExitUsage;
    } catch (const Exception& e) {
        Print(stderr, FailureText(e) + u'\n');
        return ExitFailure;
    } catch (const std::exception& e) {
        // Text from a standard exception is taken in the local encoding, and Print then writes it
        // as UTF-8.
        Print(stderr, ErrorReportText(QString::fromLocal8Bit(e.what())) + u'\n');
        return ExitFailure;
    }
}
