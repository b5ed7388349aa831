/*
 * Runs the file and font choosers and keeps their last confirmed choice in the dialog objects,
 * which offer it again the next time. A cancelled chooser returns false before any field is
 * written. QtNameFilter() rewrites the form's filter text, and the file chooser splits the result
 * into the list that FilterIndex counts from 1.
 */
#include "Dialogs.h"

#include "Fonts.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include <QFontDialog>
#include <algorithm>

// "BMP|*.bmp|JPEG|*.jpg;*.jpeg" becomes "BMP (*.bmp);;JPEG (*.jpg *.jpeg)". A last description
// without a pattern is dropped, and text without a bar is returned unchanged.
QString QtNameFilter(const QString& filter) {
    const QStringList parts = filter.split(u'|');
    if (parts.size() < 2) return filter;
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << QStringLiteral("%1 (%2)").arg(parts[i],
                                                 QString(parts[i + 1]).replace(u';', u' '));
    return filters.join(QStringLiteral(";;"));
}

template <TFileDialogKind Kind> bool TFileDialog<Kind>::Execute(QWidget* parent) {
    if (Answer) return Answer(*this);
    QFileDialog dialog(parent);
    dialog.setAcceptMode(Kind == TFileDialogKind::Open ? QFileDialog::AcceptOpen
                                                       : QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // Qt's own dialog is built of widgets, so it has the grid layout that the scale row is added
    // to below.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    const QStringList filters = QtNameFilter(Filter).split(QStringLiteral(";;"));
    dialog.setNameFilters(filters);
    if (FilterIndex >= 1 && FilterIndex <= filters.size())
        dialog.selectNameFilter(filters[FilterIndex - 1]);
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    if (!InitialDir.isEmpty()) dialog.setDirectory(InitialDir);
    if (!FileName.isEmpty()) dialog.selectFile(FileName);
    // A save chooses the picture's scale too, on a row of the dialog's own.
    QComboBox* scale = nullptr;
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
        grid && Kind == TFileDialogKind::Save) {
        scale = new QComboBox(&dialog);
        scale->setObjectName(QStringLiteral("ScaleBox"));
        for (const int times : {1, 2, 3})
            scale->addItem(QStringLiteral("%1×").arg(times), times);
        scale->setCurrentIndex(std::clamp(Scale, 1, 3) - 1);
        auto* label = new QLabel(QStringLiteral("倍数："), &dialog);
        label->setBuddy(scale);
        const int row = grid->rowCount();
        grid->addWidget(label, row, 0);
        grid->addWidget(scale, row, 1);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    FileName = dialog.selectedFiles().constFirst();
    // A filter not found in the list gives -1 + 1 = 0, which the range check above treats as
    // nothing to preselect.
    FilterIndex = int(filters.indexOf(dialog.selectedNameFilter())) + 1;
    if (scale) Scale = scale->currentData().toInt();
    return true;
}

// Execute() is defined in this source file, so both kinds are instantiated here for other files to
// link against.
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
