// Pixel editor speed, headless: drawing a whole grid, a stroke of 10 000
// mouse moves across 画板1 (each move paints one cell: canvas box, grid,
// preview pixel, icon bytes), and undoing and redoing a stroke over all 1024
// cells of the 32x32 grid. The editor is opened by the real 编辑 handler on a
// Both icon and measured inside its modal loop.
//
//   build-editor/bench/bench_editor [repetitions]
#include "picture/decoder_process.h"
#include "editor/edit_button.h"
#include "editor/editor_window.h"
#include "shell/main_window.h"
#include "ui/canvas.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QRadioButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

ByteBuffer Pattern(std::size_t size)
{
    ByteBuffer out(size);
    for (std::size_t k = 0; k < size; ++k)
        out[k] = std::uint8_t((k * 37 + 5) & 0xFF);
    return out;
}

void Send(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, at, target->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

double Seconds(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e9; }

void BenchDrawGrid(EditorWindow& editor, int size, int repetitions, bool repaint)
{
    const int cells = size == 1 ? 256 : 1024;
    QElapsedTimer timer;
    timer.start();
    for (int r = 0; r < repetitions; ++r) {
        editor.DrawGrid(size);
        if (repaint)
            QApplication::processEvents();
    }
    const double s = Seconds(timer);
    std::printf("DrawGrid(%d) %-14s %5d cells  %8.3f ms per grid  %6.3f us per cell\n", size,
                repaint ? "+ screen paint" : "", cells, 1e3 * s / repetitions, 1e6 * s / (double(repetitions) * cells));
}

// A zig-zag over the whole drawing area: every move lands on a cell.
QPoint StrokePoint(int k)
{
    const int x = (k * 7) % 512;
    return QPoint(1 + (x < 256 ? x : 511 - x), 1 + (k / 73) % 256);
}

void BenchStroke(EditorWindow& editor, int size, bool transparent, int moves, bool repaint)
{
    if (editor.state.ActiveSize != size)
        editor.SwitchToSize(size);
    (transparent ? editor.单选框1 : editor.单选框2)->setChecked(true);
    QWidget* canvas = editor.画板1;
    QElapsedTimer timer;
    timer.start();
    Send(canvas, QEvent::MouseButtonPress, StrokePoint(0), Qt::LeftButton, Qt::LeftButton);
    for (int k = 1; k <= moves; ++k) {
        Send(canvas, QEvent::MouseMove, StrokePoint(k), Qt::NoButton, Qt::LeftButton);
        if (repaint)
            QApplication::processEvents();
    }
    Send(canvas, QEvent::MouseButtonRelease, StrokePoint(moves), Qt::LeftButton, Qt::NoButton);
    QApplication::processEvents();
    const double s = Seconds(timer);
    std::printf("stroke %s %-11s %-14s %6d moves  %10.0f events/s  %6.2f us per cell\n", size == 1 ? "16x16" : "32x32",
                transparent ? "transparent" : "palette", repaint ? "+ screen paint" : "", moves, (moves + 2) / s,
                1e6 * s / (moves + 1));
}

// One stroke with the transparent pen over every cell of the 32x32 grid, then
// undo and redo of it in turn (what Ctrl+Z and Ctrl+Y run), from the 32x32 tab
// or from the 16x16 tab, which switches the grid first. Returns false when an
// undo did not restore the grid as it was before the stroke.
bool BenchUndo(EditorWindow& editor, int repetitions, bool fromOtherTab, bool repaint)
{
    editor.SwitchToSize(2);
    editor.单选框1->setChecked(true);
    const ColourGrid before = editor.state.Grid32;
    QWidget* canvas = editor.画板1;
    auto centre = [](int cell) { return QPoint(1 + (cell % 32) * 8 + 4, 1 + (cell / 32) * 8 + 4); };
    Send(canvas, QEvent::MouseButtonPress, centre(0), Qt::LeftButton, Qt::LeftButton);
    for (int cell = 1; cell < 1024; ++cell)
        Send(canvas, QEvent::MouseMove, centre(cell), Qt::NoButton, Qt::LeftButton);
    Send(canvas, QEvent::MouseButtonRelease, centre(1023), Qt::LeftButton, Qt::NoButton);
    QApplication::processEvents();

    bool restored = true;
    double undoSeconds = 0, redoSeconds = 0;
    QElapsedTimer timer;
    auto timed = [&](void (EditorWindow::*step)(), double& seconds) {
        if (fromOtherTab) {
            editor.SwitchToSize(1);
            QApplication::processEvents();
        }
        timer.start();
        (editor.*step)();
        if (repaint)
            QApplication::processEvents();
        seconds += Seconds(timer);
    };
    for (int r = 0; r < repetitions; ++r) {
        timed(&EditorWindow::Undo, undoSeconds);
        restored = restored && editor.state.Grid32 == before;
        timed(&EditorWindow::Redo, redoSeconds);
    }
    editor.Undo();  // leaves the grid as it was
    std::printf("undo 1024 cells %-14s %-14s %8.3f ms per undo  %8.3f ms per redo\n",
                fromOtherTab ? "from 16x16 tab" : "", repaint ? "+ screen paint" : "",
                1e3 * undoSeconds / repetitions, 1e3 * redoSeconds / repetitions);
    return restored;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The windows and the command line decode in the decoding process, not
    // found beside this program.
    SetDecoderProgram(QStringLiteral(VANTREL_DECODER));
    SetUpApplication(app);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    AppState state;
    MainWindow window(state);
    window.show();
    state.Pixels16 = Pattern(768);
    state.Pixels32 = Pattern(3072);
    state.OutputIcon = MakeBothIcon(state.Pixels16, state.Pixels32);
    window.单选框3->setChecked(true);

    bool ran = false;
    QTimer::singleShot(0, &window, [&] {
        auto* editor = qobject_cast<EditorWindow*>(QApplication::activeModalWidget());
        if (!editor)
            return;
        ran = true;
        for (bool repaint : {false, true}) {
            BenchDrawGrid(*editor, 1, repetitions, repaint);
            BenchDrawGrid(*editor, 2, repetitions, repaint);
        }
        for (bool repaint : {false, true})
            for (int size : {1, 2})
                for (bool transparent : {true, false})
                    BenchStroke(*editor, size, transparent, 10000, repaint);
        for (bool repaint : {false, true})
            for (bool fromOtherTab : {false, true})
                if (!BenchUndo(*editor, repetitions, fromOtherTab, repaint))
                    std::fprintf(stderr, "an undo did not restore the 32x32 grid\n");
        // Leaves without the question that the close box asks after painting.
        editor->reject();
    });
    OnEdit(window);
    if (!ran) {
        std::fprintf(stderr, "the editor did not open\n");
        return 1;
    }
    return 0;
}
