/*
 * Turns exceptions from actions and event delivery into error reports, and restyles the program
 * from ini files in its resources. Guarded() and notify() catch at two levels and both end in
 * ShowException(), which shows a modal box or hands the text to a hook. TrySetStyle() finds the
 * named ini file and passes it to Apply(), which sets the base style before the palette.
 * Application stays null until the constructor's body runs.
 */
#include "Application.h"

#include "Errors.h"

#include <QDir>
#include <QMessageBox>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    Application = this;
}

void TApplication::Guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        ShowException(e);
    }
}

void TApplication::ShowException(const std::exception& error) {
    // A message of the program's own Exception type is taken as it is; what() of other exceptions
    // is bytes, decoded in the local 8-bit encoding.
    const auto* own = dynamic_cast<const Exception*>(&error);
    const QString text =
        ErrorReportText(own ? own->Message() : QString::fromLocal8Bit(error.what()));
    if (ErrorReportHook) {
        ErrorReportHook(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, Title, text, QMessageBox::Ok, activeWindow());
    box.exec();
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowException(e);
        // True tells Qt the event was handled, as the failed handler left no result to pass on.
        return true;
    }
}

namespace TStyleManager {

namespace {

void Apply(QSettings& style) {
    // create() gives null for an unknown name, and the current style then stays.
    if (QStyle* base = QStyleFactory::create(style.value(QStringLiteral("Style/Base")).toString()))
        QApplication::setStyle(base);
    // Starting again from the style's standard palette drops the colours of a style applied
    // earlier and leaves defaults for keys the ini file lacks.
    QPalette palette = QApplication::style()->standardPalette();
    const std::pair<const char*, QPalette::ColorRole> roles[] = {
        {"Window", QPalette::Window},
        {"WindowText", QPalette::WindowText},
        {"Base", QPalette::Base},
        {"AlternateBase", QPalette::AlternateBase},
        {"Text", QPalette::Text},
        {"Button", QPalette::Button},
        {"ButtonText", QPalette::ButtonText},
        {"Highlight", QPalette::Highlight},
        {"HighlightedText", QPalette::HighlightedText},
        {"ToolTipBase", QPalette::ToolTipBase},
        {"ToolTipText", QPalette::ToolTipText},
        {"Light", QPalette::Light},
        {"Mid", QPalette::Mid},
        {"Dark", QPalette::Dark},
    };
    for (const auto& [key, role] : roles) {
        const QString value =
            style.value(QStringLiteral("Palette/") + QLatin1String(key)).toString();
        // Without a group, setColor() fills the active, inactive and disabled groups alike, so the
        // Disabled/ colour must be set after it.
        if (!value.isEmpty()) palette.setColor(role, QColor(value));
        const QString disabled =
            style.value(QStringLiteral("Disabled/") + QLatin1String(key)).toString();
        if (!disabled.isEmpty()) palette.setColor(QPalette::Disabled, role, QColor(disabled));
    }
    QApplication::setPalette(palette);
}

} // namespace

bool TrySetStyle(const QString& name) {
    const QDir styles(QStringLiteral(":/styles"));
    for (const QString& file : styles.entryList({QStringLiteral("*.ini")}, QDir::Files)) {
        if (QFileInfo(file).completeBaseName().compare(name, Qt::CaseInsensitive) != 0) continue;
        QSettings style(styles.filePath(file), QSettings::IniFormat);
        Apply(style);
        return true;
    }
    const QString text = QStringLiteral("Style '%1' not found").arg(name);
    if (NotFoundHook) {
        NotFoundHook(text);
    } else {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text,
                        QMessageBox::Close);
        box.exec();
    }
    return false;
}

} // namespace TStyleManager
