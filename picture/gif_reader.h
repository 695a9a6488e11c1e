#pragma once
// The GIF reader, over giflib.
//
// Qt's GIF reader decodes the first frame into a whole picture of the logical
// screen before anything can be shrunk. This reader takes the first frame's
// rows as giflib decodes them, places them on the screen as Qt does (outside
// the frame the background colour, or transparent when the frame has a
// transparent colour; an index past the colour table white, or transparent
// likewise) and adds them to the area average. An interlaced frame stores its
// rows out of order: its indices (one byte a pixel) are held until the frame
// is complete, charged to the decode's memory budget first. Each row giflib
// decodes is charged to the work budget. A frame reaching beyond the screen, or without a colour table
// for the screen around it, goes to Qt's reader.
//
// Bound: an LZW code of at least 9 bits gives at most 4094 bytes, so the
// frame's coded bytes times 3640 must cover the screen's pixels; a header
// claiming more is refused before anything is decoded or allocated.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// Work: an LZW code of at least 9 bits gives at most 4094 indices, 3640 a
// byte, each decoded and summed.
inline constexpr std::int64_t kGifWorkPerByte = 2 * 3640;

bool LooksLikeGif(const QByteArray& bytes);
Picture ReadGif(const QByteArray& bytes, const DecodeOptions& options);
