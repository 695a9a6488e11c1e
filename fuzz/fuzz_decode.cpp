// Any bytes through the whole picture path of a conversion: decode, draw scaled
// into the 16x16 and 32x32 icon canvases, capture them, and draw the picture
// fitted into an 84x84 preview.
#include "fuzz/fuzz_common.h"
#include "ui/canvas.h"
#include "picture/picture.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Canvas icon16(nullptr, QStringLiteral("icon16"), QPoint(0, 0), QSize(16, 16));
    static Canvas icon32(nullptr, QStringLiteral("icon32"), QPoint(0, 0), QSize(32, 32));
    static Canvas preview(nullptr, QStringLiteral("preview"), QPoint(0, 0), QSize(88, 88), 2);

    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const Picture picture = fuzz::Decode(bytes);
    fuzz::Check(picture);
    if (picture.isNull() && picture.error.isEmpty())
        __builtin_trap();  // an undecodable picture always says why
    fuzz::Touch(picture.image);

    for (Canvas* canvas : {&icon16, &icon32}) {
        const int n = canvas->drawingSize().width();
        canvas->drawPicture(picture, 0, 0, n, n);
        const QByteArray bmp = canvas->capture();
        if (bmp.size() < 3 * n * n)
            __builtin_trap();
    }
    const QImage fit = picture.bestFor(QSize(84, 84));
    if (!fit.isNull()) {
        const QSize fitted = fit.size().scaled(QSize(84, 84), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        preview.drawPicture(picture, (84 - fitted.width()) / 2, (84 - fitted.height()) / 2, fitted.width(),
                            fitted.height());
    }
    return 0;
}
