#include "Dialogs.h"

#include "Fonts.h"

#include <QFileDialog>
#include <QFontDialog>

QString QtNameFilter(const QString& filter) {
    const qsizetype bar = filter.indexOf(u'|');
    if (bar < 0) return filter;
    return QStringLiteral("%1 (%2)").arg(filter.left(bar), filter.mid(bar + 1).replace(u';', u' '));
}

template <TFileDialogKind Kind> bool TFileDialog<Kind>::Execute(QWidget* parent) {
    if (Answer) return Answer(*this);
    QFileDialog dialog(parent);
    dialog.setAcceptMode(Kind == TFileDialogKind::Open ? QFileDialog::AcceptOpen
                                                       : QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilter(QtNameFilter(Filter));
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!InitialDir.isEmpty()) dialog.setDirectory(InitialDir);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    FileName = dialog.selectedFiles().constFirst();
    return true;
}

template class TFileDialog<TFileDialogKind::Open>;
template class TFileDialog<TFileDialogKind::Save>;

TFontDialog::TFontDialog() : Font(ResolveFont(QStringLiteral("MS Sans Serif"), 11)) {}

bool TFontDialog::Execute(QWidget* parent) {
    if (Answer) return Answer(*this);
    bool confirmed = false;
    const QFont chosen = QFontDialog::getFont(&confirmed, Font, parent);
    if (confirmed) Font = chosen;
    return confirmed;
}
