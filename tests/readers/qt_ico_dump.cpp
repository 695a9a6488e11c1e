// Reads an icon file with Qt's ico plugin and writes what it read, for check_ico.py:
//   qt_ico_dump FILE.ico OUT_DIR
// Prints one line per image, "<index> <width> <height> <format> <ico depth>",
// and writes OUT_DIR/<index>.raw: the image's pixels as Qt holds them, rows top
// to bottom, red, green, blue, alpha, premultiplied when the format says so.
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QMetaEnum>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE.ico OUT_DIR\n", argv[0]);
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]), "ico");
    const QMetaEnum formats = QMetaEnum::fromType<QImage::Format>();
    int index = 0;
    do {
        const QImage image = reader.read();
        if (image.isNull()) {
            std::fprintf(stderr, "image %d: %s\n", index, qPrintable(reader.errorString()));
            return 1;
        }
        // Keep the premultiplication: the checker judges Qt on what it gives.
        const bool premultiplied = image.format() == QImage::Format_ARGB32_Premultiplied;
        const QImage bytes = image.convertToFormat(premultiplied ? QImage::Format_RGBA8888_Premultiplied
                                                                 : QImage::Format_RGBA8888);
        QFile out(QString::fromLocal8Bit(argv[2]) + QString("/%1.raw").arg(index));
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (int y = 0; y < bytes.height(); ++y)
            out.write(reinterpret_cast<const char*>(bytes.constScanLine(y)), qint64(bytes.width()) * 4);
        std::printf("%d %d %d %s %s\n", index, image.width(), image.height(), formats.valueToKey(image.format()),
                    qPrintable(image.text("_q_icoOrigDepth")));
        ++index;
    } while (reader.jumpToNextImage());
    return 0;
}
