#pragma once
// The SVG reader, over librsvg: plain SVG drawings and gzip-compressed ones
// (.svgz), recognised by their bytes (an XML document whose root is <svg>),
// never by a name.
//
// A drawing has no pixels of its own: librsvg renders it at kSvgRenderSide
// pixels along its longer side (its width and height, or its viewBox, give
// the other), a multiple of kGridSide, so that every icon side divides the
// render and each icon pixel averages a whole block of it. The blocks are
// large (33 render pixels a side for a 256 icon, 528 for a 16 one), so that
// where cairo blends shapes in sRGB codes at their edges, that touches a
// few render pixels of a block, not the icon pixel: the icon is the area
// average of the drawing in linear light within a code or so (a little more
// in dark colours, where a code is a smaller step of light).
//
// librsvg 2.54 draws layers (group `opacity`, filters, masks, blend modes) on
// surfaces the size of the whole render, whatever part of it is being drawn,
// and again for every band: a drawing that uses them is rendered at
// kGridSide instead, in one band, with those surfaces charged (at two thirds,
// half or a third of it where they would be more than the budget). Pango and
// FreeType cannot make the font sizes of the large render, so a drawing with
// text is rendered at kGridSide too, and so is one whose tree leaves too
// little of its budget for the large render. Its icons are then the exact
// average of that render (3 render pixels a side for a 256 icon), where
// cairo's sRGB blending at edges shows by a few codes.
//
// What librsvg will spend is counted from the text before anything is
// drawn (its elements, and with their instances through `use`, markers and
// style sheets: the layers, the dashes, the glyphs and the embedded
// pictures), charged to the budget, and a drawing built to cost far more
// than an icon is refused: a band cannot be stopped once librsvg draws it.
//
// The render is made in bands of rows (a cairo image surface a band high over
// one of the area average's buffers, the drawing moved up by the band's top),
// each band summed there, on a second thread while the next is drawn, so the
// whole render is never held. Drawing is most of the time, so a large render's
// odd bands are drawn on another thread, with a handle of its own, one band
// ahead. Each band is
// charged to the decode's budget before it is drawn, and 取消 is seen between
// bands.
//
// Loaded from its bytes alone: the handle has no base file, so librsvg
// refuses every reference outside the bytes (images, other drawings, style
// sheets, XInclude; only data: URLs are read), and the drawing is drawn
// without them. librsvg's own limits (elements loaded, elements referenced
// through `use` and the like, nesting) refuse a drawing built to explode.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// The longer side of every render: 11 x kGridSide.
inline constexpr int kSvgRenderSide = 11 * kGridSide;

// Work: whatever its bytes, a drawing is rendered once at kSvgRenderSide
// along its longer side: every render pixel drawn and then summed, two steps
// a pixel, 2 x 8448^2 = 143 Mi steps, more than the budget's floor. What its
// bytes decide is how long librsvg spends on each pixel, which librsvg's own
// limits bound, not how many pixels there are. So a byte is given enough for
// the smallest drawing (about 40 bytes: an empty <svg> with its namespace) to
// pay for that one render: 2 x 8448^2 / 40, and the count stays at one
// render however large the file.
inline constexpr std::int64_t kSvgWorkPerByte =
    2 * std::int64_t(kSvgRenderSide) * kSvgRenderSide / 40 + 1;

// Memory: a drawing's text becomes librsvg's tree of it, 12 to 30 bytes a
// byte of text and more for short elements, held once for each thread that
// draws; a gzip-compressed drawing inflates about tenfold before that.
inline constexpr std::int64_t kSvgMemoryPerByte = 256;

bool LooksLikeSvg(const QByteArray& bytes);
Picture ReadSvg(const QByteArray& bytes, const DecodeOptions& options);
