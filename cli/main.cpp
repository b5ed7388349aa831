// marvolet-render: draws a message card into a BMP or PNG file, no window.
#include "BmpCodec.h"
#include "Defaults.h"
#include "DrawPicMessage.h"
#include "Graphics.h"
#include "SysUtils.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTextStream>

#include <cstdio>

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

struct TUsageError {
    QString Message;
};

void Print(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// Every kind of line break becomes CR LF, as the window's memo gives them.
QString WithCrLf(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

QString ReadMessageFile(const QString& path) {
    QFile file;
    const bool stdinput = path == QStringLiteral("-");
    const bool opened = stdinput ? file.open(stdin, QIODevice::ReadOnly)
                                 : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) throw FileOpenError(QFileInfo(path).absoluteFilePath(), file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw StreamReadError();
    return WithCrLf(QString::fromUtf8(bytes));
}

void WritePng(const QImage& image, const QString& path) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) throw StreamWriteError();
    SaveBytesToFile(path, bytes);
}

int Run(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws a Marvolet message card into a picture file."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("Picture to write: .bmp or .png."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption avatar(QStringLiteral("avatar"),
                                    QStringLiteral("Avatar BMP file (default: %1).")
                                        .arg(QStringLiteral("素材/avatar.bmp beside the program")),
                                    QStringLiteral("PATH"));
    const QCommandLineOption nick(QStringLiteral("nick"), QStringLiteral("Nickname."),
                                  QStringLiteral("TEXT"), Defaults::Nick);
    const QCommandLineOption sign(QStringLiteral("sign"), QStringLiteral("Signature."),
                                  QStringLiteral("TEXT"), Defaults::Sign);
    const QCommandLineOption message(QStringLiteral("message"), QStringLiteral("Message text."),
                                     QStringLiteral("TEXT"));
    const QCommandLineOption messageFile(
        QStringLiteral("message-file"),
        QStringLiteral("Read the message from a UTF-8 file, - for standard input."),
        QStringLiteral("PATH"));
    const QCommandLineOption font(QStringLiteral("font"), QStringLiteral("Font face."),
                                  QStringLiteral("FACE"), Defaults::FontFace);
    const QCommandLineOption width(QStringLiteral("width"), QStringLiteral("Picture width."),
                                   QStringLiteral("TEXT"), Defaults::WidthText);
    const QCommandLineOption height(QStringLiteral("height"),
                                    QStringLiteral("Picture height (used with --fixed)."),
                                    QStringLiteral("TEXT"), Defaults::HeightText);
    const QCommandLineOption fixed(QStringLiteral("fixed"),
                                   QStringLiteral("Draw at the given width and height instead of "
                                                  "fitting the picture to its texts."));
    const QCommandLineOption time(QStringLiteral("time"),
                                  QStringLiteral("Moment of drawing, ISO 8601 (default: now)."),
                                  QStringLiteral("ISO-8601"));
    const QCommandLineOption dpi(QStringLiteral("dpi"),
                                 QStringLiteral("Logical resolution for font sizes (default 96)."),
                                 QStringLiteral("N"), QStringLiteral("96"));
    parser.addOptions({help, version, output, avatar, nick, sign, message, messageFile, font, width,
                       height, fixed, time, dpi});

    if (!parser.parse(arguments)) throw TUsageError{parser.errorText()};
    if (parser.isSet(help)) {
        Print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(version)) {
        Print(stdout, QStringLiteral("marvolet-render %1\n").arg(QStringLiteral(MARVOLET_VERSION)));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        throw TUsageError{
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first())};
    const QString out = parser.value(output);
    if (out.isEmpty()) throw TUsageError{QStringLiteral("an output file is needed (-o PATH)")};
    const QString suffix = QFileInfo(out).suffix().toLower();
    if (suffix != QStringLiteral("bmp") && suffix != QStringLiteral("png"))
        throw TUsageError{QStringLiteral("the output must end in .bmp or .png: %1").arg(out)};
    if (parser.isSet(message) && parser.isSet(messageFile))
        throw TUsageError{QStringLiteral("--message and --message-file exclude each other")};
    if (parser.isSet(time)) {
        const QDateTime moment = QDateTime::fromString(parser.value(time), Qt::ISODateWithMs);
        if (!moment.isValid())
            throw TUsageError{QStringLiteral("not an ISO 8601 time: %1").arg(parser.value(time))};
        const QDateTime local = moment.toLocalTime();
        SetClock([local] { return local; });
    }
    int32_t ppi = 0;
    if (!TryStrToInt(parser.value(dpi), ppi) || ppi <= 0 || ppi > 9600)
        throw TUsageError{QStringLiteral("--dpi needs a resolution from 1 to 9600")};
    Screen.PixelsPerInch = ppi;

    TPicMSG request;
    request.FacePath = parser.isSet(avatar) ? parser.value(avatar) : Defaults::AvatarPath();
    request.Height = StrToInt(parser.value(height));
    request.Width = StrToInt(parser.value(width));
    request.Nick = parser.value(nick);
    request.Sign = parser.value(sign);
    if (parser.isSet(messageFile))
        request.MSG = ReadMessageFile(parser.value(messageFile));
    else if (parser.isSet(message))
        request.MSG = WithCrLf(parser.value(message));
    else
        request.MSG =
            Defaults::MessageLines().join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    request.Font = parser.value(font);

    const std::unique_ptr<TBitmap> picture = BuildPicMessage(request, !parser.isSet(fixed));
    if (suffix == QStringLiteral("png"))
        WritePng(picture->Image(), out);
    else
        picture->SaveToFile(out);
    return 0;
}

// Only the program's own messages reach standard error.
void QuietQt(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) Print(stderr, message + u'\n');
}

} // namespace

int main(int argc, char* argv[]) {
    // Fonts need a GUI application; no display is ever used.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(QuietQt);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("marvolet-render"));
    try {
        return Run(QGuiApplication::arguments());
    } catch (const TUsageError& e) {
        Print(stderr, QStringLiteral("marvolet-render: %1\nTry 'marvolet-render --help' for more "
                                     "information.\n")
                          .arg(e.Message));
        return ExitUsage;
    } catch (const Exception& e) {
        Print(stderr, ErrorReportText(e.Message()) + u'\n');
        return ExitFailure;
    } catch (const std::exception& e) {
        Print(stderr, ErrorReportText(QString::fromLocal8Bit(e.what())) + u'\n');
        return ExitFailure;
    }
}
