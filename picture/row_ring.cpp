#include "picture/row_ring.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace {
// The most rows and blocks waiting for the summing thread at once.
constexpr std::size_t kMostQueued = 4096;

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
}  // namespace

// Rows in flight between the reader and the summing thread: the reader's,
// the last distinct row, and those queued, about kBytesInFlight of the rows
// as the reader decodes them (4 to 32 rows; a ring of 10 rows of a
// 12000-pixel JPEG kept its decoder waiting), the buffers (8 bytes a pixel,
// whatever the layout) at most four times that. The sleeping side is woken
// when half of them are ready (make), not for each row: a wake-up costs
// more than summing a short row.
std::size_t RowRing::BuffersFor(std::size_t rowBytes, std::size_t bufferBytes)
{
    return std::clamp<std::size_t>(std::min(kBytesInFlight / rowBytes, 4 * kBytesInFlight / bufferBytes), 4, 32);
}

void RowRing::make(std::size_t count, std::size_t bytes)
{
    // The buffers there were are given back first, for the new ones to take
    // their place (a tiled page's blocks replace the ring of its rows).
    buffers_.clear();
    buffers_.shrink_to_fit();
    buffers_.assign(count, std::vector<std::uint64_t>((bytes + 7) / 8, 0));
    wake_ = std::max<std::size_t>(count / 2, 1);
    current_ = 0;
    previous_ = -1;
    summerWaits_ = readerWaits_ = readerWaitsQueue_ = false;
    queue_.clear();
    queued_ = 0;
    free_.clear();
    for (int i = int(count) - 1; i > 0; --i)
        free_.push_back(i);
    queuedSeen_.store(0, std::memory_order_relaxed);
    freeSeen_.store(free_.size(), std::memory_order_relaxed);
}

void RowRing::keepTwo()
{
    buffers_.resize(2);
    current_ = 0;
}

bool RowRing::hand(const Parcel& parcel)
{
    if (!summer_.joinable()) {
        try {
            summer_ = std::thread(&RowRing::sumBeside, this);
        } catch (const std::system_error&) {
            return false;
        }
    }
    std::unique_lock lock(mutex_);
    queue_.push_back(parcel);
    queuedSeen_.store(++queued_, std::memory_order_relaxed);
    if (summerWaits_ && queued_ >= wake_)
        rowsReady_.notify_one();
    if (parcel.buffer < 0) {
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

bool RowRing::busy()
{
    std::lock_guard lock(mutex_);
    return queued_ != 0;
}

// The summing thread: takes the parcels in order and hands each to its job,
// with the last distinct row to compare the next with.
void RowRing::sumBeside()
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
        const Parcel q = queue_.front();
        queue_.pop_front();
        queuedSeen_.store(--queued_, std::memory_order_relaxed);
        if (!q.job)
            return;
        lock.unlock();
        int freed = q.buffer;
        const std::uint8_t* bytes = q.kept ? q.kept : buffer(q.buffer) + q.block.at;
        if (q.job(owner_, bytes, q, before)) {
            // It becomes the row before; the one that was is given back
            // (a kept row holds no buffer).
            before = bytes;
            std::swap(freed, previous_);
        }
        lock.lock();
        if (freed >= 0)
            free_.push_back(freed);
        freeSeen_.store(free_.size(), std::memory_order_relaxed);
        if ((readerWaits_ && free_.size() >= wake_) || (readerWaitsQueue_ && queued_ <= kMostQueued / 2))
            buffersFree_.notify_one();
    }
}

void RowRing::finish()
{
    if (!summer_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Parcel{});
        queuedSeen_.store(++queued_, std::memory_order_relaxed);
        rowsReady_.notify_one();
    }
    summer_.join();
}

void RowRing::release()
{
    for (std::vector<std::uint64_t>& b : buffers_)
        std::vector<std::uint64_t>().swap(b);
}
