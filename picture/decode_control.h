#pragma once
// What one decode may spend, how far it has come, and whether it is to stop.
//
// A file's header is a claim, not a fact: a few hundred bytes may claim a
// picture of 16384 x 16384, one scan repeated a thousand times, or a thousand
// icon entries sharing one image. So every decode gets one budget, made from
// the file's real size before any reader runs (DecodePicture):
//  - work, in pixel steps (a pixel decoded by a library, a pixel summed by the
//    average, a pixel refined by one more scan or pass): at most the file's
//    bytes times its format's largest expansion (each reader states it once,
//    beside its code), never less than kWorkFloor, never more than kWorkCeiling;
//  - memory, in bytes held at once: at most kMemoryPerByte for each byte of the
//    file (more for a format that must hold what its bytes code, stated beside
//    its reader), never less than kMemoryFloor (what any streamed picture
//    needs), never more than kMemoryCeiling.
// Every reader, and every library under it, charges the budget where it works
// and where it allocates. A charge over the budget stops the decode, which
// then refuses the file; a charge is also where 取消 is seen, so every place
// that spends is a place that stops.
//
// The decoding thread charges and reports; any thread may cancel. The counters
// are atomic, so that more than one thread of a decode may charge them.
#include <atomic>
#include <functional>
#include <cstdint>

class DecodeControl {
public:
    // Set by any thread: the decode stops at its next charge.
    std::atomic<bool> cancel{false};
    // Parts of kWhole of the decode done, for a progress bar.
    std::atomic<int> done{0};
    static constexpr int kWhole = 1000;

    static constexpr std::int64_t kWorkFloor = std::int64_t(64) << 20;
    static constexpr std::int64_t kWorkCeiling = std::int64_t(1) << 36;
    static constexpr std::int64_t kMemoryPerByte = 64;
    static constexpr std::int64_t kMemoryFloor = std::int64_t(16) << 20;
    static constexpr std::int64_t kMemoryCeiling = std::int64_t(2304) << 20;

    enum class Stop { None, Cancelled, Work, Memory };

    // The budget for a file of `fileBytes` bytes whose format gives at most
    // `workPerByte` pixel steps a byte and may hold `memoryPerByte` bytes for
    // each. Before it is set, the ceilings hold.
    void setBudget(std::int64_t fileBytes, std::int64_t workPerByte, std::int64_t memoryPerByte = kMemoryPerByte);

    // Charges `units` pixel steps; false when the decode is to stop (now or
    // earlier: cancelled, or over either budget).
    bool spend(std::int64_t units);
    // Charges `bytes` about to be allocated and held; false as for spend().
    bool take(std::int64_t bytes);
    // Gives back bytes taken earlier and freed.
    void give(std::int64_t bytes);
    // Whether the decode is to stop, and why.
    bool stopped() const { return why() != Stop::None; }
    Stop why() const;

    std::int64_t workLeft() const;
    std::int64_t memoryLeft() const;
    std::int64_t memoryHeld() const { return memory_.load(std::memory_order_relaxed); }
    std::int64_t workSpent() const { return work_.load(std::memory_order_relaxed); }
    // The most memory held at once so far.
    std::int64_t memoryPeak() const { return peak_.load(std::memory_order_relaxed); }

    // Progress: the reader divides its decode into stages (scans, passes,
    // entries, then the rows into the average); progress(f) is the fraction
    // f of the current stage [from, to) of the whole. Never goes back.
    void setStage(double from, double to);
    void progress(double fraction);
    // Called on the decoding thread each time `done` moves on; tests use it to
    // press 取消 at a chosen point of a decode.
    std::function<void(DecodeControl&)> onProgress;
    // The current stage, for a reader run inside another's stage (a PNG in an
    // icon) to divide it rather than replace it.
    double stageFrom() const { return stageFrom_; }
    double stageTo() const { return stageTo_; }

private:
    bool over(Stop stop);

    std::atomic<std::int64_t> workLimit_{kWorkCeiling};
    std::atomic<std::int64_t> memoryLimit_{kMemoryCeiling};
    std::atomic<std::int64_t> work_{0};
    std::atomic<std::int64_t> memory_{0};
    std::atomic<std::int64_t> peak_{0};
    std::atomic<int> stop_{int(Stop::None)};
    double stageFrom_ = 0, stageTo_ = 1;
};

// Memory taken from a decode's budget for as long as it lives.
class HeldMemory {
public:
    HeldMemory() = default;
    explicit HeldMemory(DecodeControl& control) : control_(&control) {}
    ~HeldMemory() { release(); }
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;

    // Takes `bytes` more; false (nothing taken) when over the budget.
    bool take(std::int64_t bytes);
    void release();

private:
    DecodeControl* control_ = nullptr;
    std::int64_t held_ = 0;
};
