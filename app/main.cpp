// Marvolet: composes chat-message card pictures.
#include "Application.h"
#include "FontConfigWarmUp.h"
#include "Graphics.h"
#include "Unit1.h"

#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QTranslator>

#include <cstdio>
#include <cstring>

namespace {

// --help and --version answer without opening a window; the program takes
// no other arguments.
bool AnsweredFromTheCommandLine(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs("Usage: marvolet\n"
                       "Composes a picture in the manner of a chat message card, in a window.\n"
                       "The card's date follows LANG and LC_TIME; marvolet-render draws cards\n"
                       "without a window.\n\n"
                       "  -h, --help  Show this help and exit.\n"
                       "  --version   Show the version and exit.\n",
                       stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("marvolet " MARVOLET_VERSION "\n", stdout);
            return true;
        }
    }
    return false;
}

// Qt's own texts (dialogs, their buttons, the message box's OK) in the
// user's language.
void LoadQtTranslations(QApplication& app) {
    auto* qt = new QTranslator(&app);
    if (qt->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(qt);
}

// The icon, read as the PNG it is: Qt's usual way loads every image plugin
// to find out.
QImage ReadIcon() {
    QImageReader reader(QStringLiteral(":/icons/marvolet.png"), "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

} // namespace

int main(int argc, char* argv[]) {
    if (AnsweredFromTheCommandLine(argc, argv)) return 0;
    TFontConfigWarmUp fonts; // meanwhile, the window system starts
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Marvolet"));
    QApplication::setApplicationVersion(QStringLiteral(MARVOLET_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("marvolet"));
    fonts.Wait();
    LoadQtTranslations(app);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        Screen.PixelsPerInch = qRound(screen->logicalDotsPerInch());
    TStyleManager::TrySetStyle(QStringLiteral("Light"));
    app.Title = QStringLiteral("Marvolet");
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(ReadIcon())));
    TForm1* form = app.CreateForm<TForm1>();
    form->show();
    const int result = QApplication::exec();
    delete form;
    return result;
}
