#pragma once
// What the fuzz targets share: a Qt application on the offscreen platform,
// made once, and the checks of what a decode gives. What an input may cost is
// libFuzzer's to bound, as the kernel bounds the decoding process: its
// -rss_limit_mb, -malloc_limit_mb and -timeout (fuzz/CMakeLists.txt).
#include "picture/area_average.h"
#include "picture/picture.h"

#include <QApplication>
#include <QImage>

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
// own): where both decode, the same picture bit for bit.
inline void CheckBeside(const QByteArray& bytes, const Picture& one)
{
    if (one.isNull())
        return;
    AreaAverage::SetThreads(AreaAverage::Threads::Two);
    const Picture two = DecodePicture(bytes);
    AreaAverage::SetThreads(AreaAverage::Threads::Auto);
    if (two.isNull())
        return;
    if (two.fullSize != one.fullSize || two.image != one.image || two.averages != one.averages ||
        two.images != one.images)
        __builtin_trap();
}

// The bytes through the program's own entry point, then again beside the
// reader.
inline Picture Decode(const QByteArray& bytes)
{
    Picture picture = DecodePicture(bytes);
    CheckBeside(bytes, picture);
    return picture;
}

}  // namespace fuzz
