#pragma once
// The GIF reader, over giflib.
//
// Qt's GIF reader decodes the first frame into a whole picture of the logical
// screen before anything can be shrunk. This reader takes the first frame's
// rows as giflib decodes them, places them on the screen as Qt does (outside
// the frame the background colour, or transparent when the frame has a
// transparent colour; an index past the colour table white, or transparent
// likewise) and adds them to the area average. An interlaced frame stores its
// rows out of order, in four passes: each row is summed as it comes, the
// average keeping every grid row's sums open, or, where those would take
// more, the frame's indices (a byte a pixel) are held until the frame is
// complete. 取消 is seen at every row. A frame reaching beyond the screen,
// or without a colour table for the screen around it, goes to Qt's reader.
// The frame's LZW sub-blocks must reach their terminator inside the file.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikeGif(const QByteArray& bytes);
Picture ReadGif(const QByteArray& bytes, const DecodeOptions& options);
