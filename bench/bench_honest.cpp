// Honest pictures that compress very well, the kinds every other program
// opens (tests/support/honest_pictures.h: soft gradients, screenshots, flat
// pictures; progressive and arithmetic-coded JPEG, interlaced PNG and GIF, up
// to 20000 x 20000): each decoded by DecodePicture in a child process of its
// own, with its outcome, its wall time (the median of RUNS) and the most
// memory it took above the child's idle.
//
//   bench/bench_honest [RUNS] [CACHE_DIR]
//
// The pictures are written once into CACHE_DIR (default /tmp/vantrel-honest-compressible).
// Prints a Markdown table.
#include "picture/picture.h"
#include "tests/support/honest_pictures.h"
#include "tests/support/process_memory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Run {
    double ms = 0;
    double mib = 0;
    char outcome[96] = {};
};

// One decode in a child: its time and its peak above what the child held
// before (a small PNG and JPEG read first, so that the libraries' code is
// paged in and not counted).
Run DecodeInChild(const QByteArray& bytes)
{
    return InChild<Run>([&] {
        DecodePicture(honest::Png(honest::Look::Gradient, 40, 30, true));
        DecodePicture(honest::Jpeg(honest::Look::Gradient, 40, 30, true, false));
        malloc_trim(0);
        Run run;
        const long reset = ResetPeakKb();
        const long idle = reset >= 0 ? reset : long(StatusKb("VmRSS:"));
        QElapsedTimer timer;
        timer.start();
        const Picture picture = DecodePicture(bytes);
        run.ms = timer.nsecsElapsed() / 1e6;
        run.mib = std::max(0.0, (StatusKb("VmHWM:") - idle) / 1024.0);
        std::snprintf(run.outcome, sizeof run.outcome, "%s",
                      picture.isNull() ? qPrintable(picture.error) : "read");
        return run;
    });
}

// The picture's bytes, written into `cache` the first time.
QByteArray Cached(const QString& cache, const QString& name, const std::function<QByteArray()>& make)
{
    QFile f(cache + QLatin1Char('/') + name);
    if (f.open(QIODevice::ReadOnly))
        return f.readAll();
    const QByteArray bytes = make();
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const QString cache = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp/vantrel-honest-compressible");
    QDir().mkpath(cache);
    using honest::Look;
    struct Picture_ {
        const char* name;
        const char* file;
        std::function<QByteArray()> make;
    };
    const std::vector<Picture_> pictures = {
        {"wallpaper, soft gradient, progressive JPEG 3840 x 2160", "wallpaper.jpg",
         [] { return honest::Jpeg(Look::Gradient, 3840, 2160, true, false); }},
        {"gradient, progressive JPEG 6000 x 4000", "gradient-6000.jpg",
         [] { return honest::Jpeg(Look::Gradient, 6000, 4000, true, false); }},
        {"gradient, arithmetic-coded progressive JPEG 4096 x 4096", "gradient-4096-arith.jpg",
         [] { return honest::Jpeg(Look::Gradient, 4096, 4096, true, true); }},
        {"gradient, progressive JPEG 20000 x 20000", "gradient-20000.jpg",
         [] { return honest::Jpeg(Look::Gradient, 20000, 20000, true, false); }},
        {"gradient, baseline JPEG 16384 x 16384 (streamed)", "gradient-16384.jpg",
         [] { return honest::Jpeg(Look::Gradient, 16384, 16384, false, false); }},
        {"gradient, interlaced PNG 4000 x 4000", "gradient-4000.png", [] { return honest::Png(Look::Gradient, 4000, 4000, true); }},
        {"screenshot, interlaced PNG 2560 x 1600", "screenshot.png", [] { return honest::Png(Look::Screenshot, 2560, 1600, true); }},
        {"flat, PNG 16384 x 16384 (streamed)", "flat-16384.png", [] { return honest::Png(Look::Flat, 16384, 16384, false); }},
        {"flat, interlaced PNG 16384 x 16384", "flat-16384-interlaced.png", [] { return honest::Png(Look::Flat, 16384, 16384, true); }},
        {"gradient, interlaced GIF 5000 x 5000", "gradient-5000.gif", [] { return honest::Gif(Look::Gradient, 5000, 5000, true); }},
        {"flat, interlaced GIF 16384 x 16384", "flat-16384.gif", [] { return honest::Gif(Look::Flat, 16384, 16384, true); }},
    };
    std::printf("| honest picture | bytes | outcome | ms (median of %d) | MiB above idle (max) |\n|---|---|---|---|---|\n",
                runs);
    for (const Picture_& p : pictures) {
        const QByteArray bytes = Cached(cache, QString::fromLatin1(p.file), p.make);
        std::vector<double> ms;
        double mib = 0;
        Run last;
        for (int i = 0; i < runs; ++i) {
            last = DecodeInChild(bytes);
            ms.push_back(last.ms);
            mib = std::max(mib, last.mib);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("| %s | %lld | %s | %.0f | %.1f |\n", p.name, qlonglong(bytes.size()), last.outcome, ms[ms.size() / 2], mib);
        std::fflush(stdout);
    }
    return 0;
}
