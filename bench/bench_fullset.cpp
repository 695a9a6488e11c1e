// The full icon set against the classic icon, from the file on disk to the
// saved file (docs/benchmarks.md, "Saving the full set"), headless through
// the program's own handlers: 选择图片 + 转换 (decode and cells, which also
// make the full set's images), then 保存 as the classic icon (filter 0) or as
// the full set (filter 1: MakeFullSetIcon and the write).
//
// Each case runs in its own process; per run it times the conversion and the
// save apart, and the peak resident size above idle twice: over the whole
// conversion (idle taken before the picture is chosen) and over the save
// alone (idle taken once converted). Times are medians, peaks the largest.
//
//   build/bench/bench_fullset [runs]        (default 5 runs per case)
#include "picture/decoder_process.h"
#include "convert/workflow.h"
#include "shell/app_state.h"
#include "shell/main_window.h"
#include "tests/support/process_memory.h"
#include "bench/pictures.h"
#include "bench/answers.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One case in this process: prints "<convert ms> <save ms> <convert peak KiB> <save peak KiB> <file bytes>".
int RunCase(const QString& picture, int filter, const QString& target, int runs)
{
    Answers answers;
    dialogs::SetBackend(&answers);
    AppState state;
    MainWindow window(state);
    window.单选框2->setChecked(true);  // 32x32
    std::vector<double> convert, save;
    qint64 convertPeak = 0, savePeak = 0, size = 0;
    for (int i = 0; i < runs; ++i) {
        answers.choices = {dialogs::FileChoice(picture), dialogs::FileChoice(target, filter)};
        const qint64 idle = ResetPeakKb();
        QElapsedTimer timer;
        timer.start();
        OnSelectPicture(window);
        OnConvert(window);
        convert.push_back(double(timer.nsecsElapsed()) / 1e6);
        convertPeak = std::max(convertPeak, StatusKb("VmHWM:") - idle);
        const qint64 converted = ResetPeakKb();
        timer.restart();
        OnSave(window);
        save.push_back(double(timer.nsecsElapsed()) / 1e6);
        savePeak = std::max(savePeak, StatusKb("VmHWM:") - converted);
        size = QFileInfo(target).size();
        if (!answers.boxes.isEmpty() || !state.OutputIcon.empty() || size <= 0) {
            std::fprintf(stderr, "failed: %s\n", qPrintable(answers.boxes.join(" / ")));
            return 1;
        }
        QFile::remove(target);
    }
    std::printf("%.1f %.1f %lld %lld %lld\n", Median(convert), Median(save), qlonglong(convertPeak), qlonglong(savePeak),
                qlonglong(size));
    dialogs::SetBackend(nullptr);
    return 0;
}

struct Result {
    double convertMs = 0, saveMs = 0;
    qint64 convertPeakKb = 0, savePeakKb = 0, bytes = 0;
    bool ok = false;
};

Result Run(const QString& picture, int filter, const QString& target, int runs)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--case"), picture, QString::number(filter), target, QString::number(runs)});
    child.waitForFinished(-1);
    const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
    Result r;
    if (child.exitCode() != 0 || out.size() != 5)
        return r;
    r.convertMs = out[0].toDouble();
    r.saveMs = out[1].toDouble();
    r.convertPeakKb = out[2].toLongLong();
    r.savePeakKb = out[3].toLongLong();
    r.bytes = out[4].toLongLong();
    r.ok = true;
    return r;
}

QString Mb(qint64 kb) { return QString::number(double(kb) / 1024.0, 'f', 1); }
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
    if (args.size() == 6 && args[1] == QLatin1String("--case"))
        return RunCase(args[2], args[3].toInt(), args[4], args[5].toInt());

    const int runs = args.size() > 1 ? std::max(1, args[1].toInt()) : 5;
    QTemporaryDir dir;
    const QImage photo = NoisyGradient(6000, 4000);
    struct Picture {
        const char* name;
        QString path;
    };
    const std::vector<Picture> pictures = {
        {"JPEG photo 6000x4000 (24 MP)", dir.filePath(QStringLiteral("photo.jpg"))},
        {"PNG photo 6000x4000 (24 MP)", dir.filePath(QStringLiteral("photo.png"))},
        {"BMP 24-bit photo 6000x4000 (24 MP)", dir.filePath(QStringLiteral("photo.bmp"))},
        {"TIFF photo 6000x4000 (24 MP)", dir.filePath(QStringLiteral("photo.tif"))},
        {"PNG transparent logo 2000x2000", dir.filePath(QStringLiteral("logo.png"))},
    };
    QImageWriter jpeg(pictures[0].path, "jpeg");
    jpeg.setQuality(90);
    jpeg.write(photo);
    photo.save(pictures[1].path, "png");
    photo.convertToFormat(QImage::Format_RGB888).save(pictures[2].path, "bmp");
    photo.convertToFormat(QImage::Format_RGB888).save(pictures[3].path, "tiff");
    LogoLike(2000, 2000, true).save(pictures[4].path, "png");

    std::printf("| picture | converting | classic save | full-set save | full set / converting | full set - classic | "
                "peak above idle: converting | peak above idle: full-set save | full set file |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (const Picture& p : pictures) {
        const QString target = dir.filePath(QStringLiteral("out.ico"));
        const Result classic = Run(p.path, 0, target, runs), full = Run(p.path, 1, target, runs);
        if (!classic.ok || !full.ok) {
            std::printf("| %s | failed | | | | | | | |\n", p.name);
            continue;
        }
        // The conversion is the same in both: the median of the two runs' medians.
        const double convert = (classic.convertMs + full.convertMs) / 2;
        std::printf("| %s | %.0f ms | %.1f ms | %.1f ms | %.2f | %+.1f ms | %s MiB | %s MiB | %lld bytes |\n", p.name, convert,
                    classic.saveMs, full.saveMs, full.saveMs / convert, full.saveMs - classic.saveMs,
                    qPrintable(Mb(std::max(classic.convertPeakKb, full.convertPeakKb))), qPrintable(Mb(full.savePeakKb)),
                    qlonglong(full.bytes));
        std::fflush(stdout);
    }
    return 0;
}
