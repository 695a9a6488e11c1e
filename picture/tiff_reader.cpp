#include "picture/tiff_reader.h"

#include "picture/reader.h"

#include <tiffio.h>


#include <algorithm>
#include <cstdlib>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// libtiff's own largest allocation, an open option of libtiff's: its tables
// of strips and tiles (8 million entries), its codecs' state. No honest file
// makes it allocate more at once; a directory claiming huge tables is
// refused by libtiff itself.
constexpr tmsize_t kMaxLibtiffAllocation = tmsize_t(64) << 20;

// More entries in a directory than any writer makes: TIFF 6.0 defines some
// seventy tags, and DNG's, GeoTIFF's and the private tags of scanners and
// editors add a few dozen to a directory. Each entry libtiff does not know is
// read and kept whole, and its field added to a sorted table, so a
// directory of thousands costs time and memory for nothing.
constexpr std::uint64_t kMaxTiffTags = 1000;

// The bytes a TIFF field type takes a value; 0 for a type libtiff ignores.
std::uint64_t TypeBytes(unsigned type)
{
    switch (type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT: case TIFF_SSHORT: return 2;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: return 4;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE: case TIFF_LONG8: case TIFF_SLONG8: case TIFF_IFD8: return 8;
    default: return 0;
    }
}

// The first directory's entries as the file stores them, before libtiff
// reads them: more than kMaxTiffTags, or values stored apart from their
// entries that together take more bytes than the file has (so that they
// share them: 4000 private tags pointing at one 210 KB block took libtiff
// 1.0 GB), are more than a TIFF holds. Null when neither; a directory that
// is not there is left to libtiff to refuse.
const char* CheckDirectory(const QByteArray& bytes)
{
    const auto* p = bytes::Of(bytes);
    const auto n = std::uint64_t(bytes.size());
    const bool little = p[0] == 'I', big = (little ? bytes::Le16(p + 2) : bytes::Be16(p + 2)) == 43;
    auto u16 = [&](std::uint64_t at) { return std::uint64_t(little ? bytes::Le16(p + at) : bytes::Be16(p + at)); };
    auto u32 = [&](std::uint64_t at) { return std::uint64_t(little ? bytes::Le32(p + at) : bytes::Be32(p + at)); };
    auto u64 = [&](std::uint64_t at) {
        return little ? u32(at) | u32(at + 4) << 32 : u32(at) << 32 | u32(at + 4);
    };
    if (n < (big ? 16u : 8u))
        return nullptr;
    const std::uint64_t directory = big ? u64(8) : u32(4);
    const std::uint64_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, inside = big ? 8 : 4;
    if (directory > n || n - directory < countBytes)
        return nullptr;
    const std::uint64_t count = big ? u64(directory) : u16(directory);
    if (count > kMaxTiffTags)
        return "标签过多";
    unsigned __int128 apart = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = directory + countBytes + i * entryBytes;
        if (at + entryBytes > n)
            break;
        const unsigned __int128 bytesOf = (unsigned __int128)(TypeBytes(unsigned(u16(at + 2)))) * (big ? u64(at + 4) : u32(at + 4));
        if (bytesOf > inside)
            apart += bytesOf;
    }
    return apart > n ? "标签共用数据" : nullptr;
}

// A TIFF opened on bytes in memory. libtiff reports errors through a
// handler (it never jumps), so this closes it in its destructor. What libtiff
// allocates itself is held by its own open options.
class TiffFile {
public:
    explicit TiffFile(const QByteArray& bytes)
        : data_(reinterpret_cast<const std::uint8_t*>(bytes.constData())), size_(toff_t(bytes.size()))
    {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffFile::OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffFile::OnWarning, nullptr);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxLibtiffAllocation);
#if defined(TIFFLIB_AT_LEAST)
#if TIFFLIB_AT_LEAST(4, 6, 0)
        // All of libtiff's allocations together, where libtiff can count
        // them (from 4.6; Debian 12 has 4.5, where the directory's walk
        // below bounds what its tags take).
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(options, tmsize_t(256) << 20);
#endif
#endif
        tif_ = TIFFClientOpenExt("picture", "r", this, &TiffFile::Read, &TiffFile::Write, &TiffFile::Seek,
                                 &TiffFile::Close, &TiffFile::Size, &TiffFile::Map, &TiffFile::Unmap, options);
        TIFFOpenOptionsFree(options);
    }
    ~TiffFile()
    {
        if (tif_)
            TIFFClose(tif_);
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    TIFF* get() const { return tif_; }
    toff_t size() const { return size_; }
    bool failed() const { return !tif_ || error_[0] != 0; }

private:
    static TiffFile* Of(thandle_t h) { return static_cast<TiffFile*>(h); }
    static tmsize_t Read(thandle_t h, void* out, tmsize_t n)
    {
        TiffFile* f = Of(h);
        const toff_t left = f->at_ < f->size_ ? f->size_ - f->at_ : 0;
        const toff_t count = std::min<toff_t>(toff_t(std::max<tmsize_t>(n, 0)), left);
        std::memcpy(out, f->data_ + f->at_, std::size_t(count));
        f->at_ += count;
        return tmsize_t(count);
    }
    static tmsize_t Write(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t Seek(thandle_t h, toff_t offset, int whence)
    {
        TiffFile* f = Of(h);
        const toff_t base = whence == SEEK_CUR ? f->at_ : whence == SEEK_END ? f->size_ : 0;
        f->at_ = base + offset;
        return f->at_;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return Of(h)->size_; }
    // The bytes are in memory already: libtiff reads coded strips in place.
    static int Map(thandle_t h, void** base, toff_t* size)
    {
        *base = const_cast<std::uint8_t*>(Of(h)->data_);
        *size = Of(h)->size_;
        return 1;
    }
    static void Unmap(thandle_t, void*, toff_t) {}
    static int OnError(TIFF*, void* self, const char*, const char* format, va_list args)
    {
        auto* f = static_cast<TiffFile*>(self);
        if (!f->error_[0])
            std::vsnprintf(f->error_, sizeof f->error_, format, args);
        if (!f->error_[0])
            f->error_[0] = '?';
        return 1;
    }
    static int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

    const std::uint8_t* data_;
    toff_t size_;
    toff_t at_ = 0;
    TIFF* tif_ = nullptr;
    char error_[128] = {};
};

// libtiff's RGBA interface set up for one page: Begin picks the routine that
// converts the page's layout (photometric kind, depth, palette, alpha) into
// RGBA bytes; End frees its tables.
class RgbaConverter {
public:
    explicit RgbaConverter(TIFF* tif)
    {
        char message[1024];
        ok_ = TIFFRGBAImageOK(tif, message) && TIFFRGBAImageBegin(&image_, tif, 0, message);
        begun_ = ok_;
        ok_ = ok_ && image_.isContig && image_.put.contig;
    }
    ~RgbaConverter()
    {
        if (begun_)
            TIFFRGBAImageEnd(&image_);
    }
    RgbaConverter(const RgbaConverter&) = delete;
    RgbaConverter& operator=(const RgbaConverter&) = delete;

    bool ok() const { return ok_; }
    const TIFFRGBAImage& image() const { return image_; }
    // Converts `count` pixels of one decoded row (at x, y of the page) into
    // RGBA bytes: red, green, blue premultiplied by alpha, then alpha (255
    // where the page has none). Rows are converted as stored: the page's
    // orientation is left to the caller.
    void row(const std::uint8_t* decoded, std::uint32_t x, std::uint32_t y, std::uint32_t count, std::uint8_t* out)
    {
        image_.put.contig(&image_, reinterpret_cast<std::uint32_t*>(out), x, y, count, 1, 0, 0,
                          const_cast<std::uint8_t*>(decoded));
    }

private:
    TIFFRGBAImage image_{};
    bool ok_ = false;
    bool begun_ = false;
};

// Whether the rows of this page can be read one at a time and converted by
// RgbaConverter: samples interleaved (contiguous), no subsampled YCbCr other
// than JPEG's (which libjpeg converts to RGB), not the old JPEG coding.
bool Streamable(TIFF* tif)
{
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1, photometric = 0, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    if (planar != PLANARCONFIG_CONTIG && samples > 1)
        return false;
    if (compression == COMPRESSION_OJPEG)
        return false;
    if (photometric == PHOTOMETRIC_YCBCR && compression != COMPRESSION_JPEG) {
        std::uint16_t h = 1, v = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        if (h != 1 || v != 1)
            return false;
    }
    char message[1024];
    return TIFFRGBAImageOK(tif, message) != 0;
}

// How a row reaches the average. The common layouts (8 or 16 bits of RGB,
// RGBA, grey or grey and alpha, samples interleaved) are averaged as libtiff
// decodes them, 16 bits whole; the rest are converted to RGBA bytes by
// libtiff's routine first. Those bytes hold colour premultiplied for colour
// pages (libtiff premultiplies unassociated alpha), but straight for grey
// pages with unassociated alpha, and alpha 255 where the page has none.
enum class Rows {
    Rgb8, Rgba8, Rgba8Premultiplied, Rgb16, Rgba16, Rgba16Premultiplied,  // decoded samples
    Grey8, Grey16, GreyAlpha8, GreyAlpha8Premultiplied, GreyAlpha16, GreyAlpha16Premultiplied,
    Converted, ConvertedPremultiplied, ConvertedStraight,  // RGBA bytes
};

bool Converted(Rows rows) { return rows >= Rows::Converted; }

Rows RowsOf(TIFF* tif, const TIFFRGBAImage& page)
{
    std::uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const int bits = page.bitspersample, samples = page.samplesperpixel;
    const bool unassociated = page.alpha == EXTRASAMPLE_UNASSALPHA, associated = page.alpha == EXTRASAMPLE_ASSOCALPHA;
    if (format == SAMPLEFORMAT_UINT && page.photometric == PHOTOMETRIC_RGB && compression != COMPRESSION_JPEG) {
        if (bits == 8 && samples == 3)
            return Rows::Rgb8;
        if (bits == 8 && samples == 4 && unassociated)
            return Rows::Rgba8;
        if (bits == 8 && samples == 4 && associated)
            return Rows::Rgba8Premultiplied;
        if (bits == 16 && samples == 3)
            return Rows::Rgb16;
        if (bits == 16 && samples == 4 && unassociated)
            return Rows::Rgba16;
        if (bits == 16 && samples == 4 && associated)
            return Rows::Rgba16Premultiplied;
    }
    if (format == SAMPLEFORMAT_UINT && page.photometric == PHOTOMETRIC_MINISBLACK) {
        if (samples == 1)
            return bits == 8 ? Rows::Grey8 : bits == 16 ? Rows::Grey16 : Rows::Converted;
        if (samples == 2 && bits == 8 && (associated || unassociated))
            return associated ? Rows::GreyAlpha8Premultiplied : Rows::GreyAlpha8;
        if (samples == 2 && bits == 16 && (associated || unassociated))
            return associated ? Rows::GreyAlpha16Premultiplied : Rows::GreyAlpha16;
    }
    const bool grey = page.photometric == PHOTOMETRIC_MINISBLACK || page.photometric == PHOTOMETRIC_MINISWHITE;
    if (page.alpha == 0)
        return Rows::Converted;
    return grey && unassociated ? Rows::ConvertedStraight : Rows::ConvertedPremultiplied;
}

bool HasAlpha(Rows rows)
{
    return rows != Rows::Rgb8 && rows != Rows::Rgb16 && rows != Rows::Grey8 && rows != Rows::Grey16 &&
           rows != Rows::Converted;
}

// Calls f with the pixel layout (pixel.h) of the rows as they reach the average.
template <class F>
void WithLayout(Rows rows, F f)
{
    switch (rows) {
    case Rows::Rgb8: return f(pixel::Rgb8{});
    case Rows::Rgba8:
    case Rows::ConvertedStraight: return f(pixel::Rgba8{});
    case Rows::Rgba8Premultiplied:
    case Rows::ConvertedPremultiplied: return f(pixel::Rgba8Premultiplied{});
    case Rows::Rgb16: return f(pixel::Rgb16{});
    case Rows::Rgba16: return f(pixel::Rgba64{});
    case Rows::Rgba16Premultiplied: return f(pixel::Rgba16Premultiplied{});
    case Rows::Grey8: return f(pixel::Grey8{});
    case Rows::Grey16: return f(pixel::Grey16{});
    case Rows::GreyAlpha8: return f(pixel::GreyAlpha8{});
    case Rows::GreyAlpha8Premultiplied: return f(pixel::GreyAlpha8Premultiplied{});
    case Rows::GreyAlpha16: return f(pixel::GreyAlpha16{});
    case Rows::GreyAlpha16Premultiplied: return f(pixel::GreyAlpha16Premultiplied{});
    case Rows::Converted: return f(pixel::Rgbx8{});
    }
}

// The bytes a pixel of `rows` takes as libtiff decodes it, where it reaches
// the average as decoded (not Converted).
std::size_t PixelBytes(Rows rows)
{
    std::size_t bytes = 0;
    WithLayout(rows, [&](auto layout) { bytes = std::size_t(decltype(layout)::kBytes); });
    return bytes;
}

enum class Read { Done, Damaged, Cancelled, OutOfMemory };

// Reads the page a scanline at a time into the sink.
Read ReadStrips(TIFF* tif, RgbaConverter& rgba, PictureSink& sink, Rows rows)
{
    AreaAverage& average = sink.average();
    DecodeControl& control = sink.control();
    const std::uint32_t w = rgba.image().width, h = rgba.image().height;
    const std::size_t lineBytes = std::size_t(TIFFScanlineSize64(tif));
    // A scanline of other than the pixels the rows are read as (bits for
    // three samples, and no count of samples, which libtiff then takes as
    // one) would leave the rest of the average's row as it was.
    if (lineBytes == 0 || (!Converted(rows) && lineBytes != std::size_t(w) * PixelBytes(rows)))
        return Read::Damaged;
    std::vector<std::uint8_t> line(lineBytes);
    for (std::uint32_t y = 0; y < h; ++y) {
        if (control.stopped())
            return Read::Cancelled;
        std::uint8_t* decoded = Converted(rows) ? line.data() : average.row();
        if (TIFFReadScanline(tif, decoded, y, 0) < 0)
            return Read::Damaged;
        if (Converted(rows))
            rgba.row(decoded, 0, y, w, average.row());
        WithLayout(rows, [&](auto layout) { average.addRow<decltype(layout)>(); });
    }
    return Read::Done;
}

// Reads the page a tile at a time, each tile summed where it lies
// (AreaAverage::addBlock): one tile is held. libtiff decodes a tile into the
// average's own buffer, where the average takes it as it is; rows that libtiff
// converts to RGBA go through a tile of their own.
//
// Summing where they lie keeps the sums of the grid rows a band of tiles
// reaches open: for a page not much larger than the grid those sums are more
// than the band's own pixels, so there the band is held instead, and its rows
// go to the average as a strip's do. For tiles tall and narrow the sums are
// nearly every grid row's, and a tile is less than either: the page is then
// read by columns, tiles from the left, each column of tiles from the top.
// Each column of the page is a row of the page mirrored on its diagonal
// (PictureSink::byColumns), each tile a block of that picture stored mirrored
// (AreaAverage::addMirroredBlock), and only the sums of a few grid rows are
// open.
Read ReadTiles(TIFF* tif, RgbaConverter& rgba, PictureSink& sink, Rows rows)
{
    AreaAverage& average = sink.average();
    DecodeControl& control = sink.control();
    const std::uint32_t w = rgba.image().width, h = rgba.image().height;
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0)
        return Read::Damaged;
    const std::uint64_t tileBytes = TIFFTileSize64(tif), tileRow = TIFFTileRowSize64(tif);
    if (tileBytes == 0 || tileRow == 0 || tileRow * th > tileBytes)
        return Read::Damaged;
    // Rows averaged as decoded have whole bytes a pixel (8 or 16 bits a sample).
    const std::size_t pixelBytes = std::size_t(tileRow / tw);
    const bool converted = Converted(rows);
    if (!converted && (pixelBytes * tw != tileRow || pixelBytes != PixelBytes(rows)))
        return Read::Damaged;
    const std::uint32_t across = (w + tw - 1) / tw, down = (h + th - 1) / th;
    const std::uint64_t bandBytes = tileBytes * across, openBytes = std::uint64_t(average.openBytes(std::min(th, h)));
    const bool columns = th > tw && across > 1 && tileBytes < std::min(bandBytes, openBytes);
    const bool band = !columns && bandBytes <= openBytes;
    // Where each tile is decoded and where the average reads it.
    const std::size_t stride = converted ? std::size_t(tw) * 4 : std::size_t(tileRow);
    if (columns && !sink.byColumns(std::size_t(h) * PixelBytes(rows)))
        return control.stopped() ? Read::Cancelled : Read::OutOfMemory;
    if (!band) {
        // By columns, the grid rows open reach as far as the eight tiles the
        // reader may be ahead of the summing thread.
        bool ready = false;
        WithLayout(rows, [&](auto layout) {
            ready = average.useBlocks<decltype(layout)>(converted ? stride * th : std::size_t(tileBytes),
                                                        columns ? std::min(w, tw * 8) : th);
        });
        if (!ready)
            return control.stopped() ? Read::Cancelled : Read::OutOfMemory;
    }
    LargeBuffer tiles(std::size_t(band ? bandBytes : converted ? tileBytes : 0));
    if ((band || converted) && !tiles.data())
        return Read::OutOfMemory;
    // Decodes the tile at column tx, row `top` into `to`; 取消 is seen here,
    // at every tile.
    auto decode = [&](std::uint32_t tx, std::uint32_t top, std::uint8_t* to) {
        if (control.stopped())
            return Read::Cancelled;
        if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx * tw, top, 0, 0), to, tmsize_t(tileBytes)) < 0)
            return Read::Damaged;
        return Read::Done;
    };
    // Decodes a tile and sums it where it lies.
    auto sumTile = [&](std::uint32_t tx, std::uint32_t top) {
        std::uint8_t* to = converted ? tiles.data() : average.row();
        if (const Read read = decode(tx, top, to); read != Read::Done)
            return read;
        const std::uint32_t count = std::min(tw, w - tx * tw), tall = std::min(th, h - top);
        for (std::uint32_t r = 0; converted && r < tall; ++r)
            rgba.row(to + r * tileRow, tx * tw, top + r, count, average.row() + r * stride);
        WithLayout(rows, [&](auto layout) {
            using L = decltype(layout);
            if (columns)  // the tile's rows are the mirrored picture's columns
                average.addMirroredBlock<L>(average.row(), stride, top, tx * tw, tall, count);
            else
                average.addBlock<L>(average.row(), stride, tx * tw, top, count, tall);
        });
        return Read::Done;
    };
    for (std::uint32_t tx = 0; columns && tx < across; ++tx) {
        for (std::uint32_t ty = 0; ty < down; ++ty) {
            if (const Read read = sumTile(tx, ty * th); read != Read::Done)
                return read;
            control.progress((tx + double(ty + 1) / down) / across);
        }
        if (sink.stopped())
            return Read::Cancelled;
    }
    for (std::uint32_t top = 0; !columns && top < h; top += th) {
        const std::uint32_t tall = std::min(th, h - top);
        for (std::uint32_t tx = 0; tx < across; ++tx) {
            const Read read = band ? decode(tx, top, tiles.data() + tx * tileBytes) : sumTile(tx, top);
            if (read != Read::Done)
                return read;
            control.progress((top + double(tall) * (tx + 1) / across) / h);
        }
        // The band's rows, put together across its tiles.
        for (std::uint32_t r = 0; band && r < tall; ++r) {
            for (std::uint32_t tx = 0; tx < across; ++tx) {
                const std::uint32_t count = std::min(tw, w - tx * tw);
                const std::uint8_t* from = tiles.data() + tx * tileBytes + r * tileRow;
                if (converted)
                    rgba.row(from, tx * tw, top + r, count, average.row() + std::size_t(tx) * tw * 4);
                else
                    std::memcpy(average.row() + std::size_t(tx) * tw * pixelBytes, from, count * pixelBytes);
            }
            WithLayout(rows, [&](auto layout) { average.addRow<decltype(layout)>(); });
        }
        if (sink.stopped())
            return Read::Cancelled;
    }
    return Read::Done;
}

// The bytes of the file the page's strips or tiles cover: their lengths
// (each clipped to the file) added up, and the union of their [offset,
// offset + length) ranges. Both -1 when a strip or tile is empty or starts
// past the end.
struct Covered {
    std::int64_t added = -1, union_ = -1;
};
Covered StrileBytes(TIFF* tif, std::uint64_t fileSize)
{
    const std::uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // Each strip or tile takes at least two bytes of offset and two of length
    // in the file's tables (one or two may sit in the directory entries):
    // more than that is a table padded out by libtiff, not there.
    if (count == 0 || count > fileSize / 4 + 2)
        return {};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(count);
    std::uint64_t added = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, i), length = TIFFGetStrileByteCount(tif, i);
        if (length == 0 || offset >= fileSize)
            return {};
        ranges.emplace_back(offset, offset + std::min(length, fileSize - offset));
        added += ranges.back().second - offset;
    }
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t covered = 0, end = 0;
    for (const auto& [first, last] : ranges) {
        const std::uint64_t from = std::max(first, end);
        if (last > from)
            covered += last - from;
        end = std::max(end, last);
    }
    return {std::int64_t(added), std::int64_t(covered)};
}

}  // namespace

bool LooksLikeTiff(const QByteArray& bytes)
{
    return bytes.startsWith(QByteArray("II\x2a\0", 4)) || bytes.startsWith(QByteArray("MM\0\x2a", 4)) ||
           bytes.startsWith(QByteArray("II\x2b\0", 4)) || bytes.startsWith(QByteArray("MM\0\x2b", 4));
}

Picture ReadTiff(const QByteArray& bytes, const DecodeOptions& options)
{
    if (const char* beyond = CheckDirectory(bytes))
        return BeyondFormat(beyond);
    PictureSink sink(options);
    TiffFile file(bytes);
    TIFF* tif = file.get();
    std::uint32_t w = 0, h = 0;
    if (file.failed() || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return Refused(why::kDamaged);
    if (w == 0 || h == 0)
        return Refused(why::kDamaged);
    if (w > std::uint32_t(kMaxPictureSide) || h > std::uint32_t(kMaxPictureSide))
        return TooLarge();
    std::uint16_t compression = COMPRESSION_NONE, photometric = 0, samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // Fewer samples than the photometric interpretation's colours (bits
    // given for three, no count of samples, which libtiff then takes as one):
    // rows decoded so are short of the pixels any reader takes them for.
    const int colours = photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ? 3
                        : photometric == PHOTOMETRIC_SEPARATED                            ? 4
                                                                                           : 1;
    if (samples < colours)
        return Refused(why::kDamaged);
    // JPEG-coded YCbCr is decoded to RGB by libjpeg (as libtiff's RGBA
    // interface asks too): set before anything is measured, so that every
    // size below is that of the rows as they will be decoded.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);

    // Every strip and tile there, each with data of its own: no writer
    // points two at the same bytes (a few hundred bytes would then make a
    // page of any size), beyond a length that runs into the next.
    const Covered coded = StrileBytes(tif, file.size());
    if (coded.union_ <= 0 || file.failed())
        return Refused(why::kIncomplete);
    if (coded.added > 2 * coded.union_)
        return BeyondFormat("条带或图块共用数据");
    const bool tiled = TIFFIsTiled(tif);
    if ((tiled ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif)) == 0 || file.failed())
        return Refused(why::kDamaged);

    // What this reader cannot take goes to Qt's, which holds the picture
    // whole.
    if (!Streamable(tif) || file.failed())
        return ReadWithQt(bytes, "tiff", options);
    RgbaConverter rgba(tif);
    if (!rgba.ok())
        return ReadWithQt(bytes, "tiff", options);
    const TIFFRGBAImage& page = rgba.image();
    const Rows rows = RowsOf(tif, page);
    if (!sink.start(QSize(int(page.width), int(page.height)), HasAlpha(rows),
                    std::max<std::size_t>(std::size_t(page.width) * 4, std::size_t(TIFFScanlineSize64(tif)))))
        return sink.notStarted();
    Read read = Read::Damaged;
    try {
        read = tiled ? ReadTiles(tif, rgba, sink, rows) : ReadStrips(tif, rgba, sink, rows);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    if (read == Read::OutOfMemory)
        return OutOfMemory();
    if (read == Read::Cancelled || sink.stopped())
        return Stopped(sink.control());
    if (read == Read::Damaged || file.failed())
        return Refused(why::kDamaged);
    const int orientation = page.orientation >= 1 && page.orientation <= 8 ? page.orientation : 1;
    return sink.finish(orientation);
}
