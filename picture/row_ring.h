#pragma once
// The buffers a reader decodes its rows into, and their hand-over to a
// second thread that sums them while the reader decodes the next.
//
// On one thread there are two buffers: the reader's, and the last distinct
// row, kept to compare the next with. With a second thread there are a few
// more (4 to 32, about 1 MiB of rows as the reader decodes them): the reader
// fills one and hands it over as a parcel, takes a free one for the next
// row, and waits only when none is free; the summing thread takes the
// parcels in order, keeps the last distinct row, and gives the others back.
// A parcel may also be a block of a tiled picture (in its buffer), or a row
// that stays where the reader keeps it (no buffer, no copy).
//
// What a parcel means is its job's business (area_average.cpp): this file
// knows only buffers, the queue and the waking of either side; the sums know
// nothing of threads.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Where a block lies: in the picture, its rows `stride` bytes apart, and
// where in its buffer it begins.
struct PictureBlock {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    std::size_t stride = 0;
    std::size_t at = 0;
};

class RowRing {
public:
    // About this many bytes of rows are in flight beside the reader.
    static constexpr std::size_t kBytesInFlight = std::size_t(1) << 20;
    // How many buffers of `bufferBytes` for rows of `rowBytes` as decoded.
    static std::size_t BuffersFor(std::size_t rowBytes, std::size_t bufferBytes);

    struct Parcel;
    // How the summing thread sums a parcel: `bytes` where it lies, `before`
    // the last distinct row (null at first). True when the parcel becomes
    // that row: its buffer is kept until a later row takes its place.
    using Job = bool (*)(void* owner, const std::uint8_t* bytes, const Parcel& parcel, const std::uint8_t* before);
    struct Parcel {
        Job job = nullptr;  // null: no more parcels, the thread ends
        int buffer = 0;     // -1: a kept row, at `kept`
        const std::uint8_t* kept = nullptr;
        std::uint32_t count = 0;  // rows alike
        std::size_t used = 0;     // a row's bytes
        PictureBlock block;
    };

    // `owner` is handed to every job.
    explicit RowRing(void* owner) : owner_(owner) {}
    ~RowRing() { finish(); }
    RowRing(const RowRing&) = delete;
    RowRing& operator=(const RowRing&) = delete;

    // `count` buffers of `bytes` each (8-byte aligned), the first the
    // reader's, the rest free. Given back first, for the new ones to take
    // their place. Before the first parcel only.
    void make(std::size_t count, std::size_t bytes);
    // Back to the two buffers of one thread (before the first parcel).
    void keepTwo();
    // Wake the sleeping side once this many parcels or buffers are ready
    // (half the buffers, unless told).
    void setWake(std::size_t wake) { wake_ = wake; }

    // The reader's buffer, and any by its index.
    unsigned char* row() { return buffer(current_); }
    unsigned char* buffer(int index) { return reinterpret_cast<unsigned char*>(buffers_[std::size_t(index)].data()); }
    int current() const { return current_; }
    std::size_t bufferBytes() const { return buffers_.empty() ? 0 : buffers_[0].size() * 8; }
    // On one thread: the other buffer (the row before), and the two swapped.
    unsigned char* other() { return buffer(1 - current_); }
    void swapTwo() { current_ = 1 - current_; }

    // Hands a parcel to the summing thread, started with the first; a
    // parcel in the reader's buffer (buffer == current()) gives it away,
    // and the reader takes a free one, waiting while the summing thread is
    // behind. False when no thread is to be had: the caller sums here.
    bool hand(const Parcel& parcel);
    // Whether the summing thread has parcels waiting.
    bool busy();
    // Whether a summing thread runs (until finish()).
    bool running() const { return summer_.joinable(); }
    // Waits for every parcel handed to be summed; the thread ends.
    void finish();
    // Gives the buffers back (after finish()).
    void release();

private:
    void sumBeside();

    void* const owner_;
    std::vector<std::vector<std::uint64_t>> buffers_;  // 8-byte aligned rows
    int current_ = 0;                                  // the reader's
    std::thread summer_;
    std::mutex mutex_;
    std::condition_variable rowsReady_, buffersFree_;
    std::deque<Parcel> queue_;  // rows and blocks handed, in order
    std::size_t queued_ = 0;    // its size
    std::vector<int> free_;
    // queued_ and free_.size(), read without the lock by a side watching
    // for the other before it sleeps; each on a cache line of its own, so
    // that the watching does not take the lock's line from the other side.
    alignas(64) std::atomic<std::size_t> queuedSeen_{0};
    alignas(64) std::atomic<std::size_t> freeSeen_{0};
    alignas(64) bool summerWaits_ = false;
    bool readerWaits_ = false;       // for a free buffer
    bool readerWaitsQueue_ = false;  // for the queue to shorten (kept rows)
    std::size_t wake_ = 1;           // parcels or buffers that wake the other side
    int previous_ = -1;              // the summing thread's row before, when in a buffer
};
