/*
 * Keeps one decode's running totals of work and memory against limits scaled from the file's size.
 * A charge first looks for a cancel or an earlier stop, then adds itself and compares the new
 * total with its limit; an overrun is latched, so later charges fail too. Progress maps a stage's
 * fraction onto a count that only rises.
 */
#include "picture/decode_control.h"

#include <algorithm>
#include <cmath>

namespace {
// At 7280 steps a byte, 1000 bytes give 7280000, raised to the work floor of 67108864; 100000
// bytes give 728000000, kept as it is.
std::int64_t Scaled(std::int64_t bytes, std::int64_t perByte, std::int64_t floor, std::int64_t ceiling)
{
    // bytes < 2^31 and perByte < 2^20: the product fits.
    return std::clamp(std::max<std::int64_t>(bytes, 0) * perByte, floor, ceiling);
}
}  // namespace

void DecodeControl::setBudget(std::int64_t fileBytes, std::int64_t workPerByte, std::int64_t memoryPerByte)
{
    workLimit_ = Scaled(fileBytes, workPerByte, kWorkFloor, kWorkCeiling);
    memoryLimit_ = Scaled(fileBytes, memoryPerByte, kMemoryFloor, kMemoryCeiling);
}

DecodeControl::Stop DecodeControl::why() const
{
    if (cancel.load(std::memory_order_relaxed))
        return Stop::Cancelled;
    return Stop(stop_.load(std::memory_order_relaxed));
}

bool DecodeControl::over(Stop stop)
{
    int none = int(Stop::None);
    // Succeeds only from None, so the first overrun stays the reason given.
    stop_.compare_exchange_strong(none, int(stop), std::memory_order_relaxed);
    return false;
}

bool DecodeControl::spend(std::int64_t units)
{
    if (stopped())
        return false;
    if (work_.fetch_add(units, std::memory_order_relaxed) + units > workLimit_.load(std::memory_order_relaxed))
        return over(Stop::Work);
    return true;
}

bool DecodeControl::take(std::int64_t bytes)
{
    if (stopped())
        return false;
    const std::int64_t held = memory_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (held > memoryLimit_.load(std::memory_order_relaxed)) {
        // A refused charge is undone here, as HeldMemory does not count it and so never gives it
        // back.
        memory_.fetch_sub(bytes, std::memory_order_relaxed);
        return over(Stop::Memory);
    }
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
    return true;
}

void DecodeControl::give(std::int64_t bytes) { memory_.fetch_sub(bytes, std::memory_order_relaxed); }

std::int64_t DecodeControl::workLeft() const
{
    return std::max<std::int64_t>(0, workLimit_.load(std::memory_order_relaxed) - work_.load(std::memory_order_relaxed));
}

std::int64_t DecodeControl::memoryLeft() const
{
    return std::max<std::int64_t>(0, memoryLimit_.load(std::memory_order_relaxed) - memory_.load(std::memory_order_relaxed));
}

void DecodeControl::setStage(double from, double to)
{
    stageFrom_ = from;
    stageTo_ = to;
    progress(0);
}

void DecodeControl::progress(double fraction)
{
    // In a stage from 0.5 to 1, a fraction of 0.5 is 0.75 of the whole: value is 750.
    const double whole = stageFrom_ + (stageTo_ - stageFrom_) * std::clamp(fraction, 0.0, 1.0);
    const int value = std::clamp(int(whole * kWhole), 0, kWhole);
    int seen = done.load(std::memory_order_relaxed);
    while (value > seen) {
        if (done.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
            if (onProgress)
                onProgress(*this);
            return;
        }
    }
}

bool HeldMemory::take(std::int64_t bytes)
{
    if (!control_ || !control_->take(bytes))
        return false;
    held_ += bytes;
    return true;
}

void HeldMemory::release()
{
    if (control_ && held_)
        control_->give(held_);
    // Zeroed so that the destructor, running after an explicit release, does not give the same
    // bytes back twice.
    held_ = 0;
}
