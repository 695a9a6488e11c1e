// The floor for a BMP or GIF read by the whole command line: a plain program
// that decodes the file whole with Qt's own reader (QImageReader) and exits.
//   qt_read FILE
#include <QGuiApplication>
#include <QImageReader>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    QImageReader::setAllocationLimit(0);  // as the decoding process reads (its kernel limit stands in)
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    return reader.read().isNull() ? 1 : 0;
}
