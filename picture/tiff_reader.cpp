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

// libtiff's own largest allocation: a backstop against directories that
// claim huge tables, lowered to the memory the decode has left.
constexpr std::int64_t kMaxLibtiffAllocation = 64 << 20;

// The largest number of decoded bytes one coded byte can give, by coding:
// PackBits 128 from 2; LZW at most a 4094-byte string from each code of at
// least 9 bits; Deflate 258 bytes from 2 bits. 0 where none is known (JPEG,
// whose arithmetic coding and progressive end-of-band runs give whole blocks
// for well under a bit; the fax codings, ZSTD, LZMA...).
std::uint64_t LargestExpansion(unsigned compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 3640;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    default: return 0;
    }
}

// A TIFF opened on bytes in memory. libtiff reports errors through a
// handler (it never jumps), so this closes it in its destructor. What libtiff
// allocates itself (its tables, its codecs' state) is held to the memory the
// decode has left: any one allocation, and where libtiff can count them (from
// 4.6), all of them together.
class TiffFile {
public:
    TiffFile(const QByteArray& bytes, const DecodeControl& control)
        : data_(reinterpret_cast<const std::uint8_t*>(bytes.constData())), size_(toff_t(bytes.size()))
    {
        const auto left = tmsize_t(std::max<std::int64_t>(control.memoryLeft(), 1));
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffFile::OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffFile::OnWarning, nullptr);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, std::min<tmsize_t>(left, kMaxLibtiffAllocation));
#if defined(TIFFLIB_AT_LEAST)
#if TIFFLIB_AT_LEAST(4, 6, 0)
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(options, left);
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

// The row at `bytes` into the average.
void AddRow(AreaAverage& average, Rows rows, const unsigned char* bytes)
{
    switch (rows) {
    case Rows::Rgb8: return average.addRow<pixel::Rgb8>(bytes);
    case Rows::Rgba8:
    case Rows::ConvertedStraight: return average.addRow<pixel::Rgba8>(bytes);
    case Rows::Rgba8Premultiplied:
    case Rows::ConvertedPremultiplied: return average.addRow<pixel::Rgba8Premultiplied>(bytes);
    case Rows::Rgb16: return average.addRow<pixel::Rgb16>(bytes);
    case Rows::Rgba16: return average.addRow<pixel::Rgba64>(bytes);
    case Rows::Rgba16Premultiplied: return average.addRow<pixel::Rgba16Premultiplied>(bytes);
    case Rows::Grey8: return average.addRow<pixel::Grey8>(bytes);
    case Rows::Grey16: return average.addRow<pixel::Grey16>(bytes);
    case Rows::GreyAlpha8: return average.addRow<pixel::GreyAlpha8>(bytes);
    case Rows::GreyAlpha8Premultiplied: return average.addRow<pixel::GreyAlpha8Premultiplied>(bytes);
    case Rows::GreyAlpha16: return average.addRow<pixel::GreyAlpha16>(bytes);
    case Rows::GreyAlpha16Premultiplied: return average.addRow<pixel::GreyAlpha16Premultiplied>(bytes);
    case Rows::Converted: return average.addRow<pixel::Rgbx8>(bytes);
    }
}

enum class Read { Done, Damaged, Cancelled, OutOfMemory };

// Reads the page a scanline at a time into the sink.
Read ReadStrips(TIFF* tif, RgbaConverter& rgba, PictureSink& sink, Rows rows)
{
    AreaAverage& average = sink.average();
    DecodeControl& control = sink.control();
    const std::uint32_t w = rgba.image().width, h = rgba.image().height;
    const std::size_t lineBytes = std::size_t(TIFFScanlineSize64(tif));
    if (lineBytes == 0)
        return Read::Damaged;
    HeldMemory held(control);
    if (!held.take(std::int64_t(lineBytes)))
        return Read::Cancelled;
    std::vector<std::uint8_t> line(lineBytes);
    for (std::uint32_t y = 0; y < h; ++y) {
        // Each scanline decoded is its width in work, before the average's.
        if (!control.spend(w))
            return Read::Cancelled;
        std::uint8_t* decoded = Converted(rows) ? line.data() : average.row();
        if (TIFFReadScanline(tif, decoded, y, 0) < 0)
            return Read::Damaged;
        if (Converted(rows))
            rgba.row(decoded, 0, y, w, average.row());
        AddRow(average, rows, average.row());
    }
    return Read::Done;
}

// Reads the page a band at a time (a row of tiles across the picture) into
// the sink. libtiff decodes a tile from its top, so each tile of the band is
// decoded once into the band, which is held whole; its rows are then put
// together across the tiles. Reading a band in narrower parts decodes every
// tile again for each part, so it is done only where the band is more than
// the decode's memory (below). The band is charged to the decode's memory,
// and its pixels are held to kMaxWholePixels like any picture held whole
// (ReadTiff checks this before calling).
Read ReadTiles(TIFF* tif, RgbaConverter& rgba, PictureSink& sink, Rows rows)
{
    AreaAverage& average = sink.average();
    const std::uint32_t w = rgba.image().width, h = rgba.image().height;
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0)
        return Read::Damaged;
    const std::uint64_t tileBytes = TIFFTileSize64(tif), tileRow = TIFFTileRowSize64(tif);
    if (tileBytes == 0 || tileRow == 0 || tileRow * th > tileBytes)
        return Read::Damaged;
    // Rows averaged as decoded have whole bytes a pixel (8 or 16 bits a sample).
    const std::size_t pixelBytes = std::size_t(tileRow / tw);
    if (!Converted(rows) && pixelBytes * tw != tileRow)
        return Read::Damaged;
    const std::uint32_t across = (w + tw - 1) / tw;
    DecodeControl& control = sink.control();
    // Rows put together across the band, about 1 MiB of them at a time.
    const std::size_t blockRow = std::max<std::size_t>(std::size_t(w) * 4, std::size_t(w) * pixelBytes);
    const std::uint32_t blockRows = std::uint32_t(std::clamp<std::size_t>((1u << 20) / blockRow, 1, th));
    const std::uint64_t blockBytes = blockRow * blockRows;
    // The band whole where the decode's memory holds it; else the band's rows
    // a part at a time, each tile decoded again down to the part's last row
    // into a tile of its own, where that costs at most kMostDecodes times the
    // work of decoding each tile once: a flat page that compresses thousands
    // of times in tiles of a few hundred rows is read within the memory its
    // bytes justify. Each tile decoded is charged its rows as work, before it
    // is decoded; the memory before it is allocated, so that tall tiles in a
    // coding whose expansion is not known (ZSTD, LZMA...) are refused here.
    constexpr std::uint64_t kMostDecodes = 4;
    const std::int64_t left = control.memoryLeft();
    std::uint32_t partRows = th;
    std::uint64_t rowsDecoded = th;  // of each tile of a band
    if (std::uint64_t(left) < tileBytes * across + blockBytes) {
        partRows = std::uint32_t(std::clamp<std::int64_t>(
            (left - std::int64_t(tileBytes + blockBytes)) / 2 / std::int64_t(tileRow * across), 1, th));
        rowsDecoded = 0;
        for (std::uint64_t end = partRows; end < std::uint64_t(th) + partRows; end += partRows)
            rowsDecoded += std::min<std::uint64_t>(end, th);
        if (rowsDecoded > kMostDecodes * th)
            partRows = th, rowsDecoded = th;  // the band whole: refused below
    }
    const bool parts = partRows < th;
    const std::uint64_t slot = parts ? tileRow * partRows : tileBytes;  // a tile's share of the band
    HeldMemory held(control);
    if (!held.take(std::int64_t(slot * across + blockBytes + (parts ? tileBytes : 0))))
        return Read::Cancelled;
    if (parts && std::uint64_t((h + th - 1) / th) * across * tw * rowsDecoded > std::uint64_t(control.workLeft())) {
        control.spend(control.workLeft() + 1);  // more than the bytes justify: refused now
        return Read::Cancelled;
    }
    LargeBuffer band(std::size_t(slot * across));
    std::vector<std::uint8_t> tile(parts ? std::size_t(tileBytes) : 0);
    if (!band.data())
        return Read::OutOfMemory;
    std::vector<std::uint8_t> block(blockBytes);
    for (std::uint32_t top = 0; top < h; top += th) {
        const std::uint32_t tall = std::min(th, h - top);
        for (std::uint32_t part = 0; part < tall; part += partRows) {
            const std::uint32_t partTall = std::min(partRows, tall - part);
            const std::uint32_t end = parts ? part + partTall : th;  // the tile's rows decoded
            for (std::uint32_t tx = 0; tx < across; ++tx) {
                // 取消 is seen here, at every tile.
                if (!control.spend(std::int64_t(tw) * end))
                    return Read::Cancelled;
                std::uint8_t* to = parts ? tile.data() : band.data() + tx * slot;
                if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx * tw, top, 0, 0), to,
                                        tmsize_t(parts ? end * tileRow : tileBytes)) < 0)
                    return Read::Damaged;
                if (parts)
                    std::memcpy(band.data() + tx * slot, tile.data() + part * tileRow, partTall * tileRow);
                // The band's tiles count as its rows, until the average takes them.
                control.progress((top + part + double(partTall) * (tx + 1) / across) / h);
            }
            // The band holds each tile's rows together; its rows across are
            // put together a block of rows at a time, so that each tile's
            // part of the block is read in one go rather than one page per
            // tile per row.
            for (std::uint32_t first = 0; first < partTall; first += blockRows) {
                if (sink.stopped())
                    return Read::Cancelled;
                const std::uint32_t n = std::min(blockRows, partTall - first);
                for (std::uint32_t tx = 0; tx < across; ++tx) {
                    const std::uint32_t count = std::min(tw, w - tx * tw);
                    for (std::uint32_t r = 0; r < n; ++r) {
                        const std::uint8_t* from = band.data() + tx * slot + (first + r) * tileRow;
                        std::uint8_t* out = block.data() + r * blockRow;
                        if (Converted(rows))
                            rgba.row(from, tx * tw, top + part + first + r, count, out + std::size_t(tx) * tw * 4);
                        else
                            std::memcpy(out + std::size_t(tx) * tw * pixelBytes, from, count * pixelBytes);
                    }
                }
                for (std::uint32_t r = 0; r < n; ++r)
                    AddRow(average, rows, block.data() + r * blockRow);
            }
        }
    }
    return Read::Done;
}

// How many bytes of the file the page's strips or tiles really cover: the
// union of their [offset, offset + length) ranges, each clipped to the file.
// Strips may all point at the same bytes, so their claimed lengths are not
// added up. -1 when a strip or tile is empty or starts past the end.
std::int64_t CodedBytes(TIFF* tif, std::uint64_t fileSize)
{
    const std::uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // Each strip or tile takes at least two bytes of offset and two of length
    // in the file's tables (one or two may sit in the directory entries):
    // more than that is a table padded out by libtiff, not there.
    if (count == 0 || count > fileSize / 4 + 2)
        return -1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, i), length = TIFFGetStrileByteCount(tif, i);
        if (length == 0 || offset >= fileSize)
            return -1;
        ranges.emplace_back(offset, offset + std::min(length, fileSize - offset));
    }
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t covered = 0, end = 0;
    for (const auto& [first, last] : ranges) {
        const std::uint64_t from = std::max(first, end);
        if (last > from)
            covered += last - from;
        end = std::max(end, last);
    }
    return std::int64_t(covered);
}

}  // namespace

bool LooksLikeTiff(const QByteArray& bytes)
{
    return bytes.startsWith(QByteArray("II\x2a\0", 4)) || bytes.startsWith(QByteArray("MM\0\x2a", 4)) ||
           bytes.startsWith(QByteArray("II\x2b\0", 4)) || bytes.startsWith(QByteArray("MM\0\x2b", 4));
}

Picture ReadTiff(const QByteArray& bytes, const DecodeOptions& options)
{
    PictureSink sink(options);
    TiffFile file(bytes, sink.control());
    TIFF* tif = file.get();
    std::uint32_t w = 0, h = 0;
    if (file.failed() || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return Refused("damaged TIFF data");
    if (w == 0 || h == 0)
        return Refused("bad TIFF size");
    if (w > std::uint32_t(kMaxPictureSide) || h > std::uint32_t(kMaxPictureSide))
        return Refused("picture too large");
    std::uint16_t compression = COMPRESSION_NONE, photometric = 0, planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // JPEG-coded YCbCr is decoded to RGB by libjpeg (as libtiff's RGBA
    // interface asks too): set before anything is measured, so that every
    // size below is that of the rows as they will be decoded.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);

    // The bound (tiff_reader.h): what the pixels take decoded must come from
    // the bytes that are really there.
    const std::int64_t coded = CodedBytes(tif, file.size());
    if (coded <= 0 || file.failed())
        return Refused("truncated TIFF data");
    const bool tiled = TIFFIsTiled(tif);
    const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const std::uint64_t decoded = tiled ? TIFFTileSize64(tif) * TIFFNumberOfTiles(tif)
                                        : TIFFScanlineSize64(tif) * h * planes;
    const std::uint64_t expansion = LargestExpansion(compression);
    if (decoded == 0 || file.failed())
        return Refused("damaged TIFF data");
    if (expansion != 0 && decoded > std::uint64_t(coded) * expansion)
        return Refused("TIFF data too short for its size");
    // Codings whose expansion is not known are held by the decode's budget:
    // the band's memory, and each strip's and tile's pixels as work.

    // What this reader cannot take goes to Qt's, which holds the picture
    // whole, charged to the budget first.
    if (!Streamable(tif) || file.failed())
        return ReadWithQt(bytes, "tiff", options);
    RgbaConverter rgba(tif);
    if (!rgba.ok())
        return ReadWithQt(bytes, "tiff", options);
    const TIFFRGBAImage& page = rgba.image();
    if (tiled) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const qint64 bandPixels = qint64((w + std::uint64_t(tw) - 1) / std::max<std::uint32_t>(tw, 1)) * tw * th;
        if (bandPixels > kMaxWholePixels)
            return Refused("TIFF tiles too large");
    }
    const Rows rows = RowsOf(tif, page);
    if (!sink.start(QSize(int(page.width), int(page.height)), HasAlpha(rows),
                    std::max<std::size_t>(std::size_t(page.width) * 4, std::size_t(TIFFScanlineSize64(tif)))))
        return sink.notStarted();
    Read read = Read::Damaged;
    try {
        read = tiled ? ReadTiles(tif, rgba, sink, rows) : ReadStrips(tif, rgba, sink, rows);
    } catch (const std::bad_alloc&) {
        return Refused("out of memory");
    }
    if (read == Read::OutOfMemory)
        return Refused("out of memory");
    if (read == Read::Cancelled || sink.stopped())
        return Stopped(sink.control());
    if (read == Read::Damaged || file.failed())
        return Refused("damaged TIFF data");
    const int orientation = page.orientation >= 1 && page.orientation <= 8 ? page.orientation : 1;
    return sink.finish(orientation);
}
