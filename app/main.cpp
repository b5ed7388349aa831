// Marvolet: composes chat-message card pictures.
#include "Application.h"
#include "Graphics.h"
#include "Unit1.h"

#include <QIcon>
#include <QScreen>

int main(int argc, char* argv[]) {
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Marvolet"));
    QApplication::setApplicationVersion(QStringLiteral(MARVOLET_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("marvolet"));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        Screen.PixelsPerInch = qRound(screen->logicalDotsPerInch());
    TStyleManager::TrySetStyle(QStringLiteral("Light"));
    app.Title = QStringLiteral("Marvolet");
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/marvolet.png")));
    TForm1* form = app.CreateForm<TForm1>();
    form->show();
    const int result = QApplication::exec();
    delete form;
    return result;
}
