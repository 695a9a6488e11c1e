#pragma once
// The area average: the one way the program shrinks a picture. Every reader
// feeds it the picture a row at a time as its decoder hands the rows out; the
// scaling filter (resample.h) feeds it the rows of an image it holds.
//
// Each target pixel is the exact area average of its footprint in the
// picture: a source pixel cut by a target pixel's edge counts with the part
// inside, sRGB codes are decoded to linear light, and colour is weighted by
// alpha. Footprints are measured in whole units (below), so the sums are exact
// integers: a target pixel covered exactly one half has exactly half its
// alpha, whatever the sizes and whichever reader the rows came from.
//
// The rows are first averaged to a grid (the target of start()); further
// sizes (alsoAverageTo) are averaged from the grid's rows as they complete,
// or from an earlier further size that they divide. A size is exact where it
// divides the grid, or the grid is the picture itself, along each side; each
// is rounded once, from its sums straight to 8 bits.
//
// Written here because neither libpng, libjpeg, libtiff nor Qt averages in
// linear light or weighs colour by alpha (Qt's smooth scaling averages sRGB
// codes, which darkens fine detail, and libjpeg's DCT scaling averages coded
// values inside each block). Only a few source rows (two; up to 32 while a
// second thread sums beside the reader, none of its own for rows the reader
// keeps), a row of sums per size and the results are held, never the
// picture. A tiled picture is summed a tile at a
// time where the tile lies (useBlocks), holding the sums of the grid rows its
// tiles have reached but not completed; a page of tall, narrow tiles is read
// by columns, as the page mirrored on its diagonal, each tile a block stored
// mirrored (addMirroredBlock), so that only a few grid rows are open.
// Integer sums in the same order on either thread: the results are the same
// bit for bit.
#include "picture/decode_control.h"
#include "picture/large_buffer.h"
#include "picture/pixel.h"

#include <QImage>
#include <QList>
#include <QSize>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace srgb {
// The sRGB transfer function, exact: a coded value in [0, 1] to linear light
// in [0, 1], and back.
double Decode(double coded);
double Encode(double linear);

// Linear light is summed in integer units of 2^-24 of full light: sums are
// exact, and the unit (6e-8) is far finer than a 16-bit code's step.
inline constexpr double kLinearUnit = 16777216.0;
// The linear light of every 8-bit and every 16-bit code, in kLinearUnit.
const std::uint32_t* Linear8();
const std::uint32_t* Linear16();
// Linear light in [0, 1] to the nearest 8-bit and 16-bit code.
int Encode8(double linear);
std::uint16_t Encode16(double linear);
}  // namespace srgb

// One side of a shrink: `sources` pixels onto `targets` pixels (targets <=
// sources), in whole units. A source pixel is `step` units long and a target
// pixel `cell` units: targets and sources divided by their greatest common
// divisor, so that a target that divides the sources counts whole pixels.
struct Footprints {
    std::uint32_t sources = 0;
    std::uint32_t targets = 0;
    std::uint64_t step = 0;
    std::uint64_t cell = 0;

    static Footprints Of(std::uint32_t sources, std::uint32_t targets);
};


class AreaAverage {
public:
    // The grid's own result: none (only the further sizes are wanted), 8-bit
    // codes (QImage::Format_ARGB32, straight; Format_RGB32 when the picture
    // has no alpha) or 16-bit ones (Format_RGBA64, straight; Format_RGBX64).
    // A pixel whose alpha rounds to 0 is 0 in every channel.
    enum class Output { None, Codes8, Codes16 };

    // Where the rows are summed. A picture large enough to pay, of rows long
    // enough, whose reader decodes into row() or keeps its rows
    // (addKeptRow), is summed on a second thread while the reader decodes
    // the next rows (Auto, on a machine with more than one core); others on
    // the reader's own thread. One and Two choose for every
    // picture, for tests and benchmarks: the results are the same either way.
    enum class Threads { Auto, One, Two };
    static void SetThreads(Threads threads);

    AreaAverage() = default;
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
    void setControl(DecodeControl* control) { control_ = control; }
    bool stopped() const { return control_ && control_->stopped(); }

    // Where a reader may decode the next row, then add it with addRow<L>().
    // The same until that row is added; what it holds afterwards is not kept.
    unsigned char* row() { return reinterpret_cast<unsigned char*>(buffers_[std::size_t(current_)].data()); }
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
    std::int64_t openBytes(std::uint32_t rows) const;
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
        return scatteredBytes(L::kAlphaMax);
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
    bool complete() const { return !summer_.joinable() && y_ >= ys_.sources && !lost_; }
    // The grid's result (null until complete, or with Output::None) and the
    // further sizes, in the order asked for.
    QImage image() const { return complete() ? image_ : QImage(); }
    QList<QImage> alsoImages() const;

private:
    struct Span {
        std::uint32_t first = 0, last = 0;          // the source pixels touched
        std::uint64_t firstUnits = 0, lastUnits = 0;  // how much of first and last lie inside
    };
    using Sum = unsigned __int128;
    // Sums of the grid and of the further sizes, in 64 bits where the whole
    // of a cell fits there (most pictures: a cell of 6000 x 4000 onto the
    // grid is 2^54 at most), else in 128.
    struct Sums {
        bool wide = false;
        std::vector<std::uint64_t> narrow;
        std::vector<Sum> full;

        void assign(std::size_t count, bool wideSums);
        std::int64_t bytes() const;
    };
    // A further size, summed from the rows of its parent (the grid, or an
    // earlier size): a row of sums being filled, the next one (a parent row
    // may straddle two), and the 8-bit result.
    struct Level {
        QSize size;
        int parent = -1;  // index into levels_, or -1 for the grid
        Footprints xs, ys;
        std::vector<Span> spans;
        Sum area = 0;  // the weight one of its cells sums to
        Sums across;   // a parent row reduced along x
        Sums sums;     // the row being filled
        bool fresh = true;  // sums holds nothing yet: the next row is put there
        std::uint32_t y = 0, outY = 0;
        QImage image;
    };
    // One source row summed along x into the grid row being summed, by
    // reduceAlongX<L>: only the cells whose pixels differ from those of
    // `before` (the row before), or every cell without it.
    using Reduce = void (AreaAverage::*)(const std::uint8_t* row, const std::uint8_t* before);
    struct Block {
        std::uint32_t left = 0, top = 0, width = 0, height = 0;
        std::size_t stride = 0;
        std::size_t at = 0;  // where in its buffer it begins, handed to the summing thread
    };
    // A block summed where it lies, by sumBlock<L>.
    using SumBlock = void (AreaAverage::*)(const std::uint8_t* bytes, const Block& block);
    // A row or a block handed to the second thread: which buffer, how many
    // rows alike (a row), where it lies (a block).
    struct Queued {
        Reduce reduce = nullptr;  // neither: no more rows
        SumBlock sumBlock = nullptr;
        int buffer = 0;                     // -1: a kept row, at `kept`
        const std::uint8_t* kept = nullptr;
        std::uint32_t count = 0;
        std::size_t used = 0;
        Block block;
    };
    // The part of a grid cell's span that a block's columns cover: the
    // source pixels first..last, and how many units of each end lie inside.
    struct Clipped {
        std::uint32_t cell = 0, first = 0, last = 0;
        std::uint64_t firstUnits = 0, lastUnits = 0;
    };
    enum class Took { Stopped, Same, New };
    // The most a block's own sums take (sumBlock).
    static constexpr std::size_t kLocalBytes = std::size_t(256) << 10;

    static std::vector<Span> SpansOf(const Footprints& f);
    template <class L>
    void reduceAlongX(const std::uint8_t* row, const std::uint8_t* before);
    // Where layout L's light is looked up: by code, or the palette's table.
    template <class L>
    const std::uint32_t* lightTable() const
    {
        if constexpr (pixel::kIsPalette<L>)
            return palette_.data();
        else
            return L::kBits == 16 ? srgb::Linear16() : srgb::Linear8();
    }
    template <class L, class Take>
    void alongX(const std::uint8_t* row, const std::uint8_t* before, Take take);
    template <class T>
    void changeCell(T* sums, std::uint32_t j, const std::uint64_t* v, std::uint64_t at);
    void closeGridRow(std::uint64_t edge);
    void firstRow(unsigned alphaMax, bool inRow);
    void chooseWidths(unsigned alphaMax);
    void makeBuffers(std::size_t count, std::size_t bytes);
    bool useBlocksFor(std::size_t blockBytes, std::uint32_t blockRows, unsigned alphaMax);
    bool scatteredFor(unsigned alphaMax);
    std::int64_t scatteredBytes(unsigned alphaMax) const;
    std::uint8_t* openRow(std::uint32_t y) const
    {
        return openArena_->data() + std::size_t(y % ringRows_) * openRowBytes_;
    }
    template <class L>
    void addRows(const unsigned char* bytes, std::uint32_t count, bool kept);
    void hand(const unsigned char* bytes, std::uint32_t count, std::size_t used, Reduce reduce, bool kept);
    bool enqueue(const Queued& queued);
    // What summing one block needs of its own: the clipped spans, a row of
    // the block along x, the block's own sums of the grid rows it reaches.
    struct Scratch {
        std::vector<Clipped> clipped;
        std::vector<std::uint64_t> across, local;
        // A mirrored block's: its rows in runs wholly inside one grid row
        // and rows cut by a grid row's edge, a stored row's sums along y,
        // its sums in 128 bits.
        struct Run {
            std::uint32_t first = 0, end = 0, at = 0;  // rows first..end - 1, in grid row `at` (from the block's first)
            std::uint64_t here = 0, next = 0;          // a cut row's units in that grid row and the next
        };
        std::vector<Run> runs;
        std::vector<std::uint64_t> alongY;
        std::vector<Sum> localWide;
    };
    template <class L>
    void sumBlock(const std::uint8_t* bytes, const Block& block) { sumBlockWith<L>(bytes, block, scratch_[0]); }
    template <class L>
    void sumBlockWith(const std::uint8_t* bytes, const Block& block, Scratch& scratch);
    template <class L>
    void sumMirrored(const std::uint8_t* bytes, const Block& block) { sumMirroredWith<L>(bytes, block, scratch_[0]); }
    template <class L>
    void sumMirroredWith(const std::uint8_t* bytes, const Block& block, Scratch& scratch);
    template <class T>
    void addMirroredCell(Scratch& scratch, T* local, std::size_t cell, std::uint64_t units) const;
    // Whether a block of layout L is taken: blocks were asked for, and it
    // lies in the picture. The first one says how narrow the sums may be.
    template <class L>
    bool takeBlock(const unsigned char* bytes, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                   std::uint32_t height)
    {
        if (!blocks_ || finished_ || stopped() || width == 0 || height == 0 || left >= xs_.sources ||
            width > xs_.sources - left || top >= ys_.sources || height > ys_.sources - top)
            return false;
        if (rowsIn_ == 0)
            firstRow(L::kAlphaMax, bytes == row());
        rowsIn_ = std::max(rowsIn_, top + height);
        return true;
    }
    // The grid rows source rows top .. top + height - 1 reach.
    std::uint32_t firstGridRow(std::uint32_t top) const { return std::uint32_t(std::uint64_t(top) * ys_.step / ys_.cell); }
    std::uint32_t lastGridRow(std::uint32_t top, std::uint32_t height) const
    {
        return std::uint32_t(((std::uint64_t(top) + height) * ys_.step - 1) / ys_.cell);
    }
    // Opens the grid rows a block reaches: false when the decode is to stop,
    // or the ring does not hold them.
    bool openBlock(const Block& block);
    bool readerMaySum(std::uint32_t lastRow);
    void clipSpans(std::uint32_t left, std::uint32_t width, Scratch& scratch) const;
    bool openGridRows(std::uint32_t last);
    void addBlockRow(const Scratch& scratch, std::uint32_t y);
    void addLocal(const Scratch& scratch, std::uint32_t first, std::uint32_t rows);
    void finishBand(std::uint32_t bottom);
    void sumHere(const unsigned char* bytes, std::uint32_t count, std::size_t used, Reduce reduce);
    Took sumRow(const std::uint8_t* bytes, const std::uint8_t* before, std::uint32_t count, std::size_t used,
                Reduce reduce);
    void sumBeside();
    void addAlongY(std::uint32_t rows);
    void finishRow(const std::uint64_t* narrow, const Sum* wide);
    template <class P>
    void addToLevel(std::size_t index, const P* parentRow);
    template <class P, class T>
    void addToLevelAs(std::size_t index, const P* parentRow, T* across, T* sums);
    template <class Pixel, class T>
    void encode(const T* sums, Sum area, Pixel* out, std::size_t count) const;
    unsigned char* buffer(int index) { return reinterpret_cast<unsigned char*>(buffers_[std::size_t(index)].data()); }

    Footprints xs_, ys_;
    std::vector<Span> spans_;
    Output output_ = Output::None;
    bool alpha_ = false;
    std::uint64_t alphaMax_ = 1;
    std::vector<std::vector<std::uint64_t>> buffers_;  // 8-byte aligned rows
    int current_ = 0;                            // the reader's
    // Summing on one thread: buffers_[1 - current_] holds the row before.
    bool previousValid_ = false;
    std::uint32_t rowsIn_ = 0;                   // rows handed in by the reader
    bool finished_ = false;                      // finishRows() was called
    // The last source row summed along x, cell by cell, and for each cell
    // where (in units along y) its value began: a cell's value is added to
    // the grid row's sums only when it changes and when the grid row ends,
    // so that rows alike (flat areas of drawings and logos), and cells alike
    // from one row to the next, cost nothing more.
    std::vector<std::uint64_t> rowSums_;
    std::vector<std::uint64_t> cellSince_;
    Sums sums_;                                  // the grid row being summed
    std::array<std::uint32_t, 256 * 4> palette_{};  // setPalette's light, alpha 1
    std::uint32_t y_ = 0, outY_ = 0;             // rows summed, grid rows done
    std::vector<Level> levels_;
    // Read in blocks: the sums of the grid rows outY_ onwards that the bands
    // so far reach, a ring of ringRows_ rows in one buffer (huge pages: a
    // tall tile's rows reach every grid row, and faulting them in 4 KiB
    // pages took as long as summing them), openRows_ of them in use, guarded
    // by openMutex_ (the reader sums some blocks itself while the summing
    // thread is busy); the summing thread's scratch and the reader's. A
    // scattered picture keeps every grid row open, and counts its pixels in.
    bool blocks_ = false;
    bool scattered_ = false;
    std::uint64_t pixelsIn_ = 0;
    std::unique_ptr<LargeBuffer> openArena_;
    std::uint32_t ringRows_ = 0, openRows_ = 0;
    bool openWide_ = false;
    std::size_t openRowBytes_ = 0;
    std::mutex openMutex_;
    Scratch scratch_[2];
    std::atomic<bool> lost_{false};
    DecodeControl* control_ = nullptr;
    QImage image_;

    // Summing on a second thread: the reader fills buffers_[current_] and
    // hands it over; the summing thread keeps the last distinct row in
    // buffers_[previous_] and gives the others back as free.
    bool beside_ = false;
    std::thread summer_;
    std::mutex mutex_;
    std::condition_variable rowsReady_, buffersFree_;
    std::deque<Queued> queue_;                   // rows and blocks handed, in order
    std::size_t queued_ = 0;                     // its size
    std::vector<int> free_;
    // queued_ and free_.size(), read without the lock by a side watching
    // for the other before it sleeps; each on a cache line of its own, so
    // that the watching does not take the lock's line from the other side.
    alignas(64) std::atomic<std::size_t> queuedSeen_{0};
    alignas(64) std::atomic<std::size_t> freeSeen_{0};
    alignas(64) bool summerWaits_ = false;
    bool readerWaits_ = false;       // for a free buffer
    bool readerWaitsQueue_ = false;  // for the queue to shorten (kept rows)
    std::size_t wake_ = 1;                       // rows or buffers that wake the other side
    int previous_ = -1;
};

template <class L>
void AreaAverage::addRows(const unsigned char* bytes, std::uint32_t count)
{
    addRows<L>(bytes, count, false);
}

template <class L>
void AreaAverage::addRows(const unsigned char* bytes, std::uint32_t count, bool kept)
{
    if (finished_ || rowsIn_ >= ys_.sources || count == 0 || stopped())
        return;
    count = std::min(count, ys_.sources - rowsIn_);
    const std::size_t used = std::size_t(xs_.sources) * L::kBytes;
    if (rowsIn_ == 0)
        firstRow(L::kAlphaMax, kept || bytes == row());
    rowsIn_ += count;
    if (beside_)
        hand(bytes, count, used, &AreaAverage::reduceAlongX<L>, kept);
    else
        sumHere(bytes, count, used, &AreaAverage::reduceAlongX<L>);
    if (control_)
        control_->progress(double(rowsIn_) / ys_.sources);
}

namespace area_average_detail {
// Whether n bytes at a and at b are the same (a short memcmp, inline: most
// spans of a photo differ within the first eight bytes).
inline bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    auto word = [](const std::uint8_t* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    for (std::size_t i = 0; i + 8 <= n; i += 8)
        if (word(a + i) != word(b + i))
            return false;
    return word(a + n - 8) == word(b + n - 8);
}

// One pixel's light in layout L: its colour's linear light (times alpha, for
// a layout with alpha) and its alpha.
template <class L>
inline void Light(const std::uint32_t* lin, const std::uint8_t* p, std::uint64_t v[4])
{
    if constexpr (pixel::kIsPalette<L>) {
        // lin: the palette's own table, four values an entry.
        const std::uint32_t* e = lin + 4 * std::size_t(p[0]);
        v[0] = e[0], v[1] = e[1], v[2] = e[2], v[3] = e[3];
    } else {
        unsigned c[4];
        L::Read(p, c);
        if constexpr (L::kAlphaMax == 1) {
            v[0] = lin[c[0]], v[1] = lin[c[1]], v[2] = lin[c[2]], v[3] = 1;
        } else {
            // lin <= 2^24 and alpha < 2^16: each product fits 40 bits.
            v[0] = std::uint64_t(lin[c[0]]) * c[3], v[1] = std::uint64_t(lin[c[1]]) * c[3];
            v[2] = std::uint64_t(lin[c[2]]) * c[3], v[3] = c[3];
        }
    }
}

template <class L>
inline std::uint64_t KeyOf(const std::uint8_t* p)
{
    std::uint64_t k = 0;
    std::memcpy(&k, p, L::kBytes);
    return k;
}
}  // namespace area_average_detail

// Sums one source row along x: each grid cell's part of it, in units of one
// source pixel's width, handed to take(cell, sums) for every cell whose
// pixels (every byte compared) differ from those of `before`, or every cell
// without it. A cell whose pixels are all alike (the flat areas of logos and
// drawings) is one look-up times its width, and a run of such cells of one
// colour is looked up once.
template <class L, class Take>
void AreaAverage::alongX(const std::uint8_t* row, const std::uint8_t* before, Take take)
{
    const std::uint32_t* lin = lightTable<L>();
    constexpr int kBytes = L::kBytes;
    static_assert(kBytes <= 8);
    auto light = [lin](const std::uint8_t* p, std::uint64_t v[4]) { area_average_detail::Light<L>(lin, p, v); };
    auto keyOf = area_average_detail::KeyOf<L>;
    // The last cell of one colour looked up: its pixel's bytes and light.
    bool flatKnown = false;
    std::uint64_t flatKey = 0, flat[4] = {0, 0, 0, 0};
    const std::uint64_t step = xs_.step, cell = xs_.cell;
    for (std::uint32_t j = 0; j < xs_.targets; ++j) {
        const Span& sp = spans_[j];
        const std::size_t at = std::size_t(sp.first) * kBytes;
        const std::uint8_t* first = row + at;
        const std::size_t rest = std::size_t(sp.last - sp.first) * kBytes;
        if (before && area_average_detail::SameBytes(first, before + at, rest + kBytes))
            continue;
        std::uint64_t out[4];
        if (area_average_detail::SameBytes(first, first + kBytes, rest)) {
            // Every pixel of the cell is the first: it covers the whole cell.
            if (const std::uint64_t k = keyOf(first); !flatKnown || k != flatKey) {
                flatKnown = true;
                flatKey = k;
                light(first, flat);
            }
            for (int k = 0; k < 4; ++k)
                out[k] = flat[k] * cell;
            take(j, out);
            continue;
        }
        std::uint64_t v[4];
        light(first, v);
        std::uint64_t s[4];
        for (int k = 0; k < 4; ++k)
            s[k] = v[k] * sp.firstUnits;
        // The pixels wholly inside, each `step` units long.
        std::uint64_t whole[4] = {0, 0, 0, 0};
        const std::uint8_t* const end = row + std::size_t(sp.last) * kBytes;
        for (const std::uint8_t* p = first + kBytes; p != end; p += kBytes) {
            light(p, v);
            for (int k = 0; k < 4; ++k)
                whole[k] += v[k];
        }
        light(end, v);
        for (int k = 0; k < 4; ++k)
            out[k] = s[k] + whole[k] * step + v[k] * sp.lastUnits;
        take(j, out);
    }
}

// A cell of the last row summed along x takes a new value at `at` (units
// along y): its old value is added to the grid row for the units it lasted.
template <class T>
inline void AreaAverage::changeCell(T* sums, std::uint32_t j, const std::uint64_t* v, std::uint64_t at)
{
    std::uint64_t* cell = rowSums_.data() + std::size_t(j) * 4;
    T* sum = sums + std::size_t(j) * 4;
    const std::uint64_t units = at - cellSince_[j];
    for (int k = 0; k < 4; ++k) {
        sum[k] += T(cell[k]) * units;
        cell[k] = v[k];
    }
    cellSince_[j] = at;
}

template <class L>
void AreaAverage::reduceAlongX(const std::uint8_t* row, const std::uint8_t* before)
{
    const std::uint64_t at = std::uint64_t(y_) * ys_.step;
    if (sums_.wide)
        alongX<L>(row, before, [this, at](std::uint32_t j, const std::uint64_t* v) {
            changeCell(sums_.full.data(), j, v, at);
        });
    else
        alongX<L>(row, before, [this, at](std::uint32_t j, const std::uint64_t* v) {
            changeCell(sums_.narrow.data(), j, v, at);
        });
}

// A scattered row's pixels along x into the part of each grid cell they
// lie in (a pixel cut by a cell's edge into both), then into the open grid
// rows row y reaches.
template <class L>
void AreaAverage::addScattered(const unsigned char* bytes, std::uint32_t y, std::uint32_t left, std::uint32_t spacing,
                               std::uint32_t count, std::uint32_t rows)
{
    if (!scattered_ || finished_ || stopped() || count == 0 || spacing == 0 || rows == 0 || y >= ys_.sources ||
        rows > ys_.sources - y || left >= xs_.sources || std::uint64_t(count - 1) * spacing >= xs_.sources - left)
        return;
    Scratch& sc = scratch_[0];
    clipSpans(left, (count - 1) * spacing + 1, sc);
    std::fill(sc.across.begin(), sc.across.end(), 0);
    const std::uint32_t* lin = lightTable<L>();
    const std::size_t cells = sc.clipped.size();
    std::size_t c = 0;  // the first cell pixel x lies in
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t x = left + i * spacing;
        while (sc.clipped[c].last < x)
            ++c;
        const Clipped& in = sc.clipped[c];
        std::uint64_t v[4];
        area_average_detail::Light<L>(lin, bytes + std::size_t(i) * L::kBytes, v);
        const std::uint64_t units = x == in.first ? in.firstUnits : x == in.last ? in.lastUnits : xs_.step;
        std::uint64_t* out = sc.across.data() + c * 4;
        for (int k = 0; k < 4; ++k)
            out[k] += v[k] * units;
        if (x == in.last && c + 1 < cells && sc.clipped[c + 1].first == x)
            for (int k = 0; k < 4; ++k)
                out[4 + k] += v[k] * sc.clipped[c + 1].firstUnits;
    }
    {
        std::lock_guard lock(openMutex_);
        for (std::uint32_t r = 0; r < rows; ++r)
            addBlockRow(sc, y + r);
    }
    pixelsIn_ += std::uint64_t(count) * rows;
    if (control_)
        control_->progress(double(pixelsIn_) / (double(xs_.sources) * ys_.sources));
}

template <class L>
void AreaAverage::addBlock(const unsigned char* bytes, std::size_t stride, std::uint32_t left, std::uint32_t top,
                           std::uint32_t width, std::uint32_t height)
{
    if (!takeBlock<L>(bytes, left, top, width, height))
        return;
    Block block{left, top, width, height, stride};
    const std::size_t used = std::size_t(width) * L::kBytes;
    if (beside_ && used * height <= buffers_[0].size() * 8) {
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
        if (left + width < xs_.sources && readerMaySum(lastGridRow(top, height)))
            return sumBlockWith<L>(bytes, block, scratch_[1]);
        if (enqueue(Queued{nullptr, &AreaAverage::sumBlock<L>, current_, nullptr, 0, 0, block}))
            return;
        bytes = row();
    }
    sumBlock<L>(bytes, block);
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
        std::size_t(width - 1) * stride + std::size_t(height) * L::kBytes <= buffers_[0].size() * 8) {
        const std::uint32_t part = (width + 3) / 4;
        while (block.width > part && readerMaySum(lastGridRow(top, height))) {
            sumMirroredWith<L>(bytes + block.at, Block{block.left, top, part, height, stride}, scratch_[1]);
            block.left += part;
            block.width -= part;
            block.at += part * stride;
        }
        if (enqueue(Queued{nullptr, &AreaAverage::sumMirrored<L>, current_, nullptr, 0, 0, block}))
            return;
        bytes = row();
    }
    sumMirrored<L>(bytes + block.at, block);
}

// A stored row's sums along y (alongY: each grid row the block reaches)
// into one cell of the block's own sums, for `units` along x.
template <class T>
void AreaAverage::addMirroredCell(Scratch& sc, T* local, std::size_t cell, std::uint64_t units) const
{
    const std::size_t cells = sc.clipped.size();
    const std::uint64_t* t = sc.alongY.data();
    for (std::size_t g = 0, rows = sc.alongY.size() / 8; g < rows; ++g, t += 4) {
        T* l = local + (g * cells + cell) * 4;
        for (int k = 0; k < 4; ++k)
            l[k] += T(t[k]) * units;
    }
}

// Sums a mirrored block where it lies. Each stored row (a column of the
// block) is read once, in order: its pixels along y into the grid rows they
// reach, then those sums into the one or two cells the column lies in. The
// same integer sums as the block's rows summed along x, in another order.
template <class L>
void AreaAverage::sumMirroredWith(const std::uint8_t* bytes, const Block& b, Scratch& sc)
{
    const std::uint32_t firstRow = firstGridRow(b.top), lastRow = lastGridRow(b.top, b.height);
    if (!openBlock(b))
        return;
    const std::uint64_t stepY = ys_.step, cellY = ys_.cell, stepX = xs_.step;
    clipSpans(b.left, b.width, sc);
    const std::size_t cells = sc.clipped.size(), rows = lastRow - firstRow + 1;
    // The block's rows in runs wholly inside one grid row, and the rows a
    // grid row's edge cuts, each a run of its own.
    sc.runs.clear();
    for (std::uint32_t r = 0; r < b.height; ++r) {
        const std::uint64_t lo = std::uint64_t(b.top + r) * stepY;
        const std::uint64_t g = lo / cellY, here = std::min(lo + stepY, (g + 1) * cellY) - lo;
        const auto at = std::uint32_t(g - firstRow);
        if (here < stepY)
            sc.runs.push_back({r, r + 1, at, here, stepY - here});
        else if (!sc.runs.empty() && sc.runs.back().next == 0 && sc.runs.back().at == at)
            sc.runs.back().end = r + 1;
        else
            sc.runs.push_back({r, r + 1, at, stepY, 0});
    }
    // alongY: the sums of the rows wholly inside each grid row, then those
    // of the rows its edge cuts, in units; the first made the sums of both.
    sc.alongY.resize(rows * 8);
    if (openWide_)
        sc.localWide.assign(rows * cells * 4, 0);
    else
        sc.local.assign(rows * cells * 4, 0);
    const std::uint32_t* lin = lightTable<L>();
    constexpr int kBytes = L::kBytes;
    std::size_t c = 0;  // the first cell the next column lies in
    for (std::uint32_t i = 0; i < b.width; ++i) {
        const std::uint8_t* p = bytes + std::size_t(i) * b.stride;
        std::uint64_t* const whole = sc.alongY.data();
        std::uint64_t* const cut = whole + rows * 4;
        std::fill(sc.alongY.begin(), sc.alongY.end(), 0);
        for (const Scratch::Run& run : sc.runs) {
            const std::uint8_t* q = p + std::size_t(run.first) * kBytes;
            std::uint64_t v[4];
            if (run.next == 0) {
                std::uint64_t a[4] = {0, 0, 0, 0};
                for (std::uint32_t r = run.first; r < run.end; ++r, q += kBytes) {
                    area_average_detail::Light<L>(lin, q, v);
                    for (int k = 0; k < 4; ++k)
                        a[k] += v[k];
                }
                for (int k = 0; k < 4; ++k)
                    whole[run.at * 4 + k] += a[k];
            } else {
                area_average_detail::Light<L>(lin, q, v);
                for (int k = 0; k < 4; ++k) {
                    cut[run.at * 4 + k] += v[k] * run.here;
                    cut[run.at * 4 + 4 + k] += v[k] * run.next;
                }
            }
        }
        for (std::size_t k = 0; k < rows * 4; ++k)
            whole[k] = whole[k] * stepY + cut[k];
        // Along x: the column's units in its cell, and in the next where the
        // cells' edge cuts it.
        const std::uint32_t x = b.left + i;
        while (sc.clipped[c].last < x)
            ++c;
        const Clipped& in = sc.clipped[c];
        const std::uint64_t units = x == in.first ? in.firstUnits : x == in.last ? in.lastUnits : stepX;
        const bool shared = x == in.last && c + 1 < cells && sc.clipped[c + 1].first == x;
        if (openWide_) {
            addMirroredCell(sc, sc.localWide.data(), c, units);
            if (shared)
                addMirroredCell(sc, sc.localWide.data(), c + 1, sc.clipped[c + 1].firstUnits);
        } else {
            addMirroredCell(sc, sc.local.data(), c, units);
            if (shared)
                addMirroredCell(sc, sc.local.data(), c + 1, sc.clipped[c + 1].firstUnits);
        }
    }
    std::lock_guard lock(openMutex_);
    addLocal(sc, firstRow, std::uint32_t(rows));
    if (b.left + b.width == xs_.sources)
        finishBand(b.top + b.height);
}

// Sums a block where it lies: each of its rows along x into the part of each
// grid cell that its columns cover (as reduceAlongX does for a whole row, a
// row like the one above it summed once), then into the grid rows it
// reaches. The block that ends a band completes the grid rows above the
// band's bottom.
template <class L>
void AreaAverage::sumBlockWith(const std::uint8_t* bytes, const Block& b, Scratch& sc)
{
    const std::uint32_t firstRow = firstGridRow(b.top), lastRow = lastGridRow(b.top, b.height);
    if (!openBlock(b))
        return;
    clipSpans(b.left, b.width, sc);
    // The block's rows are first summed into its own few cells of the grid
    // rows it reaches, then added to the open rows once: a tall, narrow tile
    // would otherwise add each of its rows to a row of sums a page apart.
    // A block too wide for that adds to the open rows as it goes.
    const std::size_t n = sc.clipped.size() * 4;
    const std::size_t localCount = std::size_t(lastRow - firstRow + 1) * n;
    const bool local = !openWide_ && localCount * sizeof(std::uint64_t) <= kLocalBytes;
    std::unique_lock<std::mutex> direct;
    if (local)
        sc.local.assign(localCount, 0);
    else
        direct = std::unique_lock(openMutex_);
    const std::uint32_t* lin = lightTable<L>();
    constexpr int kBytes = L::kBytes;
    const std::uint64_t step = xs_.step;
    const std::size_t used = std::size_t(b.width) * kBytes;
    std::uint64_t* const across = sc.across.data();
    const std::uint8_t* before = nullptr;
    std::uint64_t lo = std::uint64_t(b.top) * ys_.step;    // where the next row begins, in units
    std::uint32_t g = firstRow;                              // the grid row it begins in
    std::uint64_t edge = (std::uint64_t(g) + 1) * ys_.cell;  // and where that ends
    for (std::uint32_t r = 0; r < b.height; ++r) {
        const std::uint8_t* row = bytes + std::size_t(r) * b.stride;
        if (!before || !area_average_detail::SameBytes(row, before, used)) {
            std::uint64_t* out = across;
            for (const Clipped& c : sc.clipped) {
                const std::uint8_t* first = row + std::size_t(c.first - b.left) * kBytes;
                const std::size_t rest = std::size_t(c.last - c.first) * kBytes;
                std::uint64_t v[4];
                area_average_detail::Light<L>(lin, first, v);
                if (area_average_detail::SameBytes(first, first + kBytes, rest)) {
                    const std::uint64_t units = c.last == c.first
                                                    ? c.firstUnits
                                                    : c.firstUnits + (c.last - c.first - 1) * step + c.lastUnits;
                    for (int k = 0; k < 4; ++k)
                        out[k] = v[k] * units;
                } else {
                    std::uint64_t s[4], whole[4] = {0, 0, 0, 0};
                    for (int k = 0; k < 4; ++k)
                        s[k] = v[k] * c.firstUnits;
                    const std::uint8_t* const end = first + rest;
                    for (const std::uint8_t* p = first + kBytes; p != end; p += kBytes) {
                        area_average_detail::Light<L>(lin, p, v);
                        for (int k = 0; k < 4; ++k)
                            whole[k] += v[k];
                    }
                    area_average_detail::Light<L>(lin, end, v);
                    for (int k = 0; k < 4; ++k)
                        out[k] = s[k] + whole[k] * step + v[k] * c.lastUnits;
                }
                out += 4;
            }
            before = row;
        }
        if (!local) {
            addBlockRow(sc, b.top + r);
            continue;
        }
        // Into the block's own sums, the grid row followed from row to row.
        const std::uint64_t hi = lo + ys_.step;
        while (lo < hi) {
            const std::uint64_t part = std::min(hi, edge) - lo;
            std::uint64_t* sums = sc.local.data() + std::size_t(g - firstRow) * n;
            for (std::size_t i = 0; i < n; ++i)
                sums[i] += across[i] * part;
            lo += part;
            if (lo == edge)
                ++g, edge += ys_.cell;
        }
    }
    if (local) {
        direct = std::unique_lock(openMutex_);
        addLocal(sc, firstRow, lastRow - firstRow + 1);
    }
    if (b.left + b.width == xs_.sources)
        finishBand(b.top + b.height);
}
