#include "picture/area_average.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>
#include <system_error>
#include <type_traits>

namespace srgb {
double Decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double Encode(double l)
{
    l = std::clamp(l, 0.0, 1.0);
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}

namespace {
std::vector<std::uint32_t> LinearTable(int codes)
{
    std::vector<std::uint32_t> t(static_cast<std::size_t>(codes));
    for (int i = 0; i < codes; ++i)
        t[std::size_t(i)] = std::uint32_t(std::lround(Decode(i / double(codes - 1)) * kLinearUnit));
    return t;
}
}  // namespace

const std::uint32_t* Linear8()
{
    static const std::vector<std::uint32_t> table = LinearTable(256);
    return table.data();
}

const std::uint32_t* Linear16()
{
    static const std::vector<std::uint32_t> table = LinearTable(65536);
    return table.data();
}

namespace {
// The nearest 8-bit code by the transfer function itself.
int NearestCode(double linear) { return std::clamp(int(std::lround(Encode(linear) * 255.0)), 0, 255); }

// Where each code begins: the least linear light (a double) that
// NearestCode turns into that code or more. The transfer function's inverse
// at the code's lower half step lands within a few doubles of it; stepping
// from there, one double at a time, to where NearestCode changes finds it
// exactly (the same doubles a halving search over all of them finds, at a
// twentieth of the power functions: the tables are made in every run, also
// the command line's for one small picture).
std::array<double, 256> CodeStarts()
{
    std::array<double, 256> starts{};
    for (int c = 1; c < 256; ++c) {
        double x = std::clamp(Decode((c - 0.5) / 255.0), 0.0, 1.0);
        while (NearestCode(x) < c)
            x = std::nextafter(x, 2.0);
        while (x > 0 && NearestCode(std::nextafter(x, -1.0)) >= c)
            x = std::nextafter(x, -1.0);
        starts[std::size_t(c)] = x;
    }
    return starts;
}
}  // namespace

// Every cell of every average is encoded, three channels each: the code
// where the light's 1/4096 step begins, then the few places where codes
// begin after it (one or two: a code is at least 1/3300 of light wide), give
// the same code as the power function, much faster.
int Encode8(double linear)
{
    constexpr int kSteps = 4096;
    static const std::array<double, 256> starts = CodeStarts();
    // NearestCode(i / kSteps), read off the code starts: the last code
    // starting at or below it.
    static const std::array<std::uint8_t, kSteps> first = [] {
        std::array<std::uint8_t, kSteps> t{};
        int code = 0;
        for (int i = 0; i < kSteps; ++i) {
            while (code < 255 && starts[std::size_t(code) + 1] <= double(i) / kSteps)
                ++code;
            t[std::size_t(i)] = std::uint8_t(code);
        }
        return t;
    }();
    if (!(linear > 0))
        return 0;
    if (linear >= 1)
        return 255;
    int code = first[std::size_t(linear * kSteps)];
    while (code < 255 && linear >= starts[std::size_t(code) + 1])
        ++code;
    return code;
}

// The 16-bit code is smooth in the square root of linear light, so a table of
// 4096 steps there, read between its entries, is within 0.02 of the exact
// code, and some ten times faster than the power function.
std::uint16_t Encode16(double l)
{
    constexpr int kSteps = 4096;
    static const std::vector<double> table = [] {
        std::vector<double> t(kSteps + 2);
        for (int i = 0; i <= kSteps + 1; ++i) {
            const double r = std::min(1.0, double(i) / kSteps);
            t[std::size_t(i)] = Encode(r * r) * 65535.0;
        }
        return t;
    }();
    const double at = std::sqrt(std::clamp(l, 0.0, 1.0)) * kSteps;
    const int i = std::min(int(at), kSteps);
    const double v = table[std::size_t(i)] + (at - i) * (table[std::size_t(i) + 1] - table[std::size_t(i)]);
    return std::uint16_t(std::min(65535.0, v + 0.5));
}
}  // namespace srgb

Footprints Footprints::Of(std::uint32_t sources, std::uint32_t targets)
{
    const std::uint32_t g = sources && targets ? std::gcd(sources, targets) : 1;
    return {sources, targets, targets / g, sources / g};
}

std::vector<AreaAverage::Span> AreaAverage::SpansOf(const Footprints& f)
{
    // Target pixel j covers [j * cell, (j + 1) * cell): the source pixels it
    // touches and how much of the first and the last.
    std::vector<Span> spans(f.targets);
    for (std::uint32_t j = 0; j < f.targets; ++j) {
        const std::uint64_t lo = std::uint64_t(j) * f.cell, hi = lo + f.cell;
        Span& s = spans[j];
        s.first = std::uint32_t(lo / f.step);
        s.last = std::uint32_t(std::min<std::uint64_t>((hi - 1) / f.step, f.sources - 1));
        s.firstUnits = std::min(hi, (std::uint64_t(s.first) + 1) * f.step) - lo;
        s.lastUnits = hi - std::uint64_t(s.last) * f.step;
    }
    return spans;
}

namespace {
std::atomic<AreaAverage::Threads> threadsChosen{AreaAverage::Threads::Auto};

// Below this many pixels a picture is summed where it is read: a thread and
// the hand-over of every row would cost more than they save.
constexpr std::uint64_t kBesideFrom = std::uint64_t(1) << 20;
// Nor a picture of rows shorter than this: handing a row over costs more
// than summing it (a picture 64 pixels wide and 65535 tall took twice as
// long on two threads).
constexpr std::uint32_t kBesideWidthFrom = 512;
// Rows in flight between the reader and the summing thread: the reader's,
// the last distinct row, and those queued, about kBesideBytes of the rows as
// the reader decodes them (4 to 32 rows; a ring of 10 rows of a 12000-pixel
// JPEG kept its decoder waiting), the buffers (8 bytes a pixel, whatever
// the layout) at most four times that. The sleeping side is woken when half
// of them are ready, not for each row: a wake-up costs more than summing a
// short row.
constexpr std::size_t kBesideBytes = std::size_t(1) << 20;
// The most rows and blocks waiting for the summing thread at once.
constexpr std::size_t kMostQueued = 4096;
std::size_t BuffersBeside(std::size_t rowBytes, std::size_t bufferBytes)
{
    return std::clamp<std::size_t>(std::min(kBesideBytes / rowBytes, 4 * kBesideBytes / bufferBytes), 4, 32);
}

// Before either side sleeps it watches the other for a while: a row comes
// every few tens of microseconds while a decoder runs, and waking a sleeping
// thread (a futex call on each side, an interrupt across cores) cost the
// reader a tenth of a 108 MP JPEG's decode. Long enough to cover the gap
// between two rows of a wide picture, short enough that a slow decoder's
// summing thread soon sleeps.
constexpr auto kWatchFor = std::chrono::microseconds(50);
template <class Ready>
bool Watch(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kWatchFor;
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

// Whether sums of up to `area` units of a pixel's colour times alpha (at most
// 2^24 times alphaMax each) fit in 64 bits.
bool FitsNarrow(unsigned __int128 area, unsigned alphaMax)
{
    return area * ((unsigned __int128)(1) << 24) * alphaMax < ((unsigned __int128)(1) << 64);
}
}  // namespace

void AreaAverage::SetThreads(Threads threads) { threadsChosen.store(threads); }

AreaAverage::~AreaAverage() { finishRows(); }

void AreaAverage::Sums::assign(std::size_t count, bool wideSums)
{
    wide = wideSums;
    if (wide) {
        full.assign(count, 0);
        narrow = {};
    } else {
        narrow.assign(count, 0);
        full = {};
    }
}

std::int64_t AreaAverage::Sums::bytes() const
{
    return std::int64_t(narrow.capacity() * sizeof(std::uint64_t) + full.capacity() * sizeof(Sum));
}

bool AreaAverage::start(const Footprints& x, const Footprints& y, bool alpha, Output output, std::size_t rowBytes)
{
    finishRows();
    openArena_.reset();
    if (x.sources == 0 || y.sources == 0 || x.targets == 0 || y.targets == 0 || x.targets > x.sources ||
        y.targets > y.sources || x.step == 0 || y.step == 0 || x.cell == 0 || y.cell == 0)
        return false;
    xs_ = x;
    ys_ = y;
    alpha_ = alpha;
    output_ = output;
    image_ = QImage();
    if (output != Output::None) {
        const QImage::Format format = output == Output::Codes8 ? (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32)
                                      : alpha                  ? QImage::Format_RGBA64
                                                               : QImage::Format_RGBX64;
        image_ = QImage(int(x.targets), int(y.targets), format);
        if (image_.isNull())
            return false;
    }
    spans_ = SpansOf(x);
    const Threads threads = threadsChosen.load();
    beside_ = threads == Threads::Two ||
              (threads == Threads::Auto && std::thread::hardware_concurrency() > 1 &&
               std::uint64_t(x.sources) * y.sources >= kBesideFrom && x.sources >= kBesideWidthFrom);
    const std::size_t bytes = std::max(rowBytes, std::size_t(x.sources) * 8);
    makeBuffers(beside_ ? BuffersBeside(std::max<std::size_t>(rowBytes, 1), bytes) : 2, bytes);
    previousValid_ = false;
    previous_ = -1;
    summerWaits_ = readerWaits_ = readerWaitsQueue_ = false;
    blocks_ = false;
    scattered_ = false;
    pixelsIn_ = 0;
    lost_ = false;
    rowsIn_ = 0;
    finished_ = false;
    rowSums_.assign(std::size_t(x.targets) * 4, 0);
    cellSince_.assign(x.targets, 0);
    y_ = outY_ = 0;
    levels_.clear();
    alphaMax_ = 65535;
    chooseWidths(65535);  // the widest any layout needs, until the first row says
    return true;
}

void AreaAverage::makeBuffers(std::size_t count, std::size_t bytes)
{
    // The buffers there were are given back first, for the new ones to take
    // their place (a tiled page's blocks replace the ring of its rows).
    buffers_.clear();
    buffers_.shrink_to_fit();
    buffers_.assign(count, std::vector<std::uint64_t>((bytes + 7) / 8, 0));
    wake_ = std::max<std::size_t>(count / 2, 1);
    current_ = 0;
    queue_.clear();
    queued_ = 0;
    free_.clear();
    for (int i = int(count) - 1; i > 0; --i)
        free_.push_back(i);
    queuedSeen_.store(0, std::memory_order_relaxed);
    freeSeen_.store(free_.size(), std::memory_order_relaxed);
}

bool AreaAverage::useBlocksFor(std::size_t blockBytes, std::uint32_t blockRows, unsigned alphaMax)
{
    if (rowsIn_ != 0 || blocks_ || finished_ || blockRows == 0)
        return false;
    // The sums as narrow as the layout allows, from now on (firstRow chooses
    // the same again).
    alphaMax_ = alphaMax;
    chooseWidths(alphaMax);
    openWide_ = sums_.wide;
    openRowBytes_ = std::size_t(xs_.targets) * 4 * (openWide_ ? sizeof(Sum) : sizeof(std::uint64_t));
    const std::int64_t ring = openBytes(blockRows);
    ringRows_ = std::uint32_t(ring / std::int64_t(openRowBytes_));
    // Two blocks at least while a second thread sums (the reader decodes the
    // next while the last is summed), up to about 2 MiB of them.
    const std::size_t count =
        beside_ ? std::clamp<std::size_t>(2 * kBesideBytes / std::max<std::size_t>(blockBytes, 1), 2, 8) : 1;
    try {
        makeBuffers(count, blockBytes);
        openArena_ = std::make_unique<LargeBuffer>(std::size_t(ring));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!openArena_->data())
        return false;
    std::memset(openArena_->data(), 0, std::size_t(ring));
    openRows_ = 0;
    lost_ = false;
    wake_ = 1;  // a block is worth a wake-up
    blocks_ = true;
    return true;
}

std::int64_t AreaAverage::scatteredBytes(unsigned alphaMax) const
{
    const bool wide = !FitsNarrow(Sum(xs_.cell) * ys_.cell, alphaMax);
    return std::int64_t(std::uint64_t(ys_.targets) * xs_.targets * 4 * (wide ? sizeof(Sum) : sizeof(std::uint64_t)));
}

bool AreaAverage::scatteredFor(unsigned alphaMax)
{
    if (rowsIn_ != 0 || blocks_ || finished_)
        return false;
    // Summed on the reader's own thread: a pass's rows are short, and spread
    // over the whole picture.
    beside_ = false;
    buffers_.resize(2);
    current_ = 0;
    alphaMax_ = alphaMax;
    chooseWidths(alphaMax);
    openWide_ = sums_.wide;
    openRowBytes_ = std::size_t(xs_.targets) * 4 * (openWide_ ? sizeof(Sum) : sizeof(std::uint64_t));
    ringRows_ = ys_.targets;
    const std::size_t ring = std::size_t(ringRows_) * openRowBytes_;
    try {
        openArena_ = std::make_unique<LargeBuffer>(ring);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!openArena_->data())
        return false;
    std::memset(openArena_->data(), 0, ring);
    openRows_ = ringRows_;
    blocks_ = scattered_ = true;
    pixelsIn_ = 0;
    return true;
}

bool AreaAverage::alsoAverageTo(QSize size)
{
    if (size.isEmpty() || std::uint32_t(size.width()) > xs_.targets || std::uint32_t(size.height()) > ys_.targets ||
        rowsIn_ != 0)
        return false;
    Level level;
    level.size = size;
    // The smallest earlier size that this one divides: its sums are whole
    // sums of that one's cells, and the fewest to add.
    std::uint32_t pw = xs_.targets, ph = ys_.targets;
    Sum parentArea = Sum(xs_.cell) * ys_.cell;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        const Level& l = levels_[i];
        if (l.size.width() % size.width() == 0 && l.size.height() % size.height() == 0 &&
            std::uint64_t(l.size.width()) * l.size.height() < std::uint64_t(pw) * ph) {
            level.parent = int(i);
            pw = std::uint32_t(l.size.width());
            ph = std::uint32_t(l.size.height());
            parentArea = l.area;
        }
    }
    level.xs = Footprints::Of(pw, std::uint32_t(size.width()));
    level.ys = Footprints::Of(ph, std::uint32_t(size.height()));
    level.spans = SpansOf(level.xs);
    level.area = parentArea * level.xs.cell * level.ys.cell;
    level.image = QImage(size, alpha_ ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (level.image.isNull())
        return false;
    levels_.push_back(std::move(level));
    chooseWidths(unsigned(alphaMax_));
    return true;
}

// The sums of each size in 64 bits where a whole cell of it fits there. A
// size's cells are at least as large as its parent's, so a narrow size has a
// narrow parent.
void AreaAverage::chooseWidths(unsigned alphaMax)
{
    const std::size_t width = std::size_t(xs_.targets) * 4;
    const bool wide = !FitsNarrow(Sum(xs_.cell) * ys_.cell, alphaMax);
    if (sums_.wide != wide || (wide ? sums_.full.size() : sums_.narrow.size()) != width)
        sums_.assign(width, wide);
    for (Level& l : levels_) {
        const std::size_t n = std::size_t(l.size.width()) * 4;
        const bool w = !FitsNarrow(l.area, alphaMax);
        if (l.sums.wide != w || (w ? l.sums.full.size() : l.sums.narrow.size()) != n) {
            l.sums.assign(n, w);
            l.across.assign(n, w);
        }
    }
}

// The first row's layout says how large alpha can be (every row of a picture
// comes in one layout): the sums are made as narrow as that allows.
void AreaAverage::firstRow(unsigned alphaMax, bool inRow)
{
    alphaMax_ = alphaMax;
    chooseWidths(alphaMax);
    // A reader that hands rows from its own memory to be copied (a 24-bit
    // BMP's rows straight from the file) does little for each: the hand-over
    // and the copy would cost more than the second thread saves. Its rows are
    // summed where they are read.
    if (beside_ && !inRow && threadsChosen.load() != Threads::Two) {
        beside_ = false;
        buffers_.resize(2);
    }
}

void AreaAverage::setPalette(const QRgb* colours, int count)
{
    const std::uint32_t* lin = srgb::Linear8();
    palette_.fill(0);
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < count ? colours[i] : qRgb(0, 0, 0);
        std::uint32_t* e = palette_.data() + 4 * i;
        e[0] = lin[qRed(c)], e[1] = lin[qGreen(c)], e[2] = lin[qBlue(c)], e[3] = 1;
    }
}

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

// A source row (`count` alike): summed along x unless it is the row before
// again (flat areas of drawings and logos; every byte compared), then into
// the grid rows it reaches. Nothing once the decode is to stop.
AreaAverage::Took AreaAverage::sumRow(const std::uint8_t* bytes, const std::uint8_t* before, std::uint32_t count,
                                      std::size_t used, Reduce reduce)
{
    if (stopped())
        return Took::Stopped;
    if (before && std::memcmp(bytes, before, used) == 0) {
        addAlongY(count);
        return Took::Same;
    }
    (this->*reduce)(bytes, before);
    addAlongY(count);
    return Took::New;
}

void AreaAverage::sumHere(const unsigned char* bytes, std::uint32_t count, std::size_t used, Reduce reduce)
{
    unsigned char* before = buffer(1 - current_);
    if (sumRow(bytes, previousValid_ ? before : nullptr, count, used, reduce) != Took::New)
        return;
    if (bytes == row())
        current_ = 1 - current_;  // this row becomes the one before
    else
        std::memcpy(before, bytes, used);
    previousValid_ = true;
}

// The reader's side of the queue: its row (copied into its buffer, when it
// was decoded elsewhere) goes to the summing thread.
void AreaAverage::hand(const unsigned char* bytes, std::uint32_t count, std::size_t used, Reduce reduce, bool kept)
{
    if (kept) {
        if (!enqueue(Queued{reduce, nullptr, -1, bytes, count, used, {}}))
            sumHere(bytes, count, used, reduce);
        return;
    }
    if (bytes != row())
        std::memcpy(row(), bytes, used);
    if (!enqueue(Queued{reduce, nullptr, current_, nullptr, count, used, {}}))
        sumHere(row(), count, used, reduce);
}

// Hands the reader's buffer to the summing thread, started with the first,
// and takes a free buffer for the next, waiting while the summing thread is
// behind. False when no thread is to be had: the caller sums here, as for a
// small picture.
bool AreaAverage::enqueue(const Queued& queued)
{
    if (!summer_.joinable()) {
        try {
            summer_ = std::thread(&AreaAverage::sumBeside, this);
        } catch (const std::system_error&) {
            beside_ = false;
            return false;
        }
    }
    std::unique_lock lock(mutex_);
    queue_.push_back(queued);
    queuedSeen_.store(++queued_, std::memory_order_relaxed);
    if (summerWaits_ && queued_ >= wake_)
        rowsReady_.notify_one();
    if (queued.buffer < 0) {
        // A kept row: the reader's buffer stays its own, but no more than
        // kMostQueued rows wait (a reader that only hands out rows would
        // otherwise queue every one). Once they do, the reader waits for
        // half of them to be summed, not for each.
        if (queued_ < kMostQueued)
            return true;
        while (queued_ > kMostQueued / 2) {
            if (summerWaits_)
                rowsReady_.notify_one();
            lock.unlock();
            Watch([this] { return queuedSeen_.load(std::memory_order_relaxed) <= kMostQueued / 2; });
            lock.lock();
            if (queued_ <= kMostQueued / 2)
                break;
            readerWaitsQueue_ = true;
            buffersFree_.wait(lock);
            readerWaitsQueue_ = false;
        }
        return true;
    }
    while (free_.empty()) {
        if (summerWaits_)
            rowsReady_.notify_one();
        lock.unlock();
        Watch([this] { return freeSeen_.load(std::memory_order_relaxed) > 0; });
        lock.lock();
        if (!free_.empty())
            break;
        readerWaits_ = true;
        buffersFree_.wait(lock);
        readerWaits_ = false;
    }
    current_ = free_.back();
    free_.pop_back();
    freeSeen_.store(free_.size(), std::memory_order_relaxed);
    return true;
}

// The summing thread: takes the rows in order and sums them as sumHere does,
// keeping the last distinct row to compare the next with. Once the decode is
// to stop, it only gives the buffers back.
void AreaAverage::sumBeside()
{
    const std::uint8_t* before = nullptr;  // the last distinct row: buffers_[previous_], or a kept row
    std::unique_lock lock(mutex_);
    for (;;) {
        while (queued_ == 0) {
            if (readerWaits_ || readerWaitsQueue_)
                buffersFree_.notify_one();
            lock.unlock();
            Watch([this] { return queuedSeen_.load(std::memory_order_relaxed) > 0; });
            lock.lock();
            if (queued_ != 0)
                break;
            summerWaits_ = true;
            rowsReady_.wait(lock);
            summerWaits_ = false;
        }
        const Queued q = queue_.front();
        queue_.pop_front();
        queuedSeen_.store(--queued_, std::memory_order_relaxed);
        if (!q.reduce && !q.sumBlock)
            return;
        lock.unlock();
        int freed = q.buffer;
        if (q.sumBlock) {
            if (!stopped())
                (this->*q.sumBlock)(buffer(q.buffer) + q.block.at, q.block);
        } else if (!stopped()) {
            const std::uint8_t* bytes = q.kept ? q.kept : buffer(q.buffer);
            const Took took = sumRow(bytes, before, q.count, q.used, q.reduce);
            if (took == Took::New) {
                // It becomes the row before; the one that was is given back
                // (a kept row holds no buffer).
                before = bytes;
                std::swap(freed, previous_);
            }
        }
        lock.lock();
        if (freed >= 0)
            free_.push_back(freed);
        freeSeen_.store(free_.size(), std::memory_order_relaxed);
        if ((readerWaits_ && free_.size() >= wake_) || (readerWaitsQueue_ && queued_ <= kMostQueued / 2))
            buffersFree_.notify_one();
    }
}

void AreaAverage::finishRows()
{
    // A scattered picture's grid rows are complete once its last pixel is in.
    if (scattered_ && !finished_ && !stopped() && pixelsIn_ == std::uint64_t(xs_.sources) * ys_.sources) {
        std::lock_guard lock(openMutex_);
        finishBand(ys_.sources);
    }
    finished_ = true;
    if (summer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(Queued{});
            queuedSeen_.store(++queued_, std::memory_order_relaxed);
            rowsReady_.notify_one();
        }
        summer_.join();
    }
    // No row is taken from now on: what took them is given back before the
    // results are read (and turned, or converted, by the reader).
    for (std::vector<std::uint64_t>& b : buffers_)
        std::vector<std::uint64_t>().swap(b);
    for (Scratch& sc : scratch_)
        sc = Scratch{};
    openArena_.reset();
}

void AreaAverage::addAlongY(std::uint32_t rows)
{
    // Source rows y_ .. y_ + rows - 1 cover [y_ * step, (y_ + rows) * step);
    // each grid row they reach takes its part, once it ends.
    rows = std::min(rows, ys_.sources - y_);
    const std::uint64_t total = ys_.cell * ys_.targets;
    const std::uint64_t hi = std::min((std::uint64_t(y_) + rows) * ys_.step, total);
    for (std::uint64_t edge = std::uint64_t(outY_ + 1) * ys_.cell; edge <= hi && outY_ < ys_.targets;
         edge += ys_.cell)
        closeGridRow(edge);
    y_ += rows;
}

// The grid row ends at `edge` (units along y): each cell's value is added
// for the units it lasted, the row is finished, and the next begins empty.
void AreaAverage::closeGridRow(std::uint64_t edge)
{
    const std::uint32_t n = xs_.targets;
    auto close = [&](auto* sums) {
        using T = std::remove_pointer_t<decltype(sums)>;
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint64_t units = edge - cellSince_[j];
            const std::uint64_t* cell = rowSums_.data() + std::size_t(j) * 4;
            T* sum = sums + std::size_t(j) * 4;
            for (int k = 0; k < 4; ++k)
                sum[k] += T(cell[k]) * units;
            cellSince_[j] = edge;
        }
    };
    if (sums_.wide)
        close(sums_.full.data());
    else
        close(sums_.narrow.data());
    finishRow(sums_.wide ? nullptr : sums_.narrow.data(), sums_.wide ? sums_.full.data() : nullptr);
    if (sums_.wide)
        std::fill(sums_.full.begin(), sums_.full.end(), Sum(0));
    else
        std::fill(sums_.narrow.begin(), sums_.narrow.end(), std::uint64_t(0));
}

void AreaAverage::finishRow(const std::uint64_t* narrow, const Sum* wide)
{
    auto finish = [&](auto* row) {
        if (output_ != Output::None) {
            // Every grid pixel covers cell x cell units, and alpha counts up to alphaMax_.
            const Sum area = Sum(xs_.cell) * ys_.cell;
            if (output_ == Output::Codes8)
                encode(row, area, reinterpret_cast<QRgb*>(image_.scanLine(int(outY_))), xs_.targets);
            else
                encode(row, area, reinterpret_cast<QRgba64*>(image_.scanLine(int(outY_))), xs_.targets);
        }
        for (std::size_t i = 0; i < levels_.size(); ++i)
            if (levels_[i].parent < 0)
                addToLevel(i, row);
    };
    if (wide)
        finish(wide);
    else
        finish(narrow);
    ++outY_;
}

// The clipped spans of the grid cells that source columns left ..
// left + width - 1 reach: a cell's first and last pixels inside the block,
// and the units of each that lie in the cell.
void AreaAverage::clipSpans(std::uint32_t left, std::uint32_t width, Scratch& sc) const
{
    const std::uint64_t step = xs_.step, cell = xs_.cell;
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
        c.first = std::max(spans_[j].first, left);
        c.last = std::min(spans_[j].last, right);
        c.firstUnits = units(c.first, j);
        c.lastUnits = units(c.last, j);
        sc.clipped.push_back(c);
    }
    sc.across.resize(sc.clipped.size() * 4);
}

std::int64_t AreaAverage::openBytes(std::uint32_t rows) const
{
    // The rows a block reaches, and one a band before it left open.
    const std::uint64_t gridRows = std::min<std::uint64_t>(std::uint64_t(rows) * ys_.step / ys_.cell + 3, ys_.targets);
    return std::int64_t(gridRows * xs_.targets * 4 * (sums_.wide ? sizeof(Sum) : sizeof(std::uint64_t)));
}

// Makes sure grid rows up to `last` are open: false when the ring holds
// fewer (blocks taller than useBlocks was told) (openMutex_ held).
bool AreaAverage::openGridRows(std::uint32_t last)
{
    last = std::min(last, ys_.targets - 1);
    if (last < outY_ || last - outY_ >= ringRows_)
        return false;
    openRows_ = std::max(openRows_, last - outY_ + 1);
    return true;
}

bool AreaAverage::openBlock(const Block& b)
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
void AreaAverage::addBlockRow(const Scratch& sc, std::uint32_t y)
{
    const std::size_t from = std::size_t(sc.clipped.front().cell) * 4, n = sc.clipped.size() * 4;
    const std::uint64_t* across = sc.across.data();
    std::uint64_t lo = std::uint64_t(y) * ys_.step;
    const std::uint64_t hi = lo + ys_.step;
    for (auto g = std::uint32_t(lo / ys_.cell); lo < hi; ++g) {
        const std::uint64_t part = std::min(hi, (std::uint64_t(g) + 1) * ys_.cell) - lo;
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
void AreaAverage::addLocal(const Scratch& sc, std::uint32_t first, std::uint32_t rows)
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

// Whether the reader should sum its block, reaching grid row `lastRow`,
// itself: the summing thread has blocks waiting, and the ring holds the
// block's rows already (the reader may be a band or more ahead of the
// summing thread, which completes the rows before them).
bool AreaAverage::readerMaySum(std::uint32_t lastRow)
{
    {
        std::lock_guard lock(mutex_);
        if (queued_ == 0)
            return false;
    }
    std::lock_guard lock(openMutex_);
    return std::min(lastRow, ys_.targets - 1) - outY_ < ringRows_;
}

// A band of blocks is in down to source row `bottom`: the grid rows above it
// are complete, and go on as a row-read picture's do (openMutex_ held).
void AreaAverage::finishBand(std::uint32_t bottom)
{
    y_ = bottom;
    while (openRows_ > 0 && outY_ < ys_.targets &&
           (std::uint64_t(outY_) + 1) * ys_.cell <= std::uint64_t(bottom) * ys_.step) {
        std::uint8_t* row = openRow(outY_);
        finishRow(openWide_ ? nullptr : reinterpret_cast<const std::uint64_t*>(row),
                  openWide_ ? reinterpret_cast<const Sum*>(row) : nullptr);
        std::memset(row, 0, openRowBytes_);  // for the grid row that takes its place in the ring
        --openRows_;
    }
}

template <class P>
void AreaAverage::addToLevel(std::size_t index, const P* parentRow)
{
    Level& l = levels_[index];
    if (l.sums.wide)
        addToLevelAs(index, parentRow, l.across.full.data(), l.sums.full.data());
    else if constexpr (std::is_same_v<P, std::uint64_t>)
        addToLevelAs(index, parentRow, l.across.narrow.data(), l.sums.narrow.data());
    // (a narrow size never has a wide parent: its cells are larger)
}

template <class P, class T>
void AreaAverage::addToLevelAs(std::size_t index, const P* parentRow, T* acrossRow, T* sums)
{
    Level& l = levels_[index];
    const std::size_t width = std::size_t(l.size.width());
    const std::size_t n = width * 4;
    // A size as wide as its parent (the preview of a picture as wide as the
    // grid) takes the parent's row as it is.
    if (l.xs.sources == l.xs.targets) {
        for (std::size_t i = 0; i < n; ++i)
            acrossRow[i] = T(parentRow[i]);
    } else if (l.xs.step == 1) {
        // A size that divides its parent's width: each cell the sum of whole pixels.
        for (std::size_t j = 0; j < width; ++j) {
            const Span& sp = l.spans[j];
            T out[4] = {0, 0, 0, 0};
            for (std::uint32_t i = sp.first; i <= sp.last; ++i)
                for (int k = 0; k < 4; ++k)
                    out[k] += T(parentRow[std::size_t(i) * 4 + std::size_t(k)]);
            std::copy(out, out + 4, acrossRow + j * 4);
        }
    } else {
        for (std::size_t j = 0; j < width; ++j) {
            const Span& sp = l.spans[j];
            const P* p = parentRow + std::size_t(sp.first) * 4;
            T* out = acrossRow + j * 4;
            for (int k = 0; k < 4; ++k)
                out[k] = T(p[k]) * sp.firstUnits;
            if (sp.last == sp.first)
                continue;
            T whole[4] = {0, 0, 0, 0};
            for (std::uint32_t i = sp.first + 1; i < sp.last; ++i)
                for (int k = 0; k < 4; ++k)
                    whole[k] += T(parentRow[std::size_t(i) * 4 + std::size_t(k)]);
            const P* end = parentRow + std::size_t(sp.last) * 4;
            for (int k = 0; k < 4; ++k)
                out[k] += whole[k] * l.xs.step + T(end[k]) * sp.lastUnits;
        }
    }
    // The parent row covers [y * step, (y + 1) * step) of this size's rows.
    std::uint64_t lo = std::uint64_t(l.y) * l.ys.step;
    const std::uint64_t hi = lo + l.ys.step;
    while (lo < hi && l.outY < std::uint32_t(l.size.height())) {
        const std::uint64_t edge = std::uint64_t(l.outY + 1) * l.ys.cell;
        const std::uint64_t part = std::min(hi, edge) - lo;
        if (l.fresh)
            for (std::size_t i = 0; i < n; ++i)
                sums[i] = acrossRow[i] * part;
        else if (part == 1)
            for (std::size_t i = 0; i < n; ++i)
                sums[i] += acrossRow[i];
        else
            for (std::size_t i = 0; i < n; ++i)
                sums[i] += acrossRow[i] * part;
        l.fresh = false;
        lo += part;
        if (lo == edge) {
            encode(static_cast<const T*>(sums), l.area, reinterpret_cast<QRgb*>(l.image.scanLine(int(l.outY))), width);
            for (std::size_t c = index + 1; c < levels_.size(); ++c)
                if (levels_[c].parent == int(index))
                    addToLevel(c, static_cast<const T*>(sums));
            l.fresh = true;
            ++l.outY;
        }
    }
    ++l.y;
}

template <class Pixel, class T>
void AreaAverage::encode(const T* sums, Sum area, Pixel* out, std::size_t count) const
{
    constexpr bool k8 = std::is_same_v<Pixel, QRgb>;
    constexpr unsigned kMax = k8 ? 255 : 65535;
    const Sum full = area * alphaMax_;
    // Alpha rounded half up, in integers: exactly one half covered is 128 of
    // 255 (32768 of 65535), a hair less is 127 (32767). In 64 bits where the
    // numerator fits there.
    const bool narrow = 2 * Sum(kMax) * full + full < (Sum(1) << 64);
    const std::uint64_t full64 = std::uint64_t(full);
    for (std::size_t j = 0; j < count; ++j, sums += 4) {
        // A cell summing to what the one before it did (the flat areas of
        // logos and drawings) is the same pixel: the rounding, a division
        // and three codes, is the dearest part of a small size's row.
        if (j > 0 && sums[0] == sums[-4] && sums[1] == sums[-3] && sums[2] == sums[-2] && sums[3] == sums[-1]) {
            out[j] = out[j - 1];
            continue;
        }
        const T a = sums[3];
        const unsigned alpha = !alpha_ ? kMax
                               : narrow ? unsigned((2 * std::uint64_t(kMax) * std::uint64_t(a) + full64) / (2 * full64))
                                        : unsigned((2 * Sum(kMax) * a + full) / (2 * full));
        if (alpha == 0 || a == 0) {
            out[j] = Pixel{};
            continue;
        }
        // The colour is the alpha-weighted mean: its sums over the sum of
        // alpha. Both are exact; the quotient is taken in doubles, whose 53
        // bits are far more than a code's step needs.
        const double scale = 1.0 / (double(a) * srgb::kLinearUnit);
        double l[3];
        for (int k = 0; k < 3; ++k)
            l[k] = double(sums[k]) * scale;
        if constexpr (k8)
            out[j] = qRgba(srgb::Encode8(l[0]), srgb::Encode8(l[1]), srgb::Encode8(l[2]), int(alpha));
        else
            out[j] = QRgba64::fromRgba64(srgb::Encode16(l[0]), srgb::Encode16(l[1]), srgb::Encode16(l[2]),
                                         std::uint16_t(alpha));
    }
}

QList<QImage> AreaAverage::alsoImages() const
{
    QList<QImage> images;
    if (!complete())
        return images;
    for (const Level& l : levels_)
        images.append(l.image);
    return images;
}
