#pragma once
// Message boxes and file dialogs. Every box and dialog the program shows goes
// through the one backend set here, so tests can answer them and record them;
// by default the backend shows real Qt dialogs.
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

class QWidget;

namespace dialogs {

// Message box flags: icon and buttons.
enum Flags : int {
    kWarningOk = 48,       // warning icon, OK
    kInfoOk = 64,          // information icon, OK
    kInfoOkCancel = 65,    // information icon, OK and Cancel
    kInfoYesNo = 68,       // information icon, Yes and No
};

// The button pressed. Closing a box without a choice gives Cancel (or No).
enum Answer : int { kOk = 1, kCancel = 2, kYes = 6, kNo = 7 };

enum class FileKind { Open, Save };

struct FileRequest {
    FileKind kind = FileKind::Open;
    QString filter;            // "description|pattern|description|pattern..."
    QString defaultExtension;  // without the dot
    QString fileName;          // the name the dialog starts with
    int filterIndex = 0;       // the file type shown first, counted from 0
};

// What the user confirmed: the path, and the file type chosen (from 0).
struct FileChoice {
    FileChoice(QString chosenPath = {}, int chosenFilter = 0) : path(std::move(chosenPath)), filterIndex(chosenFilter) {}
    QString path;
    int filterIndex = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual int messageBox(QWidget* parent, const QString& text, int flags, const QString& title) = 0;
    // The chosen path and file type, or nullopt when the user cancels.
    virtual std::optional<FileChoice> fileDialog(QWidget* parent, const FileRequest& request) = 0;
};

// The real dialogs.
class QtBackend final : public Backend {
public:
    int messageBox(QWidget* parent, const QString& text, int flags, const QString& title) override;
    std::optional<FileChoice> fileDialog(QWidget* parent, const FileRequest& request) override;
};

// Replaces the backend (tests); nullptr restores the real dialogs.
void SetBackend(Backend* backend);

int MessageBox(QWidget* parent, const QString& text, int flags, const QString& title);
std::optional<FileChoice> FileDialog(QWidget* parent, const FileRequest& request);

// "图像文件|*.bmp;*.png|所有文件(*.*)|*.*" -> "图像文件 (*.bmp *.png);;所有文件(*.*) (*)":
// every description/pattern pair becomes one Qt filter, and "*.*" means every file.
QString ToQtFilter(const QString& barFilter);

}  // namespace dialogs

// The main window's common file dialog: kind, filter, default extension and
// file name are set before each run; the file name stays between runs.
class CommonDialog : public QObject {
    Q_OBJECT
public:
    explicit CommonDialog(QWidget* owner, const QString& objectName);

    dialogs::FileKind kind = dialogs::FileKind::Open;
    QString filter;
    QString defaultExtension;
    QString fileName;
    // The file type shown first; after a confirmed run, the one chosen.
    int filterIndex = 0;

    // Shows the dialog; on confirmation fileName holds the chosen path, with the
    // default extension added to a name typed without one. Returns whether confirmed.
    bool run();

private:
    QWidget* owner_;
};
