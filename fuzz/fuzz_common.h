#pragma once
// What the fuzz targets share: a Qt application on the offscreen platform,
// made once, and a pixel limit low enough to keep every input fast.
#include "picture/decode_control.h"
#include "picture/picture.h"

#include <QApplication>
#include <QImage>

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

// The bytes through the program's own entry point, with the program's own
// budget.
inline Picture Decode(const QByteArray& bytes)
{
    DecodeControl control;
    DecodeOptions options;
    options.control = &control;
    return DecodePicture(bytes, options);
}

}  // namespace fuzz
