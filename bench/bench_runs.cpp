// The area average alone on one thread, its cells summed in runs of one
// colour against pixel by pixel (FootprintSums::Runs), on the decoded rows of
// a logo, a diagram and a photo: what the runs gain, without the decoder or a
// second thread beside it. Each picture is decoded once, with Qt, to RGB888
// (the layout the JPEG reader hands on) and to RGBA64 (a 16-bit PNG's); its rows are then averaged to a
// 768-pixel grid and the icon sizes, as a conversion does, `reps` times each
// way in turn. The results are compared too: they must be the same.
//
//   build/bench/bench_runs [REPS] FILE...
#include "picture/area_average.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
struct Result {
    double ms = 0;
    QList<QImage> images;
};

template <class L>
Result Average(const QImage& rows, FootprintSums::Runs runs)
{
    FootprintSums::SetRuns(runs);
    AreaAverage::SetThreads(AreaAverage::Threads::One);
    const auto w = std::uint32_t(rows.width()), h = std::uint32_t(rows.height());
    const std::uint32_t gw = std::min<std::uint32_t>(768, w), gh = std::max<std::uint32_t>(1, h * gw / w);
    QElapsedTimer timer;
    timer.start();
    AreaAverage average;
    average.start(Footprints::Of(w, gw), Footprints::Of(h, gh), L::kAlphaMax > 1, AreaAverage::Output::Codes8,
                  std::size_t(w) * L::kBytes);
    for (const int side : {256, 48, 32, 16})
        average.alsoAverageTo(QSize(std::min<int>(side, int(gw)), std::min<int>(side, int(gh))));
    for (int y = 0; y < rows.height(); ++y)
        average.addRow<L>(rows.constScanLine(y));
    average.finishRows();
    Result r;
    r.ms = double(timer.nsecsElapsed()) / 1e6;
    r.images = average.alsoImages();
    r.images.append(average.image());
    FootprintSums::SetRuns(FootprintSums::Runs::Auto);
    AreaAverage::SetThreads(AreaAverage::Threads::Auto);
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    int first = 1, reps = 7;
    if (argc > 1 && std::atoi(argv[1]) > 0)
        reps = std::atoi(argv[first++]);
    std::printf("| picture | pixel by pixel | in runs | runs / pixels | same results |\n|---|---|---|---|---|\n");
    for (int i = first; i < argc; ++i) {
        const QImage decoded(QString::fromLocal8Bit(argv[i]));
        if (decoded.isNull()) {
            std::fprintf(stderr, "%s: not read\n", argv[i]);
            continue;
        }
        auto each = [&](auto layout, QImage::Format format, const char* what) {
            using L = decltype(layout);
            const QImage rows = decoded.convertToFormat(format);
            std::vector<double> pixels, runs;
            bool same = true;
            for (int r = 0; r < reps; ++r) {
                const Result p = Average<L>(rows, FootprintSums::Runs::Never);
                const Result q = Average<L>(rows, FootprintSums::Runs::Always);
                pixels.push_back(p.ms);
                runs.push_back(q.ms);
                same = same && p.images == q.images;
            }
            std::printf("| %s (%dx%d), %s | %.1f ms | %.1f ms | %.3f | %s |\n", argv[i], rows.width(), rows.height(),
                        what, Median(pixels), Median(runs), Median(runs) / Median(pixels), same ? "yes" : "NO");
        };
        each(pixel::Rgb8{}, QImage::Format_RGB888, "8-bit RGB");
        each(pixel::Rgba64{}, QImage::Format_RGBA64, "16-bit RGBA");
    }
    return 0;
}
