// The command line (docs/benchmarks.md, "The command line"): many large
// photos with two workers and with one, beside ImageMagick; the same with 1
// to 8 workers; and one small picture beside a program that loads the same
// libraries and exits.
//
//   bench_cli photos FOLDER COUNT [MEGAPIXELS] [MAGICK_COUNT]
//       Makes COUNT photo-like JPEGs of MEGAPIXELS (default 24, 6000x4000) in
//       FOLDER once (a later run with the same figures takes them as they
//       are), then times, each in a process of its own:
//        - one photo alone to its full set (-o), the single picture's time and peak;
//        - all COUNT to their full sets (-d) with one worker, then with two;
//        - ImageMagick, one process per photo as a script runs it, over the
//          first MAGICK_COUNT photos (default all):
//            convert PHOTO -define icon:auto-resize=256,128,64,48,32,24,16 OUT.ico
//   bench_cli jobs FOLDER [COUNT] [MEGAPIXELS] [RUNS] [MOST]
//       Makes COUNT (default 24) photo-like JPEGs of MEGAPIXELS (default 6,
//       3000x2000) in FOLDER once, then times all of them to their full sets
//       (-d) with -j 1, 2, ... up to MOST workers (default 8, at most the
//       machine's cores), RUNS times each (default 3), in turn; medians, and
//       each against one worker's time and against N times it.
//   bench_cli small PROGRAM REFERENCE RUNS [FOLDER]
//       PROGRAM -o small.ico small.png (a 48x48 PNG, in FOLDER, default the
//       temporary folder) and PROGRAM --version against REFERENCE, run in
//       turn RUNS times each after 3 warm-up runs each; medians.
//   bench_cli whole PROGRAM REFERENCE PAIRS [FOLDER]
//       The whole command line for one small picture against Qt's reader of
//       it: PROGRAM --force -o small.ico small.png (a 48x48 PNG in FOLDER,
//       default the temporary folder, where the icon is written too) and
//       REFERENCE small.png (png_reference), PAIRS pairs after 3 warm-up
//       pairs, the first of each pair in turn one and the other (the first
//       of two runs back to back is slower by a few per cent here); the
//       medians, and the median of the pairs' ratios with the least and the
//       greatest.
//   bench_cli batch PROGRAM DISK MEMORY COUNT PAIRS
//       COUNT different small PNGs (16 to 64 pixels a side, in MEMORY) to
//       their full sets in a folder on DISK and in one in MEMORY (a tmpfs):
//       PROGRAM --force -d FOLDER PICTURE... with its default workers (every
//       core), PAIRS pairs after one warm-up pair, in turn as above; every
//       run must end with status 0 and COUNT icons. Medians and the median
//       of the ratios disk / memory.
//
// Peaks are the processes' peak resident size (ru_maxrss), taken from a
// parent that never holds a picture itself: Linux carries the parent's size
// over to a child it starts.
//
// Used by the above, in their own processes:
//   bench_cli run WORKERS ARGUMENTS...   the command line with WORKERS workers
//   bench_cli make FOLDER COUNT MEGAPIXELS
#include "picture/decoder_process.h"
#include "shell/command_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
struct Outcome {
    double ms = 0;
    double cpuS = 0;  // user and system time
    double peakMiB = 0;
    int status = -1;
};

// Runs a program to its end: wall time, peak resident size, exit status.
Outcome Spawn(const QString& program, const QStringList& arguments)
{
    std::vector<std::string> strings{program.toStdString()};
    for (const QString& a : arguments)
        strings.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // What the programs print is not the benchmark's; their messages are.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Outcome o;
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    o.cpuS = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    o.peakMiB = double(usage.ru_maxrss) / 1024.0;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// Spawn's run as a shell or a script starts a program: by posix_spawn (the
// C library's vfork), standard input and output /dev/null. Started by fork()
// from this process (which links the whole program), the command line with
// its decoder measured 1.7 times png_reference, 12.2 against 7.3 ms; started
// so, 1.27, and by Python's subprocess 1.13 (the same build, the same hour).
// Why fork() costs the two-process run more than the floor was not found.
Outcome SpawnLikeAShell(const QString& program, const QStringList& arguments)
{
    std::vector<std::string> strings{program.toStdString()};
    for (const QString& a : arguments)
        strings.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    Outcome o;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return o;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    o.cpuS = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    o.peakMiB = double(usage.ru_maxrss) / 1024.0;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return o;
}

QString Self() { return QCoreApplication::applicationFilePath(); }

// The load averages over 1, 5 and 15 minutes: other work on the machine.
QString Load()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(' ', 0, 2) : QString();
}

// Gradients, a soft pattern and fine noise, like a photo; `seed` makes each different.
QImage PhotoLike(int w, int h, quint32 seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const int wave = int(40 * std::sin((y + int(seed) * 97) / 180.0));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int n = int(seed >> 28) - 8;
            line[x] = qRgb(std::clamp(x * 255 / w + n + wave, 0, 255), std::clamp(y * 255 / h + n, 0, 255),
                           std::clamp(255 - (x * 255 / w + y * 255 / h) / 2 + n - wave, 0, 255));
        }
    }
    return image;
}

QSize PhotoSize(int megapixels)
{
    // 3:2, as a camera's: 24 MP is 6000 x 4000.
    const int h = int(std::lround(std::sqrt(megapixels * 1e6 / 1.5)));
    return {h * 3 / 2, h};
}

QStringList PhotoPaths(const QString& folder, int count, int megapixels)
{
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths << QDir(folder).filePath(QStringLiteral("photo-%1mp-%2.jpg").arg(megapixels).arg(i, 3, 10, QLatin1Char('0')));
    return paths;
}

int Make(const QString& folder, int count, int megapixels)
{
    QDir().mkpath(folder);
    const QSize size = PhotoSize(megapixels);
    int i = 0;
    for (const QString& path : PhotoPaths(folder, count, megapixels)) {
        ++i;
        if (QFileInfo(path).size() > 0)
            continue;
        QImageWriter writer(path, "jpeg");
        writer.setQuality(90);
        if (!writer.write(PhotoLike(size.width(), size.height(), quint32(i)))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}

void Row(const char* what, const Outcome& o, const QString& note = {})
{
    std::printf("| %s | %.2f s | %.2f s | %.0f MiB | %d | %s |\n", what, o.ms / 1000, o.cpuS, o.peakMiB, o.status,
                qPrintable(note));
    std::fflush(stdout);
}

int Photos(const QString& folder, int count, int megapixels, int magickCount)
{
    std::printf("== %d photos of %d MP (%dx%d) in %s, load %s\n", count, megapixels, PhotoSize(megapixels).width(),
                PhotoSize(megapixels).height(), qPrintable(folder), qPrintable(Load()));
    std::fflush(stdout);
    const Outcome made = Spawn(Self(), {"make", folder, QString::number(count), QString::number(megapixels)});
    if (made.status != 0)
        return 1;
    const QStringList photos = PhotoPaths(folder, count, megapixels);
    const QString out = QDir(folder).filePath(QStringLiteral("icons"));
    auto fresh = [&] {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
    };

    std::printf("| run | time | processor time | peak | status | note |\n|---|---|---|---|---|---|\n");
    Row("the program alone (--version)", Spawn(Self(), QStringList{"run", "1", "--version"}));
    fresh();
    Row("one photo, -o", Spawn(Self(), QStringList{"run", "1", "-o", out + "/one.ico", photos[0]}));
    fresh();
    const Outcome one = Spawn(Self(), QStringList{"run", "1", "-d", out} + photos);
    Row("all, one worker", one, QStringLiteral("%1 s a photo").arg(one.ms / 1000 / count, 0, 'f', 3));
    fresh();
    const Outcome two = Spawn(Self(), QStringList{"run", "2", "-d", out} + photos);
    Row("all, two workers", two,
        QStringLiteral("%1 s a photo; %2x one worker").arg(two.ms / 1000 / count, 0, 'f', 3).arg(one.ms / two.ms, 0, 'f', 2));

    const int magick = std::clamp(magickCount, 0, count);
    Outcome im;
    im.status = 0;
    for (int i = 0; i < magick; ++i) {
        const Outcome o = Spawn(QStringLiteral("convert"),
                                {photos[i], "-define", "icon:auto-resize=256,128,64,48,32,24,16",
                                 QStringLiteral("%1/magick-%2.ico").arg(out).arg(i)});
        im.ms += o.ms;
        im.cpuS += o.cpuS;
        im.peakMiB = std::max(im.peakMiB, o.peakMiB);
        im.status = std::max(im.status, o.status);
    }
    if (magick > 0) {
        const double perPhoto = im.ms / magick;
        Row(qPrintable(QStringLiteral("ImageMagick, first %1").arg(magick)), im,
            QStringLiteral("%1 s a photo; for all %2: %3x two workers' time")
                .arg(perPhoto / 1000, 0, 'f', 3)
                .arg(count)
                .arg(perPhoto * count / two.ms, 0, 'f', 1));
    }
    QDir(out).removeRecursively();
    std::printf("== done, load %s\n", qPrintable(Load()));
    return 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// -d over every photo with 1, 2, ... workers: how the run scales with cores.
int Jobs(const QString& folder, int count, int megapixels, int runs, int most)
{
    const int cores = std::max(QThread::idealThreadCount(), 1);
    most = std::clamp(most, 1, cores);
    std::printf("== %d photos of %d MP (%dx%d) in %s, %d cores, load %s\n", count, megapixels,
                PhotoSize(megapixels).width(), PhotoSize(megapixels).height(), qPrintable(folder), cores,
                qPrintable(Load()));
    std::fflush(stdout);
    if (Spawn(Self(), {"make", folder, QString::number(count), QString::number(megapixels)}).status != 0)
        return 1;
    const QStringList photos = PhotoPaths(folder, count, megapixels);
    const QString out = QDir(folder).filePath(QStringLiteral("icons"));
    // Runs in turn, all worker counts once a round, so that the machine's
    // other work falls on them alike.
    std::vector<std::vector<double>> ms(std::size_t(most) + 1), cpu(std::size_t(most) + 1);
    std::vector<double> peak(std::size_t(most) + 1, 0);
    for (int round = 0; round < runs; ++round)
        for (int n = 1; n <= most; ++n) {
            QDir(out).removeRecursively();
            QDir().mkpath(out);
            const Outcome o = Spawn(Self(), QStringList{"run", QString::number(n), "-d", out} + photos);
            if (o.status != 0) {
                std::fprintf(stderr, "-j %d failed (%d)\n", n, o.status);
                return 1;
            }
            ms[std::size_t(n)].push_back(o.ms);
            cpu[std::size_t(n)].push_back(o.cpuS);
            peak[std::size_t(n)] = std::max(peak[std::size_t(n)], o.peakMiB);
        }
    QDir(out).removeRecursively();
    const double one = Median(ms[1]);
    std::printf("| workers | time (median of %d) | processor time | peak | against one worker | against N x one |\n"
                "|---|---|---|---|---|---|\n",
                runs);
    for (int n = 1; n <= most; ++n) {
        const double t = Median(ms[std::size_t(n)]);
        std::printf("| %d | %.3f s | %.2f s | %.0f MiB | %.2fx | %.2f |\n", n, t / 1000, Median(cpu[std::size_t(n)]),
                    peak[std::size_t(n)], one / t, one / t / n);
    }
    std::printf("== done, load %s\n", qPrintable(Load()));
    return 0;
}

// The small picture of `small` and `whole`: 48x48, a gradient square on
// transparency.
bool SaveSmallPicture(const QString& path)
{
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int y = 8; y < 40; ++y)
        for (int x = 8; x < 40; ++x)
            image.setPixel(x, y, qRgba(x * 5, y * 5, 200, 255));
    return image.save(path, "PNG");
}

int Small(const QString& program, const QString& reference, int runs, const QString& where)
{
    const QString folder = QDir(where).filePath(QStringLiteral("bench_cli_small"));
    QDir().mkpath(folder);
    const QString picture = folder + "/small.png", icon = folder + "/small.ico";
    if (!SaveSmallPicture(picture))
        return 1;
    const QStringList arguments{"--force", "-o", icon, picture};
    std::vector<double> a, v, b;
    for (int i = 0; i < runs + 3; ++i) {
        const Outcome p = Spawn(program, arguments), q = Spawn(program, {"--version"}), r = Spawn(reference, {});
        if (p.status != 0 || q.status != 0 || r.status != 0) {
            std::fprintf(stderr, "a run failed (%d, %d, %d)\n", p.status, q.status, r.status);
            return 1;
        }
        if (i >= 3)
            a.push_back(p.ms), v.push_back(q.ms), b.push_back(r.ms);
    }
    const double ma = Median(a), mv = Median(v), mb = Median(b);
    std::printf("== %d runs each in %s, load %s\n", runs, qPrintable(folder), qPrintable(Load()));
    std::printf("| run | median | against the floor |\n|---|---|---|\n");
    std::printf("| vantrel -o small.ico small.png | %.1f ms | %.2f |\n", ma, ma / mb);
    std::printf("| vantrel --version | %.1f ms | %.2f |\n", mv, mv / mb);
    std::printf("| cli_reference (the floor) | %.1f ms | 1 |\n", mb);
    QDir(folder).removeRecursively();
    return 0;
}
// The pairs of two commands' wall times, the first of each pair in turn one
// and the other; false when a run fails, or `check` (called after each run
// that succeeded, with whether it was A's) says it did not do its work.
struct Paired {
    std::vector<double> a, b, ratios;
};
bool RunPairs(const QString& programA, const QStringList& argumentsA, const QString& programB,
              const QStringList& argumentsB, int pairs, int warmUp, Paired& out,
              const std::function<bool(bool isA)>& check = {})
{
    for (int i = 0; i < warmUp + pairs; ++i) {
        Outcome x, y;
        if (i % 2 == 0) {
            x = SpawnLikeAShell(programA, argumentsA);
            if (check && x.status == 0 && !check(true))
                return false;
            y = SpawnLikeAShell(programB, argumentsB);
            if (check && y.status == 0 && !check(false))
                return false;
        } else {
            y = SpawnLikeAShell(programB, argumentsB);
            if (check && y.status == 0 && !check(false))
                return false;
            x = SpawnLikeAShell(programA, argumentsA);
            if (check && x.status == 0 && !check(true))
                return false;
        }
        if (x.status != 0 || y.status != 0) {
            std::fprintf(stderr, "a run failed (%d, %d)\n", x.status, y.status);
            return false;
        }
        if (i >= warmUp) {
            out.a.push_back(x.ms);
            out.b.push_back(y.ms);
            out.ratios.push_back(x.ms / y.ms);
        }
    }
    return true;
}

void PrintPaired(const char* a, const char* b, const Paired& p)
{
    std::printf("| %s | %.2f ms |\n| %s | %.2f ms |\n", a, Median(p.a), b, Median(p.b));
    std::printf("| ratio (median of %zu pairs) | %.3f (%.3f to %.3f) |\n", p.ratios.size(), Median(p.ratios),
                *std::min_element(p.ratios.begin(), p.ratios.end()),
                *std::max_element(p.ratios.begin(), p.ratios.end()));
}

int Whole(const QString& program, const QString& reference, int pairs, const QString& where)
{
    const QString folder = QDir(where).filePath(QStringLiteral("bench_cli_whole"));
    QDir().mkpath(folder);
    const QString picture = folder + "/small.png", icon = folder + "/small.ico";
    if (!SaveSmallPicture(picture))
        return 1;
    Paired p;
    if (!RunPairs(program, {"--force", "-o", icon, picture}, reference, {picture}, pairs, 3, p))
        return 1;
    std::printf("== %d pairs in %s, load %s\n| run | median |\n|---|---|\n", pairs, qPrintable(folder),
                qPrintable(Load()));
    PrintPaired("vantrel --force -o small.ico small.png", "png_reference small.png (the floor)", p);
    QDir(folder).removeRecursively();
    return 0;
}

int Batch(const QString& program, const QString& disk, const QString& memory, int count, int pairs)
{
    const QString pictures = QDir(memory).filePath(QStringLiteral("bench_cli_batch_pictures"));
    const QString onDisk = QDir(disk).filePath(QStringLiteral("bench_cli_batch"));
    const QString inMemory = QDir(memory).filePath(QStringLiteral("bench_cli_batch"));
    QDir(pictures).removeRecursively();
    QDir().mkpath(pictures);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const int side = 16 + i % 49;
        QImage image(side, side, QImage::Format_ARGB32);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                image.setPixel(x, y,
                               qRgba((x * 7 + i) % 256, (y * 5 + 3 * i) % 256, (x * y + i) % 256, 128 + (x + y) % 128));
        paths << QStringLiteral("%1/p%2.png").arg(pictures).arg(i);
        if (!image.save(paths.back(), "PNG"))
            return 1;
    }
    // Every icon of the run there, and nothing else (no temporary file).
    const auto allWritten = [&](bool isDisk) {
        const QDir out(isDisk ? onDisk : inMemory);
        const bool all = out.entryList(QDir::Files | QDir::Hidden).size() == count;
        if (!all)
            std::fprintf(stderr, "%s does not hold exactly %d icons\n", qPrintable(out.path()), count);
        return all;
    };
    Paired p;
    if (!RunPairs(program, QStringList{"--force", "-d", onDisk} + paths, program,
                  QStringList{"--force", "-d", inMemory} + paths, pairs, 1, p, allWritten))
        return 1;
    std::printf("== %d small PNGs, %d pairs, default workers (%d cores), load %s\n| run | median |\n|---|---|\n",
                count, pairs, QThread::idealThreadCount(), qPrintable(Load()));
    PrintPaired(qPrintable(QStringLiteral("-d %1 (disk)").arg(onDisk)),
                qPrintable(QStringLiteral("-d %1 (memory)").arg(inMemory)), p);
    QDir(onDisk).removeRecursively();
    QDir(inMemory).removeRecursively();
    QDir(pictures).removeRecursively();
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The windows and the command line decode in the decoding process, not
    // found beside this program.
    SetDecoderProgram(QStringLiteral(VANTREL_DECODER));
    const QStringList args = QCoreApplication::arguments();
    const QString mode = args.value(1);
    if (mode == "run" && args.size() > 2)
        return ConvertFromCommandLine(QStringList{"vantrel", "-j", args[2]} + args.mid(3));
    if (mode == "make" && args.size() == 5)
        return Make(args[2], args[3].toInt(), args[4].toInt());
    if (mode == "photos" && args.size() >= 4) {
        const int count = args[3].toInt();
        return Photos(args[2], count, args.value(4, "24").toInt(), args.value(5, QString::number(count)).toInt());
    }
    if (mode == "jobs" && args.size() >= 3)
        return Jobs(args[2], args.value(3, "24").toInt(), args.value(4, "6").toInt(), args.value(5, "3").toInt(),
                    args.value(6, "8").toInt());
    if (mode == "small" && args.size() >= 5)
        return Small(args[2], args[3], args[4].toInt(), args.value(5, QDir::tempPath()));
    if (mode == "whole" && args.size() >= 5)
        return Whole(args[2], args[3], args[4].toInt(), args.value(5, QDir::tempPath()));
    if (mode == "batch" && args.size() == 7)
        return Batch(args[2], args[3], args[4], args[5].toInt(), args[6].toInt());
    std::fprintf(stderr,
                 "usage: bench_cli photos FOLDER COUNT [MEGAPIXELS] [MAGICK_COUNT]\n"
                 "       bench_cli jobs FOLDER [COUNT] [MEGAPIXELS] [RUNS] [MOST]\n"
                 "       bench_cli small PROGRAM REFERENCE RUNS [FOLDER]\n"
                 "       bench_cli whole PROGRAM REFERENCE PAIRS [FOLDER]\n"
                 "       bench_cli batch PROGRAM DISK MEMORY COUNT PAIRS\n");
    return 2;
}
