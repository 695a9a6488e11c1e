#pragma once
// The area average of a picture that does not come in rows from the top:
// tiles (a tiled TIFF's, an SVG render's) summed a block at a time where the
// block lies, tall tiles stored mirrored on their diagonal (a page read by
// columns), and scattered pixels (interlaced PNG and GIF passes).
//
// Blocks are summed into the sums of the grid rows they reach, kept open in
// a ring until a band of blocks completes them; then each goes on as a
// row-read picture's grid row does (FootprintSums::finishRow). The same
// integer sums as the rows read in order, in another order: the same results
// bit for bit. Either thread may sum a block (each with its own scratch);
// the open rows are guarded by a lock.
#include "picture/decode_control.h"
#include "picture/footprint_sums.h"
#include "picture/large_buffer.h"
#include "picture/row_ring.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class BlockSums {
public:
    using Sum = FootprintSums::Sum;
    using Block = PictureBlock;
    // Whose scratch a block is summed with: the summing thread's (or the
    // only thread's), or the reader's while that thread is busy.
    enum Side { kSummer = 0, kReader = 1 };

    explicit BlockSums(FootprintSums& grid) : grid_(grid) {}
    void setControl(const DecodeControl* control) { control_ = control; }

    // No blocks and no scattered pixels: the picture comes in rows.
    void reset();
    // Opens a ring of the grid rows blocks `blockRows` tall reach. False
    // when it cannot be allocated.
    bool openFor(std::uint32_t blockRows);
    // Opens every grid row, for scattered pixels. False as openFor.
    bool openAll();
    bool on() const { return on_; }
    bool scattered() const { return scattered_; }
    // A block lay beyond the ring's rows: the picture is incomplete.
    bool lost() const { return lost_; }
    // The most bytes of grid row sums that blocks `rows` tall keep open, and
    // that scattered pixels of a layout with alpha up to alphaMax keep.
    std::int64_t openBytes(std::uint32_t rows) const;
    std::int64_t scatteredBytes(unsigned alphaMax) const;

    // The grid rows source rows top .. top + height - 1 reach.
    std::uint32_t firstGridRow(std::uint32_t top) const
    {
        return std::uint32_t(std::uint64_t(top) * grid_.ys().step / grid_.ys().cell);
    }
    std::uint32_t lastGridRow(std::uint32_t top, std::uint32_t height) const
    {
        return std::uint32_t(((std::uint64_t(top) + height) * grid_.ys().step - 1) / grid_.ys().cell);
    }
    // Whether the ring holds the grid rows down to `lastRow` already (the
    // reader may be a band or more ahead of the summing thread).
    bool holds(std::uint32_t lastRow);

    // Sums a block where it lies (its rows `block.stride` apart), or one
    // stored mirrored (its row r's pixel i at bytes + i * stride + r *
    // L::kBytes). The block that ends a band completes the band's grid rows.
    template <class L>
    void sumBlock(const std::uint8_t* bytes, const Block& block, Side side);
    template <class L>
    void sumMirrored(const std::uint8_t* bytes, const Block& block, Side side);
    // `count` pixels of source row y, `spacing` apart from column `left`,
    // the same for `rows` - 1 rows below (AreaAverage::addScattered).
    template <class L>
    void addScattered(const unsigned char* bytes, std::uint32_t y, std::uint32_t left, std::uint32_t spacing,
                      std::uint32_t count, std::uint32_t rows);
    std::uint64_t pixelsIn() const { return pixelsIn_; }
    // A scattered picture's grid rows, complete once its last pixel is in.
    void finishScattered();
    // Gives back the scratch and the open rows.
    void release();

private:
    // The part of a grid cell's span that a block's columns cover: the
    // source pixels first..last, and how many units of each end lie inside.
    struct Clipped {
        std::uint32_t cell = 0, first = 0, last = 0;
        std::uint64_t firstUnits = 0, lastUnits = 0;
    };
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
    // The most a block's own sums take (sumBlock).
    static constexpr std::size_t kLocalBytes = std::size_t(256) << 10;

    bool stopped() const { return control_ && control_->stopped(); }
    bool allocate(std::size_t bytes);
    std::uint8_t* openRow(std::uint32_t y) const
    {
        return openArena_->data() + std::size_t(y % ringRows_) * openRowBytes_;
    }
    // Opens the grid rows a block reaches: false when the decode is to stop,
    // or the ring does not hold them.
    bool openBlock(const Block& block);
    bool openGridRows(std::uint32_t last);
    void clipSpans(std::uint32_t left, std::uint32_t width, Scratch& scratch) const;
    void addBlockRow(const Scratch& scratch, std::uint32_t y);
    void addLocal(const Scratch& scratch, std::uint32_t first, std::uint32_t rows);
    template <class T>
    void addMirroredCell(Scratch& scratch, T* local, std::size_t cell, std::uint64_t units) const;
    void finishBand(std::uint32_t bottom);

    FootprintSums& grid_;
    const DecodeControl* control_ = nullptr;
    // The sums of the grid rows from grid_.gridRowsDone() on that the bands
    // so far reach, a ring of ringRows_ rows in one buffer (huge pages: a
    // tall tile's rows reach every grid row, and faulting them in 4 KiB
    // pages took as long as summing them), openRows_ of them in use, guarded
    // by openMutex_ (the reader sums some blocks itself while the summing
    // thread is busy). A scattered picture keeps every grid row open, and
    // counts its pixels in.
    bool on_ = false;
    bool scattered_ = false;
    std::uint64_t pixelsIn_ = 0;
    std::unique_ptr<LargeBuffer> openArena_;
    std::uint32_t ringRows_ = 0, openRows_ = 0;
    bool openWide_ = false;
    std::size_t openRowBytes_ = 0;
    std::mutex openMutex_;
    Scratch scratch_[2];
    std::atomic<bool> lost_{false};
};

// A scattered row's pixels along x into the part of each grid cell they
// lie in (a pixel cut by a cell's edge into both), then into the open grid
// rows row y reaches. The caller has checked that they lie in the picture.
template <class L>
void BlockSums::addScattered(const unsigned char* bytes, std::uint32_t y, std::uint32_t left, std::uint32_t spacing,
                             std::uint32_t count, std::uint32_t rows)
{
    const Footprints xs = grid_.xs();
    Scratch& sc = scratch_[0];
    clipSpans(left, (count - 1) * spacing + 1, sc);
    std::fill(sc.across.begin(), sc.across.end(), 0);
    const std::uint32_t* lin = grid_.lightTable<L>();
    const std::size_t cells = sc.clipped.size();
    std::size_t c = 0;  // the first cell pixel x lies in
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t x = left + i * spacing;
        while (sc.clipped[c].last < x)
            ++c;
        const Clipped& in = sc.clipped[c];
        std::uint64_t v[4];
        area_average_detail::Light<L>(lin, bytes + std::size_t(i) * L::kBytes, v);
        const std::uint64_t units = x == in.first ? in.firstUnits : x == in.last ? in.lastUnits : xs.step;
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
}

// A stored row's sums along y (alongY: each grid row the block reaches)
// into one cell of the block's own sums, for `units` along x.
template <class T>
void BlockSums::addMirroredCell(Scratch& sc, T* local, std::size_t cell, std::uint64_t units) const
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
void BlockSums::sumMirrored(const std::uint8_t* bytes, const Block& b, Side side)
{
    const Footprints xs = grid_.xs(), ys = grid_.ys();
    Scratch& sc = scratch_[side];
    const std::uint32_t firstRow = firstGridRow(b.top), lastRow = lastGridRow(b.top, b.height);
    if (!openBlock(b))
        return;
    const std::uint64_t stepY = ys.step, cellY = ys.cell, stepX = xs.step;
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
    const std::uint32_t* lin = grid_.lightTable<L>();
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
    if (b.left + b.width == xs.sources)
        finishBand(b.top + b.height);
}

// Sums a block where it lies: each of its rows along x into the part of each
// grid cell that its columns cover (as reduceAlongX does for a whole row, a
// row like the one above it summed once), then into the grid rows it
// reaches. The block that ends a band completes the grid rows above the
// band's bottom.
template <class L>
void BlockSums::sumBlock(const std::uint8_t* bytes, const Block& b, Side side)
{
    const Footprints xs = grid_.xs(), ys = grid_.ys();
    Scratch& sc = scratch_[side];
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
    const std::uint32_t* lin = grid_.lightTable<L>();
    constexpr int kBytes = L::kBytes;
    const std::uint64_t step = xs.step;
    const std::size_t used = std::size_t(b.width) * kBytes;
    std::uint64_t* const across = sc.across.data();
    const std::uint8_t* before = nullptr;
    std::uint64_t lo = std::uint64_t(b.top) * ys.step;    // where the next row begins, in units
    std::uint32_t g = firstRow;                              // the grid row it begins in
    std::uint64_t edge = (std::uint64_t(g) + 1) * ys.cell;  // and where that ends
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
        const std::uint64_t hi = lo + ys.step;
        while (lo < hi) {
            const std::uint64_t part = std::min(hi, edge) - lo;
            std::uint64_t* sums = sc.local.data() + std::size_t(g - firstRow) * n;
            for (std::size_t i = 0; i < n; ++i)
                sums[i] += across[i] * part;
            lo += part;
            if (lo == edge)
                ++g, edge += ys.cell;
        }
    }
    if (local) {
        direct = std::unique_lock(openMutex_);
        addLocal(sc, firstRow, lastRow - firstRow + 1);
    }
    if (b.left + b.width == xs.sources)
        finishBand(b.top + b.height);
}
