// The reference for bench_startup: about the least a Qt Widgets program with
// Chinese captions does before its first frame. The same CJK font and window
// size as Vantrel's main window and a few Chinese-captioned controls; Qt's
// default style (Fusion, with no desktop session), no translations, no icon.
#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(12);
    app.setFont(font);

    QWidget window;
    window.setWindowTitle(QStringLiteral("参考"));
    window.setFixedSize(332, 226);
    window.move(50, 50);
    auto* group = new QGroupBox(QStringLiteral("图标格式"), &window);
    group->setGeometry(132, 132, 114, 84);
    auto* radio = new QRadioButton(QStringLiteral("单16×16"), group);
    radio->setGeometry(6, 21, 84, 18);
    const char* captions[] = {"选择图片", "转　　换", "保存图标", "退　　出"};
    for (int i = 0; i < 4; ++i) {
        auto* button = new QPushButton(QString::fromUtf8(captions[i]), &window);
        button->setGeometry(258, 24 + 29 * i, 66, 24);
    }
    window.show();
    return QApplication::exec();
}
