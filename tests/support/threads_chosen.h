#pragma once
// Sums every picture decoded while it lives on one thread, or on two, then
// goes back to the program's own choice.
#include "picture/area_average.h"

struct ThreadsChosen {
    explicit ThreadsChosen(AreaAverage::Threads threads) { AreaAverage::SetThreads(threads); }
    ~ThreadsChosen() { AreaAverage::SetThreads(AreaAverage::Threads::Auto); }
    ThreadsChosen(const ThreadsChosen&) = delete;
    ThreadsChosen& operator=(const ThreadsChosen&) = delete;
};
