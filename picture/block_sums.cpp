#include "picture/block_sums.h"

#include <cstring>

using area_average_detail::FitsNarrow;

void BlockSums::reset()
{
    openArena_.reset();
    on_ = scattered_ = false;
    pixelsIn_ = 0;
    lost_ = false;
}

bool BlockSums::allocate(std::size_t bytes)
{
    openArena_.reset();
    try {
        openArena_ = std::make_unique<LargeBuffer>(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!openArena_->data())
        return false;
    std::memset(openArena_->data(), 0, bytes);
    return true;
}

bool BlockSums::openFor(std::uint32_t blockRows)
{
    openWide_ = grid_.wide();
    openRowBytes_ = std::size_t(grid_.xs().targets) * 4 * (openWide_ ? sizeof(Sum) : sizeof(std::uint64_t));
    const std::int64_t ring = openBytes(blockRows);
    ringRows_ = std::uint32_t(ring / std::int64_t(openRowBytes_));
    if (!allocate(std::size_t(ring)))
        return false;
    openRows_ = 0;
    lost_ = false;
    on_ = true;
    return true;
}

std::int64_t BlockSums::scatteredBytes(unsigned alphaMax) const
{
    const Footprints& xs = grid_.xs();
    const Footprints& ys = grid_.ys();
    const bool wide = !FitsNarrow(Sum(xs.cell) * ys.cell, alphaMax);
    return std::int64_t(std::uint64_t(ys.targets) * xs.targets * 4 * (wide ? sizeof(Sum) : sizeof(std::uint64_t)));
}

bool BlockSums::openAll()
{
    openWide_ = grid_.wide();
    openRowBytes_ = std::size_t(grid_.xs().targets) * 4 * (openWide_ ? sizeof(Sum) : sizeof(std::uint64_t));
    ringRows_ = grid_.ys().targets;
    if (!allocate(std::size_t(ringRows_) * openRowBytes_))
        return false;
    openRows_ = ringRows_;
    on_ = scattered_ = true;
    pixelsIn_ = 0;
    return true;
}

bool BlockSums::holds(std::uint32_t lastRow)
{
    std::lock_guard lock(openMutex_);
    return std::min(lastRow, grid_.ys().targets - 1) - grid_.gridRowsDone() < ringRows_;
}

void BlockSums::finishScattered()
{
    if (!scattered_ || stopped() || pixelsIn_ != std::uint64_t(grid_.xs().sources) * grid_.ys().sources)
        return;
    std::lock_guard lock(openMutex_);
    finishBand(grid_.ys().sources);
}

void BlockSums::release()
{
    for (Scratch& sc : scratch_)
        sc = Scratch{};
    openArena_.reset();
}

// The clipped spans of the grid cells that source columns left ..
// left + width - 1 reach: a cell's first and last pixels inside the block,
// and the units of each that lie in the cell.
void BlockSums::clipSpans(std::uint32_t left, std::uint32_t width, Scratch& sc) const
{
    const std::uint64_t step = grid_.xs().step, cell = grid_.xs().cell;
    const std::uint32_t right = left + width - 1;
    const auto firstCell = std::uint32_t(std::uint64_t(left) * step / cell);
    const auto lastCell = std::uint32_t(((std::uint64_t(right) + 1) * step - 1) / cell);
    auto units = [&](std::uint32_t p, std::uint32_t j) {
        return std::min((std::uint64_t(p) + 1) * step, (std::uint64_t(j) + 1) * cell) -
               std::max(std::uint64_t(p) * step, std::uint64_t(j) * cell);
    };
    sc.clipped.clear();
    for (std::uint32_t j = firstCell; j <= lastCell; ++j) {
        Clipped c;
        c.cell = j;
        c.first = std::max(grid_.spans()[j].first, left);
        c.last = std::min(grid_.spans()[j].last, right);
        c.firstUnits = units(c.first, j);
        c.lastUnits = units(c.last, j);
        sc.clipped.push_back(c);
    }
    sc.across.resize(sc.clipped.size() * 4);
}

std::int64_t BlockSums::openBytes(std::uint32_t rows) const
{
    // The rows a block reaches, and one a band before it left open.
    const std::uint64_t gridRows = std::min<std::uint64_t>(std::uint64_t(rows) * grid_.ys().step / grid_.ys().cell + 3, grid_.ys().targets);
    return std::int64_t(gridRows * grid_.xs().targets * 4 * (grid_.wide() ? sizeof(Sum) : sizeof(std::uint64_t)));
}

// Makes sure grid rows up to `last` are open: false when the ring holds
// fewer (blocks taller than useBlocks was told) (openMutex_ held).
bool BlockSums::openGridRows(std::uint32_t last)
{
    last = std::min(last, grid_.ys().targets - 1);
    const std::uint32_t done = grid_.gridRowsDone();
    if (last < done || last - done >= ringRows_)
        return false;
    openRows_ = std::max(openRows_, last - done + 1);
    return true;
}

bool BlockSums::openBlock(const Block& b)
{
    if (stopped())
        return false;
    std::lock_guard lock(openMutex_);
    if (!openGridRows(lastGridRow(b.top, b.height))) {
        lost_ = true;  // blocks taller, or further ahead, than the ring holds: never summed
        return false;
    }
    return true;
}

// Source row y's part of a block, summed along x, straight into the open
// grid rows it reaches (openMutex_ held).
void BlockSums::addBlockRow(const Scratch& sc, std::uint32_t y)
{
    const std::size_t from = std::size_t(sc.clipped.front().cell) * 4, n = sc.clipped.size() * 4;
    const std::uint64_t* across = sc.across.data();
    std::uint64_t lo = std::uint64_t(y) * grid_.ys().step;
    const std::uint64_t hi = lo + grid_.ys().step;
    for (auto g = std::uint32_t(lo / grid_.ys().cell); lo < hi; ++g) {
        const std::uint64_t part = std::min(hi, (std::uint64_t(g) + 1) * grid_.ys().cell) - lo;
        lo += part;
        if (openWide_) {
            Sum* s = reinterpret_cast<Sum*>(openRow(g)) + from;
            for (std::size_t i = 0; i < n; ++i)
                s[i] += Sum(across[i]) * part;
        } else {
            std::uint64_t* s = reinterpret_cast<std::uint64_t*>(openRow(g)) + from;
            for (std::size_t i = 0; i < n; ++i)
                s[i] += across[i] * part;
        }
    }
}

// A block's own sums of grid rows first.., added to the open rows
// (openMutex_ held).
void BlockSums::addLocal(const Scratch& sc, std::uint32_t first, std::uint32_t rows)
{
    const std::size_t from = std::size_t(sc.clipped.front().cell) * 4, n = sc.clipped.size() * 4;
    if (openWide_) {
        // (a mirrored block's, in 128 bits)
        const Sum* local = sc.localWide.data();
        for (std::uint32_t r = 0; r < rows; ++r, local += n) {
            Sum* s = reinterpret_cast<Sum*>(openRow(first + r)) + from;
            for (std::size_t i = 0; i < n; ++i)
                s[i] += local[i];
        }
        return;
    }
    const std::uint64_t* local = sc.local.data();
    for (std::uint32_t r = 0; r < rows; ++r, local += n) {
        std::uint64_t* s = reinterpret_cast<std::uint64_t*>(openRow(first + r)) + from;
        for (std::size_t i = 0; i < n; ++i)
            s[i] += local[i];
    }
}

// A band of blocks is in down to source row `bottom`: the grid rows above it
// are complete, and go on as a row-read picture's do (openMutex_ held).
void BlockSums::finishBand(std::uint32_t bottom)
{
    grid_.setRowsSummed(bottom);
    const Footprints& ys = grid_.ys();
    while (openRows_ > 0 && grid_.gridRowsDone() < ys.targets &&
           (std::uint64_t(grid_.gridRowsDone()) + 1) * ys.cell <= std::uint64_t(bottom) * ys.step) {
        std::uint8_t* row = openRow(grid_.gridRowsDone());
        grid_.finishRow(openWide_ ? nullptr : reinterpret_cast<const std::uint64_t*>(row),
                  openWide_ ? reinterpret_cast<const Sum*>(row) : nullptr);
        std::memset(row, 0, openRowBytes_);  // for the grid row that takes its place in the ring
        --openRows_;
    }
}

