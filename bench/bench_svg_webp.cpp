// SVG drawings and WebP pictures (docs/benchmarks.md, "SVG and WebP"):
//  - SVG: a typical icon drawing (a rounded square with a gradient, a
//    styled emblem of curves, strokes and a semi-transparent shadow) from 选择图片
//    and 转换 to 保存 as the full set (16 to 256), through the program's own
//    handlers, headless; and its DecodePicture alone, which makes every size;
//  - WebP: DecodePicture (decode and average) of a 6000 x 4000 picture,
//    lossy and lossless, against libwebp decoding the same bytes whole into
//    RGB(A) in this process (WebPDecodeRGB/RGBA, what dwebp does before it
//    writes) and against `dwebp -v` (its own decode time, nothing written).
// Times are medians of the runs after a first one; peaks are the resident
// size above the idle point just before each measured step (VmHWM, reset
// through /proc/self/clear_refs), the largest of the runs.
//
//   build/bench/bench_svg_webp [runs]     (default 5; needs cwebp and dwebp)
#include "picture/decoder_process.h"
#include "bench/answers.h"
#include "bench/pictures.h"
#include "convert/workflow.h"
#include "picture/picture.h"
#include "shell/app_state.h"
#include "shell/main_window.h"
#include "tests/support/process_memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <webp/decode.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const char* kIconSvg = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <style>.mark{fill:none;stroke:#fff;stroke-width:14;stroke-linecap:round;stroke-linejoin:round}</style>
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#4f8ef7"/><stop offset="1" stop-color="#1c4fbf"/>
    </linearGradient>
    <radialGradient id="shine" cx="0.3" cy="0.2" r="0.8">
      <stop offset="0" stop-color="#fff" stop-opacity="0.45"/><stop offset="1" stop-color="#fff" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <rect x="20" y="28" width="216" height="216" rx="44" fill="#000" opacity="0.25"/>
  <rect x="16" y="16" width="216" height="216" rx="44" fill="url(#bg)"/>
  <rect x="16" y="16" width="216" height="216" rx="44" fill="url(#shine)"/>
  <path class="mark" d="M70 132c20 22 34 36 44 46c24-44 50-76 76-100"/>
  <circle cx="188" cy="72" r="12" fill="#ffd54a" stroke="#8a6d00" stroke-width="2"/>
  <path d="M52 196h150" stroke="#cfe0ff" stroke-width="1.5" stroke-dasharray="6 4"/>
</svg>
)svg";

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Measure {
    double ms = 0;
    qint64 peakKb = 0;
};

// Runs `step` runs + 1 times; the first is not counted.
Measure Time(int runs, const std::function<bool()>& step)
{
    std::vector<double> times;
    qint64 peak = 0;
    for (int i = 0; i <= runs; ++i) {
        const qint64 idle = ResetPeakKb();
        QElapsedTimer timer;
        timer.start();
        if (!step())
            return {-1, -1};
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (i == 0)
            continue;
        times.push_back(ms);
        peak = std::max(peak, StatusKb("VmHWM:") - idle);
    }
    return {Median(times), peak};
}

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// dwebp's own decode time ("Time to decode picture: 0.123s"), in ms.
double DwebpMs(const QString& path, int runs)
{
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("dwebp"), {QStringLiteral("-v"), path});
        p.waitForFinished(-1);
        const auto m = QRegularExpression(QStringLiteral("decode picture: ([0-9.]+)s")).match(QString::fromLatin1(p.readAll()));
        if (!m.hasMatch())
            return -1;
        if (i > 0)
            times.push_back(m.captured(1).toDouble() * 1000);
    }
    return Median(times);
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
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir dir;
    const QString svgPath = dir.filePath(QStringLiteral("icon.svg"));
    {
        QFile f(svgPath);
        f.open(QIODevice::WriteOnly);
        f.write(kIconSvg);
    }

    std::printf("| case | median | peak above idle | floor | floor median | ratio |\n|---|---|---|---|---|---|\n");
    // The drawing: decoded alone, then the whole path to the saved full set.
    QByteArray svg = Read(svgPath);
    // Its shadow drawn with fill-opacity instead: no layer, rendered fine.
    QByteArray flat = svg;
    flat.replace("fill=\"#000\" opacity=", "fill=\"#000\" fill-opacity=");
    const Measure flatDecode = Time(runs, [&] { return !DecodePicture(flat).isNull(); });
    std::printf("| SVG icon drawing without layers (rendered 8448^2), DecodePicture | %.0f ms | %s MiB | | | |\n",
                flatDecode.ms, qPrintable(Mb(flatDecode.peakKb)));
    const Measure decode = Time(runs, [&] { return !DecodePicture(svg).isNull(); });
    std::printf("| SVG icon drawing with a group opacity (rendered 2304^2), DecodePicture | %.0f ms | %s MiB | | | |\n", decode.ms,
                qPrintable(Mb(decode.peakKb)));
    {
        Answers answers;
        dialogs::SetBackend(&answers);
        AppState state;
        MainWindow window(state);
        window.单选框2->setChecked(true);
        const QString target = dir.filePath(QStringLiteral("out.ico"));
        const Measure whole = Time(runs, [&] {
            answers.choices = {dialogs::FileChoice(svgPath), dialogs::FileChoice(target, 1)};
            OnSelectPicture(window);
            OnConvert(window);
            OnSave(window);
            const bool ok = answers.boxes.isEmpty() && QFileInfo(target).size() > 0;
            QFile::remove(target);
            return ok;
        });
        std::printf("| SVG icon drawing with a group opacity, 选择图片 + 转换 + 保存 full set | %.0f ms | %s MiB | | | |\n", whole.ms,
                    qPrintable(Mb(whole.peakKb)));
        dialogs::SetBackend(nullptr);
    }

    // The 24 MP picture, lossy and lossless.
    const QString png = dir.filePath(QStringLiteral("photo.png"));
    NoisyGradient(6000, 4000).save(png);
    for (const auto& [name, options] : {std::pair{"lossy q80", QStringList{"-q", "80"}},
                                        std::pair{"lossless", QStringList{"-lossless", "-z", "1"}}}) {
        const QString webp = dir.filePath(QStringLiteral("photo.webp"));
        QProcess::execute(QStringLiteral("cwebp"), options + QStringList{"-quiet", png, "-o", webp});
        const QByteArray bytes = Read(webp);
        const Measure ours = Time(runs, [&] { return !DecodePicture(bytes).isNull(); });
        const Measure whole = Time(runs, [&] {
            int w = 0, h = 0;
            uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), &w, &h);
            WebPFree(rgb);
            return rgb != nullptr;
        });
        const double dwebp = DwebpMs(webp, runs);
        std::printf("| WebP 6000x4000 %s (%.1f MB), DecodePicture | %.0f ms | %s MiB | WebPDecodeRGB | %.0f ms, %s MiB | %.2f |\n",
                    name, double(bytes.size()) / 1e6, ours.ms, qPrintable(Mb(ours.peakKb)), whole.ms,
                    qPrintable(Mb(whole.peakKb)), ours.ms / whole.ms);
        std::printf("| | | | dwebp -v | %.0f ms | %.2f |\n", dwebp, ours.ms / dwebp);
    }
    return 0;
}
