#include "editor/editor_window.h"

#include "shell/main_window.h"
#include "ui/canvas.h"
#include "ui/colour_picker.h"
#include "ui/dialogs.h"
#include "ui/enter_presses_button.h"
#include "ui/files.h"
#include "picture/picture.h"
#include "ui/place.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QUndoCommand>

#include <algorithm>
#include <utility>

namespace {
// Cells per side and cell pitch of the grid shown for an ActiveSize.
struct GridGeometry {
    int n;
    int pitch;
};
constexpr GridGeometry GeometryFor(int size) { return size == 1 ? GridGeometry{16, 16} : GridGeometry{32, 8}; }

// The drawing area of 画板1: 16 cells of 16 pixels or 32 cells of 8.
constexpr int kGridPixels = 256;

// One stroke in the editor's history: the cells it changed on one size, as
// they were before it and after it. Both ways go through the cell painter.
class StrokeStep : public QUndoCommand {
public:
    StrokeStep(EditorWindow& editor, int size, std::vector<EditorWindow::CellEdit> cells)
        : editor_(editor), size_(size), cells_(std::move(cells))
    {
    }
    void undo() override { Put(&EditorWindow::CellEdit::before); }
    void redo() override
    {
        // The stroke itself painted the cells before it was kept.
        if (std::exchange(firstRedo_, false))
            return;
        Put(&EditorWindow::CellEdit::after);
    }

private:
    void Put(EditorWindow::Cell EditorWindow::CellEdit::*which)
    {
        editor_.ShowSize(size_);
        for (const EditorWindow::CellEdit& edit : cells_)
            editor_.PutCell(size_, edit.col, edit.row, edit.*which);
    }

    EditorWindow& editor_;
    int size_;
    std::vector<EditorWindow::CellEdit> cells_;
    bool firstRedo_ = true;
};

}  // namespace

EditorWindow::EditorWindow(MainWindow& main)
    : QDialog(&main), mainWindow(main), state(main.state)
{
    setObjectName(QStringLiteral("EditorWindow"));
    setWindowTitle(QStringLiteral("图标编辑"));
    setFixedSize(kClientSize);
    move(50, 50);
    // Moves over the window's own surface end a stroke.
    setMouseTracking(true);

    画板1 = new Canvas(this, QStringLiteral("画板1"), {6, 6}, {258, 258}, 1);
    画板1->setBackColour(kCanvasBackColour);
    画板1->setOutlinePen(QPen(ToQColor(kGridLineColour), 1));
    画板1->setFillColour(kCanvasBackColour);
    // The painting cursor is design data; its tip, the hot spot, is the top-left pixel.
    画板1->setCursor(QCursor(QPixmap(QStringLiteral(":/vantrel/paint_cursor.png")), 0, 0));

    外形框1 = Place<QFrame>(this, "外形框1", {270, 6, 126, 108});
    外形框1->setFrameStyle(QFrame::Box | QFrame::Plain);
    画板2 = new Canvas(外形框1, QStringLiteral("画板2"), {18, 15}, {22, 22}, 3);
    标签1 = Place<QLabel>(外形框1, "标签1", {60, 15, 46, 24}, QStringLiteral("16x16 true"));
    外形框2 = Place<QFrame>(外形框1, "外形框2", {7, 53, 113, 2});
    外形框2->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    画板3 = new Canvas(外形框1, QStringLiteral("画板3"), {12, 62}, {38, 38}, 3);
    标签2 = Place<QLabel>(外形框1, "标签2", {60, 70, 46, 24}, QStringLiteral("32x32 true"));
    // "16x16 true" is wider than its 46-pixel label: it breaks after the size,
    // in a font small enough for two lines in 24 pixels.
    QFont tabFont = font();
    tabFont.setPixelSize(10);
    for (QLabel* label : {标签1, 标签2}) {
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setFont(tabFont);
        SetTextColour(label, kUnselectedTextColour);
        label->installEventFilter(this);
    }

    分组框1 = Place<QGroupBox>(this, "分组框1", {270, 120, 126, 36}, QStringLiteral("画笔颜色"));
    单选框1 = Place<QRadioButton>(分组框1, "单选框1", {6, 14, 56, 18}, QStringLiteral("透明色"));
    单选框2 = Place<QRadioButton>(分组框1, "单选框2", {66, 14, 56, 18}, QStringLiteral("调色板"));
    单选框1->setChecked(true);

    颜色选择器1 = new ColourPicker(this, QStringLiteral("颜色选择器1"), {288, 162}, {90, 24});
    颜色选择器1->hide();

    按钮1 = Place<QPushButton>(this, "按钮1", {278, 232, 50, 24}, QStringLiteral("确定"));
    按钮2 = Place<QPushButton>(this, "按钮2", {344, 232, 50, 24}, QStringLiteral("取消"));
    // Neither is the dialog's default: Enter on another control must not
    // commit or discard. Enter on 确定 or 取消 itself presses it.
    for (QPushButton* button : {按钮1, 按钮2})
        button->setAutoDefault(false);
    EnterPressesButton::InstallOn(*this);

    connect(单选框2, &QRadioButton::clicked, this, [this] {
        if (单选框2->isChecked())
            颜色选择器1->show();
    });
    connect(画板1, &Canvas::leftPressed, this, &EditorWindow::StartStroke);
    connect(画板1, &Canvas::mouseMoved, this, [this](int x, int y) {
        if (state.Painting)
            PaintCell(x, y);
    });
    connect(画板1, &Canvas::leftReleased, this, &EditorWindow::EndStroke);
    connect(按钮1, &QPushButton::clicked, this, &EditorWindow::Commit);
    connect(按钮2, &QPushButton::clicked, this, &EditorWindow::Discard);

    AddHistoryKeys();
    SetUp();
}

void EditorWindow::AddHistoryKeys()
{
    auto* undo = new QAction(this);
    undo->setShortcuts(QKeySequence::Undo);
    connect(undo, &QAction::triggered, this, &EditorWindow::Undo);
    addAction(undo);
    // Redo takes the platform's keys and both Ctrl+Y and Ctrl+Shift+Z: not
    // every desktop binds both, and users come from all of them.
    QList<QKeySequence> redoKeys = QKeySequence::keyBindings(QKeySequence::Redo);
    for (const QKeySequence& key : {QKeySequence(Qt::CTRL | Qt::Key_Y), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)})
        if (!redoKeys.contains(key))
            redoKeys << key;
    auto* redo = new QAction(this);
    redo->setShortcuts(redoKeys);
    connect(redo, &QAction::triggered, this, &EditorWindow::Redo);
    addAction(redo);
}

void EditorWindow::SetUp()
{
    // The design colours, read before any label is recoloured.
    state.LabelBackColour = BackColour(标签1);
    state.CanvasBackColour = 画板1->backColour();

    const std::optional<IconSize> format = mainWindow.format();
    const int size = format == IconSize::Single32 ? 2 : 1;
    QLabel* tab = size == 2 ? 标签2 : 标签1;
    DrawGrid(size);
    SetBackColour(tab, kSelectedBackColour);
    SetTextColour(tab, kSelectedTextColour);
    state.ActiveSize = size;

    if (format == IconSize::Single16) {
        画板3->hide();
        标签2->hide();
    } else if (format == IconSize::Single32) {
        画板2->hide();
        标签1->hide();
    }
    BuildEditIcons();
}

void EditorWindow::BuildEditIcons()
{
    const std::optional<IconSize> format = mainWindow.format();
    if (format == IconSize::Single16 || format == IconSize::Both) {
        state.EditIcon16 = SingleIconFrom(state.OutputIcon, 16);
        // The 16x16 preview is drawn once; painting then sets its pixels.
        画板2->drawPicture(DecodePicture(ToQByteArray(state.EditIcon16)), 0, 0);
    }
    if (format == IconSize::Single32 || format == IconSize::Both) {
        state.EditIcon32 = SingleIconFrom(state.OutputIcon, 32);
        画板3->setBackgroundPicture(ToQByteArray(state.EditIcon32));
    }
    for (int size : {1, 2})
        ShowTransparentCellsInPreview(size);
}

Colour EditorWindow::TransparentPreviewColour() const { return ~state.LabelBackColour; }

void EditorWindow::ShowTransparentCellsInPreview(int size)
{
    // The decoded icon leaves the canvas's face colour behind a transparent
    // cell; the preview shows it as the transparent pen paints it instead.
    const int n = GeometryFor(size).n;
    const ByteBuffer& icon = size == 1 ? state.EditIcon16 : state.EditIcon32;
    Canvas* preview = size == 1 ? 画板2 : 画板3;
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col)
            if (MaskBitIsSet(icon, n, col, row).value_or(false))
                preview->setPixel(col, row, TransparentPreviewColour());
}

void EditorWindow::DrawGrid(int size)
{
    if (size != 1 && size != 2)
        return;
    const auto [n, p] = GeometryFor(size);
    const ColourGrid& grid = size == 1 ? state.Grid16 : state.Grid32;
    if (grid.size() != std::size_t(n))
        return;
    // The fill colour is the pen of a stroke that may still be going on (the
    // tab can change under it); it is given back after the boxes.
    const Colour pen = 画板1->fillColour();
    for (int i = 0; i < n; ++i) {
        // Screen row 0 is the image's top row, the grid's last.
        const std::vector<Colour>& gridRow = grid[std::size_t(n - 1 - i)];
        for (int j = 0; j < n; ++j) {
            画板1->setFillColour(gridRow[std::size_t(j)]);
            // Boxes are one pixel wider than the pitch, so neighbours share their edge lines.
            画板1->drawRect(j * p, i * p, j * p + p + 1, i * p + p + 1);
        }
    }
    画板1->setFillColour(pen);
}

void EditorWindow::SwitchToSize(int size)
{
    QLabel* pressed = size == 1 ? 标签1 : 标签2;
    QLabel* other = size == 1 ? 标签2 : 标签1;
    SetBackColour(pressed, kSelectedBackColour);
    SetTextColour(pressed, kSelectedTextColour);
    SetBackColour(other, state.LabelBackColour);
    SetTextColour(other, kUnselectedTextColour);
    // The two grids cover the same square; only in Both mode can the other
    // size's cells be under the new grid's lines.
    if (mainWindow.format() == IconSize::Both)
        画板1->clear();
    DrawGrid(size);
    state.ActiveSize = size;
}

void EditorWindow::ShowSize(int size)
{
    if (state.ActiveSize != size)
        SwitchToSize(size);
}

void EditorWindow::StartStroke(int x, int y)
{
    // A stroke whose release never came ends here.
    KeepStroke();
    state.Painting = true;
    if (单选框1->isChecked()) {
        画板1->setFillColour(state.CanvasBackColour);
        state.PreviewPenColour = TransparentPreviewColour();
    } else {
        画板1->setFillColour(颜色选择器1->colour());
        state.PreviewPenColour = 颜色选择器1->colour();
    }
    PaintCell(x, y);
}

void EditorWindow::PaintCell(int x, int y)
{
    // While the button is held, Qt keeps reporting moves beyond the drawing
    // area; those positions name no cell and are ignored.
    if (x < 0 || y < 0 || x >= kGridPixels || y >= kGridPixels)
        return;
    const int size = state.ActiveSize;
    const int p = GeometryFor(size).pitch;
    const int col = x / p;
    const int row = y / p;
    // The box and the grid take the stroke's canvas colour and the preview its
    // preview colour; the icon follows the radio as it is at this cell.
    const bool transparent = 单选框1->isChecked();
    const Cell painted{画板1->fillColour(), state.PreviewPenColour,
                       transparent ? TransparentPixel : PixelBytes(state.PreviewPenColour), transparent};
    NoteStrokeCell(size, col, row, painted);
    PutCell(size, col, row, painted);
}

void EditorWindow::PutCell(int size, int col, int row, const Cell& cell)
{
    const auto [n, p] = GeometryFor(size);
    if (size == state.ActiveSize) {
        画板1->setFillColour(cell.grid);
        画板1->drawRect(col * p, row * p, col * p + p + 1, row * p + p + 1);
    }
    ColourGrid& grid = size == 1 ? state.Grid16 : state.Grid32;
    grid[std::size_t(n - 1 - row)][std::size_t(col)] = cell.grid;
    (size == 1 ? 画板2 : 画板3)->setPixel(col, row, cell.preview);
    WriteIconCell(size, col, row, cell);
}

EditorWindow::Cell EditorWindow::CellAt(int size, int col, int row) const
{
    const int n = GeometryFor(size).n;
    const ColourGrid& grid = size == 1 ? state.Grid16 : state.Grid32;
    const ByteBuffer& icon = size == 1 ? state.EditIcon16 : state.EditIcon32;
    const QImage& preview = (size == 1 ? 画板2 : 画板3)->image();
    Cell cell;
    cell.grid = grid[std::size_t(n - 1 - row)][std::size_t(col)];
    cell.preview = FromQColor(QColor(preview.pixel(col, row)));
    const std::size_t at = *PixelOffset(n, col, row);
    std::copy_n(icon.begin() + std::ptrdiff_t(at), 3, cell.pixel.begin());
    cell.transparent = MaskBitIsSet(icon, n, col, row).value_or(false);
    return cell;
}

void EditorWindow::WriteIconCell(int size, int col, int row, const Cell& cell)
{
    const int n = size == 1 ? 16 : 32;
    ByteBuffer& icon = n == 16 ? state.EditIcon16 : state.EditIcon32;
    SetPixelBytes(icon, n, col, row, cell.pixel);
    SetMaskBit(icon, n, col, row, cell.transparent);
}

void EditorWindow::NoteStrokeCell(int size, int col, int row, const Cell& after)
{
    // A stroke stays on one size; should the tab change under it, the rest
    // becomes a step of its own.
    if (!strokeCells_.empty() && strokeSize_ != size)
        KeepStroke();
    const int n = GeometryFor(size).n;
    if (strokeCells_.empty()) {
        strokeSize_ = size;
        strokeIndex_.assign(std::size_t(n * n), -1);
    }
    int& index = strokeIndex_[std::size_t(row * n + col)];
    if (index < 0) {
        index = int(strokeCells_.size());
        strokeCells_.push_back({col, row, CellAt(size, col, row), after});
    } else {
        strokeCells_[std::size_t(index)].after = after;
    }
}

void EditorWindow::KeepStroke()
{
    // Only what changed is kept: a cell painted as it was is no edit, and a
    // stroke that changed nothing is no step and keeps what could be redone.
    std::erase_if(strokeCells_, [](const CellEdit& edit) { return edit.before == edit.after; });
    if (!strokeCells_.empty())
        history_.push(new StrokeStep(*this, strokeSize_, std::move(strokeCells_)));
    strokeCells_.clear();
}

void EditorWindow::EndStroke()
{
    state.Painting = false;
    KeepStroke();
}

void EditorWindow::Undo()
{
    EndStroke();
    history_.undo();
}

void EditorWindow::Redo()
{
    EndStroke();
    history_.redo();
}

void EditorWindow::Commit()
{
    const std::optional<IconSize> format = mainWindow.format();
    // The previews first: setting a background picture erases what the
    // conversion drew, so the main window then shows the committed icons.
    if (format == IconSize::Single16) {
        mainWindow.图标画板1->setBackgroundPicture(ToQByteArray(state.EditIcon16));
        state.OutputIcon = state.EditIcon16;
    } else if (format == IconSize::Single32) {
        mainWindow.图标画板2->setBackgroundPicture(ToQByteArray(state.EditIcon32));
        state.OutputIcon = state.EditIcon32;
    } else if (format == IconSize::Both) {
        mainWindow.图标画板1->setBackgroundPicture(ToQByteArray(state.EditIcon16));
        mainWindow.图标画板2->setBackgroundPicture(ToQByteArray(state.EditIcon32));
        // Only the image data changes; the two-image directory of the
        // conversion stays. 编辑 opened only on a 4150-byte icon.
        ByteBuffer spliced = SpliceIntoBothIcon(state.OutputIcon, state.EditIcon16, state.EditIcon32);
        if (!spliced.empty())
            state.OutputIcon = std::move(spliced);
    }
    accept();
}

bool EditorWindow::ConfirmDiscard()
{
    return dialogs::MessageBox(this, QStringLiteral("真的放弃编辑成果？"), dialogs::kInfoYesNo, QStringLiteral("信息")) ==
           dialogs::kYes;
}

void EditorWindow::Discard()
{
    if (ConfirmDiscard())
        reject();
}

void EditorWindow::closeEvent(QCloseEvent* event)
{
    // The close box drops the edits like 取消, so it asks like 取消 when there
    // are any; with nothing painted, or every stroke taken back, it simply leaves.
    EndStroke();
    if (history_.canUndo() && !ConfirmDiscard()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool EditorWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The tab labels switch on the press, not on the release.
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == 标签1) {
            SwitchToSize(1);
            return true;
        }
        if (watched == 标签2) {
            SwitchToSize(2);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void EditorWindow::mouseMoveEvent(QMouseEvent* event)
{
    // Moves the controls do not take are passed on to the window; only those
    // over the window's own surface stop a stroke.
    const QPoint at = event->position().toPoint();
    if (rect().contains(at) && childAt(at) == nullptr)
        EndStroke();
    QDialog::mouseMoveEvent(event);
}

void EditorWindow::keyPressEvent(QKeyEvent* event)
{
    // Escape would close the window and lose the edits without the question
    // that 取消 asks; the window leaves only by its buttons or its close box.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
