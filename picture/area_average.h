#pragma once
// The area average: the one way the program shrinks a picture. Every reader
// feeds it the picture a row at a time as its decoder hands the rows out; the
// scaling filter (resample.h) feeds it the rows of an image it holds.
//
// Each target pixel is the exact area average of its footprint in the
// picture, in linear light, colour weighted by alpha; the rows are averaged
// to a grid (the target of start()) and further sizes from the grid
// (alsoAverageTo). Written here because neither libpng, libjpeg, libtiff nor
// Qt averages in linear light or weighs colour by alpha (Qt's smooth scaling
// averages sRGB codes, which darkens fine detail, and libjpeg's DCT scaling
// averages coded values inside each block). Only a few source rows (two; up
// to 32 while a second thread sums beside the reader, none of its own for
// rows the reader keeps), a row of sums per size and the results are held,
// never the picture.
//
// This class is what the readers call; the work is in four parts, each in a
// file of its own:
//   footprint_sums.h  the arithmetic: exact integer sums of each footprint,
//                     rows alike and cells alike summed once, the rounding;
//   row_ring.h        the buffers rows are decoded into and their hand-over
//                     to a second thread that sums while the reader decodes;
//   block_sums.h      tiles, mirrored tiles and scattered pixels, summed
//                     where they lie into grid rows kept open;
//   srgb.h            the transfer function and its tables.
// Integer sums in the same order on either thread: the results are the same
// bit for bit.
#include "picture/block_sums.h"
#include "picture/decode_control.h"
#include "picture/footprint_sums.h"
#include "picture/pixel.h"
#include "picture/row_ring.h"
#include "picture/srgb.h"

#include <QImage>
#include <QList>
#include <QSize>

#include <algorithm>
#include <cstdint>
#include <cstring>

class AreaAverage {
public:
    // The grid's own result (footprint_sums.h): none, 8-bit or 16-bit codes.
    using Output = AverageOutput;

    // Where the rows are summed. A picture large enough to pay, of rows long
    // enough, whose reader decodes into row() or keeps its rows
    // (addKeptRow), is summed on a second thread while the reader decodes
    // the next rows (Auto, on a machine with more than one core); others on
    // the reader's own thread. One and Two choose for every
    // picture, for tests and benchmarks: the results are the same either way.
    enum class Threads { Auto, One, Two };
    static void SetThreads(Threads threads);

    AreaAverage() : ring_(this), blocks_(sums_) {}
    ~AreaAverage();
    AreaAverage(const AreaAverage&) = delete;
    AreaAverage& operator=(const AreaAverage&) = delete;

    // Prepares to average a picture of x.sources by y.sources pixels to a
    // grid of x.targets by y.targets. The rows will be at most `rowBytes`
    // long. False when a size is 0 or a result cannot be allocated.
    bool start(const Footprints& x, const Footprints& y, bool alpha, Output output, std::size_t rowBytes);
    // Also averages, in the same pass, to `size` (each side at most the
    // grid's), from the grid or from an earlier size that it divides. Returns
    // false when the size is out of range or asked for after the first row.
    bool alsoAverageTo(QSize size);
    // Reports progress to `control` and stops taking rows once the decode is
    // to stop (取消): on either thread.
    void setControl(DecodeControl* control)
    {
        control_ = control;
        blocks_.setControl(control);
    }
    bool stopped() const { return control_ && control_->stopped(); }

    // Where a reader may decode the next row, then add it with addRow<L>().
    // The same until that row is added; what it holds afterwards is not kept.
    unsigned char* row() { return ring_.row(); }
    template <class L>
    void addRow()
    {
        addRow<L>(row());
    }
    // Adds one source row of x.sources pixels in layout L.
    template <class L>
    void addRow(const unsigned char* bytes)
    {
        addRows<L>(bytes, 1);
    }
    // Adds `count` source rows that are all alike (a run-length coded picture's
    // blank rows): summed along x once.
    template <class L>
    void addRows(const unsigned char* bytes, std::uint32_t count);
    // Adds a source row that stays where it is, unchanged, until
    // finishRows() (a reader that holds the whole picture, as libwebp
    // writes it, or its file, as a BMP's rows): summed on the second thread
    // where it lies, with no copy, and the reader never waits for a free
    // buffer. `count` rows alike, as addRows.
    template <class L>
    void addKeptRow(const unsigned char* bytes, std::uint32_t count = 1)
    {
        addRows<L>(bytes, count, true);
    }

    // A picture read in blocks (a tiled TIFF's tiles) rather than in rows.
    // Called after start(), before any row: the blocks will be in layout L,
    // at most `blockBytes` long and `blockRows` tall, and row() is then where
    // the reader may decode one. Blocks come a band at a time (blocks of one
    // height side by side across the whole picture, left to right), bands
    // from the top; each block is summed where it lies, so that no band is
    // held, only the sums of the grid rows that a band reaches (openBytes:
    // all of them, for blocks as tall as the picture). False when they cannot
    // be allocated.
    template <class L>
    bool useBlocks(std::size_t blockBytes, std::uint32_t blockRows)
    {
        return useBlocksFor(blockBytes, blockRows, L::kAlphaMax);
    }
    // The most bytes of grid row sums that blocks `rows` tall keep open.
    std::int64_t openBytes(std::uint32_t rows) const { return blocks_.openBytes(rows); }
    // Adds a block of `width` x `height` pixels in layout L whose top left is
    // pixel (left, top); its rows `stride` bytes apart.
    template <class L>
    void addBlock(const unsigned char* bytes, std::size_t stride, std::uint32_t left, std::uint32_t top,
                  std::uint32_t width, std::uint32_t height);

    // Adds a block stored mirrored on its diagonal (a page's tile, where the
    // page is read by columns: PictureSink::byColumns): its row r's pixel i
    // at bytes + i * stride + r * L::kBytes. Otherwise as addBlock; the
    // blocks of a picture are either all mirrored or none.
    template <class L>
    void addMirroredBlock(const unsigned char* bytes, std::size_t stride, std::uint32_t left, std::uint32_t top,
                          std::uint32_t width, std::uint32_t height);

    // A picture whose pixels come out of order (an interlaced PNG's seven
    // passes, each of rows whose pixels are spaced apart; an interlaced
    // GIF's four passes of rows): called after start(), before any row,
    // with the layout every pixel comes in. The average is a sum, and a
    // pixel's part of it is the same in any order: the sums of every grid
    // row stay open (scatteredBytes, some 19 MiB for a 768 x 768 grid) until
    // the last pixel is in, and no frame is held. The same integer sums as
    // the rows read in order, so the same results bit for bit. False when
    // the sums cannot be allocated. Summed on the reader's thread.
    template <class L>
    bool takeScattered()
    {
        return scatteredFor(L::kAlphaMax);
    }
    template <class L>
    std::int64_t scatteredBytes() const
    {
        return blocks_.scatteredBytes(L::kAlphaMax);
    }
    // Adds `count` pixels of source row y in layout L, packed in `bytes`:
    // pixel i at column left + i * spacing; the same again for each of the
    // `rows` - 1 rows below, where they are alike (a GIF's screen around its
    // frame). Every pixel is added once; the picture is complete
    // (finishRows) when all are in.
    template <class L>
    void addScattered(const unsigned char* bytes, std::uint32_t y, std::uint32_t left, std::uint32_t spacing,
                      std::uint32_t count, std::uint32_t rows = 1);

    // The colours of the rows in layout pixel::Palette8 (entries past `count`
    // are black). Called before the first row.
    void setPalette(const QRgb* colours, int count);

    // Adds every row of a picture decoded whole, in any QImage format, and
    // finishes the rows.
    void addImage(const QImage& image);

    // Waits until every row added so far is summed (the second thread, where
    // there is one, ends). The results are read after it; no rows are taken
    // after it.
    void finishRows();
    // Whether every source row is in and summed (after finishRows()).
    bool complete() const { return !ring_.running() && sums_.rowsSummed() >= sums_.ys().sources && !blocks_.lost(); }
    // The grid's result (null until complete, or with Output::None) and the
    // further sizes, in the order asked for.
    QImage image() const { return complete() ? sums_.image() : QImage(); }
    QList<QImage> alsoImages() const;

private:
    using Block = PictureBlock;
    using Parcel = RowRing::Parcel;
    enum class Took { Stopped, Same, New };

    // The jobs of the parcels handed to the summing thread (RowRing::Job):
    // a row (or rows alike), a block, a mirrored block.
    template <class L>
    static bool RowJob(void* self, const std::uint8_t* bytes, const Parcel& parcel, const std::uint8_t* before)
    {
        auto* a = static_cast<AreaAverage*>(self);
        return a->sumRow<L>(bytes, before, parcel.count, parcel.used) == Took::New;
    }
    template <class L>
    static bool BlockJob(void* self, const std::uint8_t* bytes, const Parcel& parcel, const std::uint8_t*)
    {
        auto* a = static_cast<AreaAverage*>(self);
        if (!a->stopped())
            a->blocks_.sumBlock<L>(bytes, parcel.block, BlockSums::kSummer);
        return false;
    }
    template <class L>
    static bool MirroredJob(void* self, const std::uint8_t* bytes, const Parcel& parcel, const std::uint8_t*)
    {
        auto* a = static_cast<AreaAverage*>(self);
        if (!a->stopped())
            a->blocks_.sumMirrored<L>(bytes, parcel.block, BlockSums::kSummer);
        return false;
    }

    template <class L>
    void addRows(const unsigned char* bytes, std::uint32_t count, bool kept);
    template <class L>
    void hand(const unsigned char* bytes, std::uint32_t count, std::size_t used, bool kept);
    template <class L>
    void sumHere(const unsigned char* bytes, std::uint32_t count, std::size_t used);
    template <class L>
    Took sumRow(const std::uint8_t* bytes, const std::uint8_t* before, std::uint32_t count, std::size_t used);
    // Whether a block of layout L is taken: blocks were asked for, and it
    // lies in the picture. The first one says how narrow the sums may be.
    template <class L>
    bool takeBlock(const unsigned char* bytes, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                   std::uint32_t height)
    {
        const Footprints& xs = sums_.xs();
        const Footprints& ys = sums_.ys();
        if (!blocks_.on() || finished_ || stopped() || width == 0 || height == 0 || left >= xs.sources ||
            width > xs.sources - left || top >= ys.sources || height > ys.sources - top)
            return false;
        if (rowsIn_ == 0)
            firstRow(L::kAlphaMax, bytes == row());
        rowsIn_ = std::max(rowsIn_, top + height);
        return true;
    }
    // Whether the reader should sum its block, reaching grid row `lastRow`,
    // itself: the summing thread has blocks waiting, and the ring holds the
    // block's rows already.
    bool readerMaySum(std::uint32_t lastRow) { return ring_.busy() && blocks_.holds(lastRow); }
    void firstRow(unsigned alphaMax, bool inRow);
    bool useBlocksFor(std::size_t blockBytes, std::uint32_t blockRows, unsigned alphaMax);
    bool scatteredFor(unsigned alphaMax);

    FootprintSums sums_;
    RowRing ring_;
    BlockSums blocks_;
    // Summed on a second thread (ring_), or here.
    bool beside_ = false;
    // Summing on one thread: ring_.other() holds the row before.
    bool previousValid_ = false;
    std::uint32_t rowsIn_ = 0;  // rows handed in by the reader
    bool finished_ = false;     // finishRows() was called
    DecodeControl* control_ = nullptr;
};

template <class L>
void AreaAverage::addRows(const unsigned char* bytes, std::uint32_t count)
{
    addRows<L>(bytes, count, false);
}

template <class L>
void AreaAverage::addRows(const unsigned char* bytes, std::uint32_t count, bool kept)
{
    const std::uint32_t height = sums_.ys().sources;
    if (finished_ || rowsIn_ >= height || count == 0 || stopped())
        return;
    count = std::min(count, height - rowsIn_);
    const std::size_t used = std::size_t(sums_.xs().sources) * L::kBytes;
    if (rowsIn_ == 0)
        firstRow(L::kAlphaMax, kept || bytes == row());
    rowsIn_ += count;
    if (beside_)
        hand<L>(bytes, count, used, kept);
    else
        sumHere<L>(bytes, count, used);
    if (control_)
        control_->progress(double(rowsIn_) / height);
}

// A source row (`count` alike): summed along x unless it is the row before
// again (flat areas of drawings and logos; every byte compared), then into
// the grid rows it reaches. Nothing once the decode is to stop.
template <class L>
AreaAverage::Took AreaAverage::sumRow(const std::uint8_t* bytes, const std::uint8_t* before, std::uint32_t count,
                                      std::size_t used)
{
    if (stopped())
        return Took::Stopped;
    if (before && std::memcmp(bytes, before, used) == 0) {
        sums_.addAlongY(count);
        return Took::Same;
    }
    sums_.reduceAlongX<L>(bytes, before);
    sums_.addAlongY(count);
    return Took::New;
}

template <class L>
void AreaAverage::sumHere(const unsigned char* bytes, std::uint32_t count, std::size_t used)
{
    unsigned char* before = ring_.other();
    if (sumRow<L>(bytes, previousValid_ ? before : nullptr, count, used) != Took::New)
        return;
    if (bytes == row())
        ring_.swapTwo();  // this row becomes the one before
    else
        std::memcpy(before, bytes, used);
    previousValid_ = true;
}

// The reader's side of the ring: its row (copied into its buffer, when it
// was decoded elsewhere) goes to the summing thread; summed here when no
// thread is to be had.
template <class L>
void AreaAverage::hand(const unsigned char* bytes, std::uint32_t count, std::size_t used, bool kept)
{
    if (kept) {
        if (!ring_.hand(Parcel{&RowJob<L>, -1, bytes, count, used, {}})) {
            beside_ = false;
            sumHere<L>(bytes, count, used);
        }
        return;
    }
    if (bytes != row())
        std::memcpy(row(), bytes, used);
    if (!ring_.hand(Parcel{&RowJob<L>, ring_.current(), nullptr, count, used, {}})) {
        beside_ = false;
        sumHere<L>(row(), count, used);
    }
}

template <class L>
void AreaAverage::addScattered(const unsigned char* bytes, std::uint32_t y, std::uint32_t left, std::uint32_t spacing,
                               std::uint32_t count, std::uint32_t rows)
{
    const Footprints& xs = sums_.xs();
    const Footprints& ys = sums_.ys();
    if (!blocks_.scattered() || finished_ || stopped() || count == 0 || spacing == 0 || rows == 0 ||
        y >= ys.sources || rows > ys.sources - y || left >= xs.sources ||
        std::uint64_t(count - 1) * spacing >= xs.sources - left)
        return;
    blocks_.addScattered<L>(bytes, y, left, spacing, count, rows);
    if (control_)
        control_->progress(double(blocks_.pixelsIn()) / (double(xs.sources) * ys.sources));
}

template <class L>
void AreaAverage::addBlock(const unsigned char* bytes, std::size_t stride, std::uint32_t left, std::uint32_t top,
                           std::uint32_t width, std::uint32_t height)
{
    if (!takeBlock<L>(bytes, left, top, width, height))
        return;
    Block block{left, top, width, height, stride};
    const std::size_t used = std::size_t(width) * L::kBytes;
    if (beside_ && used * height <= ring_.bufferBytes()) {
        if (bytes != row()) {
            for (std::uint32_t r = 0; r < height; ++r)
                std::memcpy(row() + r * used, bytes + r * stride, used);
            bytes = row();
            block.stride = used;
        }
        // The block that ends a band always goes to the summing thread,
        // which completes the band's grid rows after every block before it.
        // Others the reader sums itself while that thread is behind: the
        // decoder is then the faster side (tiles not coded), and both cores sum.
        if (left + width < sums_.xs().sources && readerMaySum(blocks_.lastGridRow(top, height)))
            return blocks_.sumBlock<L>(bytes, block, BlockSums::kReader);
        if (ring_.hand(Parcel{&BlockJob<L>, ring_.current(), nullptr, 0, 0, block}))
            return;
        beside_ = false;
        bytes = row();
    }
    blocks_.sumBlock<L>(bytes, block, BlockSums::kSummer);
}

template <class L>
void AreaAverage::addMirroredBlock(const unsigned char* bytes, std::size_t stride, std::uint32_t left,
                                   std::uint32_t top, std::uint32_t width, std::uint32_t height)
{
    if (stride < std::size_t(height) * L::kBytes || !takeBlock<L>(bytes, left, top, width, height))
        return;
    Block block{left, top, width, height, stride};
    // A block decoded into row() is handed to the summing thread. While that
    // thread is behind, the reader first sums the block's first quarters
    // itself (a tile as tall as the page is a band on its own, and its last
    // part, which ends the band, goes to the summing thread).
    if (beside_ && bytes == row() &&
        std::size_t(width - 1) * stride + std::size_t(height) * L::kBytes <= ring_.bufferBytes()) {
        const std::uint32_t part = (width + 3) / 4;
        while (block.width > part && readerMaySum(blocks_.lastGridRow(top, height))) {
            blocks_.sumMirrored<L>(bytes + block.at, Block{block.left, top, part, height, stride}, BlockSums::kReader);
            block.left += part;
            block.width -= part;
            block.at += part * stride;
        }
        if (ring_.hand(Parcel{&MirroredJob<L>, ring_.current(), nullptr, 0, 0, block}))
            return;
        beside_ = false;
        bytes = row();
    }
    blocks_.sumMirrored<L>(bytes + block.at, block, BlockSums::kSummer);
}
