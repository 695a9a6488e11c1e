#include "convert/workflow.h"

#include "convert/busy_cursor.h"
#include "convert/conversion.h"
#include "convert/full_set.h"
#include "shell/main_window.h"
#include "ui/canvas.h"
#include "ui/dialogs.h"
#include "ui/files.h"
#include "ui/picture_loading.h"

#include <QDir>
#include <QLabel>
#include <QRadioButton>

namespace {
const QString kWarningTitle = QStringLiteral("警告");
const QString kOpenTitle = QStringLiteral("打开文件");
// The save dialog's second file type: the full icon set.
constexpr int kFullSetType = 1;

void Warn(MainWindow& window, const QString& text)
{
    dialogs::MessageBox(&window, text, dialogs::kWarningOk, kWarningTitle);
}

// The checked format; a warning when there is none.
std::optional<IconSize> FormatOrWarn(MainWindow& window)
{
    const std::optional<IconSize> format = window.format();
    if (!format)
        Warn(window, QStringLiteral("请先设置图标格式!"));
    return format;
}

// Failures of the decoding process rather than of the file.
bool IsProcessFailure(DecodeFailure failure)
{
    return failure == DecodeFailure::Crashed || failure == DecodeFailure::OutOfMemory ||
           failure == DecodeFailure::TimedOut;
}

// The file's bytes become the canvas's background picture, decoded there once;
// an empty file is a picture that does not decode, not the lack of one.
// A file that cannot be read, or is too large to hold a picture the program
// decodes, is reported at once; the canvas and its picture stay as they were.
void LoadPicture(MainWindow& window, Canvas& canvas, const QString& path)
{
    QString why;
    QByteArray bytes;
    {
        BusyCursor busy;
        bytes = ReadFile(path, &why, kMaxPictureFileBytes);
    }
    if (!why.isEmpty()) {
        const QString shown = QDir::toNativeSeparators(ShownFileName(path));
        Warn(window, QStringLiteral("图像文件“%1”无法读取：%2").arg(shown, why));
        return;
    }
    // A long decode shows its progress; cancelled, nothing changes.
    const std::optional<Picture> decoded = DecodeWithProgress(&window, bytes);
    if (!decoded || decoded->failure == DecodeFailure::Cancelled)
        return;
    // A decoding process that crashed, ran out of memory or time says nothing
    // about what the file holds: it is reported now, and the picture loaded
    // before stays.
    if (IsProcessFailure(decoded->failure)) {
        Warn(window, QStringLiteral("图像文件“%1”无法读取：%2").arg(QDir::toNativeSeparators(path), decoded->error));
        return;
    }
    BusyCursor busy;
    canvas.setBackgroundFile(bytes, *decoded, path);
}

// A picture the conversion would draw: there, and decodable. Otherwise warns
// and returns false. An undecodable picture would draw nothing, so the icon
// would silently be the canvas's earlier content.
bool CheckSource(MainWindow& window, const Canvas& source)
{
    if (!source.hasBackgroundPicture()) {
        Warn(window, QStringLiteral("你还未载入图像文件！"));
        return false;
    }
    const Picture& picture = source.backgroundDecoded();
    if (picture.isNull()) {
        // A file that is no picture, or one recognised whose data the reader
        // refused (damaged, or built as no honest file is).
        if (picture.failure == DecodeFailure::NotAPicture || picture.failure == DecodeFailure::None)
            Warn(window, QStringLiteral("图像文件无法识别！"));
        else
            Warn(window, QStringLiteral("图像文件“%1”无法读取：%2！")
                             .arg(QDir::toNativeSeparators(source.backgroundName()), picture.error));
        return false;
    }
    return true;
}

// The reset after a save: pictures, drawn previews, pixel arrays and captions.
// A background picture the editor gave the icon canvases stays.
void ResetAfterSave(MainWindow& window)
{
    window.位图画板1->setBackgroundPicture({});
    window.位图画板2->setBackgroundPicture({});
    window.图标画板1->clear();
    window.图标画板2->clear();
    window.state.Pixels16 = {};
    window.state.Pixels32 = {};
    window.标签1->hide();
    window.标签2->hide();
}
}  // namespace

void OnSelectPicture(MainWindow& window)
{
    CommonDialog& dialog = *window.通用对话框1;
    // The picture entry lists each format's usual extensions, so that a
    // photo.jpeg or scan.tiff shows without switching to all files; the
    // readers go by the file's bytes, not by its name.
    dialog.filter = QStringLiteral(
        "图像文件|*.bmp;*.jpg;*.jpeg;*.jpe;*.jfif;*.gif;*.tif;*.tiff;*.pcx;*.ico;*.cur;*.png;*.webp;*.avif;*.heic;*.heif;*.jxl;*.svg;*.svgz|所有文件(*.*)|*.*");
    dialog.kind = dialogs::FileKind::Open;
    dialog.defaultExtension.clear();
    // The file name is left as the last run left it.

    const std::optional<IconSize> format = FormatOrWarn(window);
    if (!format)
        return;
    if (*format == IconSize::Both) {
        dialogs::MessageBox(&window, QStringLiteral("即将打开欲转换为16x16格式的图像文件。"), dialogs::kInfoOk, kOpenTitle);
        if (dialog.run())
            LoadPicture(window, *window.位图画板1, dialog.fileName);
        dialogs::MessageBox(&window, QStringLiteral("即将打开欲转换为32x32格式的图像文件。"), dialogs::kInfoOk, kOpenTitle);
        if (dialog.run())
            LoadPicture(window, *window.位图画板2, dialog.fileName);
        return;
    }
    if (dialog.run())
        LoadPicture(window, *window.位图画板1, dialog.fileName);
}

// Without the dialog: one file for the one-image forms; in the two-image form
// one file for the preview it was dropped on (位图画板2, the 32x32 picture, or
// else 位图画板1), or two for 位图画板1 and 位图画板2 in the drop's order.
void OnDropPictures(MainWindow& window, const QStringList& paths, bool onSecondPreview)
{
    const std::optional<IconSize> format = FormatOrWarn(window);
    if (!format)
        return;
    if (*format != IconSize::Both) {
        if (paths.size() != 1) {
            Warn(window, QStringLiteral("请只拖入一个图像文件！"));
            return;
        }
        LoadPicture(window, *window.位图画板1, paths[0]);
        return;
    }
    if (paths.size() > 2) {
        Warn(window, QStringLiteral("请只拖入一个或两个图像文件！"));
        return;
    }
    if (paths.size() == 2) {
        LoadPicture(window, *window.位图画板1, paths[0]);
        LoadPicture(window, *window.位图画板2, paths[1]);
        return;
    }
    LoadPicture(window, onSecondPreview ? *window.位图画板2 : *window.位图画板1, paths[0]);
}

void OnOpenPictures(MainWindow& window, const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    // The window takes one picture or two; the run without it takes more.
    if (paths.size() > 2) {
        Warn(window, QStringLiteral("窗口启动时只能打开一个或两个图像文件！"));
        return;
    }
    // A drop needs a form, and none is chosen yet when the window opens with
    // pictures: one picture makes a 单32×32 icon, the size most places show,
    // and two the 16×16,32×32 icon, the one form that takes two. Nowhere else
    // does the window choose a form for the user, who can still change it
    // before converting.
    (paths.size() == 1 ? window.单选框2 : window.单选框3)->setChecked(true);
    OnDropPictures(window, paths, false);
}

void OnConvert(MainWindow& window)
{
    if (!window.位图画板1->hasBackgroundPicture()) {
        Warn(window, QStringLiteral("你还未载入图像文件！"));
        return;
    }
    // Every picture this conversion draws is checked before anything changes,
    // so a failure leaves the previews and the icon as they were.
    const std::optional<IconSize> format = window.format();
    if (!CheckSource(window, *window.位图画板1))
        return;
    if (format == IconSize::Both && !CheckSource(window, *window.位图画板2))
        return;

    window.图标画板1->hide();
    window.图标画板2->hide();
    window.标签1->hide();
    window.标签2->hide();
    if (!format)
        return;

    BusyCursor busy;
    switch (*format) {
    case IconSize::Single16:
        ConvertSingle16(window);
        window.图标画板1->show();
        window.标签1->show();
        break;
    case IconSize::Single32:
        ConvertSingle32(window);
        window.图标画板2->show();
        window.标签2->show();
        break;
    case IconSize::Both:
        ConvertBoth(window);
        window.图标画板1->show();
        window.标签1->show();
        window.图标画板2->show();
        window.标签2->show();
        break;
    }
}

void OnSave(MainWindow& window)
{
    AppState& state = window.state;
    if (state.OutputIcon.empty()) {
        Warn(window, QStringLiteral("输出图标为空，不能被保存！"));
        return;
    }
    CommonDialog& dialog = *window.通用对话框1;
    dialog.kind = dialogs::FileKind::Save;
    // The classic icon first, and the default; then the full set.
    dialog.filter = QStringLiteral("图标文件|*.ico|完整图标（16–256，含半透明）|*.ico");
    dialog.filterIndex = 0;
    dialog.fileName.clear();
    dialog.defaultExtension = QStringLiteral("ico");

    // Until a write has succeeded nothing is reset and the icon is kept, so a
    // cancelled dialog, an empty name or a failed write loses no work.
    if (!dialog.run())
        return;
    const QString path = dialog.fileName;
    if (path.isEmpty()) {
        Warn(window, QStringLiteral("文件名称不能为空！"));
        return;
    }
    const ByteBuffer bytes = dialog.filterIndex == kFullSetType ? MakeFullSetIcon(state) : state.OutputIcon;
    const QString why = bytes.empty() ? QStringLiteral("图标无法生成") : WriteFile(path, ToQByteArray(bytes));
    if (!why.isEmpty()) {
        Warn(window, QStringLiteral("图标文件“%1”无法保存：%2").arg(QDir::toNativeSeparators(path), why));
        return;
    }
    ResetAfterSave(window);
    state.OutputIcon = {};
    state.FullIconImages = {};
}

void OnClear(MainWindow& window)
{
    AppState& state = window.state;
    window.位图画板1->setBackgroundPicture({});
    window.位图画板2->setBackgroundPicture({});
    // Unlike a save, clearing also drops an edited icon shown as background.
    window.图标画板1->setBackgroundPicture({});
    window.图标画板1->clear();
    window.图标画板2->setBackgroundPicture({});
    window.图标画板2->clear();
    state.OutputIcon = {};
    state.FullIconImages = {};
    state.Pixels16 = {};
    state.Pixels32 = {};
    window.标签1->hide();
    window.标签2->hide();
}
