#include "picture/reader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QTransform>

#include <algorithm>
#include <numeric>
#include <thread>
#include <utility>

namespace {
// Qt's own allocation limit (128 MB by default, which already refuses a
// 6000 x 6000 PNG) is raised to what the decoding process may hold by
// default, so that it is the kernel's limit that decides; Qt still refuses
// at once a header claiming more than that, rather than trying to allocate
// it. The limit is one for the whole process, so it is set once, on the main
// thread as the application starts, never while a decode runs.
constexpr int kQtAllocationMib = 2048;
void RaiseQtAllocationLimit() { QImageReader::setAllocationLimit(kQtAllocationMib); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(RaiseQtAllocationLimit)

Picture Refused(const QString& why, DecodeFailure failure)
{
    Picture pic;
    pic.error = why;
    pic.failure = failure;
    return pic;
}

Picture BeyondFormat(const char* what)
{
    return Refused(QStringLiteral("超出格式的上限：") + QString::fromUtf8(what), DecodeFailure::BeyondLimits);
}

Picture TooLarge() { return Refused(why::kTooLarge, DecodeFailure::BeyondLimits); }

Picture OutOfMemory() { return Refused(why::kNoMemory, DecodeFailure::OutOfMemory); }

Picture Cancelled() { return Refused(why::kCancelled, DecodeFailure::Cancelled); }

std::vector<std::uint16_t> StretchTable16(int bits)
{
    bits = std::clamp(bits, 1, 16);
    const std::uint32_t max = (1u << bits) - 1;
    std::vector<std::uint16_t> table(max + 1);
    for (std::uint32_t v = 0; v <= max; ++v)
        table[v] = std::uint16_t((v * 65535u + max / 2) / max);
    return table;
}

int DecoderThreads() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u)); }

Picture Stopped(const DecodeControl& control) { return control.stopped() ? Cancelled() : Picture(); }

bool PictureSink::start(QSize stored, bool alpha, std::size_t rowBytes)
{
    if (stored.isEmpty())
        return false;
    stored_ = stored;
    alpha_ = alpha;
    columns_ = false;
    return begin(rowBytes);
}

bool PictureSink::byColumns(std::size_t rowBytes)
{
    if (stored_.isEmpty())
        return false;
    columns_ = true;
    return begin(rowBytes);
}

namespace {
// Least common multiples of sides, held at kTooFine once they pass any
// picture's side: no grid coarser than the picture itself is then a multiple.
constexpr std::uint64_t kTooFine = std::uint64_t(kMaxPictureSide) + 1;
std::uint64_t LcmUpTo(std::uint64_t a, std::uint64_t b) { return std::min(std::lcm(a, b), kTooFine); }

// The grid along a side of `side` pixels, for a preview `shown` long there
// and averages whose sides there have `sizes` as their least common
// multiple. A side within kGridSide is its own grid. A longer one gets a
// multiple of `sizes` from kGridSide up (kGridSide itself for the usual icon
// sides, all of which divide it), so that every average is exact; a multiple
// that the preview's side divides too, where the picture is long enough, so
// that the preview is exact as well (3:2 and 4:3 pictures); or, where the
// picture is shorter than any such multiple (sides such as 20, 30 and 36
// beside the usual ones), the picture itself.
std::uint32_t GridSide(std::uint32_t side, std::uint32_t shown, std::uint64_t sizes)
{
    if (side <= std::uint32_t(kGridSide))
        return side;
    const std::uint64_t base = (std::uint64_t(kGridSide) + sizes - 1) / sizes * sizes;
    const std::uint64_t both = std::lcm(base, std::uint64_t(shown));
    if (both <= side)
        return std::uint32_t(both);
    return base <= side ? std::uint32_t(base) : side;
}
}  // namespace

bool PictureSink::begin(std::size_t rowBytes)
{
    // Every size is chosen for the picture as stored, then mirrored on the
    // diagonal where its columns come as rows.
    const auto turned = [this](QSize s) { return columns_ ? s.transposed() : s; };
    const auto w = std::uint32_t(stored_.width()), h = std::uint32_t(stored_.height());
    // The averages' sizes, largest first, so that each smaller size is summed
    // from one it divides. A side beyond the grid's least length is none of
    // an icon's.
    QList<QSize> sizes;
    for (int n : sides_) {
        const QSize s = n >= 1 && n <= kGridSide ? AverageSize(n, stored_, keepAspect_).boundedTo(stored_) : QSize();
        if (!s.isEmpty() && !sizes.contains(s))
            sizes.append(s);
    }
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) {
        return qint64(a.width()) * a.height() > qint64(b.width()) * b.height();
    });
    std::uint64_t across = 1, down = 1;
    for (QSize s : sizes) {
        across = LcmUpTo(across, std::uint64_t(s.width()));
        down = LcmUpTo(down, std::uint64_t(s.height()));
    }
    const QSize preview = ReducedDecodeSize(stored_);
    Footprints x = Footprints::Of(w, GridSide(w, std::uint32_t(preview.width()), across));
    Footprints y = Footprints::Of(h, GridSide(h, std::uint32_t(preview.height()), down));
    if (columns_)
        std::swap(x, y);
    // A picture within the grid is its own grid, and its image. Without a
    // preview wanted (and an average to stand for it), neither is made.
    previewMade_ = preview_ || sizes.isEmpty();
    image_ = previewMade_ && w <= std::uint32_t(kGridSide) && h <= std::uint32_t(kGridSide);
    average_.setControl(&control_);
    if (!average_.start(x, y, alpha_, image_ ? AreaAverage::Output::Codes8 : AreaAverage::Output::None, rowBytes))
        return false;
    for (QSize s : sizes)
        if (!average_.alsoAverageTo(turned(s)))
            return false;
    if (previewMade_ && !image_ && !average_.alsoAverageTo(turned(preview)))
        return false;
    return true;
}

Picture PictureSink::notStarted() const
{
    return control_.stopped() ? Stopped(control_) : OutOfMemory();
}

Picture PictureSink::finish(int orientation)
{
    average_.finishRows();
    if (control_.stopped())
        return Stopped(control_);
    if (!average_.complete())
        return Refused(why::kIncomplete);
    QList<QImage> levels = average_.alsoImages();
    // Orientation 5 is the mirror on the diagonal.
    const auto upright = [&](const QImage& image) { return Upright(columns_ ? Upright(image, 5) : image, orientation); };
    Picture pic;
    pic.image = upright(image_ ? average_.image() : previewMade_ ? levels.takeLast() : levels.constFirst());
    for (const QImage& level : levels)
        pic.averages.append(upright(level));
    pic.fullSize = orientation >= 5 ? stored_.transposed() : stored_;
    return pic;
}

Picture PictureSink::addWhole(const QImage& image, int orientation)
{
    if (image.isNull() || !start(image.size(), image.hasAlphaChannel(), std::size_t(image.width()) * 8))
        return notStarted();
    average_.addImage(image);
    return finish(orientation);
}

Picture ReadWithQt(const QByteArray& bytes, const QByteArray& format, const DecodeOptions& options)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!size.isValid())
        return Refused(why::kDamaged);
    if (size.width() > kMaxPictureSide || size.height() > kMaxPictureSide)
        return TooLarge();
    // Qt holds the picture whole, at 4 bytes a pixel at least: more than its
    // allocation limit, and it would refuse it.
    if (qint64(size.width()) * size.height() * 4 > qint64(kQtAllocationMib) << 20)
        return OutOfMemory();
    PictureSink sink(options);
    if (sink.stopped())
        return Stopped(sink.control());
    // Read into an image already cleared, which Qt's BMP and TIFF readers
    // fill in place, its size and format being theirs: rows a reader leaves
    // unwritten in a damaged file are then black, not whatever the memory
    // held. (The GIF reader says no format before it reads, and clears its
    // own image.)
    QImage image;
    if (const QImage::Format format = reader.imageFormat(); format != QImage::Format_Invalid) {
        image = QImage(size, format);
        if (!image.isNull())
            image.fill(0);
    }
    if (!reader.read(&image) || image.isNull() || image.size() != size)
        return Refused(why::kDamaged);
    return sink.addWhole(image);
}

QImage Upright(const QImage& image, int orientation)
{
    QTransform t;
    switch (orientation) {
    case 2: return image.mirrored(true, false);
    case 3: t.rotate(180); break;
    case 4: return image.mirrored(false, true);
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: t.rotate(90); break;
    case 7: return image.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8: t.rotate(-90); break;
    default: return image;
    }
    return image.transformed(t);
}
