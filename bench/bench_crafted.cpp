// The crafted files (fuzz/make_crafted.py) beside a 24 MP photo: for each, the
// wall time of DecodePicture and the memory it took above idle, each decode in
// a child process of its own so that one file's peak is not another's. Then
// honest large pictures of the kinds a reader must hold whole or decode in
// stages (progressive JPEG, interlaced PNG, tiled LZW TIFF, an icon of every
// size up to 1024): each read whole, then cancelled partway through a stage,
// with the time from 取消 to the decode's return.
//
//   bench/bench_crafted CORPUS_DIR [RUNS] [CACHE_DIR]
//
// Files named honest_* in CORPUS_DIR are read and cancelled as the honest
// pictures are; CACHE_DIR "-" leaves the built-in honest pictures out.
//
// CORPUS_DIR is fuzz/corpus/decode (the crafted_* files are taken from it);
// the honest pictures are written once into CACHE_DIR (default
// /tmp/vantrel-honest). Prints Markdown tables.
#include "bench/large_files.h"
#include "picture/decode_control.h"
#include "picture/picture.h"
#include "tests/support/process_memory.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

struct Run {
    double ms = 0;
    double mib = 0;
    double cancelMs = -1;  // from 取消 to the decode's return
    char outcome[64] = {};
};

// Reads a small drawing, PNG, WebP and JPEG, so that the libraries
// behind them are loaded and their code paged in.
void WarmUp()
{
    static const char* const drawing =
        "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><rect x='2' y='2' width='30' height='20' "
        "fill='#3a7' stroke='#123' stroke-width='3'/><circle cx='20' cy='15' r='9' fill='#c33'/></svg>";
    QList<QByteArray> pictures{QByteArray(drawing)};
    QImage small(40, 30, QImage::Format_ARGB32);
    small.fill(QColor(40, 120, 200, 180));
    for (const char* format : {"png", "webp", "jpeg"}) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        if (QImageWriter(&buffer, format).write(small))
            pictures.append(buffer.data());
    }
    for (const QByteArray& bytes : pictures)
        DecodePicture(bytes, DecodeOptions{});
    // What the warm-up freed goes back to the system, not to the decode.
    malloc_trim(0);
}

// One decode in a child: its time, its peak above what the child held before;
// with `cancelAt` in (0, 1), 取消 pressed when the progress reaches it.
Run DecodeInChild(const QByteArray& bytes, double cancelAt = 0)
{
    return InChild<Run>([&] {
        Run run;
        // A child maps its libraries' pages afresh, and librsvg, cairo and
        // Pango are loaded only at the first drawing: a small picture of each
        // kind read first, so that the peak is the decode's, not the code's.
        WarmUp();
        const long reset = ResetPeakKb();
        const long idle = reset >= 0 ? reset : long(StatusKb("VmRSS:"));
        QElapsedTimer timer;
        timer.start();
        DecodeControl control;
        qint64 cancelledAt = -1;
        if (cancelAt > 0)
            control.onProgress = [&](DecodeControl& c) {
                if (cancelledAt < 0 && c.done >= DecodeControl::kWhole * cancelAt) {
                    cancelledAt = timer.nsecsElapsed();
                    c.cancel = true;
                }
            };
        DecodeOptions options;
        options.control = &control;
        const Picture picture = DecodePicture(bytes, options);
        run.ms = timer.nsecsElapsed() / 1e6;
        if (cancelledAt >= 0)
            run.cancelMs = (timer.nsecsElapsed() - cancelledAt) / 1e6;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const long peak = reset >= 0 ? long(StatusKb("VmHWM:")) : usage.ru_maxrss;
        run.mib = std::max(0.0, (peak - idle) / 1024.0);
        std::snprintf(run.outcome, sizeof run.outcome, "%s",
                      picture.isNull() ? qPrintable(picture.error) : "read");
        return run;
    });
}

QByteArray Photo24Mp()
{
    QImage photo(6000, 4000, QImage::Format_RGB32);
    QRandomGenerator random(24);
    for (int y = 0; y < photo.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x)
            line[x] = qRgb((x * 255 / 6000 + int(random.bounded(40))) & 0xFF, (y * 255 / 4000) & 0xFF,
                           int(random.bounded(256)));
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.write(photo);
    return jpeg;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A progressive JPEG of a 24 MP photo-like picture.
QByteArray ProgressivePhoto()
{
    QImage photo(6000, 4000, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < photo.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x)
            line[x] = qRgb((x * 255 / 6000 + int(random.bounded(24))) & 0xFF, (y * 255 / 4000) & 0xFF, (x ^ y) & 0xFF);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.setProgressiveScanWrite(true);
    writer.write(photo);
    return jpeg;
}

// An icon with a PNG entry of every size from 16 to 1024.
QByteArray EverySizeIcon()
{
    QList<QByteArray> entries;
    for (int n : {16, 24, 32, 48, 64, 128, 256, 512, 1024}) {
        QImage image(n, n, QImage::Format_ARGB32);
        QRandomGenerator(quint32(n)).fillRange(reinterpret_cast<quint32*>(image.bits()), image.sizeInBytes() / 4);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "png");
        entries.append(png);
    }
    QByteArray ico;
    auto put16 = [&](int v) { ico.append(char(v & 0xFF)).append(char(v >> 8 & 0xFF)); };
    auto put32 = [&](qint64 v) { put16(int(v & 0xFFFF)), put16(int(v >> 16 & 0xFFFF)); };
    put16(0), put16(1), put16(int(entries.size()));
    qint64 at = 6 + 16 * entries.size();
    for (const QByteArray& e : entries) {
        ico.append(4, '\0');
        put16(1), put16(32), put32(e.size()), put32(at);
        at += e.size();
    }
    for (const QByteArray& e : entries)
        ico.append(e);
    return ico;
}

// The honest pictures, written once into `cache`; with the progress at which
// each is cancelled, inside the stage that holds it whole.
QList<std::tuple<QString, QByteArray, double>> Honest(const QString& cache)
{
    QDir().mkpath(cache);
    const QString png = cache + QStringLiteral("/interlaced-16384.png");
    if (!QFile::exists(png))
        WritePng16(png, 16384, 16384, true);
    const QString tiff = cache + QStringLiteral("/tiled-lzw-8192.tif");
    if (!QFile::exists(tiff))
        WriteTiff(tiff, 8192, 8192, 256, 256, COMPRESSION_LZW);
    return {{QStringLiteral("progressive JPEG 24 MP"), ProgressivePhoto(), 0.3},
            {QStringLiteral("interlaced PNG 16384 x 16384, 16-bit RGBA"), ReadAll(png), 0.3},
            {QStringLiteral("tiled LZW TIFF 8192 x 8192, 256 x 256 tiles"), ReadAll(tiff), 0.3},
            {QStringLiteral("icon of PNG entries 16 to 1024"), EverySizeIcon(), 0.3}};
}

}  // namespace

int main(int argc, char** argv)
{
    // The decodes start from a fresh child each; a GUI application is not needed.
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_crafted CORPUS_DIR [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    QList<QPair<QString, QByteArray>> files;
    files.append({QStringLiteral("(reference) JPEG photo 24 MP"), Photo24Mp()});
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    for (const QString& name : dir.entryList({QStringLiteral("crafted_*")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            files.append({name.mid(8), f.readAll()});
    }
    std::printf("| file | bytes | outcome | ms (median) | MiB above idle (max) |\n"
                "|---|---|---|---|---|\n");
    for (const auto& [name, bytes] : files) {
        std::vector<double> ms;
        double mib = 0;
        Run last;
        for (int i = 0; i < runs; ++i) {
            last = DecodeInChild(bytes);
            ms.push_back(last.ms);
            mib = std::max(mib, last.mib);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("| %s | %lld | %s | %.1f | %.1f |\n", qPrintable(name), qlonglong(bytes.size()),
                    last.outcome, ms[ms.size() / 2], mib);
        std::fflush(stdout);
    }

    // The honest pictures: honest_* files of CORPUS_DIR (cancelled at 30 %),
    // then the built-in ones unless CACHE_DIR is "-".
    const QString cache = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("/tmp/vantrel-honest");
    auto honest = decltype(Honest(cache)){};
    for (const QString& name : dir.entryList({QStringLiteral("honest_*")}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            honest.push_back({name.mid(7), f.readAll(), 0.3});
    }
    if (cache != QStringLiteral("-"))
        for (auto& picture : Honest(cache))
            honest.push_back(std::move(picture));
    std::printf("\n| honest picture | bytes | outcome | ms | MiB above idle | cancelled at | 取消 to return, ms "
                "(max) |\n|---|---|---|---|---|---|---|\n");
    for (const auto& [name, bytes, cancelAt] : honest) {
        const Run whole = DecodeInChild(bytes);
        double latest = 0;
        for (int i = 0; i < runs; ++i)
            latest = std::max(latest, DecodeInChild(bytes, cancelAt).cancelMs);
        std::printf("| %s | %lld | %s | %.1f | %.1f | %d %% | %.1f |\n", qPrintable(name),
                    qlonglong(bytes.size()), whole.outcome, whole.ms, whole.mib, int(cancelAt * 100), latest);
        std::fflush(stdout);
    }
    return 0;
}
