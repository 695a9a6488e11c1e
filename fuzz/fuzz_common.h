#pragma once
// What the fuzz targets share: a Qt application on the offscreen platform,
// made once, and a pixel limit low enough to keep every input fast.
#include "picture/area_average.h"
#include "picture/decode_control.h"
#include "picture/picture.h"

#include <QApplication>
#include <QImage>

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz {


inline void StartApplication()
{
    static int argc = 1;
    static char name[] = "vantrel_fuzz";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

// Reads every pixel, so that a wrong size or stride shows up under ASan.
inline std::uint32_t Touch(const QImage& image)
{
    std::uint32_t sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            sum += line[x];
    }
    return sum;
}


// A reader's result: a picture or a reason, never both; a picture's image
// of the size its full size gives, and every icon size there; then every
// pixel read.
inline void Check(const Picture& picture)
{
    if (picture.isNull() == picture.error.isEmpty())
        __builtin_trap();
    if (picture.isNull())
        return;
    if (picture.images.isEmpty()) {
        if (picture.image.size() != ReducedDecodeSize(picture.fullSize) || picture.averages.isEmpty())
            __builtin_trap();
        for (const QImage& average : picture.averages) {
            if (average.width() > picture.fullSize.width() || average.height() > picture.fullSize.height())
                __builtin_trap();
            Touch(average);
        }
    }
    Touch(picture.image);
}

// The same bytes summed with a second thread beside the reader, as a large
// picture's are (small ones, as fuzz inputs are, are summed on the reader's
// own): where both decode, the same picture bit for bit. (The second may be
// refused where the first is not: its rows in flight cost budget.)
inline void CheckBeside(const QByteArray& bytes, const Picture& one)
{
    if (one.isNull())
        return;
    AreaAverage::SetThreads(AreaAverage::Threads::Two);
    DecodeControl control;
    DecodeOptions options;
    options.control = &control;
    control.setBudget(bytes.size(), 0);
    const Picture two = DecodePicture(bytes, options);
    AreaAverage::SetThreads(AreaAverage::Threads::Auto);
    if (two.isNull())
        return;
    if (two.fullSize != one.fullSize || two.image != one.image || two.averages != one.averages ||
        two.images != one.images)
        __builtin_trap();
}

// The bytes allocated on the heap while a decode runs, seen through the
// sanitizer's allocation hooks: what a reader or a library under it really
// takes, whether or not it charged the budget for it.
struct HeapWatch {
    std::atomic<bool> armed{false};
    std::atomic<std::int64_t> current{0}, peak{0};
};
inline HeapWatch& Heap()
{
    static HeapWatch watch;
    return watch;
}
inline void OnMalloc(const volatile void*, std::size_t size)
{
    HeapWatch& h = Heap();
    if (!h.armed.load(std::memory_order_relaxed))
        return;
    const std::int64_t now = h.current.fetch_add(std::int64_t(size)) + std::int64_t(size);
    std::int64_t seen = h.peak.load();
    while (now > seen && !h.peak.compare_exchange_weak(seen, now)) {
    }
}
inline void OnFree(const volatile void* p)
{
    HeapWatch& h = Heap();
    if (p && h.armed.load(std::memory_order_relaxed))
        h.current.fetch_sub(std::int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}

// What a decode may take beyond its budget: the libraries' fixed tables and
// the results handed back, which no file can make larger.
inline constexpr std::int64_t kHeapSlack = std::int64_t(8) << 20;

// The bytes through the program's own entry point, with the program's own
// budget; then the budget's rule itself: what the decode really took from the
// heap at its peak must lie within the memory its file's size allows. A
// greedy input is a finding even when the decode ends well.
inline Picture Decode(const QByteArray& bytes)
{
    static const bool hooked = [] {
        __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
        return true;
    }();
    (void)hooked;
    DecodeControl control;
    DecodeOptions options;
    options.control = &control;
    control.setBudget(bytes.size(), 0);
    const std::int64_t allowed = control.memoryLeft();
    HeapWatch& h = Heap();
    h.current = 0;
    h.peak = 0;
    h.armed = true;
    Picture picture = DecodePicture(bytes, options);
    h.armed = false;
    if (h.peak.load() > allowed + kHeapSlack)
        __builtin_trap();
    CheckBeside(bytes, picture);
    return picture;
}

}  // namespace fuzz
