// The floor for bench_cli whole: a minimal Qt program that reads the PNG it
// is given with Qt's own reader (QImage, through QImageReader) and exits; no
// application object, no conversion, nothing written. Exit status 0 when the
// picture was read.
#include <QImage>
#include <QString>

int main(int argc, char** argv)
{
    return argc > 1 && !QImage(QString::fromLocal8Bit(argv[1])).isNull() ? 0 : 1;
}
