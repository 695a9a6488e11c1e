// Makes the screenshots of both windows: drives the real main window through a
// two-size conversion of a generated picture, opens the editor, paints a few
// cells and grabs each window into OUT_DIR/main-window.png and OUT_DIR/editor.png.
//   vantrel_screenshots OUT_DIR
// File dialogs are answered by ScriptedDialogs; everything else is the program.
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

// A picture that still reads at 16x16: sky, sun and a hill in plain shapes,
// in a round badge on a transparent background.
QImage SamplePicture()
{
    QImage image(256, 256, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath badge;
    badge.addEllipse(QRectF(8, 8, 240, 240));
    painter.setClipPath(badge);
    QLinearGradient sky(0, 0, 0, 256);
    sky.setColorAt(0, QColor(40, 110, 220));
    sky.setColorAt(1, QColor(150, 210, 250));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 200, 40));
    painter.drawEllipse(QPoint(170, 80), 50, 50);
    painter.setBrush(QColor(60, 160, 70));
    painter.drawEllipse(QPoint(90, 300), 190, 130);
    painter.setBrush(QColor(200, 50, 40));
    painter.drawRect(40, 170, 56, 40);
    return image;
}

bool Save(QWidget& widget, const QString& path)
{
    const bool saved = widget.grab().save(path, "PNG");
    std::printf("%s %s (%dx%d)\n", saved ? "wrote" : "could not write", qPrintable(path), widget.width(),
                widget.height());
    return saved;
}

// A press, moves across the given drawing-area pixels, and a release: one stroke.
void Stroke(Canvas& canvas, const QList<QPoint>& pixels)
{
    const QPoint border(canvas.width() - 256, canvas.height() - 256);
    const QPoint offset = border / 2;
    QTest::mousePress(&canvas, Qt::LeftButton, {}, pixels.first() + offset);
    for (const QPoint& pixel : pixels)
        QTest::mouseMove(&canvas, pixel + offset);
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, pixels.last() + offset);
}

QWidget* EditorWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == QStringLiteral("图标编辑"))
            return widget;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    SetUpApplication(app);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir work;
    const QString picture = work.filePath(QStringLiteral("picture.png"));
    if (!out.exists() || !work.isValid() || !SamplePicture().save(picture)) {
        std::fprintf(stderr, "cannot write to %s or the temporary folder\n", argv[1]);
        return 1;
    }

    TestApp program;
    MainWindow& window = *program.window;
    program.choose(IconSize::Both);
    program.dialogs.fileAnswers = {picture, picture};
    window.选择图片->click();
    window.转换->click();
    QTest::qWait(300);
    bool ok = Save(window, out.filePath(QStringLiteral("main-window.png")));

    bool editorShown = false;
    QTimer::singleShot(300, [&] {
        const QPointer<QWidget> editor = EditorWindow();
        if (!editor)
            return;
        editorShown = true;
        // Transparent corners on the 16x16 image, then the palette pen chosen.
        if (auto* canvas = editor->findChild<Canvas*>(QStringLiteral("画板1"))) {
            Stroke(*canvas, {{8, 8}, {24, 8}, {40, 8}, {40, 24}});
            Stroke(*canvas, {{8, 24}, {8, 40}});
            Stroke(*canvas, {{247, 8}, {231, 8}, {215, 8}, {247, 24}});
        }
        if (auto* palette = editor->findChild<QRadioButton*>(QStringLiteral("单选框2")))
            palette->click();
        QTest::qWait(300);
        ok = Save(*editor, out.filePath(QStringLiteral("editor.png"))) && ok;
        if (auto* commit = editor->findChild<QPushButton*>(QStringLiteral("按钮1")))
            commit->click();
        if (editor)
            editor->close();
    });
    window.编辑->click();
    if (!editorShown) {
        std::fprintf(stderr, "the editor window did not open\n");
        return 1;
    }
    return ok ? 0 : 1;
}
