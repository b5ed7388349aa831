// The window's common dialogs; Execute() says whether the user confirmed.
// Each has an Answer seam: when set, it stands in for the person.
#pragma once

#include <QFont>
#include <QString>

#include <functional>

class QWidget;

// A filter written as "description|pattern|description|pattern...", as the
// form describes it, in Qt's "description (pattern);;..." form.
QString QtNameFilter(const QString& filter);

enum class TFileDialogKind { Open, Save };

// A file chooser that matches its filter without regard to case, neither
// requires the file to exist nor asks before overwriting, and appends no
// extension.
template <TFileDialogKind Kind> class TFileDialog {
public:
    QString Filter;
    QString InitialDir;
    QString FileName;    // the name offered first, then the one chosen
    int FilterIndex = 1; // the filter offered first, then the one chosen; from 1
    // Saving: the scale offered first (1, 2 or 3 times), then the one chosen.
    int Scale = 1;
    bool Execute(QWidget* parent);
    static inline std::function<bool(TFileDialog&)> Answer;
};

using TOpenDialog = TFileDialog<TFileDialogKind::Open>;
using TSaveDialog = TFileDialog<TFileDialogKind::Save>;

class TFontDialog {
public:
    TFontDialog();
    QFont Font; // the last confirmed font
    bool Execute(QWidget* parent);
    static inline std::function<bool(TFontDialog&)> Answer;
};
