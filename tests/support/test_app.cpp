#include "tests/support/test_app.h"

#include "shell/app.h"
#include "ui/runtime.h"

#include <QBuffer>
#include <QRadioButton>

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

QString TestData(const QString& relative)
{
    return QStringLiteral(VANTREL_TEST_DATA "/") + relative;
}
