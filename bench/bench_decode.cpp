// Picture decoding benchmark (docs/benchmarks.md, "Picture decoding").
//
// Generates large pictures, then measures decode-and-draw (DecodePicture, then
// drawing the picture scaled into a 16x16 and a 32x32 canvas and capturing
// both, as a conversion in Both mode does) against the floor of each format,
// measured in the same run:
//   - JPEG: libjpeg-turbo's own decode at full scale (the scale the reader
//     uses), `djpeg -outfile /dev/null`, and the same rows read with libjpeg
//     in a child of this program (djpeg's decode without its start-up and
//     its output);
//   - PNG: a row-by-row libpng decode (libpng is loaded at run time, so the
//     program needs no link to it; its header comes from libpng-dev);
//   - TIFF: libtiff reading every strip (or tile) of the bytes in memory into
//     one buffer of the whole decoded picture;
//   - BMP, GIF, PCX: one read of the file;
//   - and for every format Qt decodes, Qt's own full decode (QImageReader at
//     full size, allocation limit raised).
// Then crafted files of at most 64 KiB whose headers claim far more than
// their bytes can give (strips sharing their bytes, tall tiles, an interlaced
// GIF, run-length BMPs, an icon holding a huge PNG...): each must be refused,
// or decoded, within 1 s and 16 MiB above idle. And the comparisons the
// readers' designs promise: tiles against strips of the same picture, one
// read of the file against the 8-bit BMP logo, libpng's rows against a
// 16-bit RGBA 16384 x 16384 PNG, the memory of a 65535 x 256 picture.
// Every measurement runs in a fresh child process (this program, started
// with --child), so that peak memory is that of the measured work alone: the
// child loads the file and Qt's plugin first, then resets its peak resident
// size (/proc/self/clear_refs) and reports the peak above that idle point.
//
//   [VANTREL_AVERAGE_THREADS=1|2] bench_decode [work-folder] [repetitions] [only]
// (defaults: /tmp/vantrel-bench-decode, 5; `only` measures the pictures whose
// name contains it, `only=crafted` the crafted files alone). Needs djpeg (libjpeg-turbo-progs), libpng16, libtiff and
// ImageMagick's convert (for the GIF, PCX and some TIFF pictures).
#include "bench/large_files.h"
#include "bench/pictures.h"
#include "tests/support/process_memory.h"
#include "ui/canvas.h"
#include "picture/area_average.h"
#include "picture/picture.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>

#include <dlfcn.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

// ---- measuring --------------------------------------------------------------

struct Sample {
    double ms = 0;
    qint64 peakKb = 0;  // above the idle point
    QString note;
};

void Report(const Sample& s) { std::printf("%.3f %lld %s\n", s.ms, qlonglong(s.peakKb), qPrintable(s.note)); }

// In a conversion the file's bytes have long been in memory (they were read,
// and decoded for the preview, when the picture was chosen). Some kernels
// (and sandboxes) map the pages a read() filled only on first touch, which
// would otherwise be charged to the decoder.
void Touch(const QByteArray& bytes)
{
    volatile char sink = 0;
    for (qsizetype i = 0; i < bytes.size(); i += 4096)
        sink = char(sink + bytes[i]);
}

// A 1x1 GIF, to load Qt's GIF plugin before measuring.
const QByteArray kTinyGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                          35);

void WarmUp(const QByteArray& format)
{
    QImage tiny(2, 2, QImage::Format_RGB32);
    tiny.fill(Qt::gray);
    QByteArray bytes;
    if (format == "gif") {
        bytes = kTinyGif;
    } else if (format != "pcx") {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        tiny.save(&buffer, format.constData());
    }
    if (!bytes.isEmpty()) {
        DecodePicture(bytes);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader(&buffer, format).read();
    }
}

// The file's bytes, touched once (see Touch).
QByteArray ReadTouched(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    Touch(bytes);
    return bytes;
}

QByteArray FormatOf(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("jpg"))
        return "jpeg";
    if (suffix == QLatin1String("tif"))
        return "tiff";
    return suffix.toLatin1();
}

// The decode-and-draw of a conversion.
Sample MeasureOurs(const QString& path)
{
    const QByteArray bytes = ReadTouched(path);
    WarmUp(FormatOf(path));
    Canvas icon16(nullptr, QStringLiteral("icon16"), QPoint(0, 0), QSize(16, 16));
    Canvas icon32(nullptr, QStringLiteral("icon32"), QPoint(0, 0), QSize(32, 32));
    const qint64 idle = ResetPeakKb();
    QElapsedTimer timer;
    timer.start();
    const Picture picture = DecodePicture(bytes);
    icon16.drawPicture(picture, 0, 0, 16, 16);
    const QByteArray c16 = icon16.capture();
    icon32.drawPicture(picture, 0, 0, 32, 32);
    const QByteArray c32 = icon32.capture();
    Sample s;
    s.ms = double(timer.nsecsElapsed()) / 1e6;
    s.peakKb = StatusKb("VmHWM:") - idle;
    s.note = picture.isNull() ? QStringLiteral("FAILED:%1").arg(picture.error).replace(' ', '_')
                              : QStringLiteral("%1x%2").arg(picture.image.width()).arg(picture.image.height());
    if (c16.size() < 768 || c32.size() < 3072)
        s.note = QStringLiteral("FAILED:capture");
    return s;
}

// Qt's own full-size decode.
Sample MeasureQtFull(const QString& path)
{
    const QByteArray bytes = ReadTouched(path);
    const QByteArray format = FormatOf(path);
    WarmUp(format);
    QImageReader::setAllocationLimit(0);
    const qint64 idle = ResetPeakKb();
    QElapsedTimer timer;
    timer.start();
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    const QImage image = reader.read();
    Sample s;
    s.ms = double(timer.nsecsElapsed()) / 1e6;
    s.peakKb = StatusKb("VmHWM:") - idle;
    s.note = image.isNull() ? QStringLiteral("FAILED") : QStringLiteral("%1x%2").arg(image.width()).arg(image.height());
    return s;
}

// One read of the whole file.
Sample MeasureRead(const QString& path)
{
    const qint64 idle = ResetPeakKb();
    QElapsedTimer timer;
    timer.start();
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    Sample s;
    s.ms = double(timer.nsecsElapsed()) / 1e6;
    s.peakKb = StatusKb("VmHWM:") - idle;
    s.note = QString::number(bytes.size());
    return s;
}

// libpng, row by row into one row buffer, from the bytes in memory: the least
// a PNG decode can do.
Sample MeasurePngFloor(const QString& path)
{
    void* lib = dlopen("libpng16.so.16", RTLD_NOW);
    Sample s;
    if (!lib) {
        s.note = QStringLiteral("FAILED:no_libpng16");
        return s;
    }
#define PNGFN(name) auto name##_ = reinterpret_cast<decltype(&name)>(dlsym(lib, #name))
    PNGFN(png_create_read_struct);
    PNGFN(png_create_info_struct);
    PNGFN(png_set_read_fn);
    PNGFN(png_read_info);
    PNGFN(png_read_update_info);
    PNGFN(png_get_rowbytes);
    PNGFN(png_get_image_height);
    PNGFN(png_read_row);
    PNGFN(png_read_end);
    PNGFN(png_destroy_read_struct);
#undef PNGFN
    // From the file's bytes in memory, as the decoder reads them.
    const QByteArray bytes = ReadTouched(path);
    struct Source {
        const QByteArray* bytes;
        qsizetype at;
    } source{&bytes, 0};
    static Source* current = nullptr;
    current = &source;
    auto read = [](png_structp, png_bytep out, std::size_t length) {
        std::memcpy(out, current->bytes->constData() + current->at, length);
        current->at += qsizetype(length);
    };
    const qint64 idle = ResetPeakKb();
    QElapsedTimer timer;
    timer.start();
    png_structp png = png_create_read_struct_(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct_(png);
    png_set_read_fn_(png, &source, read);
    png_read_info_(png, info);
    png_read_update_info_(png, info);
    std::vector<png_byte> row(png_get_rowbytes_(png, info));
    const png_uint_32 height = png_get_image_height_(png, info);
    for (png_uint_32 y = 0; y < height; ++y)
        png_read_row_(png, row.data(), nullptr);
    png_read_end_(png, nullptr);
    png_destroy_read_struct_(&png, &info, nullptr);
    s.ms = double(timer.nsecsElapsed()) / 1e6;
    s.peakKb = StatusKb("VmHWM:") - idle;
    s.note = QString::number(height);
    return s;
}

// libjpeg-turbo's rows at full scale, in this process from the bytes in
// memory: djpeg's decode without its start-up and its output.
Sample MeasureJpegFloor(const QString& path)
{
    const QByteArray bytes = ReadTouched(path);
    Sample s;
    const qint64 idle = ResetPeakKb();
    QElapsedTimer timer;
    timer.start();
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    std::vector<unsigned char> row(std::size_t(cinfo.output_width) * std::size_t(cinfo.output_components));
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.output_scanline < cinfo.output_height)
        jpeg_read_scanlines(&cinfo, rows, 1);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    s.ms = double(timer.nsecsElapsed()) / 1e6;
    s.peakKb = StatusKb("VmHWM:") - idle;
    s.note = QString::number(cinfo.output_height);
    return s;
}

// libtiff, every strip (or tile) of the bytes in memory into one buffer of the
// whole decoded picture: the least a TIFF decode can do.
Sample MeasureTiffFloor(const QString& path)
{
    const QByteArray bytes = ReadTouched(path);
    struct Source {
        const QByteArray* bytes;
        toff_t at;
    } source{&bytes, 0};
    auto read = [](thandle_t h, void* out, tmsize_t n) -> tmsize_t {
        auto* s = static_cast<Source*>(h);
        const toff_t left = toff_t(s->bytes->size()) > s->at ? toff_t(s->bytes->size()) - s->at : 0;
        const toff_t count = std::min<toff_t>(toff_t(n), left);
        std::memcpy(out, s->bytes->constData() + s->at, count);
        s->at += count;
        return tmsize_t(count);
    };
    auto write = [](thandle_t, void*, tmsize_t) -> tmsize_t { return 0; };
    auto seek = [](thandle_t h, toff_t off, int whence) -> toff_t {
        auto* s = static_cast<Source*>(h);
        s->at = (whence == SEEK_CUR ? s->at : whence == SEEK_END ? toff_t(s->bytes->size()) : 0) + off;
        return s->at;
    };
    auto close = [](thandle_t) { return 0; };
    auto size = [](thandle_t h) -> toff_t { return toff_t(static_cast<Source*>(h)->bytes->size()); };
    auto map = [](thandle_t h, void** base, toff_t* n) {
        auto* s = static_cast<Source*>(h);
        *base = const_cast<char*>(s->bytes->constData());
        *n = toff_t(s->bytes->size());
        return 1;
    };
    auto unmap = [](thandle_t, void*, toff_t) {};
    const qint64 idle = ResetPeakKb();
    QElapsedTimer timer;
    timer.start();
    TIFF* tif = TIFFClientOpen("floor", "r", &source, read, write, seek, close, size, map, unmap);
    Sample s;
    if (!tif) {
        s.note = QStringLiteral("FAILED:open");
        return s;
    }
    const bool tiled = TIFFIsTiled(tif);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t each = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    std::vector<std::uint8_t> all(std::size_t(each) * count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, all.data() + std::size_t(each) * i, each)
                                   : TIFFReadEncodedStrip(tif, i, all.data() + std::size_t(each) * i, each);
        if (got < 0)
            s.note = QStringLiteral("FAILED:strip");
    }
    TIFFClose(tif);
    s.ms = double(timer.nsecsElapsed()) / 1e6;
    s.peakKb = StatusKb("VmHWM:") - idle;
    if (s.note.isEmpty())
        s.note = QString::number(count);
    return s;
}

// ---- the parent: generating, running children, reporting -------------------

struct Run {
    double ms = 0;
    qint64 peakKb = 0;
    QString note;
    bool ok = false;
};

Run RunChild(const QString& self, const QString& mode, const QString& path)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self, {QStringLiteral("--child"), mode, path});
    if (!child.waitForFinished(120000)) {  // two minutes: far past any target
        child.kill();
        child.waitForFinished(-1);
        Run r;
        r.ms = 120000;
        r.note = QStringLiteral("KILLED_after_120_s");
        return r;
    }
    const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
    Run r;
    if (parts.size() >= 3) {
        r.ms = parts[0].toDouble();
        r.peakKb = parts[1].toLongLong();
        r.note = QString::fromLatin1(parts[2]);
        r.ok = !r.note.startsWith(QLatin1String("FAILED"));
    }
    return r;
}

// djpeg as its own process, at full scale or at `scale` ("1/8"): wall time,
// and its peak resident size.
Run RunDjpeg(const QString& path, const char* scale = nullptr)
{
    const QByteArray file = QFile::encodeName(path);
    const char* full[] = {"djpeg", "-outfile", "/dev/null", file.constData(), nullptr};
    const char* scaled[] = {"djpeg", "-scale", scale, "-outfile", "/dev/null", file.constData(), nullptr};
    const char** argv = scale ? scaled : full;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    Run r;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return r;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.ms = double(timer.nsecsElapsed()) / 1e6;
    r.peakKb = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.note = QStringLiteral("whole process");
    return r;
}

Run Median(std::vector<Run> runs)
{
    runs.erase(std::remove_if(runs.begin(), runs.end(), [](const Run& r) { return !r.ok; }), runs.end());
    if (runs.empty())
        return {};
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
    Run m = runs[runs.size() / 2];
    m.peakKb = std::max_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.peakKb < b.peakKb; })->peakKb;
    return m;
}

// A photo-like picture: smooth gradients with fine texture, so that the
// compressed files have realistic sizes. `alpha` adds a transparency ramp.
QImage PhotoLike(int w, int h, bool alpha, bool texture = true)
{
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const int gy = int(qint64(y) * 255 / h);
        for (int x = 0; x < w; ++x) {
            int noise = 0;
            if (texture) {
                seed = seed * 1664525u + 1013904223u;
                noise = int(seed >> 28) - 8;
            }
            const int gx = int(qint64(x) * 255 / w);
            const int r = std::clamp(gx + noise, 0, 255);
            const int g = std::clamp(gy + noise, 0, 255);
            const int b = std::clamp(255 - (gx + gy) / 2 + noise, 0, 255);
            const int a = alpha ? std::clamp(64 + gx * 3 / 4, 0, 255) : 255;
            line[x] = qRgba(r, g, b, a);
        }
    }
    return image;
}

// A palette picture of diagonal bands in 64 colours, made directly in
// Indexed8 (a picture this large is not converted).
QImage Bands(int w, int h)
{
    QImage image(w, h, QImage::Format_Indexed8);
    QList<QRgb> colours;
    for (int i = 0; i < 64; ++i)
        colours.append(qRgb(i * 4, 255 - i * 4, (i * 37) % 256));
    image.setColorTable(colours);
    for (int y = 0; y < h; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < w; ++x)
            line[x] = uchar(((x + y) / 97) % 64);
    }
    return image;
}

bool Save(const QImage& image, const QString& path, const char* format, int quality = -1, int compression = -1)
{
    QImageWriter writer(path, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (compression >= 0)
        writer.setCompression(compression);
    return writer.write(image);
}

struct Case {
    QString name;
    QString file;
    QString kind;  // "jpeg", "png", "tiff", "other"
    std::function<bool(const QString&)> make;
    bool pcx = false;
    bool noQt = false;  // too large for Qt's whole decode to be worth timing
};

void Generate(const Case& c)
{
    if (QFileInfo::exists(c.file))
        return;
    std::fprintf(stderr, "generating %s\n", qPrintable(c.file));
    if (!c.make(c.file))
        std::fprintf(stderr, "  failed\n");
}

QString Mb(qint64 kb) { return QString::number(double(kb) / 1024.0, 'f', 1); }

void Put16(QByteArray& b, int v)
{
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}
void Put32(QByteArray& b, qint64 v)
{
    Put16(b, int(v & 0xFFFF));
    Put16(b, int((v >> 16) & 0xFFFF));
}

void PutBe32(QByteArray& b, quint32 v)
{
    for (int shift : {24, 16, 8, 0})
        b.append(char((v >> shift) & 0xFF));
}

// zlib's stream of `bytes` (the zlib format, as PNG and TIFF's Deflate want).
QByteArray Zlib(const QByteArray& bytes) { return qCompress(bytes, 9).mid(4); }

quint32 Crc32(const QByteArray& bytes)
{
    static quint32 table[256];
    if (!table[1])
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    quint32 c = 0xFFFFFFFFu;
    for (char ch : bytes)
        c = table[(c ^ quint8(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void PngChunk(QByteArray& png, const char* type, const QByteArray& data)
{
    PutBe32(png, quint32(data.size()));
    const QByteArray body = QByteArray(type, 4) + data;
    png += body;
    PutBe32(png, Crc32(body));
}

// A PNG of `w` x `h` whose IDAT holds `idat`.
QByteArray CraftedPng(quint32 w, quint32 h, int depth, int colourType, const QByteArray& idat)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray ihdr;
    PutBe32(ihdr, w);
    PutBe32(ihdr, h);
    ihdr += char(depth);
    ihdr += char(colourType);
    ihdr += QByteArray(3, '\0');
    PngChunk(png, "IHDR", ihdr);
    PngChunk(png, "IDAT", idat);
    PngChunk(png, "IEND", {});
    return png;
}

// A little-endian TIFF of one page: `tags` (id, type, values; 3 SHORT, 4
// LONG), sorted here, arrays of more than one value placed after the
// directory, then `data`, whose offset is passed to `tags` to fill in.
QByteArray CraftedTiff(const std::function<std::vector<std::tuple<int, int, std::vector<quint32>>>(quint32)>& tags,
                       const QByteArray& data)
{
    // First pass to learn where the data goes.
    auto layout = [&](quint32 dataAt) {
        auto list = tags(dataAt);
        std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
        QByteArray tiff("II*\0", 4);
        Put32(tiff, 8);
        const qint64 arraysAt = 8 + 2 + 12 * qint64(list.size()) + 4;
        QByteArray arrays;
        Put16(tiff, int(list.size()));
        for (const auto& [id, type, values] : list) {
            Put16(tiff, id);
            Put16(tiff, type);
            Put32(tiff, qint64(values.size()));
            const int each = type == 3 ? 2 : 4;
            if (qint64(values.size()) * each <= 4) {
                QByteArray inline4;
                for (quint32 v : values)
                    each == 2 ? Put16(inline4, int(v)) : Put32(inline4, v);
                tiff += inline4.leftJustified(4, '\0');
            } else {
                Put32(tiff, arraysAt + arrays.size());
                for (quint32 v : values)
                    each == 2 ? Put16(arrays, int(v)) : Put32(arrays, v);
            }
        }
        Put32(tiff, 0);
        return tiff + arrays;
    };
    const quint32 dataAt = quint32(layout(0).size());
    return layout(dataAt) + data;
}

// A BMP with a two-colour palette and `data` coded as `compression` (1 RLE8).
QByteArray CraftedBmp(int w, int h, int compression, const QByteArray& data)
{
    QByteArray bmp("BM");
    Put32(bmp, 14 + 40 + 8 + data.size());
    Put32(bmp, 0);
    Put32(bmp, 14 + 40 + 8);
    for (qint64 v : {qint64(40), qint64(w), qint64(h)})
        Put32(bmp, v);
    Put16(bmp, 1);
    Put16(bmp, 8);
    Put32(bmp, compression);
    Put32(bmp, data.size());
    Put32(bmp, 2835);
    Put32(bmp, 2835);
    Put32(bmp, 2);  // colours used
    Put32(bmp, 0);
    Put32(bmp, 0x00202020);
    Put32(bmp, 0x00E0E0E0);
    return bmp + data;
}

// Files of at most 64 KiB whose headers claim far more than the bytes hold:
// each must be refused, or decoded, within 1 s and 16 MiB above idle.
std::vector<std::pair<QString, QByteArray>> Crafted()
{
    std::vector<std::pair<QString, QByteArray>> out;
    {  // 65535 x 65535 grey, Deflate, 1024 strips of 64 rows all on one 4 KB stream
        const QByteArray strip = Zlib(QByteArray(64 * 65535, '\0'));
        out.push_back({QStringLiteral("TIFF, strips sharing their bytes, 65535x65535 grey"),
                       CraftedTiff(
                           [&](quint32 at) {
                               return std::vector<std::tuple<int, int, std::vector<quint32>>>{
                                   {256, 4, {65535}}, {257, 4, {65535}}, {258, 3, {8}}, {259, 3, {8}}, {262, 3, {1}},
                                   {273, 4, std::vector<quint32>(1024, at)}, {277, 3, {1}}, {278, 4, {64}},
                                   {279, 4, std::vector<quint32>(1024, quint32(strip.size()))}};
                           },
                           strip)});
    }
    {  // 65535 x 65520 grey in 4096 tiles of 16 x 65520, Deflate, on one stream
        const QByteArray tile = Zlib(QByteArray(16 * 65520, '\0'));
        out.push_back({QStringLiteral("TIFF, tall tiles 16x65520, 65535x65520 grey"),
                       CraftedTiff(
                           [&](quint32 at) {
                               return std::vector<std::tuple<int, int, std::vector<quint32>>>{
                                   {256, 4, {65535}}, {257, 4, {65520}}, {258, 3, {8}}, {259, 3, {8}}, {262, 3, {1}},
                                   {277, 3, {1}}, {322, 4, {16}}, {323, 4, {65520}},
                                   {324, 4, std::vector<quint32>(4096, at)},
                                   {325, 4, std::vector<quint32>(4096, quint32(tile.size()))}};
                           },
                           tile)});
    }
    {  // 35 bytes: a 16384 x 16384 interlaced frame of two colours, two code bytes
        QByteArray gif("GIF89a");
        Put16(gif, 16384);
        Put16(gif, 16384);
        gif += QByteArray("\x80\0\0\0\0\0\xFF\xFF\xFF", 9);
        gif += ',';
        Put32(gif, 0);
        Put16(gif, 16384);
        Put16(gif, 16384);
        gif += QByteArray("\x40\x02\x02\x44\x01\0;", 7);
        out.push_back({QStringLiteral("GIF, interlaced, 16384x16384 in 35 bytes"), gif});
    }
    {  // RLE8 whose first code ends the bitmap, padded to 1 KiB
        QByteArray data("\0\1", 2);
        data = data.leftJustified(1024 - 62, '\0');
        out.push_back({QStringLiteral("BMP RLE8, 16384x16384, data ends at once (1 KiB)"), CraftedBmp(16384, 16384, 1, data)});
    }
    {  // RLE8: one-row deltas, each row drawn on by a one-pixel run, to 64 KiB
        QByteArray data;
        while (data.size() + 6 + 2 <= 65536 - 62)
            data += QByteArray("\x01\x01\0\x02\0\x01", 6);
        data += QByteArray("\0\1", 2);
        out.push_back({QStringLiteral("BMP RLE8, 16384x16384, one-pixel runs and one-row deltas (64 KiB)"),
                       CraftedBmp(16384, 16384, 1, data)});
    }
    {  // RLE8 of deltas alone: 16300 deltas of one row, then the end
        QByteArray data;
        for (int i = 0; i < 16300; ++i)
            data += QByteArray("\0\x02\0\x01", 4);
        data += QByteArray("\0\1", 2);
        out.push_back({QStringLiteral("BMP RLE8, 16384x16384, deltas only (64 KiB)"), CraftedBmp(16384, 16384, 1, data)});
    }
    {  // an icon whose one entry is a 16384 x 16384 one-bit grey PNG
        const QByteArray png = CraftedPng(16384, 16384, 1, 0, Zlib(QByteArray(qsizetype(16384) * (1 + 2048), '\0')));
        QByteArray ico;
        Put16(ico, 0);
        Put16(ico, 1);
        Put16(ico, 1);
        ico += QByteArray(4, '\0');  // 0 x 0 means 256, no palette
        Put16(ico, 1);
        Put16(ico, 32);
        Put32(ico, png.size());
        Put32(ico, 22);
        out.push_back({QStringLiteral("ICO, one entry: a 16384x16384 one-bit PNG"), ico + png});
    }
    {  // 65535 x 65535 RGBA claimed, 60 KB of rows in IDAT
        out.push_back({QStringLiteral("PNG RGBA claiming 65535x65535, IDAT of 60 KB of rows"),
                       CraftedPng(65535, 65535, 8, 6, Zlib(QByteArray(60000, '\0')))});
    }
    {  // PCX, 24-bit (three planes), 65535 x 65535, 64 KiB
        QByteArray pcx(128, '\0');
        pcx[0] = 0x0A;
        pcx[1] = 5;
        pcx[2] = 1;
        pcx[3] = 8;
        pcx[8] = pcx[10] = char(0xFE);
        pcx[9] = pcx[11] = char(0xFF);
        pcx[65] = 3;
        pcx[66] = pcx[67] = char(0xFF);
        pcx.append(QByteArray(65536 - 128, char(0xFF)));
        out.push_back({QStringLiteral("PCX 24-bit claiming 65535x65535 (64 KiB)"), pcx});
    }
    {  // uncompressed BMP, 65535 x 65535 claimed, 4 KiB of rows
        QByteArray bmp("BM");
        Put32(bmp, 0);
        Put32(bmp, 0);
        Put32(bmp, 54);
        for (qint64 v : {40, 65535, 65535})
            Put32(bmp, v);
        Put16(bmp, 1);
        Put16(bmp, 24);
        for (int i = 0; i < 6; ++i)
            Put32(bmp, 0);
        bmp.append(QByteArray(4096, '\x40'));
        out.push_back({QStringLiteral("BMP 24-bit claiming 65535x65535 (4 KiB)"), bmp});
    }
    {  // a GIF screen of 65535 x 65535 around a frame of one pixel
        QByteArray gif("GIF89a");
        Put16(gif, 65535);
        Put16(gif, 65535);
        gif.append(QByteArray("\x80\0\0\0\0\0\xFF\xFF\xFF,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 25));
        out.push_back({QStringLiteral("GIF screen of 65535x65535, frame of 1 pixel"), gif});
    }
    return out;
}

// A decode alone (a crafted file): refused or decoded, time and peak.
Sample MeasureDecode(const QString& path)
{
    const QByteArray bytes = ReadTouched(path);
    WarmUp("png");
    WarmUp("gif");
    WarmUp("bmp");
    const qint64 idle = ResetPeakKb();
    QElapsedTimer timer;
    timer.start();
    const Picture picture = DecodePicture(bytes);
    Sample s;
    s.ms = double(timer.nsecsElapsed()) / 1e6;
    s.peakKb = StatusKb("VmHWM:") - idle;
    s.note = picture.isNull() ? QStringLiteral("refused:%1").arg(picture.error).replace(' ', '_')
                              : QStringLiteral("decoded:%1x%2").arg(picture.fullSize.width()).arg(picture.fullSize.height());
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
        QApplication app(argc, argv);
        const QString mode = QString::fromLocal8Bit(argv[2]);
        const QString path = QString::fromLocal8Bit(argv[3]);
        // VANTREL_AVERAGE_THREADS=1 or 2 sums every picture on the reader's
        // thread, or beside it, to compare the two in one build.
        if (const QByteArray threads = qgetenv("VANTREL_AVERAGE_THREADS"); threads == "1" || threads == "2")
            AreaAverage::SetThreads(threads == "1" ? AreaAverage::Threads::One : AreaAverage::Threads::Two);
        if (mode == QLatin1String("ours"))
            Report(MeasureOurs(path));
        else if (mode == QLatin1String("qt"))
            Report(MeasureQtFull(path));
        else if (mode == QLatin1String("read"))
            Report(MeasureRead(path));
        else if (mode == QLatin1String("png"))
            Report(MeasurePngFloor(path));
        else if (mode == QLatin1String("tiff"))
            Report(MeasureTiffFloor(path));
        else if (mode == QLatin1String("jpeg"))
            Report(MeasureJpegFloor(path));
        else if (mode == QLatin1String("decode"))
            Report(MeasureDecode(path));
        return 0;
    }
    QApplication app(argc, argv);
    QImageReader::setAllocationLimit(0);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vantrel-bench-decode");
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QString only = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    QDir().mkpath(dir);
    const QString self = QCoreApplication::applicationFilePath();
    auto path = [&](const char* name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    auto viaConvert = [&](const QString& from, const QString& to, QStringList extra) {
        QStringList args{from};
        args += extra;
        args << to;
        return QProcess::execute(QStringLiteral("convert"), args) == 0;
    };

    const QString source3mp = path("source_3mp.png");
    const std::vector<Case> cases = {
        {QStringLiteral("JPEG 6000x4000 (24 MP)"), path("photo_24mp.jpg"), QStringLiteral("jpeg"),
         [](const QString& f) { return Save(PhotoLike(6000, 4000, false), f, "jpeg", 90); }},
        {QStringLiteral("JPEG 12000x9000 (108 MP)"), path("photo_108mp.jpg"), QStringLiteral("jpeg"),
         [](const QString& f) { return Save(PhotoLike(12000, 9000, false), f, "jpeg", 90); }},
        {QStringLiteral("JPEG logo 6000x4000 (24 MP)"), path("logo_24mp.jpg"), QStringLiteral("jpeg"),
         [](const QString& f) { return Save(LogoLike(6000, 4000, false), f, "jpeg", 90); }},
        {QStringLiteral("JPEG logo 12000x9000 (108 MP)"), path("logo_108mp.jpg"), QStringLiteral("jpeg"),
         [](const QString& f) { return Save(LogoLike(12000, 9000, false), f, "jpeg", 90); }},
        {QStringLiteral("JPEG diagram 6000x4000 (24 MP)"), path("diagram_24mp.jpg"), QStringLiteral("jpeg"),
         [](const QString& f) { return Save(DiagramLike(6000, 4000), f, "jpeg", 90); }},
        {QStringLiteral("PNG RGBA 6000x4000 (24 MP)"), path("rgba_24mp.png"), QStringLiteral("png"),
         [](const QString& f) { return Save(PhotoLike(6000, 4000, true), f, "png"); }},
        {QStringLiteral("PNG RGB 16-bit 6000x4000 (24 MP)"), path("rgb16_24mp.png"), QStringLiteral("png"),
         [](const QString& f) { return Save(PhotoLike(6000, 4000, false).convertToFormat(QImage::Format_RGBX64), f, "png"); }},
        {QStringLiteral("PNG RGBA 16-bit 16384x16384 (268 MP)"), path("rgba16_16k.png"), QStringLiteral("png"),
         [](const QString& f) { return WritePng16(f, 16384, 16384); }, false, true},
        {QStringLiteral("PNG RGB 65535x256 (16 MP)"), path("wide_65535x256.png"), QStringLiteral("png"),
         [](const QString& f) { return Save(PhotoLike(65535, 256, false), f, "png", -1, 1); }},
        {QStringLiteral("TIFF RGB 8192x4096 strips of 16 rows"), path("rgb_8192x4096_strips.tif"), QStringLiteral("tiff"),
         [](const QString& f) { return WriteTiff(f, 8192, 4096, 0, 0); }},
        {QStringLiteral("TIFF RGB 8192x4096 tiles 16x4096"), path("rgb_8192x4096_tall.tif"), QStringLiteral("tiff"),
         [](const QString& f) { return WriteTiff(f, 8192, 4096, 16, 4096); }},
        {QStringLiteral("TIFF RGB 8192x4096 tiles 256x256"), path("rgb_8192x4096_tiles.tif"), QStringLiteral("tiff"),
         [](const QString& f) { return WriteTiff(f, 8192, 4096, 256, 256); }},
        {QStringLiteral("PNG RGB 16384x16384 (268 MP)"), path("rgb_16k.png"), QStringLiteral("png"),
         [](const QString& f) { return Save(PhotoLike(16384, 16384, false, false), f, "png", -1, 1); }},
        {QStringLiteral("BMP 24-bit 6000x4000 (24 MP)"), path("photo_24mp.bmp"), QStringLiteral("other"),
         [](const QString& f) { return Save(PhotoLike(6000, 4000, false).convertToFormat(QImage::Format_RGB888), f, "bmp"); }},
        {QStringLiteral("BMP 8-bit 6000x4000 (24 MP)"), path("logo_24mp.bmp"), QStringLiteral("other"),
         [](const QString& f) { return Save(LogoLike(6000, 4000, false).convertToFormat(QImage::Format_Indexed8), f, "bmp"); }},
        {QStringLiteral("BMP 8-bit 16384x16384 (268 MP)"), path("bands_16k.bmp"), QStringLiteral("other"),
         [](const QString& f) { return Save(Bands(16384, 16384), f, "bmp"); }},
        {QStringLiteral("TIFF RGB 6000x4000 (24 MP)"), path("photo_24mp.tif"), QStringLiteral("tiff"),
         [](const QString& f) { return Save(PhotoLike(6000, 4000, false).convertToFormat(QImage::Format_RGB888), f, "tiff"); }},
        {QStringLiteral("TIFF RGB one strip 6000x4000 (24 MP)"), path("photo_24mp_strip.tif"), QStringLiteral("tiff"),
         [&](const QString& f) {
             return viaConvert(path("photo_24mp.tif"), f, {QStringLiteral("-define"), QStringLiteral("tiff:rows-per-strip=4000"),
                                                           QStringLiteral("-compress"), QStringLiteral("none")});
         }},
        {QStringLiteral("TIFF RGBA LZW tiles 6000x4000 (24 MP)"), path("rgba_24mp_tiles.tif"), QStringLiteral("tiff"),
         [&](const QString& f) {
             const QString png = path("rgba_24mp.png");
             return (QFileInfo::exists(png) || Save(PhotoLike(6000, 4000, true), png, "png")) &&
                    viaConvert(png, f, {QStringLiteral("-define"), QStringLiteral("tiff:tile-geometry=256x256"),
                                        QStringLiteral("-compress"), QStringLiteral("lzw")});
         }},
        {QStringLiteral("GIF 2000x1500 (3 MP)"), path("photo_3mp.gif"), QStringLiteral("other"),
         [&](const QString& f) {
             return (QFileInfo::exists(source3mp) || Save(PhotoLike(2000, 1500, false), source3mp, "png")) &&
                    viaConvert(source3mp, f, {QStringLiteral("-colors"), QStringLiteral("256")});
         }},
        {QStringLiteral("PCX 24-bit 2000x1500 (3 MP)"), path("photo_3mp.pcx"), QStringLiteral("other"),
         [&](const QString& f) {
             return (QFileInfo::exists(source3mp) || Save(PhotoLike(2000, 1500, false), source3mp, "png")) &&
                    viaConvert(source3mp, f, {QStringLiteral("-type"), QStringLiteral("TrueColor")});
         },
         true},
        {QStringLiteral("GIF 6000x4000 (24 MP)"), path("photo_24mp.gif"), QStringLiteral("other"),
         [&](const QString& f) {
             const QString png = path("source_24mp.png");
             return (QFileInfo::exists(png) || Save(PhotoLike(6000, 4000, false), png, "png")) &&
                    viaConvert(png, f, {QStringLiteral("-colors"), QStringLiteral("256")});
         }},
        {QStringLiteral("PCX 24-bit 6000x4000 (24 MP)"), path("photo_24mp.pcx"), QStringLiteral("other"),
         [&](const QString& f) {
             const QString png = path("source_24mp.png");
             return (QFileInfo::exists(png) || Save(PhotoLike(6000, 4000, false), png, "png")) &&
                    viaConvert(png, f, {QStringLiteral("-type"), QStringLiteral("TrueColor")});
         },
         true},
    };
    for (const Case& c : cases)
        if (only.isEmpty() || c.name.contains(only))
            Generate(c);

    std::map<QString, Run> mine;  // ours, by case name, for the comparisons
    std::map<QString, Run> floors;
    std::map<QString, Run> libjpeg;  // a JPEG's rows from libjpeg in this process
    std::map<QString, Run> qts;      // Qt's own full decode
    if (only != QLatin1String("crafted")) {
    std::printf("| picture | file | decode-and-draw (ours) | decoded at | peak above idle | floor | floor time | ratio | Qt full decode | ratio to Qt | peak / decoded picture |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        if (!only.isEmpty() && !c.name.contains(only))
            continue;
        const int n = c.noQt ? std::min(reps, 3) : reps;  // the 268 MP cases take seconds a run
        std::vector<Run> ours, floor, qt, rows;
        for (int i = 0; i < n; ++i) {
            ours.push_back(RunChild(self, QStringLiteral("ours"), c.file));
            if (c.kind == QLatin1String("jpeg")) {
                floor.push_back(RunDjpeg(c.file));
                rows.push_back(RunChild(self, QStringLiteral("jpeg"), c.file));
            }
            if (c.kind == QLatin1String("png"))
                floor.push_back(RunChild(self, QStringLiteral("png"), c.file));
            else if (c.kind == QLatin1String("tiff"))
                floor.push_back(RunChild(self, QStringLiteral("tiff"), c.file));
            else if (c.kind != QLatin1String("jpeg"))
                floor.push_back(RunChild(self, QStringLiteral("read"), c.file));
            if (!c.pcx && !c.noQt)
                qt.push_back(RunChild(self, QStringLiteral("qt"), c.file));
        }
        const Run o = Median(ours), f = Median(floor), q = c.pcx || c.noQt ? Run{} : Median(qt);
        mine[c.name] = o;
        floors[c.name] = f;
        if (!rows.empty())
            libjpeg[c.name] = Median(rows);
        if (q.ok)
            qts[c.name] = q;
        const QString floorName = c.kind == QLatin1String("jpeg")   ? QStringLiteral("djpeg at full scale")
                                  : c.kind == QLatin1String("png")  ? QStringLiteral("libpng rows")
                                  : c.kind == QLatin1String("tiff") ? QStringLiteral("libtiff strips")
                                                                    : QStringLiteral("read file");
        QSize full = QImageReader(c.file).size();
        if (c.pcx)
            full = c.name.contains(QLatin1String("6000")) ? QSize(6000, 4000) : QSize(2000, 1500);
        const qint64 decodedKb = std::max<qint64>(1, qint64(full.width()) * full.height() * 4 / 1024);
        std::printf("| %s | %s MiB | %.0f ms | %s | %s MiB | %s | %.0f ms | %.2f | %s | %s | %s |\n", qPrintable(c.name),
                    qPrintable(Mb(QFileInfo(c.file).size() / 1024)), o.ms, qPrintable(o.note), qPrintable(Mb(o.peakKb)),
                    qPrintable(floorName), f.ms, f.ms > 0 ? o.ms / f.ms : 0.0,
                    q.ok ? qPrintable(QStringLiteral("%1 ms, %2 MiB").arg(q.ms, 0, 'f', 0).arg(Mb(q.peakKb))) : "n/a",
                    q.ok ? qPrintable(QString::number(o.ms / q.ms, 'f', 2)) : "n/a",
                    c.kind == QLatin1String("other") || c.kind == QLatin1String("tiff") ? qPrintable(QString::number(double(o.peakKb) / double(decodedKb), 'f', 2)) : "-");
        std::fflush(stdout);
    }

    // The comparisons the readers promise, from the runs above.
    auto compare = [&](const QString& what, const QString& a, double aMs, const QString& b, double bMs, double target) {
        if (aMs <= 0 || bMs <= 0)
            return;
        const double ratio = aMs / bMs;
        std::printf("| %s | %s %.0f ms | %s %.0f ms | %.2f | %.1f | %s |\n", qPrintable(what), qPrintable(a), aMs,
                    qPrintable(b), bMs, ratio, target, ratio <= target ? "holds" : "does NOT hold");
    };
    auto ms = [](const std::map<QString, Run>& m, const char* name) {
        const auto it = m.find(QLatin1String(name));
        return it == m.end() ? 0.0 : it->second.ms;
    };
    std::printf("\n| comparison | ours | against | ratio | target | |\n|---|---|---|---|---|---|\n");
    for (const auto& [name, target] : {std::pair{"JPEG 6000x4000 (24 MP)", 1.0}, std::pair{"JPEG 12000x9000 (108 MP)", 1.0},
                                        std::pair{"JPEG logo 6000x4000 (24 MP)", 1.1}, std::pair{"JPEG diagram 6000x4000 (24 MP)", 1.1}})
        compare(QStringLiteral("%1 against libjpeg's rows in one process").arg(QLatin1String(name)), QStringLiteral("ours"),
                ms(mine, name), QStringLiteral("libjpeg rows"), ms(libjpeg, name), target);
    compare(QStringLiteral("PNG RGBA 16-bit 16384x16384 against libpng's rows"), QStringLiteral("ours"),
            ms(mine, "PNG RGBA 16-bit 16384x16384 (268 MP)"), QStringLiteral("libpng rows"),
            ms(floors, "PNG RGBA 16-bit 16384x16384 (268 MP)"), 1.1);
    compare(QStringLiteral("TIFF 8192x4096, tiles 16x4096 against strips"), QStringLiteral("tiles"),
            ms(mine, "TIFF RGB 8192x4096 tiles 16x4096"), QStringLiteral("strips"), ms(mine, "TIFF RGB 8192x4096 strips of 16 rows"), 1.2);
    compare(QStringLiteral("TIFF 8192x4096, tiles 256x256 against strips"), QStringLiteral("tiles"),
            ms(mine, "TIFF RGB 8192x4096 tiles 256x256"), QStringLiteral("strips"), ms(mine, "TIFF RGB 8192x4096 strips of 16 rows"), 1.2);
    for (const char* name : {"BMP 8-bit 6000x4000 (24 MP)", "BMP 8-bit 16384x16384 (268 MP)", "BMP 24-bit 6000x4000 (24 MP)",
                             "GIF 6000x4000 (24 MP)"})
        compare(QStringLiteral("%1 against Qt's decode").arg(QLatin1String(name)), QStringLiteral("ours"), ms(mine, name),
                QStringLiteral("Qt"), ms(qts, name), 1.2);
    if (const auto it = mine.find(QStringLiteral("PNG RGB 65535x256 (16 MP)")); it != mine.end())
        std::printf("| PNG RGB 65535x256: peak above idle | %s MiB | | | 8 MiB | %s |\n", qPrintable(Mb(it->second.peakKb)),
                    it->second.ok && it->second.peakKb <= 8 * 1024 ? "holds" : "does NOT hold");
    }

    if (only.isEmpty() || only == QLatin1String("crafted")) {
        std::printf("\n| crafted file | bytes | time (median of %d) | peak above idle | result | within 1 s and 16 MiB |\n"
                    "|---|---|---|---|---|---|\n", reps);
        int index = 0;
        for (const auto& [name, bytes] : Crafted()) {
            const QString file = dir + QStringLiteral("/crafted_%1.bin").arg(index++);
            QFile out(file);
            out.open(QIODevice::WriteOnly);
            out.write(bytes);
            out.close();
            std::vector<Run> runs;
            for (int i = 0; i < reps; ++i)
                runs.push_back(RunChild(self, QStringLiteral("decode"), file));
            for (Run& r : runs)
                r.ok = r.note.startsWith(QLatin1String("refused")) || r.note.startsWith(QLatin1String("decoded"));
            const Run m = Median(runs);
            const bool within = m.ok && m.ms <= 1000 && m.peakKb <= 16 * 1024;
            std::printf("| %s | %lld | %.2f ms | %s MiB | %s | %s |\n", qPrintable(name), qlonglong(bytes.size()), m.ms,
                        qPrintable(Mb(m.peakKb)), qPrintable(m.ok ? QString(m.note).replace('_', ' ') : runs.front().note),
                        within ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    return 0;
}
