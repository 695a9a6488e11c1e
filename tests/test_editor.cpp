// The pixel editor, opened by the real 编辑 button on a converted icon and
// driven with real mouse events on its canvas: layout, opening per format,
// painting, tab switching, commit, discard and the format guard.
#include "editor/editor_window.h"
#include "shell/main_window.h"
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/colour_picker.h"
#include "ui/files.h"
#include "picture/picture.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// A pixel array whose bytes all differ from their neighbours, so a cell read
// from the wrong row, column or byte order shows.
ByteBuffer PixelPattern(int n, int seed)
{
    ByteBuffer out(std::size_t(3 * n * n));
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = std::uint8_t((k * 37 + std::size_t(seed) * 11 + 5) & 0xFF);
    return out;
}

// What a conversion in `size` leaves behind, without running one.
void Converted(TestApp& app, IconSize size)
{
    AppState& s = app.state;
    if (size != IconSize::Single32)
        s.Pixels16 = PixelPattern(16, 1);
    if (size != IconSize::Single16)
        s.Pixels32 = PixelPattern(32, 2);
    s.OutputIcon = size == IconSize::Single16   ? MakeSingleIcon(16, s.Pixels16)
                   : size == IconSize::Single32 ? MakeSingleIcon(32, s.Pixels32)
                                                : MakeBothIcon(s.Pixels16, s.Pixels32);
    app.choose(size);
}

// Clicks 编辑 and runs `body` on the editor it opens. An editor that `body`
// leaves open is closed through its close box. Returns whether one opened.
bool WithEditor(TestApp& app, const std::function<void(EditorWindow&)>& body)
{
    bool opened = false;
    // A local timer: it cannot fire into a later test when no editor opens.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* editor = qobject_cast<EditorWindow*>(QApplication::activeModalWidget());
        if (!editor)
            return;
        opened = true;
        // As on a desktop, the modal editor is the active window, which its
        // keys (undo, redo) need; the offscreen platform does not activate it.
        editor->activateWindow();
        if (!QTest::qWaitForWindowActive(editor))
            QFAIL("the editor window did not become active");
        body(*editor);
        if (editor->isVisible())
            editor->close();
    });
    timer.start(0);
    QTest::mouseClick(app.window->编辑, Qt::LeftButton);
    return opened;
}

// Mouse positions are given in drawing-area pixels; 画板1's border is 1 pixel.
QPoint OnCanvas(int x, int y) { return QPoint(x + 1, y + 1); }
void Press(EditorWindow& e, int x, int y) { QTest::mousePress(e.画板1, Qt::LeftButton, {}, OnCanvas(x, y)); }
// A move of the pointer over 画板1. With the left button held this is
// QTest's own move; without a held button Qt 6.4's QTest only moves the
// cursor, which the offscreen platform reports as enter and leave but not as
// a move, so the same event is sent as the window system would deliver it.
void Move(EditorWindow& e, int x, int y)
{
    const QPoint at = OnCanvas(x, y);
    if (QTestPrivate::qtestMouseButtons & Qt::LeftButton) {
        QTest::mouseMove(e.画板1, at);
        return;
    }
    QMouseEvent move(QEvent::MouseMove, at, e.画板1->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(e.画板1, &move);
}
void Release(EditorWindow& e, int x, int y) { QTest::mouseRelease(e.画板1, Qt::LeftButton, {}, OnCanvas(x, y)); }
void Click(EditorWindow& e, int x, int y)
{
    Press(e, x, y);
    Release(e, x, y);
}

Colour At(const QImage& image, int x, int y) { return FromQColor(QColor(image.pixel(x, y))); }

QByteArray Bytes(const ByteBuffer& b) { return ToQByteArray(b); }

Colour CellColour(const ByteBuffer& pixels, int n, int col, int row)
{
    // Screen row 0 is the last pixel-array row; bytes are blue, green, red.
    const std::size_t o = std::size_t(3 * n * (n - 1 - row) + 3 * col);
    return Rgb(pixels[o + 2], pixels[o + 1], pixels[o]);
}

// Every cell of 画板1 shows its grid element, and the grid lines lie every p
// pixels, one pixel wide: each box is p + 1 pixels, so its right and bottom
// lines fall on the next box's left and top lines. A box of p pixels would
// leave a line of its own in the cell's last column and row.
void CheckGridShown(const EditorWindow& e, const ColourGrid& grid, int n)
{
    const int p = 256 / n;
    const QImage image = e.画板1->image();
    QCOMPARE(image.size(), QSize(256, 256));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const Colour cell = grid[std::size_t(n - 1 - i)][std::size_t(j)];
            QCOMPARE(At(image, j * p + p / 2, i * p + p / 2), cell);
            QCOMPARE(At(image, j * p + p - 1, i * p + p / 2), cell);
            QCOMPARE(At(image, j * p + p / 2, i * p + p - 1), cell);
            QCOMPARE(At(image, j * p, i * p + p / 2), EditorWindow::kGridLineColour);
            QCOMPARE(At(image, j * p + p / 2, i * p), EditorWindow::kGridLineColour);
        }
    }
}

bool OnlyTheseDiffer(const ByteBuffer& a, const ByteBuffer& b, std::initializer_list<std::size_t> allowed)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k] && std::find(allowed.begin(), allowed.end(), k) == allowed.end())
            return false;
    return true;
}

struct Stroke {
    bool transparent = true;
    Colour colour = Rgb(255, 255, 255);  // the picker's colour for the palette pen
    QList<QPoint> points;                // press at the first, move through the rest, release at the last
};

void ChoosePen(EditorWindow& e, const Stroke& stroke)
{
    if (stroke.transparent) {
        QTest::mouseClick(e.单选框1, Qt::LeftButton);
    } else {
        QTest::mouseClick(e.单选框2, Qt::LeftButton);
        if (stroke.colour != e.颜色选择器1->colour())
            e.颜色选择器1->setColour(stroke.colour);
    }
}

void Paint(EditorWindow& e, const Stroke& stroke)
{
    ChoosePen(e, stroke);
    const QPoint first = stroke.points.constFirst();
    Press(e, first.x(), first.y());
    for (qsizetype k = 1; k < stroke.points.size(); ++k)
        Move(e, stroke.points[k].x(), stroke.points[k].y());
    Release(e, stroke.points.constLast().x(), stroke.points.constLast().y());
}

// One step of an editing session: 's' a stroke, 'p' a stroke's press and
// moves without the release, 'r' moves through the points and the release,
// 'u' Ctrl+Z, 'y' Ctrl+Y, 'Y' Ctrl+Shift+Z, '1' and '2' a press on the tab label.
struct Action {
    char what;
    Stroke stroke;
};

void Act(EditorWindow& e, const Action& action)
{
    const QList<QPoint>& points = action.stroke.points;
    switch (action.what) {
    case 's':
        Paint(e, action.stroke);
        break;
    case 'p':
        ChoosePen(e, action.stroke);
        Press(e, points.constFirst().x(), points.constFirst().y());
        for (const QPoint& at : points.mid(1))
            Move(e, at.x(), at.y());
        break;
    case 'r':
        for (const QPoint& at : points)
            Move(e, at.x(), at.y());
        Release(e, points.constLast().x(), points.constLast().y());
        break;
    case 'u':
        QTest::keyClick(&e, Qt::Key_Z, Qt::ControlModifier);
        break;
    case 'y':
        QTest::keyClick(&e, Qt::Key_Y, Qt::ControlModifier);
        break;
    case 'Y':
        QTest::keyClick(&e, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        break;
    case '1':
        QTest::mouseClick(e.标签1, Qt::LeftButton);
        break;
    case '2':
        QTest::mouseClick(e.标签2, Qt::LeftButton);
        break;
    }
}

// Everything the editor shows and holds of the icon.
struct Shown {
    ByteBuffer icon16, icon32;
    ColourGrid grid16, grid32;
    QImage canvas, preview16, preview32;
    int activeSize = 0;
    Colour tab1Back = 0, tab2Back = 0;
};

Shown ShownNow(const EditorWindow& e)
{
    const AppState& s = e.state;
    return {s.EditIcon16,         s.EditIcon32,        s.Grid16,        s.Grid32,
            e.画板1->image(),     e.画板2->image(),    e.画板3->image(), s.ActiveSize,
            BackColour(e.标签1), BackColour(e.标签2)};
}

// The index of the first element that differs, the shorter length when one is
// the start of the other, -1 when both are equal: a short failure message.
template <typename T>
qsizetype FirstDifference(const std::vector<T>& a, const std::vector<T>& b)
{
    const auto [inA, inB] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return inA == a.end() && inB == b.end() ? -1 : qsizetype(inA - a.begin());
}

void CheckShown(const Shown& now, const Shown& expected)
{
    QCOMPARE(now.activeSize, expected.activeSize);
    QCOMPARE(now.tab1Back, expected.tab1Back);
    QCOMPARE(now.tab2Back, expected.tab2Back);
    QCOMPARE(FirstDifference(now.icon16, expected.icon16), -1);
    QCOMPARE(FirstDifference(now.icon32, expected.icon32), -1);
    QCOMPARE(FirstDifference(now.grid16, expected.grid16), -1);  // a grid row
    QCOMPARE(FirstDifference(now.grid32, expected.grid32), -1);
    QCOMPARE(now.canvas, expected.canvas);
    QCOMPARE(now.preview16, expected.preview16);
    QCOMPARE(now.preview32, expected.preview32);
}

}  // namespace

Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(Stroke)
Q_DECLARE_METATYPE(IconSize)

class TestEditor : public QObject {
    Q_OBJECT
private slots:
    // The program's own look: its style, font and Chinese texts.
    void initTestCase() { SetUpApplication(*qApp); }

    void cleanup()
    {
        // No editor, colour dialog or message box may outlive a test.
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            QVERIFY2(!qobject_cast<EditorWindow*>(w), "an editor window was left behind");
            QVERIFY2(!w->isVisible(), qPrintable(w->objectName() + " is still shown"));
        }
    }

    void windowAsDesigned_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("shown");
        QTest::newRow("画板1") << "画板1" << "EditorWindow" << QRect(6, 6, 258, 258) << "" << true;
        QTest::newRow("外形框1") << "外形框1" << "EditorWindow" << QRect(270, 6, 126, 108) << "" << true;
        QTest::newRow("画板2") << "画板2" << "外形框1" << QRect(18, 15, 22, 22) << "" << true;
        QTest::newRow("标签1") << "标签1" << "外形框1" << QRect(60, 15, 46, 24) << "16x16 true" << true;
        QTest::newRow("外形框2") << "外形框2" << "外形框1" << QRect(7, 53, 113, 2) << "" << true;
        QTest::newRow("画板3") << "画板3" << "外形框1" << QRect(12, 62, 38, 38) << "" << true;
        QTest::newRow("标签2") << "标签2" << "外形框1" << QRect(60, 70, 46, 24) << "32x32 true" << true;
        QTest::newRow("分组框1") << "分组框1" << "EditorWindow" << QRect(270, 120, 126, 36) << "画笔颜色" << true;
        QTest::newRow("单选框1") << "单选框1" << "分组框1" << QRect(6, 14, 56, 18) << "透明色" << true;
        QTest::newRow("单选框2") << "单选框2" << "分组框1" << QRect(66, 14, 56, 18) << "调色板" << true;
        QTest::newRow("颜色选择器1") << "颜色选择器1" << "EditorWindow" << QRect(288, 162, 90, 24) << "" << false;
        QTest::newRow("按钮1") << "按钮1" << "EditorWindow" << QRect(278, 232, 50, 24) << "确定" << true;
        QTest::newRow("按钮2") << "按钮2" << "EditorWindow" << QRect(344, 232, 50, 24) << "取消" << true;
    }

    // Opened on a Both icon, where nothing is hidden.
    void windowAsDesigned()
    {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        QFETCH(bool, shown);
        TestApp app;
        Converted(app, IconSize::Both);
        const bool opened = WithEditor(app, [&](EditorWindow& e) {
            QCOMPARE(e.windowTitle(), QStringLiteral("图标编辑"));
            QCOMPARE(QApplication::activeModalWidget(), &e);
            CheckClientAreaFitsLayout(e, 10);
            QVERIFY(!QTest::currentTestFailed());
            QCOMPARE(e.minimumSize(), e.maximumSize());
            QCOMPARE(e.pos(), QPoint(50, 50));

            auto* control = e.findChild<QWidget*>(name);
            QVERIFY(control);
            QCOMPARE(control->parentWidget()->objectName(), parent);
            QCOMPARE(control->geometry(), geometry);
            CheckOverlapsNoSibling(*control);
            QVERIFY(!QTest::currentTestFailed());
            QCOMPARE(control->isVisibleTo(&e), shown);
            if (auto* label = qobject_cast<QLabel*>(control))
                QCOMPARE(label->text(), caption);
            else if (auto* button = qobject_cast<QAbstractButton*>(control); button && !caption.isEmpty())
                QCOMPARE(button->text(), caption);
            else if (auto* group = qobject_cast<QGroupBox*>(control)) {
                QCOMPARE(group->title(), caption);
                CheckTitleOnFrameAboveControls(*group);
                QVERIFY(!QTest::currentTestFailed());
            }
            // Enter and Return press a focused button, and no button from
            // another control; 确定 and 取消 close the window at the first key.
            if (shown && control->focusPolicy() & Qt::TabFocus) {
                auto* button = qobject_cast<QAbstractButton*>(control);
                const QStringList pressed = button && !button->isCheckable() ? QStringList{name} : QStringList{};
                const QList<QStringList> clicked = ButtonsClickedByEnter(*control);
                QVERIFY(!clicked.isEmpty());
                for (const QStringList& byKey : clicked)
                    QCOMPARE(byKey, pressed);
                QCOMPARE(e.isVisible(), pressed.isEmpty());
            }
        });
        QVERIFY(opened);
    }

    void canvasesPenAndCursorAsDesigned()
    {
        TestApp app;
        Converted(app, IconSize::Both);
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            QCOMPARE(e.画板1->border(), 1);
            QCOMPARE(e.画板1->drawingSize(), QSize(256, 256));
            QCOMPARE(e.画板1->backColour(), Colour(0x00A75450));
            QCOMPARE(e.画板2->border(), 3);
            QCOMPARE(e.画板2->drawingSize(), QSize(16, 16));
            QCOMPARE(e.画板3->border(), 3);
            QCOMPARE(e.画板3->drawingSize(), QSize(32, 32));
            QCOMPARE(e.画板2->backColour(), kDefaultFaceColour);
            QCOMPARE(e.画板3->backColour(), kDefaultFaceColour);
            QCOMPARE(e.外形框1->frameShape(), QFrame::Box);
            QCOMPARE(e.外形框2->frameShape(), QFrame::HLine);
            QVERIFY(e.单选框1->isChecked());
            QVERIFY(!e.单选框2->isChecked());
            QCOMPARE(e.颜色选择器1->colour(), Rgb(255, 255, 255));

            const QCursor cursor = e.画板1->cursor();
            QCOMPARE(cursor.hotSpot(), QPoint(0, 0));
            QCOMPARE(cursor.pixmap().size(), QSize(32, 32));
        }));

        // The cursor image: white figure, black outline, tip at the hot spot,
        // only the top-left 20 x 20 used, and no pixel that could invert.
        const QImage cursor = QImage(QStringLiteral(":/vantrel/paint_cursor.png")).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(cursor.size(), QSize(32, 32));
        QCOMPARE(cursor.pixel(0, 0), qRgba(0, 0, 0, 255));
        int white = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const QRgb px = cursor.pixel(x, y);
                if (x >= 20 || y >= 20) {
                    QCOMPARE(qAlpha(px), 0);
                    continue;
                }
                QVERIFY(qAlpha(px) == 0 || px == qRgba(0, 0, 0, 255) || px == qRgba(255, 255, 255, 255));
                white += px == qRgba(255, 255, 255, 255);
            }
        }
        QVERIFY(white > 60);
        QCOMPARE(cursor.pixel(2, 2), qRgba(255, 255, 255, 255));  // the stroke's white core
    }

    void opensPerFormat_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::addColumn<int>("activeSize");
        QTest::newRow("Single16") << IconSize::Single16 << 1;
        QTest::newRow("Single32") << IconSize::Single32 << 2;
        QTest::newRow("Both") << IconSize::Both << 1;
    }

    void opensPerFormat()
    {
        QFETCH(IconSize, format);
        QFETCH(int, activeSize);
        TestApp app;
        Converted(app, format);
        const bool has16 = format != IconSize::Single32, has32 = format != IconSize::Single16;
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            QCOMPARE(s.ActiveSize, activeSize);
            QCOMPARE(s.LabelBackColour, kDefaultFaceColour);
            QCOMPARE(s.CanvasBackColour, Colour(0x00A75450));
            QCOMPARE(e.画板2->isVisible(), has16);
            QCOMPARE(e.标签1->isVisible(), has16);
            QCOMPARE(e.画板3->isVisible(), has32);
            QCOMPARE(e.标签2->isVisible(), has32);

            QLabel* selected = activeSize == 1 ? e.标签1 : e.标签2;
            QLabel* other = activeSize == 1 ? e.标签2 : e.标签1;
            QCOMPARE(BackColour(selected), Colour(0x00FF0000));
            QCOMPARE(TextColour(selected), Colour(0x00FFFFFF));
            QCOMPARE(selected->palette().color(QPalette::Window), QColor(0, 0, 255));
            QCOMPARE(selected->palette().color(QPalette::WindowText), QColor(255, 255, 255));
            QCOMPARE(BackColour(other), kDefaultFaceColour);
            QCOMPARE(TextColour(other), Colour(0));

            // Grids: cell (i, j) is pixel-array row i, column j, bytes reversed.
            if (has16) {
                QCOMPARE(s.Grid16.size(), std::size_t(16));
                QCOMPARE(s.Grid16[0][0], Rgb(s.Pixels16[2], s.Pixels16[1], s.Pixels16[0]));
                QCOMPARE(s.EditIcon16, MakeSingleIcon(16, s.Pixels16));
                for (int row = 0; row < 16; ++row)
                    for (int col = 0; col < 16; ++col)
                        QCOMPARE(At(e.画板2->image(), col, row), CellColour(s.Pixels16, 16, col, row));
            } else {
                QVERIFY(s.Grid16.empty());
            }
            if (has32) {
                QCOMPARE(s.Grid32.size(), std::size_t(32));
                QCOMPARE(s.Grid32[31][5], CellColour(s.Pixels32, 32, 5, 0));
                QCOMPARE(s.EditIcon32, MakeSingleIcon(32, s.Pixels32));
                QCOMPARE(e.画板3->backgroundPicture(), Bytes(s.EditIcon32));
                for (int row = 0; row < 32; ++row)
                    for (int col = 0; col < 32; ++col)
                        QCOMPARE(At(e.画板3->image(), col, row), CellColour(s.Pixels32, 32, col, row));
            } else {
                QVERIFY(s.Grid32.empty());
            }
            const int n = activeSize == 1 ? 16 : 32;
            CheckGridShown(e, activeSize == 1 ? s.Grid16 : s.Grid32, n);
            if (QTest::currentTestFailed())
                return;
            // The bottom-left screen cell is grid (0, 0), the first pixel bytes.
            const ByteBuffer& pixels = n == 16 ? s.Pixels16 : s.Pixels32;
            const int p = 256 / n;
            QCOMPARE(At(e.画板1->image(), p / 2, 255 - p / 2), Rgb(pixels[2], pixels[1], pixels[0]));
            // What the user sees, not only the canvas's own image.
            const QImage shown = e.画板1->grab().toImage();
            QCOMPARE(At(shown, 1 + p / 2, 1 + p / 2), CellColour(pixels, n, 0, 0));
        }));
    }

    void paintsOneCell_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::addColumn<QList<Stroke>>("strokes");
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("pixelOffset");
        QTest::addColumn<QByteArray>("pixelBytes");
        QTest::addColumn<int>("maskByte");
        QTest::addColumn<int>("maskBit");
        QTest::addColumn<bool>("transparent");
        QTest::addColumn<Colour>("boxColour");
        QTest::addColumn<Colour>("previewColour");

        const Colour back = 0x00A75450, white = Rgb(255, 255, 255);
        const QByteArray clear(3, '\0');
        auto transparentAt = [](int x, int y) { return QList<Stroke>{{true, 0, {QPoint(x, y)}}}; };
        QTest::newRow("(0,0) 16x16 transparent")
            << IconSize::Single16 << transparentAt(0, 0) << 0 << 0 << 782 << clear << 890 << 0x80 << true << back << white;
        QTest::newRow("(255,255) 16x16")
            << IconSize::Single16 << transparentAt(255, 255) << 15 << 15 << 107 << clear << 831 << 0x01 << true << back
            << white;
        QTest::newRow("(7,7) 32x32") << IconSize::Single32 << transparentAt(7, 7) << 0 << 0 << 3038 << clear << 3258
                                     << 0x80 << true << back << white;
        QTest::newRow("(8,8) 32x32") << IconSize::Single32 << transparentAt(8, 8) << 1 << 1 << 2945 << clear << 3254
                                     << 0x40 << true << back << white;
        // Weight 2^31 of the little-endian row: the top bit of its fourth byte.
        QTest::newRow("column 24 32x32") << IconSize::Single32 << transparentAt(24 * 8 + 3, 12 * 8 + 7) << 24 << 12
                                         << 62 + 96 * 19 + 72 << clear << 3134 + 4 * 19 + 3 << 0x80 << true << back
                                         << white;
        QTest::newRow("palette, no colour picked")
            << IconSize::Single16 << QList<Stroke>{{false, white, {QPoint(40, 40)}}} << 2 << 2 << 62 + 48 * 13 + 6
            << QByteArray("\xFF\xFF\xFF", 3) << 830 + 4 * 13 << 0x20 << false << white << white;
        QTest::newRow("palette RGB(1,2,3)")
            << IconSize::Single16 << QList<Stroke>{{false, Rgb(1, 2, 3), {QPoint(40, 40)}}} << 2 << 2
            << 62 + 48 * 13 + 6 << QByteArray("\x03\x02\x01", 3) << 830 + 4 * 13 << 0x20 << false << Rgb(1, 2, 3)
            << Rgb(1, 2, 3);
        QTest::newRow("transparent, then palette")
            << IconSize::Single32 << QList<Stroke>{{true, 0, {QPoint(20, 250)}}, {false, Rgb(9, 8, 7), {QPoint(23, 253)}}}
            << 2 << 31 << 62 + 6 << QByteArray("\x07\x08\x09", 3) << 3134 << 0x20 << false << Rgb(9, 8, 7)
            << Rgb(9, 8, 7);
        QTest::newRow("palette, then transparent")
            << IconSize::Single16 << QList<Stroke>{{false, Rgb(9, 8, 7), {QPoint(130, 5)}}, {true, 0, {QPoint(140, 15)}}}
            << 8 << 0 << 782 + 24 << clear << 891 << 0x80 << true << back << white;
        QTest::newRow("transparent twice")
            << IconSize::Single16 << QList<Stroke>{{true, 0, {QPoint(100, 100)}}, {true, 0, {QPoint(100, 100)}}} << 6
            << 6 << 62 + 48 * 9 + 18 << clear << 830 + 4 * 9 << 0x02 << true << back << white;
        QTest::newRow("palette twice, dragging within the cell")
            << IconSize::Both << QList<Stroke>{{false, Rgb(200, 0, 100), {QPoint(32, 48), QPoint(47, 63)}},
                                               {false, Rgb(200, 0, 100), {QPoint(40, 50)}}}
            << 2 << 3 << 62 + 48 * 12 + 6 << QByteArray("\x64\x00\xC8", 3) << 830 + 4 * 12 << 0x20 << false
            << Rgb(200, 0, 100) << Rgb(200, 0, 100);
    }

    void paintsOneCell()
    {
        QFETCH(IconSize, format);
        QFETCH(QList<Stroke>, strokes);
        QFETCH(int, col);
        QFETCH(int, row);
        QFETCH(int, pixelOffset);
        QFETCH(QByteArray, pixelBytes);
        QFETCH(int, maskByte);
        QFETCH(int, maskBit);
        QFETCH(bool, transparent);
        QFETCH(Colour, boxColour);
        QFETCH(Colour, previewColour);
        TestApp app;
        Converted(app, format);
        AppState& s = app.state;
        const ByteBuffer outputBefore = s.OutputIcon;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            const int n = s.ActiveSize == 1 ? 16 : 32, p = 256 / n;
            const ByteBuffer& icon = n == 16 ? s.EditIcon16 : s.EditIcon32;
            const ByteBuffer before = icon;
            for (const Stroke& stroke : strokes)
                Paint(e, stroke);
            QVERIFY(!s.Painting);

            QCOMPARE(icon.size(), before.size());
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(icon.data()) + pixelOffset, 3), pixelBytes);
            QCOMPARE(bool(icon[std::size_t(maskByte)] & maskBit), transparent);
            // Nothing else of the icon, not even another bit of the mask byte.
            QCOMPARE(int(icon[std::size_t(maskByte)] & ~maskBit), int(before[std::size_t(maskByte)] & ~maskBit));
            QVERIFY(OnlyTheseDiffer(icon, before,
                                    {std::size_t(pixelOffset), std::size_t(pixelOffset + 1),
                                     std::size_t(pixelOffset + 2), std::size_t(maskByte)}));

            const ColourGrid& grid = n == 16 ? s.Grid16 : s.Grid32;
            QCOMPARE(grid[std::size_t(n - 1 - row)][std::size_t(col)], boxColour);
            // The box keeps its grid lines; its inside, up to its last column
            // and row, takes the pen's canvas colour.
            const QImage canvas = e.画板1->image();
            QCOMPARE(At(canvas, col * p + p / 2, row * p + p / 2), boxColour);
            QCOMPARE(At(canvas, col * p + 1, row * p + 1), boxColour);
            QCOMPARE(At(canvas, col * p + p - 1, row * p + p / 2), boxColour);
            QCOMPARE(At(canvas, col * p + p / 2, row * p + p - 1), boxColour);
            QCOMPARE(At(canvas, col * p + p - 1, row * p + p - 1), boxColour);
            QCOMPARE(At(canvas, col * p, row * p + 1), EditorWindow::kGridLineColour);
            QCOMPARE(At(canvas, col * p + 1, row * p), EditorWindow::kGridLineColour);
            if (col + 1 < n)
                QCOMPARE(At(canvas, col * p + p, row * p + 1), EditorWindow::kGridLineColour);
            if (row + 1 < n)
                QCOMPARE(At(canvas, col * p + 1, row * p + p), EditorWindow::kGridLineColour);
            QCOMPARE(At(e.画板1->grab().toImage(), 1 + col * p + p / 2, 1 + row * p + p / 2), boxColour);
            QCOMPARE(At((n == 16 ? e.画板2 : e.画板3)->image(), col, row), previewColour);
            QCOMPARE(s.PreviewPenColour, previewColour);
            // Painting touches only the working icons.
            QCOMPARE(s.OutputIcon, outputBefore);
        }));
    }

    // Every cell of a 16x16 icon made transparent, then opaque again: the
    // spare last two bytes of every mask row stay zero throughout.
    void sixteenMaskRowsKeepTheirSpareBytes_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::newRow("Single16") << IconSize::Single16;
        QTest::newRow("Both") << IconSize::Both;
    }

    void sixteenMaskRowsKeepTheirSpareBytes()
    {
        QFETCH(IconSize, format);
        TestApp app;
        Converted(app, format);
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            auto paintAll = [&](bool transparent) {
                for (int row = 0; row < 16; ++row) {
                    Stroke stroke{transparent, Rgb(10, 20, 30), {}};
                    for (int col = 0; col < 16; ++col)
                        stroke.points << QPoint(col * 16 + 8, row * 16 + 8);
                    Paint(e, stroke);
                }
            };
            paintAll(true);
            for (int r = 0; r < 16; ++r) {
                const std::size_t at = 830 + 4 * std::size_t(r);
                QCOMPARE(int(s.EditIcon16[at]), 0xFF);
                QCOMPARE(int(s.EditIcon16[at + 1]), 0xFF);
                QCOMPARE(int(s.EditIcon16[at + 2]), 0);
                QCOMPARE(int(s.EditIcon16[at + 3]), 0);
            }
            for (std::size_t k = 62; k < 830; ++k)
                QCOMPARE(int(s.EditIcon16[k]), 0);
            paintAll(false);
            for (std::size_t k = 830; k < 894; ++k)
                QCOMPARE(int(s.EditIcon16[k]), 0);
            QCOMPARE(int(s.EditIcon16[62]), 30);
            QCOMPARE(int(s.EditIcon16[829]), 10);
        }));
    }

    // One cell per event: the cells crossed between two moves stay; moves
    // paint only between the press and a stop event.
    void strokesPaintOnlyWhilePainting()
    {
        TestApp app;
        Converted(app, IconSize::Single16);
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            const ColourGrid original = s.Grid16;
            const Colour back = s.CanvasBackColour;
            auto painted = [&](int col, int row) { return s.Grid16[std::size_t(15 - row)][std::size_t(col)] == back; };

            Move(e, 8, 8);  // no button pressed yet
            QVERIFY(!painted(0, 0));
            QCOMPARE(s.Grid16, original);

            Press(e, 8, 8);
            QVERIFY(s.Painting);
            Move(e, 100, 8);
            QVERIFY(painted(0, 0));
            QVERIFY(painted(6, 0));
            for (int col = 1; col < 6; ++col)
                QVERIFY(!painted(col, 0));

            // Beyond the drawing area nothing is painted and nothing breaks.
            const ColourGrid gridBefore = s.Grid16;
            const ByteBuffer iconBefore = s.EditIcon16;
            for (const QPoint& outside : {QPoint(-1, 8), QPoint(256, 8), QPoint(8, 256), QPoint(-40, -40),
                                          QPoint(300, 300), QPoint(1000, 5)})
                Move(e, outside.x(), outside.y());
            QCOMPARE(s.Grid16, gridBefore);
            QCOMPARE(s.EditIcon16, iconBefore);
            QVERIFY(s.Painting);

            Release(e, 100, 8);
            QVERIFY(!s.Painting);
            Move(e, 200, 200);
            QVERIFY(!painted(12, 12));

            // Moving over a control keeps the stroke; over the window's own surface ends it.
            Press(e, 8, 40);
            QTest::mouseMove(e.分组框1, QPoint(60, 30));
            QVERIFY(s.Painting);
            QTest::mouseMove(&e, QPoint(3, 3));
            QVERIFY(!s.Painting);
            Move(e, 200, 40);
            QVERIFY(painted(0, 2));
            QVERIFY(!painted(12, 2));
            Release(e, 200, 40);
        }));
    }

    // The canvas colour and preview colour are the stroke's; the icon write
    // follows the radio as it is at each cell.
    void strokeKeepsItsPenButIconFollowsTheRadio()
    {
        TestApp app;
        Converted(app, IconSize::Single16);
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            Press(e, 8, 8);  // 透明色
            QTest::mouseClick(e.单选框2, Qt::LeftButton);
            QVERIFY(e.颜色选择器1->isVisible());
            e.颜色选择器1->setColour(Rgb(1, 2, 3));
            Move(e, 24, 8);
            Release(e, 24, 8);
            QCOMPARE(s.Grid16[15][1], s.CanvasBackColour);
            QCOMPARE(At(e.画板1->image(), 24, 8), s.CanvasBackColour);
            QCOMPARE(At(e.画板2->image(), 1, 0), Rgb(255, 255, 255));
            // Written as the palette pen with the stroke's preview colour: white, opaque.
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(&s.EditIcon16[785]), 3), QByteArray("\xFF\xFF\xFF", 3));
            QCOMPARE(int(s.EditIcon16[890]), 0x80);

            Press(e, 8, 40);  // 调色板, RGB(1,2,3)
            QTest::mouseClick(e.单选框1, Qt::LeftButton);
            QVERIFY(e.颜色选择器1->isVisible());  // nothing hides the picker again
            Move(e, 24, 40);
            Release(e, 24, 40);
            QCOMPARE(s.Grid16[13][1], Rgb(1, 2, 3));
            QCOMPARE(At(e.画板2->image(), 1, 2), Rgb(1, 2, 3));
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(&s.EditIcon16[62 + 48 * 13 + 3]), 3), QByteArray(3, '\0'));
            QCOMPARE(int(s.EditIcon16[830 + 4 * 13]), 0x40);
        }));
    }

    // A stroke still going when the tab changes paints the other grid with
    // its own pen, not with a colour the grid drawing left on the canvas.
    void strokeKeepsItsPenAcrossATabSwitch()
    {
        TestApp app;
        Converted(app, IconSize::Both);
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            Press(e, 8, 8);  // 透明色
            QTest::mouseClick(e.标签2, Qt::LeftButton);
            QVERIFY(s.Painting);
            Move(e, 100, 100);  // 32x32 cell (12, 12)
            Release(e, 100, 100);
            QCOMPARE(s.Grid32[31 - 12][12], s.CanvasBackColour);
            QCOMPARE(At(e.画板1->image(), 100, 100), s.CanvasBackColour);
            QCOMPARE(At(e.画板3->image(), 12, 12), Rgb(255, 255, 255));
            QCOMPARE(MaskBitIsSet(s.EditIcon32, 32, 12, 12), std::optional<bool>(true));
        }));
    }

    void tabsSwitchGridsInBoth()
    {
        TestApp app;
        Converted(app, IconSize::Both);
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            const Colour back = s.CanvasBackColour;
            Click(e, 5, 5);  // 16x16 cell (0, 0)
            const ByteBuffer icon16 = s.EditIcon16;
            const ColourGrid grid16 = s.Grid16;

            QTest::mousePress(e.标签2, Qt::LeftButton);  // switches on the press
            QCOMPARE(s.ActiveSize, 2);
            QCOMPARE(BackColour(e.标签2), Colour(0x00FF0000));
            QCOMPARE(TextColour(e.标签2), Colour(0x00FFFFFF));
            QCOMPARE(BackColour(e.标签1), kDefaultFaceColour);
            QCOMPARE(TextColour(e.标签1), Colour(0));
            QTest::mouseRelease(e.标签2, Qt::LeftButton);
            CheckGridShown(e, s.Grid32, 32);

            Click(e, 12, 12);  // 32x32 cell (1, 1)
            QCOMPARE(s.Grid32[30][1], back);
            QCOMPARE(int(s.EditIcon32[3254] & 0x40), 0x40);
            QCOMPARE(s.EditIcon16, icon16);
            QCOMPARE(s.Grid16, grid16);
            QCOMPARE(At(e.画板3->image(), 1, 1), Rgb(255, 255, 255));

            QTest::mouseClick(e.标签1, Qt::LeftButton);
            QCOMPARE(s.ActiveSize, 1);
            CheckGridShown(e, s.Grid16, 16);
            QCOMPARE(At(e.画板1->image(), 8, 8), back);  // the cell painted before the switch

            // The shown tab again: the same look, and the grid drawn again over
            // whatever the canvas held. (That Both clears the canvas first cannot
            // show: either grid covers the whole drawing area.)
            e.画板1->setFillColour(Rgb(0, 255, 0));
            e.画板1->drawRect(241, 241, 256, 256);
            QTest::mouseClick(e.标签1, Qt::LeftButton);
            QCOMPARE(s.ActiveSize, 1);
            QCOMPARE(BackColour(e.标签1), Colour(0x00FF0000));
            CheckGridShown(e, s.Grid16, 16);
        }));
    }

    void tabInSingleFormatRedrawsWithoutSwitching()
    {
        TestApp app;
        Converted(app, IconSize::Single32);
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            QVERIFY(!e.标签1->isVisible());
            Click(e, 100, 100);
            QTest::mouseClick(e.标签2, Qt::LeftButton);
            QCOMPARE(s.ActiveSize, 2);
            QCOMPARE(BackColour(e.标签2), Colour(0x00FF0000));
            CheckGridShown(e, s.Grid32, 32);
            QCOMPARE(At(e.画板1->image(), 100, 100), s.CanvasBackColour);
        }));
    }

    void undoAndRedo_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::addColumn<QList<Action>>("actions");
        // After the actions the editor must show and hold exactly what it did
        // after this many of them (0: as opened).
        QTest::addColumn<int>("sameAsAfter");

        const Stroke cell{true, 0, {QPoint(5, 5)}};  // 16x16 cell (0, 0), or 32x32 cell (0, 0)
        // Across row 6 of 16, back over a cell already painted, out of the
        // drawing area and into row 7.
        const Stroke dragged{false,
                             Rgb(200, 30, 60),
                             {QPoint(0, 100), QPoint(20, 100), QPoint(40, 110), QPoint(20, 100), QPoint(255, 100),
                              QPoint(300, 100), QPoint(255, 120)}};
        const Stroke over{false, Rgb(1, 2, 3), {QPoint(20, 100), QPoint(20, 120), QPoint(5, 5)}};
        const Stroke elsewhere{false, Rgb(1, 2, 3), {QPoint(100, 200)}};
        const Stroke corners32{true, 0, {QPoint(0, 0), QPoint(250, 250)}};
        const Action u{'u', {}}, y{'y', {}}, Y{'Y', {}}, tab1{'1', {}}, tab2{'2', {}};
        auto s = [](const Stroke& stroke) { return Action{'s', stroke}; };

        const IconSize both = IconSize::Both;
        QTest::newRow("one cell, undone") << both << QList<Action>{s(cell), u} << 0;
        QTest::newRow("one cell, redone with Ctrl+Y") << both << QList<Action>{s(cell), u, y} << 1;
        QTest::newRow("one cell, redone with Ctrl+Shift+Z") << both << QList<Action>{s(cell), u, Y} << 1;
        QTest::newRow("dragged stroke, undone") << both << QList<Action>{s(dragged), u} << 0;
        QTest::newRow("dragged stroke, redone") << both << QList<Action>{s(dragged), u, y} << 1;
        QTest::newRow("stroke over a stroke, undone") << both << QList<Action>{s(dragged), s(over), u} << 1;
        // Cell (0, 0) transparent, then opaque again, then back to transparent.
        QTest::newRow("palette over a transparent cell, undone") << both << QList<Action>{s(cell), s(over), u} << 1;
        QTest::newRow("two undone, one redone") << both << QList<Action>{s(dragged), s(over), u, u, y} << 1;
        QTest::newRow("undo beyond the first stroke") << both << QList<Action>{s(cell), u, u} << 0;
        QTest::newRow("redo beyond the last stroke") << both << QList<Action>{s(cell), u, y, y} << 1;
        // Undoing the 32x32 stroke while 16x16 is shown switches back to 32x32.
        QTest::newRow("across a tab switch, last undone")
            << both << QList<Action>{s(cell), tab2, s(corners32), tab1, u} << 2;
        QTest::newRow("across a tab switch, both undone")
            << both << QList<Action>{s(cell), tab2, s(corners32), tab1, u, u} << 0;
        QTest::newRow("across a tab switch, redone from the other tab")
            << both << QList<Action>{s(cell), tab2, s(corners32), u, u, tab2, y} << 1;
        QTest::newRow("undo to the start, then commit")
            << both << QList<Action>{s(dragged), tab2, s(corners32), u, u} << 0;
        QTest::newRow("redo after a new stroke") << both << QList<Action>{s(cell), u, s(over), y} << 3;
        QTest::newRow("a new stroke drops what could be redone")
            << both << QList<Action>{s(dragged), s(over), u, s(cell), y, u} << 3;
        // Cell (0, 0) made transparent a second time changes nothing.
        QTest::newRow("a stroke that changes nothing keeps the redo")
            << both << QList<Action>{s(cell), s(elsewhere), u, s(cell), y} << 2;
        QTest::newRow("undo during a stroke ends it")
            << both << QList<Action>{{'p', dragged}, u, {'r', {true, 0, {QPoint(200, 200)}}}} << 0;
        // The tab pressed while the stroke goes on: each size's part is a step.
        QTest::newRow("tab switched during a stroke, last part undone")
            << both << QList<Action>{{'p', cell}, tab2, {'r', corners32}, u} << 2;
        QTest::newRow("tab switched during a stroke, both parts undone")
            << both << QList<Action>{{'p', cell}, tab2, {'r', corners32}, u, u} << 0;
        QTest::newRow("Single32, two strokes, last undone")
            << IconSize::Single32 << QList<Action>{s(corners32), s(dragged), u} << 1;
        QTest::newRow("Single16, undone to the start")
            << IconSize::Single16 << QList<Action>{s(dragged), s(cell), u, u} << 0;
    }

    // Undo and redo put back exactly what the editor showed and held before,
    // and the commit afterwards gives the bytes it would have given then.
    void undoAndRedo()
    {
        QFETCH(IconSize, format);
        QFETCH(QList<Action>, actions);
        QFETCH(int, sameAsAfter);
        TestApp app;
        Converted(app, format);
        AppState& s = app.state;
        const ByteBuffer converted = s.OutputIcon;
        ByteBuffer expectedOutput;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            QList<Shown> shown{ShownNow(e)};
            for (const Action& action : actions) {
                Act(e, action);
                shown << ShownNow(e);
            }
            QVERIFY(!s.Painting);
            CheckShown(shown.constLast(), shown[sameAsAfter]);
            if (QTest::currentTestFailed())
                return;
            const Shown& then = shown[sameAsAfter];
            expectedOutput = format == IconSize::Single16   ? then.icon16
                             : format == IconSize::Single32 ? then.icon32
                                                            : SpliceIntoBothIcon(converted, then.icon16, then.icon32);
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
        }));
        QCOMPARE(FirstDifference(s.OutputIcon, expectedOutput), -1);
        if (sameAsAfter == 0)
            QCOMPARE(FirstDifference(s.OutputIcon, converted), -1);
    }

    void commitsByFormat_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::addColumn<bool>("paint");
        QTest::addColumn<int>("length");
        for (bool paint : {true, false}) {
            const char* how = paint ? "painted" : "unpainted";
            QTest::addRow("Single16 %s", how) << IconSize::Single16 << paint << 894;
            QTest::addRow("Single32 %s", how) << IconSize::Single32 << paint << 3262;
            QTest::addRow("Both %s", how) << IconSize::Both << paint << 4150;
        }
    }

    void commitsByFormat()
    {
        QFETCH(IconSize, format);
        QFETCH(bool, paint);
        QFETCH(int, length);
        TestApp app;
        Converted(app, format);
        AppState& s = app.state;
        const ByteBuffer converted = s.OutputIcon;
        const Colour colour = Rgb(250, 10, 20);
        int result = -1;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            if (paint) {
                Paint(e, {false, colour, {QPoint(3, 3)}});
                if (format == IconSize::Both) {
                    QTest::mouseClick(e.标签2, Qt::LeftButton);
                    Paint(e, {false, colour, {QPoint(3, 3)}});
                }
            }
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
            QVERIFY(!e.isVisible());
            result = e.result();
        }));
        QCOMPARE(result, int(QDialog::Accepted));
        QCOMPARE(s.OutputIcon.size(), std::size_t(length));
        MainWindow& w = *app.window;
        const bool has16 = format != IconSize::Single32, has32 = format != IconSize::Single16;
        QCOMPARE(w.图标画板1->backgroundPicture(), has16 ? Bytes(s.EditIcon16) : QByteArray());
        QCOMPARE(w.图标画板2->backgroundPicture(), has32 ? Bytes(s.EditIcon32) : QByteArray());
        if (format == IconSize::Both) {
            QVERIFY(std::equal(converted.begin(), converted.begin() + 38, s.OutputIcon.begin()));
            QVERIFY(std::equal(s.EditIcon16.begin() + 22, s.EditIcon16.end(), s.OutputIcon.begin() + 38));
            QVERIFY(std::equal(s.EditIcon32.begin() + 22, s.EditIcon32.end(), s.OutputIcon.begin() + 910));
        } else {
            QCOMPARE(s.OutputIcon, has16 ? s.EditIcon16 : s.EditIcon32);
        }
        if (paint) {
            QVERIFY(s.OutputIcon != converted);
            if (has16)
                QCOMPARE(At(w.图标画板1->image(), 0, 0), colour);
            if (has32)
                QCOMPARE(At(w.图标画板2->image(), 0, 0), colour);
        } else {
            QCOMPARE(s.OutputIcon, converted);
        }
    }

    // Each opening starts from the current icon, so what was committed before
    // is there to see, looking as it did when it was painted, and stays
    // through the next commit and the save.
    void commitsAccumulateAcrossOpenings()
    {
        TestApp app;
        Converted(app, IconSize::Both);
        AppState& s = app.state;
        const Colour colour = Rgb(9, 120, 240);
        QImage paintedCanvas, paintedPreview;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            Paint(e, {true, 0, {QPoint(0, 0)}});  // 16x16 cell (0, 0) transparent
            paintedCanvas = e.画板1->image();
            paintedPreview = e.画板2->image();
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
        }));
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            QCOMPARE(s.EditIcon16, SingleIconFrom(s.OutputIcon, 16));
            QCOMPARE(s.Grid16[15][0], s.CanvasBackColour);
            CheckGridShown(e, s.Grid16, 16);
            QCOMPARE(e.画板1->image(), paintedCanvas);
            QCOMPARE(e.画板2->image(), paintedPreview);
            QCOMPARE(At(e.画板2->image(), 0, 0), Rgb(255, 255, 255));
            Paint(e, {false, colour, {QPoint(255, 255)}});  // cell (15, 15)
            QTest::mouseClick(e.标签2, Qt::LeftButton);
            Paint(e, {false, colour, {QPoint(0, 0)}});  // 32x32 cell (0, 0)
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
        }));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("edited.ico"));
        app.dialogs.fileAnswers = {path};
        QTest::mouseClick(app.window->保存, Qt::LeftButton);
        const QByteArray saved = ReadFile(path);
        QCOMPARE(saved.size(), 4150);
        const ByteView file(reinterpret_cast<const std::uint8_t*>(saved.constData()), std::size_t(saved.size()));
        const ByteBuffer icon16 = SingleIconFrom(file, 16), icon32 = SingleIconFrom(file, 32);
        QCOMPARE(MaskBitIsSet(icon16, 16, 0, 0), std::optional<bool>(true));
        QCOMPARE(MaskBitIsSet(icon16, 16, 15, 15), std::optional<bool>(false));
        QCOMPARE(ByteBuffer(icon16.begin() + 107, icon16.begin() + 110), (ByteBuffer{240, 120, 9}));
        QCOMPARE(ByteBuffer(icon32.begin() + 3038, icon32.begin() + 3041), (ByteBuffer{240, 120, 9}));
    }

    // A converted icon with transparent cells opens with those cells in the
    // canvas's transparent colour, and a commit without painting keeps it whole.
    void opensOnTransparentCellsAndKeepsThem_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::newRow("Single16") << IconSize::Single16;
        QTest::newRow("Single32") << IconSize::Single32;
        QTest::newRow("Both") << IconSize::Both;
    }
    void opensOnTransparentCellsAndKeepsThem()
    {
        QFETCH(IconSize, format);
        // The left half opaque green, the right half clear.
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(qRgba(0, 0, 0, 0));
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 32; ++x)
                picture.setPixel(x, y, qRgb(20, 200, 60));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("half.png"));
        QVERIFY(picture.save(path));
        TestApp app;
        AppState& s = app.state;
        app.choose(format);
        app.dialogs.fileAnswers = {path, path};
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        const ByteBuffer converted = s.OutputIcon;
        QVERIFY(!converted.empty());
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            const int n = s.ActiveSize == 1 ? 16 : 32;
            const ColourGrid& grid = n == 16 ? s.Grid16 : s.Grid32;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    QCOMPARE(grid[std::size_t(i)][std::size_t(j)], j < n / 2 ? Rgb(20, 200, 60) : s.CanvasBackColour);
            CheckGridShown(e, grid, n);
            // The previews show them as the transparent pen paints them.
            for (Canvas* preview : {e.画板2, e.画板3}) {
                if (!preview->isVisible())
                    continue;
                const int side = preview->drawingSize().width();
                QCOMPARE(QColor(preview->image().pixel(0, 0)), QColor(20, 200, 60));
                QCOMPARE(At(preview->image(), side - 1, 0), Rgb(255, 255, 255));
            }
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
        }));
        QCOMPARE(s.OutputIcon, converted);
    }

    void discardAsksFirst()
    {
        TestApp app;
        Converted(app, IconSize::Single16);
        AppState& s = app.state;
        const ByteBuffer converted = s.OutputIcon;
        app.dialogs.boxAnswers = {dialogs::kNo, dialogs::kYes};
        bool openAfterNo = false;
        ByteBuffer editedAfterNo;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            Click(e, 20, 20);
            const ByteBuffer edited = s.EditIcon16;
            QTest::mouseClick(e.按钮2, Qt::LeftButton);
            openAfterNo = e.isVisible();
            editedAfterNo = s.EditIcon16;
            QVERIFY(edited != MakeSingleIcon(16, s.Pixels16));
            QCOMPARE(editedAfterNo, edited);
            Click(e, 40, 20);  // editing goes on
            QTest::mouseClick(e.按钮2, Qt::LeftButton);
            QVERIFY(!e.isVisible());
            QCOMPARE(e.result(), int(QDialog::Rejected));
        }));
        QVERIFY(openAfterNo);
        QCOMPARE(app.dialogs.boxes.size(), 2);
        for (const ShownBox& box : app.dialogs.boxes) {
            QCOMPARE(box.text, QStringLiteral("真的放弃编辑成果？"));
            QCOMPARE(box.flags, 68);
            QCOMPARE(box.title, QStringLiteral("信息"));
        }
        QCOMPARE(s.OutputIcon, converted);
        QVERIFY(app.window->图标画板1->backgroundPicture().isEmpty());

        // Opened again: nothing painted survives.
        QVERIFY(WithEditor(app, [&](EditorWindow&) { QCOMPARE(s.EditIcon16, MakeSingleIcon(16, s.Pixels16)); }));
    }

    // The real message box over the modal editor: information icon, Yes and No.
    void discardWithTheRealMessageBox()
    {
        TestApp app;
        Converted(app, IconSize::Single16);
        const ByteBuffer converted = app.state.OutputIcon;
        QList<int> seen;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            dialogs::SetBackend(nullptr);
            Click(e, 20, 20);
            for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
                QTimer::singleShot(0, &e, [&seen, answer] {
                    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    if (!box)
                        return;
                    seen << int(box->icon());
                    if (box->text() == QStringLiteral("真的放弃编辑成果？") && box->windowTitle() == QStringLiteral("信息") &&
                        box->standardButtons() == (QMessageBox::Yes | QMessageBox::No))
                        seen << 1;
                    box->button(answer)->click();
                });
                QTest::mouseClick(e.按钮2, Qt::LeftButton);
                QCOMPARE(e.isVisible(), answer == QMessageBox::No);
            }
            dialogs::SetBackend(&app.dialogs);
        }));
        QCOMPARE(seen, (QList<int>{int(QMessageBox::Information), 1, int(QMessageBox::Information), 1}));
        QCOMPARE(app.state.OutputIcon, converted);
    }

    // The close box leaves at once when nothing is left to lose: nothing
    // painted, or every stroke taken back. Otherwise it asks like 取消, and
    // only Yes drops the edits. 取消 asks in every case.
    void closeBoxAsksOnlyWithEdits_data()
    {
        QTest::addColumn<int>("strokes");
        QTest::addColumn<QString>("keys");  // u: Ctrl+Z, y: Ctrl+Y, after the strokes
        QTest::addColumn<bool>("asks");
        QTest::newRow("nothing painted") << 0 << "" << false;
        QTest::newRow("painted") << 1 << "" << true;
        QTest::newRow("painted, then taken back") << 1 << "u" << false;
        QTest::newRow("two strokes, one taken back") << 2 << "u" << true;
        QTest::newRow("two strokes, both taken back") << 2 << "uu" << false;
        QTest::newRow("taken back and put back") << 1 << "uy" << true;
    }
    void closeBoxAsksOnlyWithEdits()
    {
        QFETCH(int, strokes);
        QFETCH(QString, keys);
        QFETCH(bool, asks);
        TestApp app;
        Converted(app, IconSize::Single32);
        AppState& s = app.state;
        const ByteBuffer converted = s.OutputIcon;
        app.dialogs.boxAnswers = {dialogs::kNo, dialogs::kNo, dialogs::kYes};
        bool openAfterNo = false;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            for (int k = 0; k < strokes; ++k)
                Click(e, 20 + 40 * k, 20);
            for (QChar key : keys)
                QTest::keyClick(&e, key == u'u' ? Qt::Key_Z : Qt::Key_Y, Qt::ControlModifier);
            QTest::keyClick(&e, Qt::Key_Escape);  // not a way out
            QTest::keyClick(&e, Qt::Key_Return);
            QVERIFY(e.isVisible());
            QTest::mouseClick(e.按钮2, Qt::LeftButton);  // answered No
            QVERIFY(e.isVisible());
            const ByteBuffer edited = s.EditIcon32;
            e.close();
            openAfterNo = e.isVisible();
            QCOMPARE(s.EditIcon32, edited);
            if (openAfterNo)
                e.close();
            QVERIFY(!e.isVisible());
        }));
        QCOMPARE(openAfterNo, asks);
        const ShownBox question{QStringLiteral("真的放弃编辑成果？"), 68, QStringLiteral("信息")};
        QCOMPARE(app.dialogs.boxes, asks ? QList<ShownBox>(3, question) : QList<ShownBox>{question});
        QCOMPARE(s.OutputIcon, converted);
        QVERIFY(app.window->图标画板2->backgroundPicture().isEmpty());
    }

    // The window closed while the left button is still held on 画板1, in the
    // middle of a stroke: the stroke ends there, as if released, and the
    // close box asks as for a finished stroke. Yes leaves the icon as
    // converted; No keeps the stroke whole, as one step, and the moves of
    // the still held button paint no more. Escape is no way out, mid-stroke
    // too: the stroke goes on.
    void closedInTheMiddleOfAStroke_data()
    {
        QTest::addColumn<bool>("escapeFirst");
        QTest::addColumn<int>("answer");  // to the close box's question
        QTest::newRow("close box, Yes") << false << int(dialogs::kYes);
        QTest::newRow("close box, No") << false << int(dialogs::kNo);
        QTest::newRow("Escape, then the close box, Yes") << true << int(dialogs::kYes);
        QTest::newRow("Escape, then the close box, No") << true << int(dialogs::kNo);
    }
    void closedInTheMiddleOfAStroke()
    {
        QFETCH(bool, escapeFirst);
        QFETCH(int, answer);
        TestApp app;
        Converted(app, IconSize::Single32);
        AppState& s = app.state;
        const ByteBuffer converted = s.OutputIcon;
        const ByteBuffer opened = MakeSingleIcon(32, s.Pixels32);
        app.dialogs.boxAnswers = {answer};
        ByteBuffer kept;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            // Cells (2, 2) and (7, 2) of the 8-pixel grid; (12, 2) after.
            Press(e, 20, 20);
            Move(e, 60, 20);
            const ByteBuffer midStroke = s.EditIcon32;
            QVERIFY(midStroke != opened);
            if (escapeFirst) {
                QTest::keyClick(&e, Qt::Key_Escape);
                QVERIFY(e.isVisible());
                QVERIFY(app.dialogs.boxes.isEmpty());
                Move(e, 100, 20);  // still painting
                QVERIFY(s.EditIcon32 != midStroke);
            }
            const ByteBuffer painted = s.EditIcon32;
            e.close();
            QCOMPARE(app.dialogs.boxes.size(), 1);
            QCOMPARE(e.isVisible(), answer == dialogs::kNo);
            QCOMPARE(s.EditIcon32, painted);  // nothing more and nothing less than painted so far
            if (answer == dialogs::kNo) {
                Move(e, 140, 20);  // the button still held: the stroke is over
                QCOMPARE(s.EditIcon32, painted);
            }
            // The release comes after the question, to a window that may be gone.
            Release(e, 140, 20);
            QCOMPARE(s.EditIcon32, painted);
            if (answer == dialogs::kNo) {
                QTest::keyClick(&e, Qt::Key_Z, Qt::ControlModifier);  // the whole stroke, one step
                QCOMPARE(s.EditIcon32, opened);
                QTest::keyClick(&e, Qt::Key_Y, Qt::ControlModifier);
                QCOMPARE(s.EditIcon32, painted);
                kept = painted;
                QTest::mouseClick(e.按钮1, Qt::LeftButton);
                QVERIFY(!e.isVisible());
            }
        }));
        const ShownBox question{QStringLiteral("真的放弃编辑成果？"), 68, QStringLiteral("信息")};
        QCOMPARE(app.dialogs.boxes, QList<ShownBox>{question});
        if (answer == dialogs::kYes) {
            QCOMPARE(s.OutputIcon, converted);
            QVERIFY(app.window->图标画板2->backgroundPicture().isEmpty());
        } else {
            QCOMPARE(s.OutputIcon, kept);
            QCOMPARE(app.window->图标画板2->backgroundPicture(), Bytes(kept));
        }
    }

    void refusesWithoutAMatchingConversion_data()
    {
        QTest::addColumn<int>("converted");  // -1: nothing converted
        QTest::addColumn<int>("chosen");     // -1: no format chosen
        QTest::newRow("nothing converted") << -1 << int(IconSize::Single16);
        QTest::newRow("Single16 converted, Single32 chosen") << int(IconSize::Single16) << int(IconSize::Single32);
        QTest::newRow("Single32 converted, Single16 chosen") << int(IconSize::Single32) << int(IconSize::Single16);
        QTest::newRow("Single32 converted, Both chosen") << int(IconSize::Single32) << int(IconSize::Both);
        QTest::newRow("Single16 converted, Both chosen") << int(IconSize::Single16) << int(IconSize::Both);
        QTest::newRow("Both converted, Single32 chosen") << int(IconSize::Both) << int(IconSize::Single32);
        QTest::newRow("Both converted, Single16 chosen") << int(IconSize::Both) << int(IconSize::Single16);
        QTest::newRow("no format chosen") << -2 << -1;
    }

    void refusesWithoutAMatchingConversion()
    {
        QFETCH(int, converted);
        QFETCH(int, chosen);
        TestApp app;
        AppState& s = app.state;
        if (converted >= 0)
            Converted(app, IconSize(converted));
        if (converted == -2) {  // pixels and an icon, but no radio checked
            s.Pixels16 = PixelPattern(16, 1);
            s.OutputIcon = MakeSingleIcon(16, s.Pixels16);
        }
        if (chosen >= 0)
            app.choose(IconSize(chosen));
        const ByteBuffer output = s.OutputIcon;
        QVERIFY(!WithEditor(app, [](EditorWindow&) {}));
        QCOMPARE(app.dialogs.boxes.size(), 1);
        QCOMPARE(app.dialogs.boxes[0].text, QStringLiteral("还未进行转换！"));
        QCOMPARE(app.dialogs.boxes[0].flags, 48);
        QCOMPARE(app.dialogs.boxes[0].title, QStringLiteral("警告"));
        QVERIFY(s.Grid16.empty());
        QVERIFY(s.Grid32.empty());
        QVERIFY(s.EditIcon16.empty());
        QVERIFY(s.EditIcon32.empty());
        QCOMPARE(s.OutputIcon, output);
    }

    // Converted in one format, then in another, then back to the first: the
    // editor would open on the older conversion and its commit would replace
    // the newer icon, so it warns instead.
    void refusesAfterAnotherFormatWasConverted()
    {
        QTemporaryDir dir;
        const QString pathA = WriteSolidPng(dir.path(), QStringLiteral("a.png"), {20, 20}, qRgb(200, 0, 0));
        const QString pathB = WriteSolidPng(dir.path(), QStringLiteral("b.png"), {20, 20}, qRgb(0, 0, 200));
        QVERIFY(!pathA.isEmpty() && !pathB.isEmpty());
        TestApp app;
        app.choose(IconSize::Single16);
        app.dialogs.fileAnswers = {pathA};
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        app.choose(IconSize::Single32);
        app.dialogs.fileAnswers = {pathB};
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        const ByteBuffer iconB = app.state.OutputIcon;
        QCOMPARE(iconB.size(), std::size_t(3262));
        app.choose(IconSize::Single16);
        QVERIFY(!WithEditor(app, [](EditorWindow&) {}));
        QCOMPARE(app.dialogs.boxes, (QList<ShownBox>{{QStringLiteral("还未进行转换！"), 48, QStringLiteral("警告")}}));
        QCOMPARE(app.state.OutputIcon, iconB);
    }

    // The whole road: a picture chosen and converted by the real buttons, then
    // edited, committed and guarded once the format changes.
    void editsWhatTheRealConversionMade()
    {
        QTemporaryDir dir;
        QImage picture(40, 30, QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgb(x * 6, y * 8, 200 - x * 3));
        const QString path = dir.filePath(QStringLiteral("picture.png"));
        QVERIFY(picture.save(path));

        TestApp app;
        AppState& s = app.state;
        app.choose(IconSize::Both);
        app.dialogs.fileAnswers = {path, path};
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        QCOMPARE(s.OutputIcon.size(), std::size_t(4150));
        const ByteBuffer converted = s.OutputIcon;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            CheckGridShown(e, s.Grid16, 16);
            for (int row = 0; row < 16; ++row)
                for (int col = 0; col < 16; ++col)
                    QCOMPARE(s.Grid16[std::size_t(15 - row)][std::size_t(col)], CellColour(s.Pixels16, 16, col, row));
            Paint(e, {false, Rgb(1, 2, 3), {QPoint(0, 0), QPoint(255, 0)}});
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
        }));
        QCOMPARE(s.OutputIcon.size(), std::size_t(4150));
        QVERIFY(std::equal(converted.begin(), converted.begin() + 38, s.OutputIcon.begin()));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&s.OutputIcon[782 + 16]), 3), QByteArray("\x03\x02\x01", 3));
        QVERIFY(std::equal(converted.begin() + 910, converted.end(), s.OutputIcon.begin() + 910));

        // Converted as Single16, then 单选框2: there are no 32x32 pixels to edit.
        app.dialogs.boxes.clear();
        app.choose(IconSize::Single16);
        app.dialogs.fileAnswers = {path};
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        QCOMPARE(s.OutputIcon.size(), std::size_t(894));
        app.choose(IconSize::Both);
        app.dialogs.boxes.clear();
        QVERIFY(!WithEditor(app, [](EditorWindow&) {}));
        QCOMPARE(app.dialogs.texts(), QStringList{QStringLiteral("还未进行转换！")});
    }

    // Transparent cells reach the committed icon, the main window's previews
    // and the saved file.
    void transparentCellsStayTransparent()
    {
        TestApp app;
        Converted(app, IconSize::Both);
        AppState& s = app.state;
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            Paint(e, {true, 0, {QPoint(0, 0), QPoint(255, 255)}});  // 16x16 cells (0,0), (15,15)
            QTest::mouseClick(e.标签2, Qt::LeftButton);
            Paint(e, {true, 0, {QPoint(255, 0)}});  // 32x32 cell (31, 0)
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
        }));
        const ByteBuffer icon = s.OutputIcon;  // saving empties OutputIcon
        QCOMPARE(icon.size(), std::size_t(4150));
        // Mask bits in the two-image file: the single-icon offsets moved by 16 and 888.
        QCOMPARE(int(icon[890 + 16] & 0x80), 0x80);
        QCOMPARE(int(icon[831 + 16] & 0x01), 0x01);
        QCOMPARE(int(icon[3258 + 888 + 3] & 0x01), 0x01);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&icon[782 + 16]), 3), QByteArray(3, '\0'));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("edited.ico"));
        app.dialogs.fileAnswers = {path};
        QTest::mouseClick(app.window->保存, Qt::LeftButton);
        const QByteArray saved = ReadFile(path);
        QCOMPARE(saved, Bytes(icon));

        const Picture picture = DecodePicture(saved);
        QCOMPARE(picture.images.size(), 2);
        const QImage small = picture.bestFor(QSize(16, 16));
        const QImage large = picture.bestFor(QSize(32, 32));
        QCOMPARE(small.size(), QSize(16, 16));
        QCOMPARE(large.size(), QSize(32, 32));
        QCOMPARE(qAlpha(small.pixel(1, 0)), 255);
        QCOMPARE(qAlpha(large.pixel(30, 0)), 255);
        QCOMPARE(qAlpha(small.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(small.pixel(15, 15)), 0);
        QCOMPARE(qAlpha(large.pixel(31, 0)), 0);
    }

    // The main window's icon canvases show the canvas behind a transparent cell.
    void committedPreviewsShowTransparentCells()
    {
        TestApp app;
        Converted(app, IconSize::Single16);
        QVERIFY(WithEditor(app, [&](EditorWindow& e) {
            Paint(e, {true, 0, {QPoint(0, 0)}});
            QTest::mouseClick(e.按钮1, Qt::LeftButton);
        }));
        Canvas* preview = app.window->图标画板1;
        const QColor face = preview->palette().color(QPalette::Window);
        QCOMPARE(QColor(preview->image().pixel(1, 0)), ToQColor(CellColour(app.state.Pixels16, 16, 1, 0)));
        QCOMPARE(QColor(preview->image().pixel(0, 0)), face);
    }
};

QTEST_MAIN(TestEditor)
#include "test_editor.moc"
