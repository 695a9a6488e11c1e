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
// The drawing is placed on the render in its own proportions, stretched by
// the last fraction of a pixel that rounding the render's sides leaves.
//
// librsvg 2.54 draws layers (group `opacity`, filters, masks, blend modes) on
// surfaces the size of the whole render, whatever part of it is being drawn,
// and again for every band: at 8448, a mask and a drop shadow took 1.2 GB and
// 3.3 s, more than the decoding process's default limit lets librsvg have. A
// drawing that uses them is rendered at kLayeredRenderSide instead, in one
// band (170 MB and 0.2 s for the same drawing), its icons the exact average
// of that render (9 render pixels a side for a 256 icon). Pango and FreeType
// cannot make the font sizes of the large render, so a drawing with text is
// rendered at kGridSide. Both are told from the text before it is drawn.
//
// The large render is made in tiles of 256 (a cairo image surface over one of
// the area average's buffers, the drawing moved up and left by the tile's
// place), each summed there where it lies, on a second thread while the next
// is drawn, so the whole render is never held; tiles rather than bands of
// whole rows, because cairo draws a gradient true only near the middle of
// what it draws (svg_reader.cpp). Drawing is most of the time, so a large
// render's odd tiles are drawn on another thread, with a handle of its own,
// one tile ahead. 取消 is seen between tiles; inside one, only the decoding
// process's end stops librsvg, and what a drawing costs it there is bounded by
// that process's memory and time limits.
//
// Loaded from its bytes alone: the handle has no base file, so librsvg
// refuses every reference outside the bytes (images, other drawings, style
// sheets, XInclude; only data: URLs are read), and the drawing is drawn
// without them. librsvg's own limits (elements loaded, elements referenced
// through `use` and the like, nesting) refuse a drawing built to explode.
#include "picture/picture.h"

#include <QByteArray>

// The longer side of every render: 11 x kGridSide.
inline constexpr int kSvgRenderSide = 11 * kGridSide;
// The longer side of the render of a drawing with layers: 3 x kGridSide.
inline constexpr int kLayeredRenderSide = 3 * kGridSide;

bool LooksLikeSvg(const QByteArray& bytes);
Picture ReadSvg(const QByteArray& bytes, const DecodeOptions& options);
