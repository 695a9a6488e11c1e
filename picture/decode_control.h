#pragma once
// How far one decode has come, and whether it is to stop.
//
// A decode runs in a process of its own, under the kernel's memory and time
// limits (the program's side of it), so what a file may cost is not
// predicted here: this is only the decode's progress and its 取消. Every
// reader, and the area average under it, asks stopped() where it works (each
// row, tile, scan, pass, band and icon entry, and inside libjpeg's and
// libpng's loops), so that 取消 stops a decode at once wherever it is.
//
// The decoding thread reports; any thread may cancel.
#include <atomic>
#include <functional>

class DecodeControl {
public:
    // Set by any thread: the decode stops where it next asks.
    std::atomic<bool> cancel{false};
    // Parts of kWhole of the decode done, for a progress bar.
    std::atomic<int> done{0};
    static constexpr int kWhole = 1000;

    // Whether the decode is to stop (取消 was pressed).
    bool stopped() const { return cancel.load(std::memory_order_relaxed); }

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
    double stageFrom_ = 0, stageTo_ = 1;
};
