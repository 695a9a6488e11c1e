/*
 * Routes the message boxes and file dialogs asked for here through one replaceable backend, and
 * supplies the Qt one used when none is set. A call to MessageBox or FileDialog picks the backend
 * at that moment, so a swap takes effect from the next call on. CommonDialog packs its fields into
 * a request, and writes the answer back into them only on confirmation.
 */
#include "ui/dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>
#include <QWidget>

#include <algorithm>

namespace dialogs {
namespace {
// Not owned: whoever sets it must keep it alive until it is replaced or reset to null.
Backend* g_backend = nullptr;

Backend& Current()
{
    static QtBackend real;
    return g_backend ? *g_backend : real;
}
}  // namespace

void SetBackend(Backend* backend) { g_backend = backend; }

int MessageBox(QWidget* parent, const QString& text, int flags, const QString& title)
{
    return Current().messageBox(parent, text, flags, title);
}

std::optional<FileChoice> FileDialog(QWidget* parent, const FileRequest& request)
{
    return Current().fileDialog(parent, request);
}

QString ToQtFilter(const QString& barFilter)
{
    // Empty parts are kept here, so an empty description can't shift the pairs out of step.
    const QStringList parts = barFilter.split(u'|');
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        for (QString& p : patterns)
            if (p.trimmed() == QLatin1String("*.*"))
                p = QStringLiteral("*");
        // The two-argument arg() fills both places at once, so a %2 inside a description stays as
        // typed.
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(u' '));
    }
    if (parts.size() % 2 == 1 && !parts.last().isEmpty())  // a lone pattern without description
        filters << parts.last();
    return filters.join(QStringLiteral(";;"));
}

int QtBackend::messageBox(QWidget* parent, const QString& text, int flags, const QString& title)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setText(text);
    switch (flags) {
    case kWarningOk:
        box.setIcon(QMessageBox::Warning);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case kInfoOkCancel:
        box.setIcon(QMessageBox::Information);
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case kInfoYesNo:
        box.setIcon(QMessageBox::Information);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    case kInfoOk:
    default:
        box.setIcon(QMessageBox::Information);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok: return kOk;
    case QMessageBox::Yes: return kYes;
    case QMessageBox::No: return kNo;
    // A Yes/No box has no Cancel button, so any other result has to count as No.
    default: return flags == kInfoYesNo ? kNo : kCancel;
    }
}

std::optional<FileChoice> QtBackend::fileDialog(QWidget* parent, const FileRequest& request)
{
    const bool save = request.kind == FileKind::Save;
    // Qt's own dialog, so that it looks and speaks the same on every desktop.
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    const QStringList types = ToQtFilter(request.filter).split(QStringLiteral(";;"));
    dialog.setNameFilters(types);
    if (request.filterIndex > 0 && request.filterIndex < types.size())
        dialog.selectNameFilter(types[request.filterIndex]);
    dialog.setDefaultSuffix(request.defaultExtension);
    if (!request.fileName.isEmpty()) {
        // A bare name has the working directory as its folder. If the folder is gone, the dialog
        // keeps its own starting folder and the name is still filled in.
        const QFileInfo info(request.fileName);
        if (info.dir().exists())
            dialog.setDirectory(info.dir());
        dialog.selectFile(info.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // indexOf gives -1 for a filter that is not in the list, which becomes 0.
    return FileChoice(dialog.selectedFiles().constFirst(), std::max(0, int(types.indexOf(dialog.selectedNameFilter()))));
}

}  // namespace dialogs

CommonDialog::CommonDialog(QWidget* owner, const QString& objectName)
    : QObject(owner), owner_(owner)
{
    setObjectName(objectName);
}

bool CommonDialog::run()
{
    // The order must match FileRequest's fields: three are strings, so swapping them would still
    // compile.
    const auto chosen = dialogs::FileDialog(owner_, {kind, filter, defaultExtension, fileName, filterIndex});
    if (!chosen)
        return false;
    QString path = chosen->path;
    filterIndex = chosen->filterIndex;
    // With "ico" as the default, "logo" becomes "logo.ico" while "logo.png" stays. Doing it here
    // makes it hold for a backend that adds no suffix itself.
    if (!path.isEmpty() && !defaultExtension.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += u'.' + defaultExtension;
    fileName = path;
    return true;
}
