// The whole path a user takes: 选择图片 + 转换 + 保存, headless, for a 24 MP
// JPEG and a 36 MP PNG in each format. Each case runs in its own process so
// its peak memory is its own; times are the median of the runs.
//
//   build/bench/bench_workflow [runs]        (default 3 runs per case)
#include "picture/decoder_process.h"
#include "convert/workflow.h"
#include "shell/app_state.h"
#include "shell/main_window.h"
#include "bench/answers.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>


namespace {
QImage PhotoLike(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int r = int(128 + 100 * std::sin(x * 0.003 + y * 0.001) + ((x * 7 + y * 13) % 17));
            const int g = int(128 + 90 * std::cos(y * 0.004) + ((x * 3 + y * 5) % 11));
            const int b = int(100 + 80 * std::sin((x + y) * 0.002));
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    return image;
}

// The process's peak resident size. getrusage's ru_maxrss would do, but Linux
// carries it across exec, so a child started from this (large) parent would
// report the parent's peak; VmHWM belongs to the new address space only.
long PeakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// One case in this process: prints "<median ms> <peak MiB>".
int RunCase(const QString& picture, const QString& format, const QString& target, int runs)
{
    Answers answers;
    dialogs::SetBackend(&answers);
    AppState state;
    MainWindow window(state);
    (format == "Single16" ? window.单选框1 : format == "Single32" ? window.单选框2 : window.单选框3)->setChecked(true);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        answers.choices = format == "Both" ? QList<dialogs::FileChoice>{picture, picture, target}
                                          : QList<dialogs::FileChoice>{picture, target};
        QElapsedTimer timer;
        timer.start();
        OnSelectPicture(window);
        OnConvert(window);
        OnSave(window);
        ms.push_back(timer.nsecsElapsed() / 1e6);
        // Only the two opening boxes of Both may appear; a saved icon is emptied.
        const qsizetype expectedBoxes = format == "Both" ? 2 : 0;
        const qint64 expectedSize = format == "Single16" ? 894 : format == "Single32" ? 3262 : 4150;
        if (answers.boxes.size() != expectedBoxes || !state.OutputIcon.empty() || QFileInfo(target).size() != expectedSize) {
            std::fprintf(stderr, "failed: %s\n", qPrintable(answers.boxes.join(" / ")));
            return 1;
        }
        answers.boxes.clear();
        QFile::remove(target);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.0f %.0f\n", ms[ms.size() / 2], PeakResidentKiB() / 1024.0);
    dialogs::SetBackend(nullptr);
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The windows and the command line decode in the decoding process, not
    // found beside this program.
    SetDecoderProgram(QStringLiteral(VANTREL_DECODER));
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 6 && args[1] == "--case")
        return RunCase(args[2], args[3], args[4], args[5].toInt());

    const int runs = args.size() > 1 ? std::max(1, args[1].toInt()) : 3;
    QTemporaryDir dir;
    const QString jpeg = dir.filePath("photo-24mp.jpg"), png = dir.filePath("photo-36mp.png");
    PhotoLike(6000, 4000).save(jpeg, "JPG", 90);
    PhotoLike(7360, 4912).save(png, "PNG");

    std::printf("| picture | format | median time | peak memory |\n|---|---|---|---|\n");
    for (const auto& [name, path] : {std::pair{"JPEG 6000x4000 (24 MP)", jpeg}, std::pair{"PNG 7360x4912 (36 MP)", png}}) {
        for (const char* format : {"Single16", "Single32", "Both"}) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {"--case", path, format, dir.filePath("out.ico"), QString::number(runs)});
            child.waitForFinished(-1);
            const QStringList out = QString::fromLatin1(child.readAllStandardOutput()).split(' ');
            if (child.exitCode() != 0 || out.size() != 2) {
                std::printf("| %s | %s | failed: %s | |\n", name, format, child.readAllStandardError().trimmed().constData());
                continue;
            }
            std::printf("| %s | %s | %s ms | %s MiB |\n", name, format, qPrintable(out[0]), qPrintable(out[1].trimmed()));
            std::fflush(stdout);
        }
    }
    return 0;
}
