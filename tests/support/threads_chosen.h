#pragma once
// Sums every picture decoded while it lives on one thread, or on two, then
// goes back to the program's own choice; DecodedWith, one decode so.
#include "picture/area_average.h"
#include "picture/picture.h"

#include <QByteArray>

struct ThreadsChosen {
    explicit ThreadsChosen(AreaAverage::Threads threads) { AreaAverage::SetThreads(threads); }
    ~ThreadsChosen() { AreaAverage::SetThreads(AreaAverage::Threads::Auto); }
    ThreadsChosen(const ThreadsChosen&) = delete;
    ThreadsChosen& operator=(const ThreadsChosen&) = delete;
};

// What `bytes` decode to, summed as `threads` says.
inline Picture DecodedWith(AreaAverage::Threads threads, const QByteArray& bytes)
{
    ThreadsChosen chosen(threads);
    return DecodePicture(bytes);
}
