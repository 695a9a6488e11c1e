/*
 * Scales progress within a stage to the whole decode, and only ever raises `done`.
 */
#include "picture/decode_control.h"

#include <algorithm>

void DecodeControl::setStage(double from, double to)
{
    stageFrom_ = from;
    stageTo_ = to;
    progress(0);
}

void DecodeControl::progress(double fraction)
{
    const double whole = stageFrom_ + (stageTo_ - stageFrom_) * std::clamp(fraction, 0.0, 1.0);
    // Halfway through a stage from 0.5 to 1 gives 750.
    const int value = std::clamp(int(whole * kWhole), 0, kWhole);
    int seen = done.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so this retries only while `done` is still lower.
    while (value > seen) {
        if (done.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
            if (onProgress)
                onProgress(*this);
            return;
        }
    }
}
