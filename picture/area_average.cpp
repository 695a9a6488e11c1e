#include "picture/area_average.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

namespace {
std::atomic<AreaAverage::Threads> threadsChosen{AreaAverage::Threads::Auto};

// Below this many pixels a picture is summed where it is read: a thread and
// the hand-over of every row would cost more than they save.
constexpr std::uint64_t kBesideFrom = std::uint64_t(1) << 20;
// Nor a picture of rows shorter than this: handing a row over costs more
// than summing it (a picture 64 pixels wide and 65535 tall took twice as
// long on two threads).
constexpr std::uint32_t kBesideWidthFrom = 512;
}  // namespace

void AreaAverage::SetThreads(Threads threads) { threadsChosen.store(threads); }

AreaAverage::~AreaAverage() { finishRows(); }

bool AreaAverage::start(const Footprints& x, const Footprints& y, bool alpha, Output output, std::size_t rowBytes)
{
    finishRows();
    blocks_.reset();
    if (x.sources == 0 || y.sources == 0 || x.targets == 0 || y.targets == 0 || x.targets > x.sources ||
        y.targets > y.sources || x.step == 0 || y.step == 0 || x.cell == 0 || y.cell == 0)
        return false;
    if (!sums_.start(x, y, alpha, output))
        return false;
    const Threads threads = threadsChosen.load();
    beside_ = threads == Threads::Two ||
              (threads == Threads::Auto && std::thread::hardware_concurrency() > 1 &&
               std::uint64_t(x.sources) * y.sources >= kBesideFrom && x.sources >= kBesideWidthFrom);
    const std::size_t bytes = std::max(rowBytes, std::size_t(x.sources) * 8);
    ring_.make(beside_ ? RowRing::BuffersFor(std::max<std::size_t>(rowBytes, 1), bytes) : 2, bytes);
    previousValid_ = false;
    rowsIn_ = 0;
    finished_ = false;
    return true;
}

bool AreaAverage::useBlocksFor(std::size_t blockBytes, std::uint32_t blockRows, unsigned alphaMax)
{
    if (rowsIn_ != 0 || blocks_.on() || finished_ || blockRows == 0)
        return false;
    // The sums as narrow as the layout allows, from now on (firstRow chooses
    // the same again).
    sums_.setAlphaMax(alphaMax);
    // Two blocks at least while a second thread sums (the reader decodes the
    // next while the last is summed), up to about 2 MiB of them.
    const std::size_t count =
        beside_ ? std::clamp<std::size_t>(2 * RowRing::kBytesInFlight / std::max<std::size_t>(blockBytes, 1), 2, 8)
                : 1;
    try {
        ring_.make(count, blockBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!blocks_.openFor(blockRows))
        return false;
    ring_.setWake(1);  // a block is worth a wake-up
    return true;
}

bool AreaAverage::scatteredFor(unsigned alphaMax)
{
    if (rowsIn_ != 0 || blocks_.on() || finished_)
        return false;
    // Summed on the reader's own thread: a pass's rows are short, and spread
    // over the whole picture.
    beside_ = false;
    ring_.keepTwo();
    sums_.setAlphaMax(alphaMax);
    return blocks_.openAll();
}

bool AreaAverage::alsoAverageTo(QSize size)
{
    return rowsIn_ == 0 && sums_.alsoAverageTo(size);
}

// The first row's layout says how large alpha can be (every row of a picture
// comes in one layout): the sums are made as narrow as that allows.
void AreaAverage::firstRow(unsigned alphaMax, bool inRow)
{
    sums_.setAlphaMax(alphaMax);
    // A reader that hands rows from its own memory to be copied (a 24-bit
    // BMP's rows straight from the file) does little for each: the hand-over
    // and the copy would cost more than the second thread saves. Its rows are
    // summed where they are read.
    if (beside_ && !inRow && threadsChosen.load() != Threads::Two) {
        beside_ = false;
        ring_.keepTwo();
    }
}

void AreaAverage::setPalette(const QRgb* colours, int count) { sums_.setPalette(colours, count); }

void AreaAverage::addImage(const QImage& image)
{
    auto each = [&](auto layout, const QImage& rows) {
        using L = decltype(layout);
        for (int y = 0; y < rows.height() && !stopped(); ++y)
            addRow<L>(rows.constScanLine(y));
    };
    switch (image.format()) {
    case QImage::Format_RGB32: each(pixel::Rgb32{}, image); return finishRows();
    case QImage::Format_ARGB32: each(pixel::Argb32{}, image); return finishRows();
    case QImage::Format_ARGB32_Premultiplied: each(pixel::Argb32Premultiplied{}, image); return finishRows();
    case QImage::Format_RGBX64: each(pixel::Rgbx64{}, image); return finishRows();
    case QImage::Format_RGBA64: each(pixel::Rgba64{}, image); return finishRows();
    default: break;
    }
    // Other formats are converted a strip of rows at a time, so that no
    // second copy of a large picture is made.
    const bool deep = image.depth() > 32;
    constexpr int kStripRows = 32;
    for (int top = 0; top < image.height(); top += kStripRows) {
        const QImage strip = image.copy(0, top, image.width(), std::min(kStripRows, image.height() - top))
                                 .convertToFormat(deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
        if (deep)
            each(pixel::Rgba64{}, strip);
        else
            each(pixel::Argb32{}, strip);
    }
    finishRows();
}

void AreaAverage::finishRows()
{
    // A scattered picture's grid rows are complete once its last pixel is in.
    if (!finished_)
        blocks_.finishScattered();
    finished_ = true;
    ring_.finish();
    // No row is taken from now on: what took them is given back before the
    // results are read (and turned, or converted, by the reader).
    ring_.release();
    blocks_.release();
}

QList<QImage> AreaAverage::alsoImages() const
{
    return complete() ? sums_.alsoImages() : QList<QImage>();
}
