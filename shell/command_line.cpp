#include "shell/command_line.h"

#include "convert/icon_conversion.h"
#include "picture/decoder_process.h"
#include "picture/picture.h"
#include "ui/files.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {
constexpr int kWritten = 0;
constexpr int kNotAllWritten = 1;
constexpr int kWrongUsage = 2;
// An unattended run never hangs on one picture: the largest honest pictures
// take seconds.
constexpr int kDefaultTimeSeconds = 300;

struct Options {
    QCommandLineOption form{QStringList{QStringLiteral("form")},
                            QStringLiteral("图标格式：16（单16×16）、32（单32×32）、16,32（16×16,32×32）"
                                           "或 full（完整图标，16–256，含半透明）。默认为 full。"),
                            QStringLiteral("格式"), QStringLiteral("full")};
    QCommandLineOption output{{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("把一个图标写入<文件>。16,32 要两张图片，第一张为 16×16，"
                                             "第二张为 32×32；full 可用一张或两张。"),
                              QStringLiteral("文件")};
    QCommandLineOption dir{{QStringLiteral("d"), QStringLiteral("dir")},
                           QStringLiteral("为每张图片写一个图标到<文件夹>，以图片的名字命名，扩展名为 .ico。"),
                           QStringLiteral("文件夹")};
    QCommandLineOption force{{QStringLiteral("f"), QStringLiteral("force")},
                             QStringLiteral("覆盖已有的图标文件（不加时已有的文件保留不动）。")};
    QCommandLineOption memoryLimit{QStringList{QStringLiteral("memory-limit")},
                                   QStringLiteral("读取每张图片最多可用的内存（MiB）。默认为可用内存的 80%，"
                                                  "至多 2048，至少 1024。"),
                                   QStringLiteral("MiB")};
    QCommandLineOption timeLimit{QStringList{QStringLiteral("time-limit")},
                                 QStringLiteral("读取每张图片最多可用的时间（秒，按解码的处理器时间计，也不超过同样长的实际时间），"
                                                "超时的图片不写图标。默认为 %1。")
                                     .arg(kDefaultTimeSeconds),
                                 QStringLiteral("秒"), QString::number(kDefaultTimeSeconds)};
};

// Qt's own help and version options (-h, --help, --help-all; -v, --version).
bool AsksForHelp(const QCommandLineParser& parser)
{
    return parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"));
}
bool AsksForVersion(const QCommandLineParser& parser) { return parser.isSet(QStringLiteral("version")); }

// One parser for both runs, so the window and the command line read the same
// options. Single-dash words are taken as whole options: Qt's own options for
// the window (-platform, -style) are never read as -p -l -a -t -f -o -r -m.
void SetUp(QCommandLineParser& parser, const Options& options)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("把图片转换成 Windows 图标文件（.ico）。\n"
                       "带 -o 或 -d 时不开窗口，直接写图标；否则打开窗口，命名的图片如同拖入窗口一样载入"
                       "（一张图片选单32×32，两张选16×16,32×32）。\n"
                       "退出状态：0 每个图标都已写入；1 有图标未写入；2 命令行有误。"));
    parser.addOptions({options.form, options.output, options.dir, options.force, options.memoryLimit, options.timeLimit});
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("图片"),
                                 QStringLiteral("图片文件：BMP、JPEG、GIF、TIFF、PCX、ICO、CUR、PNG、SVG 或 WebP，按内容识别。"),
                                 QStringLiteral("图片…"));
}

void Print(std::FILE* to, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }

// The form --form names; `full` is the full set, made from the one picture
// as the window makes it from 单32×32, from two as from 16×16,32×32.
struct Form {
    IconSize size = IconSize::Single32;
    bool fullSet = true;
};

std::optional<Form> FormNamed(const QString& name)
{
    if (name == QLatin1String("16"))
        return Form{IconSize::Single16, false};
    if (name == QLatin1String("32"))
        return Form{IconSize::Single32, false};
    if (name == QLatin1String("16,32"))
        return Form{IconSize::Both, false};
    if (name == QLatin1String("full"))
        return Form{IconSize::Single32, true};
    return std::nullopt;
}

// One icon to write: its picture (two for 16×16,32×32) and its file. A job
// refused before the run (two pictures that would write the same file) says why.
struct Job {
    QStringList pictures;
    QString target;
    QString refused;
};

// Standard error, shared by the workers: a message a line, and on a terminal
// one line of progress that each message moves below it.
class Terminal {
public:
    Terminal(qsizetype total, bool showProgress) : total_(total), progress_(showProgress) { drawProgress(); }

    void problem(const QString& text)
    {
        std::lock_guard lock(mutex_);
        eraseProgress();
        Print(stderr, text + QLatin1Char('\n'));
        drawProgress();
    }

    void finished()
    {
        std::lock_guard lock(mutex_);
        ++done_;
        drawProgress();
    }

    void end(qsizetype written)
    {
        std::lock_guard lock(mutex_);
        if (!progress_)
            return;
        eraseProgress();
        Print(stderr, QStringLiteral("已写入 %1 个图标，共 %2 个\n").arg(written).arg(total_));
    }

private:
    void eraseProgress()
    {
        if (progress_)
            Print(stderr, QStringLiteral("\r\033[K"));
    }
    void drawProgress()
    {
        if (progress_)
            Print(stderr, QStringLiteral("\r正在转换：%1/%2").arg(done_).arg(total_));
    }

    std::mutex mutex_;
    const qsizetype total_;
    const bool progress_;
    qsizetype done_ = 0;
};

bool Exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Reads, decodes, converts and writes one icon; each problem is named on
// standard error. True when the icon was written.
bool WriteIcon(const Job& job, Form form, bool force, const DecodeLimits& limits, Terminal& terminal)
{
    if (!job.refused.isEmpty()) {
        terminal.problem(job.refused);
        return false;
    }
    // A folder of that name is left to the write, which says so.
    if (!force && Exists(job.target) && !QFileInfo(job.target).isDir()) {
        terminal.problem(QStringLiteral("图标文件“%1”已存在，未覆盖（加 --force 可覆盖）").arg(Shown(job.target)));
        return false;
    }
    std::vector<Picture> pictures;
    for (const QString& path : job.pictures) {
        // The decoding process starts while the file is read.
        DecoderProcess decoder;
        QString why;
        const QByteArray bytes = ReadFile(path, &why, kMaxPictureFileBytes);
        if (!why.isEmpty()) {
            terminal.problem(QStringLiteral("图像文件“%1”无法读取：%2").arg(Shown(path), why));
            return false;
        }
        Picture picture = decoder.decode(bytes, limits);
        if (picture.isNull()) {
            const QString text = picture.failure == DecodeFailure::NotAPicture
                                     ? QStringLiteral("图像文件“%1”无法识别：%2")
                                     : QStringLiteral("图像文件“%1”无法读取：%2");
            terminal.problem(text.arg(Shown(path), picture.error));
            return false;
        }
        pictures.push_back(std::move(picture));
    }
    const IconSize size = form.fullSet && pictures.size() == 2 ? IconSize::Both : form.size;
    const ByteBuffer bytes = IconFileBytes(size, form.fullSet, pictures.front(), pictures.back());
    const QString why = bytes.empty() ? QStringLiteral("图标无法生成") : WriteFile(job.target, ToQByteArray(bytes));
    if (!why.isEmpty()) {
        terminal.problem(QStringLiteral("图标文件“%1”无法保存：%2").arg(Shown(job.target), why));
        return false;
    }
    return true;
}

// Every job, `workers` at a time: each worker takes the next picture when it
// is done with one, so a worker holds one picture's decode at a time.
qsizetype WriteIcons(const QList<Job>& jobs, Form form, bool force, const DecodeLimits& limits, int workers,
                     Terminal& terminal)
{
    std::atomic<qsizetype> next{0};
    std::atomic<qsizetype> written{0};
    const auto work = [&] {
        for (qsizetype i; (i = next++) < jobs.size();) {
            if (WriteIcon(jobs[i], form, force, limits, terminal))
                ++written;
            terminal.finished();
        }
    };
    const qsizetype threads = std::clamp<qsizetype>(jobs.size(), 1, std::max(workers, 1));
    std::vector<std::thread> others;
    for (qsizetype i = 1; i < threads; ++i)
        others.emplace_back(work);
    work();
    for (std::thread& t : others)
        t.join();
    return written;
}

// The pictures decoded at once, each by a process that may take its memory
// limit: no more than four fifths of what the machine has can hold, so that
// a batch of hostile files cannot take the machine's memory together. A
// picture's limit stays what it is, whatever the number of workers, so that
// a picture reads alike in a batch and on its own.
int WorkersWithin(int workers, const DecodeLimits& limits)
{
    const std::int64_t each = limits.memoryBytes > 0 ? limits.memoryBytes : DefaultMemoryLimit();
    const std::int64_t fit = AvailableMemory() / 5 * 4 / std::max<std::int64_t>(each, 1);
    return int(std::clamp<std::int64_t>(fit, 1, std::max(workers, 1)));
}

int WrongUsage(const QString& text)
{
    Print(stderr, QStringLiteral("%1：%2\n用 %1 --help 查看用法。\n").arg(QCoreApplication::applicationName(), text));
    return kWrongUsage;
}

// The icon files of `dir` for `pictures`, each named after its picture; a
// picture whose icon another one before it would write is refused.
QList<Job> JobsForFolder(const QString& dir, const QStringList& pictures)
{
    QList<Job> jobs;
    QHash<QString, QString> firstFor;  // an icon's absolute path: the picture that writes it
    for (const QString& picture : pictures) {
        const QFileInfo info(picture);
        const QString base = info.completeBaseName().isEmpty() ? info.fileName() : info.completeBaseName();
        Job job{{picture}, QDir(dir).filePath(base + QStringLiteral(".ico")), {}};
        const QString key = QFileInfo(job.target).absoluteFilePath();
        if (firstFor.contains(key))
            job.refused = QStringLiteral("图像文件“%1”的图标与“%2”的同名（%3），未写入")
                              .arg(Shown(picture), Shown(firstFor.value(key)), Shown(job.target));
        else
            firstFor.insert(key, picture);
        jobs << job;
    }
    return jobs;
}

// Qt's own texts (the help's headings and its own options) in Chinese, as
// the window shows them, whatever the machine's locale.
void LoadChineseTexts(QCoreApplication& app)
{
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
}
}  // namespace

bool IsCommandLineRun(const QStringList& arguments)
{
    QCommandLineParser parser;
    Options options;
    SetUp(parser, options);
    // An option given wrongly still counts: the run then says what is wrong.
    parser.parse(arguments);
    return parser.isSet(options.output) || parser.isSet(options.dir) || AsksForHelp(parser) ||
           AsksForVersion(parser);
}

QStringList PicturesToOpen(const QStringList& arguments, QString* error)
{
    QCommandLineParser parser;
    Options options;
    SetUp(parser, options);
    if (!parser.parse(arguments) && error)
        *error = parser.errorText();
    return parser.positionalArguments();
}

int ConvertFromCommandLine(const QStringList& arguments, int workers)
{
    QCommandLineParser parser;
    Options options;
    SetUp(parser, options);
    if (!parser.parse(arguments))
        return WrongUsage(parser.errorText());
    if (AsksForHelp(parser)) {
        Print(stdout, parser.helpText());
        return kWritten;
    }
    if (AsksForVersion(parser)) {
        Print(stdout, QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                    QCoreApplication::applicationVersion()));
        return kWritten;
    }

    const bool toFile = parser.isSet(options.output), toFolder = parser.isSet(options.dir);
    if (toFile == toFolder)
        return WrongUsage(QStringLiteral("请给出 -o <文件> 或 -d <文件夹>，二者只取其一"));
    const QString formName = parser.value(options.form);
    const std::optional<Form> form = FormNamed(formName);
    if (!form)
        return WrongUsage(QStringLiteral("未知的图标格式“%1”：可用 16、32、16,32 或 full").arg(formName));
    const QStringList pictures = parser.positionalArguments();
    if (pictures.isEmpty())
        return WrongUsage(QStringLiteral("没有给出图片"));
    DecodeLimits limits;
    if (parser.isSet(options.memoryLimit)) {
        bool ok = false;
        const qint64 mib = parser.value(options.memoryLimit).toLongLong(&ok);
        if (!ok || mib < 16 || mib > (qint64(1) << 30))
            return WrongUsage(QStringLiteral("--memory-limit 要一个不小于 16 的整数（MiB）"));
        limits.memoryBytes = mib << 20;
    }
    {
        bool ok = false;
        limits.timeSeconds = parser.value(options.timeLimit).toInt(&ok);
        if (!ok || limits.timeSeconds < 1)
            return WrongUsage(QStringLiteral("--time-limit 要一个正整数（秒）"));
    }

    QList<Job> jobs;
    if (toFile) {
        const qsizetype wanted = form->size == IconSize::Both ? 2 : 1;
        if (form->fullSet ? pictures.size() > 2 : pictures.size() != wanted)
            return WrongUsage(form->size == IconSize::Both
                                  ? QStringLiteral("--form 16,32 要两张图片：第一张为 16×16，第二张为 32×32")
                              : form->fullSet ? QStringLiteral("-o 最多用两张图片：第一张为 16×16 和 24×24，第二张为其余尺寸")
                                              : QStringLiteral("--form %1 只用一张图片").arg(formName));
        jobs << Job{pictures, parser.value(options.output), {}};
    } else {
        if (form->size == IconSize::Both && !form->fullSet)
            return WrongUsage(QStringLiteral("-d 为每张图片写一个图标，不能用 --form 16,32"));
        const QString dir = parser.value(options.dir);
        if (!QDir().mkpath(dir)) {
            Print(stderr, QStringLiteral("文件夹“%1”无法创建\n").arg(Shown(dir)));
            return kNotAllWritten;
        }
        jobs = JobsForFolder(dir, pictures);
    }

    Terminal terminal(jobs.size(), jobs.size() > 1 && isatty(STDERR_FILENO));
    workers = WorkersWithin(workers, limits);
    const qsizetype written = WriteIcons(jobs, *form, parser.isSet(options.force), limits, workers, terminal);
    terminal.end(written);
    return written == jobs.size() ? kWritten : kNotAllWritten;
}

int RunCommandLine(int argc, char** argv)
{
    PrestartDecoder();
    // A plain QCoreApplication: decoding and writing icons need no window
    // system, so the command line runs where there is no display.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vantrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTREL_VERSION));
    LoadChineseTexts(app);
    return ConvertFromCommandLine(QCoreApplication::arguments());
}
