#pragma once
// The main window: the format choice, the source previews, the result
// previews and the workflow buttons, at their fixed design positions.
#include "shell/app_state.h"

#include <QWidget>

class Canvas;
class CommonDialog;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(AppState& state);

    AppState& state;

    QGroupBox* 分组框2;
    Canvas* 位图画板1;
    Canvas* 位图画板2;
    QGroupBox* 分组框3;
    Canvas* 图标画板1;
    QLabel* 标签1;
    Canvas* 图标画板2;
    QLabel* 标签2;
    QGroupBox* 分组框1;
    QRadioButton* 单选框1;
    QRadioButton* 单选框2;
    QRadioButton* 单选框3;
    QPushButton* 选择图片;
    QPushButton* 转换;
    QPushButton* 编辑;
    QPushButton* 保存;
    QPushButton* 清除;
    QPushButton* 退出;
    CommonDialog* 通用对话框1;

    // The checked format radio button, tested in the order 单选框1, 单选框2, 单选框3.
    std::optional<IconSize> format() const;

    // The client area that the 340 x 253 outer size leaves on a typical frame.
    static constexpr QSize kClientSize{332, 226};

signals:
    // Picture files dropped on the window, in the order the drop lists them,
    // reported once the drop is over; `onSecondPreview` when it landed on 位图画板2.
    void filesDropped(const QStringList& paths, bool onSecondPreview);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};
