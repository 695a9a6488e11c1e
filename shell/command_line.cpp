#include "shell/command_line.h"

#include "convert/full_set.h"
#include "convert/icon_conversion.h"
#include "picture/decoder_process.h"
#include "picture/picture.h"
#include "ui/files.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QThread>
#include <QTranslator>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr int kWritten = 0;
constexpr int kNotAllWritten = 1;
constexpr int kWrongUsage = 2;
// An unattended run never hangs on one picture: the largest honest pictures
// take seconds.
constexpr int kDefaultTimeSeconds = 300;

// The name of a picture or icon that stands for standard input or output.
const QString kStandardStream = QStringLiteral("-");

QString CoreCount() { return QString::number(std::max(QThread::idealThreadCount(), 1)); }

struct Options {
    QCommandLineOption form{QStringList{QStringLiteral("form")},
                            QStringLiteral("图标格式：16（单16×16）、32（单32×32）、16,32（16×16,32×32）"
                                           "或 full（完整图标，含半透明）。默认为 full。"),
                            QStringLiteral("格式"), QStringLiteral("full")};
    QCommandLineOption output{{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("把一个图标写入<文件>；- 为标准输出。16 和 32 用一张图片；16,32 要两张，"
                                             "第一张为 16×16，第二张为 32×32；full 可用任意张（见上）。"),
                              QStringLiteral("文件")};
    QCommandLineOption dir{{QStringLiteral("d"), QStringLiteral("dir")},
                           QStringLiteral("为每张图片写一个图标到<文件夹>，以图片的名字命名，扩展名为 .ico。"),
                           QStringLiteral("文件夹")};
    QCommandLineOption force{{QStringLiteral("f"), QStringLiteral("force")},
                             QStringLiteral("覆盖已有的图标文件（不加时已有的文件保留不动）。")};
    QCommandLineOption sizes{QStringList{QStringLiteral("sizes")},
                             QStringLiteral("完整图标的尺寸，以逗号分隔，每个 1 到 256，例如 "
                                            "16,20,24,30,32,36,40,48,60,64,72,80,96,128,256（Windows 11 "
                                            "各缩放比例所用的尺寸）；每个尺寸都写入。默认为 16,24,32,48,64,128,256，"
                                            "其中大于图片的尺寸省去（16 和 32 总保留）。"),
                             QStringLiteral("尺寸")};
    QCommandLineOption fit{QStringList{QStringLiteral("fit")},
                           QStringLiteral("不是正方形的图片怎样成为正方形的图标：stretch 拉伸（默认，与窗口相同），"
                                          "pad 保持比例，居中放在透明的正方形上。"),
                           QStringLiteral("方式"), QStringLiteral("stretch")};
    QCommandLineOption jobs{{QStringLiteral("j"), QStringLiteral("jobs")},
                            QStringLiteral("-d 时同时转换的图片数，每个各占一张图片的内存。默认为本机的处理器核心数（%1）。")
                                .arg(CoreCount()),
                            QStringLiteral("数目")};
    QCommandLineOption memoryLimit{QStringList{QStringLiteral("memory-limit")},
                                   QStringLiteral("读取每张图片最多可用的内存（MiB）。默认为可用内存的 80%，"
                                                  "至多 2048，至少 1024。"),
                                   QStringLiteral("MiB")};
    QCommandLineOption timeLimit{QStringList{QStringLiteral("time-limit")},
                                 QStringLiteral("读取每张图片最多可用的时间（秒，按处理器时间计），超时的图片不写图标。"
                                                "默认为 %1。")
                                     .arg(kDefaultTimeSeconds),
                                 QStringLiteral("秒"), QString::number(kDefaultTimeSeconds)};
    // The options the run without the window has and the window has not.
    QList<const QCommandLineOption*> withoutWindow() const
    {
        return {&form, &force, &sizes, &fit, &jobs, &memoryLimit, &timeLimit};
    }
    QList<const QCommandLineOption*> ours() const
    {
        return {&form, &output, &dir, &force, &sizes, &fit, &jobs, &memoryLimit, &timeLimit};
    }
};

// Qt's own options for a window (QGuiApplication's and QApplication's, and
// those of its X11 platform), read here only so that their values are not
// taken for pictures; Qt itself acts on them once the window's application
// starts. Hidden from --help.
QList<QCommandLineOption> QtWindowOptions()
{
    QList<QCommandLineOption> options;
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                             "qwindowicon", "qwindowtitle", "session", "display", "geometry", "name", "style",
                             "stylesheet", "qmljsdebugger"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    return options;
}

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
                       "完整图标（full）由 -o 的图片生成：一张时各尺寸都由它生成；两张时小于 32 的尺寸"
                       "（16 和 24）由第一张、其余由第二张生成，与窗口相同；三张或更多时，恰好与某个尺寸一样大的"
                       "图片原样成为该尺寸的图像（不重新取样），其余尺寸由最大的图片生成（SVG 图画算作最大）。\n"
                       "退出状态：0 每个图标都已写入；1 有图标未写入；2 命令行有误（什么都不写）。"));
    for (const QCommandLineOption* option : options.ours())
        parser.addOption(*option);
    parser.addOptions(QtWindowOptions());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("图片"),
        QStringLiteral("图片文件：BMP、JPEG、GIF、TIFF、PCX、ICO、CUR、PNG、WebP、AVIF、HEIC（HEIF）、JPEG XL 或 SVG（含 SVGZ），按内容识别；"
                       "- 为标准输入（只能用一次）。"),
        QStringLiteral("图片…"));
}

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

// How every icon of a run is made.
struct How {
    Form form;
    QList<int> sizes{std::begin(kFullSetSizes), std::end(kFullSetSizes)};  // the full set's
    bool sizesGiven = false;  // every size written, none left out for a small picture
    Fit fit = Fit::Stretch;
    bool force = false;
    DecodeLimits limits;  // each picture's decoding process's
};

// A command line read and checked: what to do, or why it is wrong.
struct Reading {
    enum class Run { Window, Convert, Help, Version, Wrong } run = Run::Wrong;
    QString wrong;
    How how;
    QString output, dir;  // one of them, for Convert
    int jobs = 1;
    QStringList pictures;
};

// The option's name as it may be typed: -o, --form.
QString Typed(const QString& name) { return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name; }

// The first of our options given more than once, if any.
std::optional<QString> GivenTwice(const QCommandLineParser& parser, const Options& options)
{
    QHash<const QCommandLineOption*, int> seen;
    for (const QString& name : parser.optionNames())
        for (const QCommandLineOption* option : options.ours())
            if (option->names().contains(name) && ++seen[option] == 2)
                return Typed(name);
    return std::nullopt;
}

std::optional<QList<int>> SizesListed(const QString& list, QString* wrong)
{
    QList<int> sizes;
    for (const QString& item : list.split(QLatin1Char(','))) {
        bool number = false;
        const int n = item.trimmed().toInt(&number);
        if (!number) {
            *wrong = list.trimmed().isEmpty() ? QStringLiteral("--sizes 没有给出尺寸")
                                              : QStringLiteral("--sizes 里的“%1”不是尺寸").arg(item);
            return std::nullopt;
        }
        if (n < full_icon_layout::kMinImageSize || n > full_icon_layout::kMaxImageSize) {
            *wrong = QStringLiteral("--sizes 里的尺寸 %1 不在 1 到 256 之间").arg(n);
            return std::nullopt;
        }
        if (sizes.contains(n)) {
            *wrong = QStringLiteral("--sizes 里的尺寸 %1 出现了两次").arg(n);
            return std::nullopt;
        }
        sizes << n;
    }
    return sizes;
}

Reading Wrong(const QString& why)
{
    Reading reading;
    reading.wrong = why;
    return reading;
}

// Reads and checks the whole command line, before anything is read or written.
Reading Read(const QStringList& arguments)
{
    QCommandLineParser parser;
    const Options options;
    SetUp(parser, options);
    if (!parser.parse(arguments))
        return Wrong(parser.errorText());
    if (const std::optional<QString> twice = GivenTwice(parser, options))
        return Wrong(QStringLiteral("选项 %1 给了两次").arg(*twice));
    Reading reading;
    if (AsksForHelp(parser) || AsksForVersion(parser)) {
        reading.run = AsksForHelp(parser) ? Reading::Run::Help : Reading::Run::Version;
        return reading;
    }
    reading.pictures = parser.positionalArguments();
    const qsizetype fromInput = reading.pictures.count(kStandardStream);
    const bool toFile = parser.isSet(options.output), toFolder = parser.isSet(options.dir);

    if (!toFile && !toFolder) {
        for (const QCommandLineOption* option : options.withoutWindow())
            if (parser.isSet(*option))
                return Wrong(QStringLiteral("%1 只用于不开窗口写图标，要与 -o <文件> 或 -d <文件夹> 一起用")
                                 .arg(Typed(option->names().constLast())));
        if (fromInput > 0)
            return Wrong(QStringLiteral("窗口不读标准输入（-）：请用 -o <文件>，或给出图片文件"));
        reading.run = Reading::Run::Window;
        return reading;
    }
    if (toFile && toFolder)
        return Wrong(QStringLiteral("请给出 -o <文件> 或 -d <文件夹>，二者只取其一"));

    const QString formName = parser.value(options.form);
    const std::optional<Form> form = FormNamed(formName);
    if (!form)
        return Wrong(QStringLiteral("未知的图标格式“%1”：可用 16、32、16,32 或 full").arg(formName));
    reading.how.form = *form;
    if (parser.isSet(options.sizes)) {
        if (!form->fullSet)
            return Wrong(QStringLiteral("--sizes 只用于完整图标（--form full），--form %1 的尺寸是固定的").arg(formName));
        QString why;
        const std::optional<QList<int>> sizes = SizesListed(parser.value(options.sizes), &why);
        if (!sizes)
            return Wrong(why);
        reading.how.sizes = *sizes;
        reading.how.sizesGiven = true;
    }
    const QString fitName = parser.value(options.fit);
    if (fitName != QLatin1String("stretch") && fitName != QLatin1String("pad"))
        return Wrong(QStringLiteral("未知的方式“%1”：--fit 可用 stretch 或 pad").arg(fitName));
    reading.how.fit = fitName == QLatin1String("pad") ? Fit::Pad : Fit::Stretch;
    reading.how.force = parser.isSet(options.force);
    reading.jobs = std::max(QThread::idealThreadCount(), 1);
    if (parser.isSet(options.jobs)) {
        bool number = false;
        reading.jobs = parser.value(options.jobs).toInt(&number);
        if (!number || reading.jobs < 1)
            return Wrong(QStringLiteral("-j 的“%1”不是正整数").arg(parser.value(options.jobs)));
    }

    if (parser.isSet(options.memoryLimit)) {
        bool number = false;
        const qint64 mib = parser.value(options.memoryLimit).toLongLong(&number);
        if (!number || mib < 16 || mib > (qint64(1) << 30))
            return Wrong(QStringLiteral("--memory-limit 要一个不小于 16 的整数（MiB）"));
        reading.how.limits.memoryBytes = mib << 20;
    }
    {
        bool number = false;
        reading.how.limits.timeSeconds = parser.value(options.timeLimit).toInt(&number);
        if (!number || reading.how.limits.timeSeconds < 1)
            return Wrong(QStringLiteral("--time-limit 要一个正整数（秒）"));
    }

    if (reading.pictures.isEmpty())
        return Wrong(QStringLiteral("没有给出图片"));
    if (fromInput > 1)
        return Wrong(QStringLiteral("标准输入（-）只能读一次"));
    if (toFile) {
        const bool both = form->size == IconSize::Both && !form->fullSet;
        if (both && reading.pictures.size() != 2)
            return Wrong(QStringLiteral("--form 16,32 要两张图片：第一张为 16×16，第二张为 32×32"));
        if (!form->fullSet && !both && reading.pictures.size() != 1)
            return Wrong(QStringLiteral("--form %1 只用一张图片").arg(formName));
        reading.output = parser.value(options.output);
    } else {
        if (form->size == IconSize::Both && !form->fullSet)
            return Wrong(QStringLiteral("-d 为每张图片写一个图标，不能用 --form 16,32"));
        if (fromInput > 0)
            return Wrong(QStringLiteral("-d 以图片的名字命名图标，标准输入（-）没有名字：请用 -o <文件>"));
        reading.dir = parser.value(options.dir);
    }
    reading.run = Reading::Run::Convert;
    return reading;
}

void Print(std::FILE* to, const QString& text)
{
    // A message that cannot be written (standard error a closed pipe) is
    // dropped: the run goes on.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

QString Shown(const QString& path) { return QDir::toNativeSeparators(ShownFileName(path)); }

// One icon to write: its picture (two for 16×16,32×32, any number for the
// full set) and its file. A job refused before the run (two pictures that
// would write the same file) says why.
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


// What the decode is asked for: the exact averages at the sizes the icon
// holds, kept to the picture's aspect for --fit pad, and no preview.
DecodeOptions DecodeFor(const How& how)
{
    DecodeOptions options;
    if (how.form.fullSet)
        options.sides = how.sizes;
    else if (how.form.size == IconSize::Both)
        options.sides = {32, 16};
    else
        options.sides = {how.form.size == IconSize::Single16 ? 16 : 32};
    options.keepAspect = KeepsAspect(how.fit);
    options.preview = false;  // nothing is drawn
    return options;
}

// The icon's bytes from its decoded pictures: the classic forms as the window
// converts them, the full set of the run's sizes with each size from its
// picture (PictureForSize), as the window saves it for the same pictures,
// form and sizes.
ByteBuffer IconBytes(const How& how, const std::vector<Picture>& pictures)
{
    if (!how.form.fullSet)
        return IconFileBytes(how.form.size, false, pictures.front(), pictures.back(), how.fit);
    const std::vector<RgbaImage> images = FullSetImages(
        how.sizes, [&](int n) -> const Picture& { return PictureForSize(n, pictures); }, how.fit, !how.sizesGiven);
    return images.empty() ? ByteBuffer() : MakeFullIcon(images);
}

// Where a run's icons go: one file (-o), flushed to the disk before it is
// renamed into place, as the window saves; or a folder's batch (-d), whose
// icons are made durable together (FileBatch), which spares each icon a wait
// for the disk.
struct Writing {
    FileBatch* batch = nullptr;  // for -d
    std::atomic<qsizetype> written{0};

    // The batch's icons placed so far, each problem named.
    void count(const FileBatch::Placed& placed, Terminal& terminal)
    {
        written += placed.placed;
        for (const FileBatch::Failure& failure : placed.failed)
            terminal.problem(
                QStringLiteral("图标文件“%1”无法保存：%2").arg(Shown(failure.path), failure.why));
    }
};

// A picture named on the command line (or standard input), read straight
// into the sealed memory its decoder maps: a large file's bytes never pass
// through this process (ReadFile's reasons when it cannot be read).
SealedPicture ReadPicture(const QString& path, QString* why)
{
    why->clear();
    const bool input = path == kStandardStream;
    const int fd = input ? STDIN_FILENO : ::open(NativeFileName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = SystemReason(errno);
        return {};
    }
    int error = 0;
    bool tooLarge = false;
    SealedPicture file = SealedPicture::FromDescriptor(fd, kMaxPictureFileBytes, &error, &tooLarge);
    if (!input)
        ::close(fd);
    if (tooLarge)
        *why = TooLargeReason(kMaxPictureFileBytes);
    else if (file.isNull())
        *why = SystemReason(error);
    return file;
}

// Reads, decodes, converts and writes one icon; each problem is named on
// standard error. True when the icon was written, or for a batch added to it.
bool WriteIcon(const Job& job, const How& how, Writing& writing, Terminal& terminal)
{
    if (!job.refused.isEmpty()) {
        terminal.problem(job.refused);
        return false;
    }
    const bool toOutput = job.target == kStandardStream;
    // A folder of that name is left to the write, which says so.
    if (!toOutput && !how.force && FileExists(job.target) && !IsFolder(job.target)) {
        terminal.problem(QStringLiteral("图标文件“%1”已存在，未覆盖（加 --force 可覆盖）").arg(Shown(job.target)));
        return false;
    }
    const DecodeOptions options = DecodeFor(how);
    std::vector<Picture> pictures;
    for (const QString& path : job.pictures) {
        // Each picture in a decoding process of its own, started while the
        // file is read.
        DecoderProcess decoder;
        QString why;
        const SealedPicture file = ReadPicture(path, &why);
        if (!why.isEmpty()) {
            terminal.problem(QStringLiteral("图像文件“%1”无法读取：%2").arg(Shown(path), why));
            return false;
        }
        Picture picture = decoder.decode(file, options, how.limits);
        if (file.changed()) {
            terminal.problem(QStringLiteral("图像文件“%1”无法读取：文件在读取时被改动").arg(Shown(path)));
            return false;
        }
        if (picture.isNull()) {
            const QString text = picture.failure == DecodeFailure::NotAPicture
                                     ? QStringLiteral("图像文件“%1”无法识别：%2")
                                     : QStringLiteral("图像文件“%1”无法读取：%2");
            terminal.problem(text.arg(Shown(path), picture.error));
            return false;
        }
        pictures.push_back(std::move(picture));
    }
    const ByteBuffer bytes = IconBytes(how, pictures);
    if (bytes.empty()) {
        terminal.problem(QStringLiteral("图标文件“%1”无法保存：图标无法生成").arg(Shown(job.target)));
        return false;
    }
    if (toOutput) {
        const QString why = WriteStandardOutput(ToQByteArray(bytes));
        if (!why.isEmpty())
            terminal.problem(QStringLiteral("图标无法写入标准输出：%1").arg(why));
        return why.isEmpty();
    }
    const QString why = writing.batch ? writing.batch->add(job.target, ToQByteArray(bytes), how.force)
                                      : WriteFile(job.target, ToQByteArray(bytes));
    if (!why.isEmpty())
        terminal.problem(QStringLiteral("图标文件“%1”无法保存：%2").arg(Shown(job.target), why));
    return why.isEmpty();
}

// Every job, `workers` at a time: each worker takes the next picture when it
// is done with one, so a worker holds one picture's decode at a time. The
// icons written: for a batch, those placed and on the disk.
qsizetype WriteIcons(const QList<Job>& jobs, const How& how, int workers, FileBatch* batch, Terminal& terminal)
{
    std::atomic<qsizetype> next{0};
    Writing writing;
    writing.batch = batch;
    const auto work = [&] {
        for (qsizetype i; (i = next++) < jobs.size();) {
            const bool made = WriteIcon(jobs[i], how, writing, terminal);
            if (made && !batch)
                ++writing.written;
            else if (made)
                writing.count(batch->placeIfDue(), terminal);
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
    // Only now is the run's success known: the rest of the batch on the disk.
    if (batch)
        writing.count(batch->place(), terminal);
    return writing.written;
}

int WrongUsage(const QString& text)
{
    Print(stderr, QStringLiteral("%1：%2\n用 %1 --help 查看用法。\n").arg(QCoreApplication::applicationName(), text));
    return kWrongUsage;
}

// The file name of `path` without its folder, and without its last extension
// (the whole name when nothing is left before the dot): text operations only,
// so that bytes kept from a name that is not UTF-8 stay as they are.
QString BaseName(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

QString Joined(const QString& dir, const QString& name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

// The path from the root, for telling two names of one file apart.
QString Absolute(const QString& path)
{
    if (path.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(path);
    char here[4096];
    const QString current = getcwd(here, sizeof here) ? FileNameText(QByteArray(here)) : QString();
    return QDir::cleanPath(Joined(current, path));
}

// The icon files of `dir` for `pictures`, each named after its picture; a
// picture whose icon another one before it would write is refused.
QList<Job> JobsForFolder(const QString& dir, const QStringList& pictures)
{
    QList<Job> jobs;
    QHash<QString, QString> firstFor;  // an icon's absolute path: the picture that writes it
    for (const QString& picture : pictures) {
        Job job{{picture}, Joined(dir, BaseName(picture) + QStringLiteral(".ico")), {}};
        const QString key = Absolute(job.target);
        if (firstFor.contains(key))
            job.refused = QStringLiteral("图像文件“%1”的图标与“%2”的同名（%3），未写入")
                              .arg(Shown(picture), Shown(firstFor.value(key)), Shown(job.target));
        else
            firstFor.insert(key, picture);
        jobs << job;
    }
    return jobs;
}

// Qt's own texts (the help's headings and its own options, the parser's
// faults) in Chinese, as the window shows them, whatever the machine's locale.
void LoadChineseTexts(QCoreApplication& app)
{
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
}

// The pictures decoded at once, each by a process that may take its memory
// limit: no more than four fifths of what the machine has free can hold, so
// that a batch of hostile files cannot take the machine's memory together.
// A picture's limit stays what it is, whatever the number of workers, so
// that a picture reads alike in a batch and on its own.
int WorkersWithin(int workers, const DecodeLimits& limits)
{
    if (workers <= 1)
        return 1;
    const std::int64_t fit = AvailableMemory() / 5 * 4 / std::max<std::int64_t>(limits.memoryBytes, 1);
    return int(std::clamp<std::int64_t>(fit, 1, std::max(workers, 1)));
}

// The run itself, once the command line has been read and checked.
int Convert(const Reading& reading)
{
    QList<Job> jobs;
    std::optional<FileBatch> batch;
    if (!reading.output.isNull()) {
        jobs << Job{reading.pictures, reading.output, {}};
    } else {
        if (!MakeFolder(reading.dir)) {
            Print(stderr, QStringLiteral("文件夹“%1”无法创建\n").arg(Shown(reading.dir)));
            return kNotAllWritten;
        }
        jobs = JobsForFolder(reading.dir, reading.pictures);
        batch.emplace(jobs.size());
    }
    // The machine's free memory read once: every picture of the run gets
    // the same limit.
    How how = reading.how;
    if (how.limits.memoryBytes <= 0)
        how.limits.memoryBytes = DefaultMemoryLimit();
    const int workers = WorkersWithin(int(std::min<qsizetype>(reading.jobs, jobs.size())), how.limits);
    Terminal terminal(jobs.size(), jobs.size() > 1 && isatty(STDERR_FILENO));
    const qsizetype written = WriteIcons(jobs, how, workers, batch ? &*batch : nullptr, terminal);
    terminal.end(written);
    return written == jobs.size() ? kWritten : kNotAllWritten;
}
}  // namespace

QStringList ArgumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << FileNameText(QByteArray(argv[i]));
    return arguments;
}

CommandLine ReadCommandLine(const QStringList& arguments)
{
    const Reading reading = Read(arguments);
    if (reading.run != Reading::Run::Window)
        return {};
    return {true, reading.pictures};
}

bool WindowCanOpen(const QStringList& arguments)
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    QCommandLineParser parser;
    const Options options;
    SetUp(parser, options);
    parser.parse(arguments);
    return parser.isSet(QStringLiteral("platform"));
}

int ConvertFromCommandLine(const QStringList& arguments)
{
    // Standard error or output may be a pipe its reader has closed (`| head`):
    // a write there then fails and is dropped, instead of ending the run.
    std::signal(SIGPIPE, SIG_IGN);
    QCommandLineParser parser;
    const Options options;
    SetUp(parser, options);
    const Reading reading = Read(arguments);
    switch (reading.run) {
    case Reading::Run::Wrong:
        return WrongUsage(reading.wrong);
    case Reading::Run::Help:
        Print(stdout, parser.helpText());
        return kWritten;
    case Reading::Run::Version:
        Print(stdout, QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                    QCoreApplication::applicationVersion()));
        return kWritten;
    case Reading::Run::Window:
        return WrongUsage(QStringLiteral("请给出 -o <文件> 或 -d <文件夹>"));
    case Reading::Run::Convert:
        break;
    }
    return Convert(reading);
}

int RunCommandLine(int argc, char** argv, const QStringList& arguments)
{
    // Its start-up overlaps the program's own, where the launcher has not
    // started one already.
    PrestartDecoder();
    // A plain QCoreApplication: decoding and writing icons need no window
    // system, so the command line runs where there is no display.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vantrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTREL_VERSION));
    LoadChineseTexts(app);
    const int status = ConvertFromCommandLine(arguments);
    WaitForEndedDecoders();
    return status;
}
