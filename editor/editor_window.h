#pragma once
// The pixel editor "图标编辑": a modal window that shows the converted icon as
// a grid of cells on 画板1, previews it at its real size, lets the user paint
// cells with a colour or make them transparent, and commits the working icons
// back into the output icon. Strokes can be taken back and put back again
// while the window is open.
#include "shell/app_state.h"
#include "ui/colour.h"

#include <QDialog>
#include <QUndoStack>

#include <array>
#include <cstdint>
#include <vector>

class Canvas;
class ColourPicker;
class MainWindow;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

class EditorWindow : public QDialog {
    Q_OBJECT
public:
    // Creates the window from its design and runs the set-up of an opening:
    // remembers the design colours, picks and highlights the first grid, hides
    // what the chosen format lacks, draws the grid and builds the working icons.
    // The grids of the chosen format must already be built, and OutputIcon
    // must have the chosen format's form.
    explicit EditorWindow(MainWindow& mainWindow);

    MainWindow& mainWindow;
    AppState& state;

    Canvas* 画板1;
    QFrame* 外形框1;
    Canvas* 画板2;
    QLabel* 标签1;
    QFrame* 外形框2;
    Canvas* 画板3;
    QLabel* 标签2;
    QGroupBox* 分组框1;
    QRadioButton* 单选框1;
    QRadioButton* 单选框2;
    ColourPicker* 颜色选择器1;
    QPushButton* 按钮1;
    QPushButton* 按钮2;

    // The client area that the 409 x 300 outer size leaves on a typical frame.
    static constexpr QSize kClientSize{401, 273};
    // The grid canvas's background, which is also the colour of transparent cells.
    static constexpr Colour kCanvasBackColour = 0x00A75450u;  // RGB(80, 84, 167)
    // The selected tab label: white text on blue.
    static constexpr Colour kSelectedBackColour = 0x00FF0000u;
    static constexpr Colour kSelectedTextColour = 0x00FFFFFFu;
    static constexpr Colour kUnselectedTextColour = 0x00000000u;
    // The outline pen of 画板1: the grid lines between the cells.
    static constexpr Colour kGridLineColour = Rgb(64, 64, 64);

    // One cell as the editor shows and holds it: its grid element (also the
    // fill of its box on 画板1), its preview pixel, and its pixel bytes and mask
    // bit in the working icon.
    struct Cell {
        Colour grid = 0;
        Colour preview = 0;
        std::array<std::uint8_t, 3> pixel{};
        bool transparent = false;
        bool operator==(const Cell&) const = default;
    };
    // A cell a stroke changed: screen column and row, and the cell before and after.
    struct CellEdit {
        int col = 0;
        int row = 0;
        Cell before;
        Cell after;
    };

    // Draws every cell of Grid16 (size 1, 16-pixel cells) or Grid32 (size 2,
    // 8-pixel cells) on 画板1, top screen row first. Any other size draws nothing.
    void DrawGrid(int size);
    // A tab label pressed: highlight it, clear the canvas in Both mode, draw
    // the grid of `size` and make it the one painted.
    void SwitchToSize(int size);
    // Paints the cell under the drawing-area position (x, y) with the pen of
    // the current stroke, and notes it in the stroke for the history.
    void PaintCell(int x, int y);
    // The cell painter, through which painting, undo and redo all change a
    // cell: the box on 画板1 (when `size` is shown), the grid element, the
    // preview pixel and the working icon, in that order.
    void PutCell(int size, int col, int row, const Cell& cell);
    // Screen cell (col, row) of size 1 (16x16) or 2 (32x32) as it is now.
    Cell CellAt(int size, int col, int row) const;
    // Writes one cell of EditIcon16 (size 1) or EditIcon32 (size 2): the pixel
    // bytes and the mask bit of `cell`.
    void WriteIconCell(int size, int col, int row, const Cell& cell);
    // The grid of `size` on 画板1, switching the tab as a press on its label
    // does when another size is shown.
    void ShowSize(int size);
    // Ctrl+Z: takes back the last stroke. Ctrl+Y, Ctrl+Shift+Z: puts back the
    // last stroke taken back. A stroke in progress ends first.
    void Undo();
    void Redo();
    // EditIcon16 / EditIcon32 from the current icon, OutputIcon, and their previews.
    void BuildEditIcons();
    // 确定: the working icons into the main window's previews and OutputIcon.
    void Commit();
    // 取消: asks, and leaves without committing on Yes.
    void Discard();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SetUp();
    void AddHistoryKeys();
    // The colour the preview shows for a transparent cell: the transparent pen's.
    Colour TransparentPreviewColour() const;
    void ShowTransparentCellsInPreview(int size);
    void StartStroke(int x, int y);
    // Notes that the stroke in progress makes (col, row) of `size` `after`.
    void NoteStrokeCell(int size, int col, int row, const Cell& after);
    // Clears Painting and puts the stroke in progress, if it changed any cell,
    // into the history.
    void EndStroke();
    // Puts the cells the stroke in progress changed, if any, into the history
    // as one step, and starts the stroke's record afresh.
    void KeepStroke();
    // Asks whether the edits may be dropped; true on Yes.
    bool ConfirmDiscard();

    // The strokes of this opening; a new stroke drops those taken back.
    QUndoStack history_;
    // The stroke in progress: its size, the cells it changed so far, and for
    // each cell of the grid the index of its entry in strokeCells_ or -1.
    int strokeSize_ = 0;
    std::vector<CellEdit> strokeCells_;
    std::vector<int> strokeIndex_;
};
