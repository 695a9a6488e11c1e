#include "tests/support/test_app.h"

#include "shell/app.h"
#include "ui/runtime.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QRadioButton>
#include <QTest>
#include <QWindow>

#include <utility>

TestApp::TestApp()
{
    ResetProgramState();
    SetExitCallback([this] {
        state.Release();
        ++releases;
    });
    window = std::make_unique<MainWindow>(state);
    ConnectWorkflow(*window);
    window->show();
}

TestApp::~TestApp()
{
    window.reset();
    ResetProgramState();
}

void TestApp::choose(IconSize size)
{
    switch (size) {
    case IconSize::Single16: window->单选框1->setChecked(true); break;
    case IconSize::Single32: window->单选框2->setChecked(true); break;
    case IconSize::Both: window->单选框3->setChecked(true); break;
    }
}

QByteArray Encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QString WriteSolidPng(const QString& folder, const QString& name, QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = folder + QLatin1Char('/') + name;
    return image.save(path, "PNG") ? path : QString();
}

QString TestData(const QString& relative)
{
    return QStringLiteral(VANTREL_TEST_DATA "/") + relative;
}

void CheckClientAreaFitsLayout(const QWidget& window, int margin)
{
    QRect used;
    for (const QWidget* control : window.findChildren<const QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control->isWindow())
            continue;
        QVERIFY2(window.rect().contains(control->geometry()), qPrintable(control->objectName() + " lies outside"));
        used |= control->geometry();
    }
    QVERIFY(!used.isEmpty());
    QVERIFY2(window.width() - 1 - used.right() <= margin, "too much room on the right");
    QVERIFY2(window.height() - 1 - used.bottom() <= margin, "too much room at the bottom");
}

void CheckOverlapsNoSibling(const QWidget& control)
{
    for (const QWidget* sibling : control.parentWidget()->findChildren<const QWidget*>(Qt::FindDirectChildrenOnly))
        QVERIFY2(sibling == &control || sibling->isWindow() || !sibling->geometry().intersects(control.geometry()),
                 qPrintable(control.objectName() + " overlaps " + sibling->objectName()));
}

QList<QStringList> ButtonsClickedByEnter(QWidget& control)
{
    QWidget& window = *control.window();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        return {};
    control.setFocus(Qt::TabFocusReason);
    QStringList clicked;
    QList<QMetaObject::Connection> watches;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
        watches << QObject::connect(button, &QAbstractButton::clicked,
                                    [&clicked, button] { clicked << button->objectName(); });
    QList<QStringList> perKey;
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}}) {
        if (!window.isVisible())
            break;
        QTest::keyClick(window.windowHandle(), key, modifiers);
        perKey << std::exchange(clicked, {});
    }
    for (const QMetaObject::Connection& watch : watches)
        QObject::disconnect(watch);
    return perKey;
}
