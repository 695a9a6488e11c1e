// The crafted files (fuzz/make_crafted.py) beside a 24 MP photo: for each, the
// wall time of DecodePicture and the memory it took above idle, each decode in
// a child process of its own so that one file's peak is not another's.
//
//   bench/bench_crafted CORPUS_DIR [RUNS]
//
// CORPUS_DIR is fuzz/corpus/decode (the crafted_* files are taken from it).
// Prints a Markdown table: file, bytes, outcome, median ms, peak MiB above idle.
#include "picture/decode_control.h"
#include "picture/picture.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The resident set now, from /proc.
long ResidentKiB()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

struct Run {
    double ms = 0;
    double mib = 0;
    char outcome[64] = {};
};

// One decode in a child: its time, its peak above what the child held before.
Run DecodeInChild(const QByteArray& bytes)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        Run run;
        const long idle = ResidentKiB();
        QElapsedTimer timer;
        timer.start();
        DecodeControl control;
        DecodeOptions options;
        options.control = &control;
        const Picture picture = DecodePicture(bytes, options);
        run.ms = timer.nsecsElapsed() / 1e6;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        run.mib = std::max(0.0, (usage.ru_maxrss - idle) / 1024.0);
        std::snprintf(run.outcome, sizeof run.outcome, "%s",
                      picture.isNull() ? qPrintable(picture.error) : "read");
        if (write(channel[1], &run, sizeof run) != ssize_t(sizeof run))
            _exit(1);
        _exit(0);
    }
    close(channel[1]);
    Run run;
    if (read(channel[0], &run, sizeof run) != ssize_t(sizeof run))
        std::snprintf(run.outcome, sizeof run.outcome, "child failed");
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return run;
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
    std::printf("| file | bytes | outcome | ms (median) | MiB above idle (max) |\n|---|---|---|---|---|\n");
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
        std::printf("| %s | %lld | %s | %.1f | %.1f |\n", qPrintable(name), qlonglong(bytes.size()), last.outcome,
                    ms[ms.size() / 2], mib);
        std::fflush(stdout);
    }
    return 0;
}
