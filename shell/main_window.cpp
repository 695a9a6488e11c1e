#include "shell/main_window.h"

#include "ui/canvas.h"
#include "ui/dialogs.h"
#include "ui/enter_presses_button.h"
#include "ui/place.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>

namespace {
// The files a drag carries, in the order it lists them, when they may be
// dropped on the main window; else none. Taken: local files (a file manager
// sends them as file: URLs), offered for copying, since a move would have the
// file manager delete them. Refused: text, remote URLs, folders, a drag that
// mixes them with files, and any drag while a modal window (the editor, a
// message box) blocks the main window. Qt's platform layer already keeps
// drags from a blocked window; the check here does not depend on it.
QStringList DroppableFiles(const QDropEvent& event)
{
    if (QApplication::activeModalWidget() || !(event.possibleActions() & Qt::CopyAction) ||
        !event.mimeData()->hasUrls())
        return {};
    QStringList paths;
    for (const QUrl& url : event.mimeData()->urls()) {
        const QString path = url.toLocalFile();
        if (path.isEmpty() || QFileInfo(path).isDir())
            return {};
        paths << path;
    }
    return paths;
}
}  // namespace

MainWindow::MainWindow(AppState& appState) : state(appState)
{
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Vantrel"));
    setFixedSize(kClientSize);
    move(50, 50);

    分组框2 = Place<QGroupBox>(this, "分组框2", {6, 18, 114, 198}, QStringLiteral("图像文件预览"));
    位图画板1 = new Canvas(分组框2, "位图画板1", {15, 18}, {84, 84});
    位图画板2 = new Canvas(分组框2, "位图画板2", {15, 105}, {84, 84});
    位图画板1->setBackgroundPlacement(Canvas::Placement::FitCentred);
    位图画板2->setBackgroundPlacement(Canvas::Placement::FitCentred);

    分组框3 = Place<QGroupBox>(this, "分组框3", {132, 18, 114, 102}, QStringLiteral("图标效果"));
    图标画板1 = new Canvas(分组框3, "图标画板1", {12, 30}, {16, 16});
    标签1 = Place<QLabel>(分组框3, "标签1", {60, 31, 42, 18}, QStringLiteral("16×16"));
    // Right below the 16x16 preview (rows 30 to 45), so that the two-image
    // form shows both results whole; at y 44, where it was first placed, it
    // covered that preview's bottom two rows.
    图标画板2 = new Canvas(分组框3, "图标画板2", {12, 46}, {32, 32});
    标签2 = Place<QLabel>(分组框3, "标签2", {60, 69, 42, 18}, QStringLiteral("32×32"));
    标签1->hide();
    标签2->hide();

    分组框1 = Place<QGroupBox>(this, "分组框1", {132, 132, 114, 84}, QStringLiteral("图标格式"));
    单选框1 = Place<QRadioButton>(分组框1, "单选框1", {6, 21, 84, 18}, QStringLiteral("单16×16"));
    单选框2 = Place<QRadioButton>(分组框1, "单选框2", {6, 39, 84, 18}, QStringLiteral("单32×32"));
    单选框3 = Place<QRadioButton>(分组框1, "单选框3", {6, 57, 102, 18}, QStringLiteral("16×16,32×32"));
    auto* formats = new QButtonGroup(this);
    for (QRadioButton* radio : {单选框1, 单选框2, 单选框3})
        formats->addButton(radio);

    选择图片 = Place<QPushButton>(this, "选择图片", {258, 24, 66, 24}, QStringLiteral("选择图片"));
    转换 = Place<QPushButton>(this, "转换", {258, 53, 66, 24}, QStringLiteral("转　　换"));
    编辑 = Place<QPushButton>(this, "编辑", {258, 82, 66, 24}, QStringLiteral("编　　辑"));
    保存 = Place<QPushButton>(this, "保存", {258, 111, 66, 24}, QStringLiteral("保存图标"));
    清除 = Place<QPushButton>(this, "清除", {258, 140, 66, 24}, QStringLiteral("清    除"));
    退出 = Place<QPushButton>(this, "退出", {258, 186, 66, 24}, QStringLiteral("退　　出"));

    通用对话框1 = new CommonDialog(this, QStringLiteral("通用对话框1"));
    通用对话框1->filter = QStringLiteral("图像文件|*.bmp;*.jpg;*.gif;*.tif;*.pcx;*.ico;*.cur;*.png");
    // Picture files can be dropped anywhere on the window; its controls pass
    // drops on to it.
    setAcceptDrops(true);

    EnterPressesButton::InstallOn(*this);

    connect(退出, &QPushButton::clicked, this, [] { EndProgram(0); });

    // Created: nothing converted yet.
    state.OutputIcon.clear();
}

std::optional<IconSize> MainWindow::format() const
{
    if (单选框1->isChecked())
        return IconSize::Single16;
    if (单选框2->isChecked())
        return IconSize::Single32;
    if (单选框3->isChecked())
        return IconSize::Both;
    return std::nullopt;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Whatever happens, the window itself stays: OK ends the whole program.
    event->ignore();
    if (dialogs::MessageBox(this, QStringLiteral("确认要关闭本软件吗?---BY Dorvik"), dialogs::kInfoOkCancel,
                            QStringLiteral("Vantrel")) == dialogs::kOk)
        EndProgram(0);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt carries this answer over to the moves that follow.
    if (DroppableFiles(*event).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    const QStringList paths = DroppableFiles(*event);
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    const bool onSecondPreview = 位图画板2->rect().contains(位图画板2->mapFrom(this, event->position().toPoint()));
    // Reported after the drop returns: the file manager waits for the drop's
    // answer, and the handler may show a modal message box.
    QMetaObject::invokeMethod(
        this, [this, paths, onSecondPreview] { emit filesDropped(paths, onSecondPreview); }, Qt::QueuedConnection);
}
