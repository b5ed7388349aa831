#include "Dialogs.h"

#include "Fonts.h"

#include <QFileDialog>
#include <QFontDialog>

QString QtNameFilter(const QString& filter) {
    const qsizetype bar = filter.indexOf(u'|');
    if (bar < 0) return filter;
    return QStringLiteral("%1 (%2)").arg(filter.left(bar), filter.mid(bar + 1).replace(u';', u' '));
}

namespace {

// The file dialog both file choosers use: it matches the filter without
// regard to case, asks nothing and appends no extension.
bool RunFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& filter,
                   const QString& initialDir, QString& fileName) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilter(QtNameFilter(filter));
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!initialDir.isEmpty()) dialog.setDirectory(initialDir);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    fileName = dialog.selectedFiles().constFirst();
    return true;
}

} // namespace

bool TOpenDialog::Execute(QWidget* parent) {
    if (Answer) return Answer(*this);
    return RunFileDialog(parent, QFileDialog::AcceptOpen, Filter, InitialDir, FileName);
}

bool TSaveDialog::Execute(QWidget* parent) {
    if (Answer) return Answer(*this);
    return RunFileDialog(parent, QFileDialog::AcceptSave, Filter, InitialDir, FileName);
}

TFontDialog::TFontDialog() : Font(ResolveFont(QStringLiteral("MS Sans Serif"), 11)) {}

bool TFontDialog::Execute(QWidget* parent) {
    if (Answer) return Answer(*this);
    bool confirmed = false;
    const QFont chosen = QFontDialog::getFont(&confirmed, Font, parent);
    if (confirmed) Font = chosen;
    return confirmed;
}
