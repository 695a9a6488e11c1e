// The decoding process (docs/benchmarks.md, "Decoding in a process of its
// own"):
//  - every crafted and hostile file through the program as a script runs it,
//    `vantrel --memory-limit 512 --time-limit 5 -o OUT FILE`: its exit, the
//    wall time, and the peak resident size of the program and its decoder
//    (the larger of the two, from wait4);
//  - 取消 in the window's progress dialog while the decoder is deep inside a
//    library: the time from the click to the dialog's close and the decode's
//    return, with the decoding processes left running after it.
//
//   bench_isolation crafted PROGRAM DIR...     (fuzz/corpus/decode, tests/data/hostile)
//   bench_isolation cancel [FILE...]            (pictures that decode for seconds;
//                                                without any, an 8000 x 6000 progressive
//                                                JPEG and LZW TIFF of noise, made in /tmp)
#include "picture/decoder_process.h"
#include "ui/picture_loading.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>

extern char** environ;

namespace {

int Crafted(const QString& program, const QStringList& folders)
{
    std::printf("| file | bytes | exit | wall s | peak MiB | said |\n|---|---|---|---|---|---|\n");
    for (const QString& folder : folders) {
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files, QDir::Name)) {
            if (!folder.endsWith(QLatin1String("hostile")) && !file.fileName().contains(QLatin1String("crafted")))
                continue;
            std::vector<QByteArray> args{QFile::encodeName(program), "--memory-limit", "512", "--time-limit", "5",
                                         "-f", "-o", "/dev/null", QFile::encodeName(file.filePath())};
            std::vector<char*> argv;
            for (QByteArray& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            const QByteArray errors = "/tmp/bench_isolation_errors";
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 2, errors.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            QElapsedTimer clock;
            clock.start();
            pid_t pid;
            if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
                return 1;
            posix_spawn_file_actions_destroy(&actions);
            int status = 0;
            rusage usage{};
            wait4(pid, &status, 0, &usage);
            const double seconds = clock.nsecsElapsed() / 1e9;
            QFile said(QString::fromLatin1(errors));
            said.open(QIODevice::ReadOnly);
            QString text = QString::fromUtf8(said.readAll()).split(QLatin1Char('\n')).filter(QStringLiteral("图像文件")).value(0);
            text = text.mid(text.indexOf(QStringLiteral("”")) + 1);
            const QString exit = WIFEXITED(status) ? QString::number(WEXITSTATUS(status))
                                                   : QStringLiteral("signal %1").arg(WTERMSIG(status));
            std::printf("| %s | %lld | %s | %.2f | %.0f | %s |\n", qPrintable(file.fileName()), file.size(),
                        qPrintable(exit), seconds, usage.ru_maxrss / 1024.0,
                        text.isEmpty() ? "written" : qPrintable(text));
        }
    }
    return 0;
}

// Noise, which no coding compresses, so that each decode takes seconds.
QStringList SlowPictures()
{
    QImage noise(8000, 6000, QImage::Format_RGB32);
    std::uint32_t state = 1;
    for (int y = 0; y < noise.height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            row[x] = (state = state * 1664525u + 1013904223u) | 0xFF000000u;
    }
    QStringList paths;
    const auto write = [&](const char* name, const char* format, auto setUp) {
        const QString path = QStringLiteral("/tmp/") + QLatin1String(name);
        if (!QFile::exists(path)) {
            QImageWriter writer(path, format);
            setUp(writer);
            writer.write(noise);
        }
        paths << path;
    };
    write("vantrel-cancel-progressive.jpg", "jpeg", [](QImageWriter& w) { w.setProgressiveScanWrite(true); });
    write("vantrel-cancel-lzw.tif", "tiff", [](QImageWriter& w) { w.setCompression(1); });
    return paths;
}

int Cancel(QStringList files)
{
    if (files.isEmpty())
        files = SlowPictures();
    QWidget window;
    window.show();
    SetProgressDelay(0);
    std::printf("| file | 取消 after | click to return, ms | processes left |\n|---|---|---|---|\n");
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray bytes = file.readAll();
        for (int afterMs : {100, 300, 1500}) {
            QElapsedTimer shown, sinceClick;
            bool clicked = false;
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, [&] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    auto* progress = qobject_cast<QProgressDialog*>(w);
                    if (!progress || !progress->isVisible() || clicked)
                        continue;
                    if (!shown.isValid())
                        shown.start();
                    if (shown.elapsed() < afterMs)
                        continue;
                    if (auto* cancel = progress->findChild<QPushButton*>()) {
                        clicked = true;
                        sinceClick.start();
                        cancel->click();
                    }
                }
            });
            watch.start(5);
            const bool loaded = DecodeWithProgress(&window, bytes).has_value();
            const double ms = clicked ? sinceClick.nsecsElapsed() / 1e6 : -1;
            watch.stop();
            std::printf("| %s | %d ms | %s | %d |\n", qPrintable(QFileInfo(path).fileName()), afterMs,
                        clicked && !loaded ? qPrintable(QString::number(ms, 'f', 1)) : "(decoded first)",
                        LiveDecoderProcesses());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetDecoderProgram(QStringLiteral(VANTREL_DECODER));
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 3 && args[0] == QLatin1String("crafted"))
        return Crafted(args[1], args.mid(2));
    if (!args.isEmpty() && args[0] == QLatin1String("cancel"))
        return Cancel(args.mid(1));
    std::fprintf(stderr, "usage: bench_isolation crafted PROGRAM DIR... | cancel FILE...\n");
    return 2;
}
