// The application object: title, style, form creation, and the one place
// where a failed action is caught and reported.
#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    // Names the task-bar entry and titles the error reports.
    QString Title = QStringLiteral("Marvolet");

    // Creates a form and runs its creation handler; an error there is
    // reported and the form is kept.
    template <class TForm> TForm* CreateForm() {
        auto* form = new TForm();
        Guarded([form] { form->FormCreate(form); });
        return form;
    }

    // The dispatch of every handler: runs it, and an exception it raises
    // ends it and is reported. Handlers are wired through here so that no
    // error unwinds through Qt's frames; notify() is the backstop.
    void Guarded(const std::function<void()>& action);

    // The modal error box: error icon, OK button, the application's title.
    void ShowException(const std::exception& error);

    // Replaces the error box, so tests can read what would be shown.
    static inline std::function<void(const QString& text)> ErrorReportHook;

    bool notify(QObject* receiver, QEvent* event) override;
};

extern TApplication* Application;

// Visual styles carried among the program's resources (":/styles/NAME.ini").
namespace TStyleManager {
// Applies the style of that name, compared without regard to case; when
// there is none, shows "Style '%s' not found" and keeps the default look.
bool TrySetStyle(const QString& name);
// Replaces the not-found dialog, for tests.
inline std::function<void(const QString& text)> NotFoundHook;
} // namespace TStyleManager
