#include "ui/picture/tiff_reader.h"

#include "ui/picture/reader.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The decoded rows of tiles held at once: a band of tiles across the picture
// is read in passes of at most this many bytes, so memory stays bounded
// whatever the picture's width. Larger tiles are left to Qt.
constexpr std::uint64_t kBandBytes = 4u << 20;
// libtiff's own largest allocation: a backstop against directories that
// claim huge tables.
constexpr tmsize_t kMaxLibtiffAllocation = 64 << 20;

// The largest number of decoded bytes one coded byte can give, by coding:
// PackBits 128 from 2; LZW at most a 4094-byte string from each code of at
// least 9 bits; Deflate 258 bytes from 2 bits. 0 where none is known (JPEG,
// the fax codings, ZSTD, LZMA...).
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
// handler (it never jumps), so this closes it in its destructor.
class TiffFile {
public:
    explicit TiffFile(const QByteArray& bytes)
        : data_(reinterpret_cast<const std::uint8_t*>(bytes.constData())), size_(toff_t(bytes.size()))
    {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffFile::OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffFile::OnWarning, nullptr);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxLibtiffAllocation);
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
// than JPEG's (which libjpeg converts to RGB), not the old JPEG coding, and
// tiles small enough for a band.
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
    if (TIFFIsTiled(tif) && TIFFTileSize64(tif) > kBandBytes)
        return false;
    char message[1024];
    return TIFFRGBAImageOK(tif, message) != 0;
}

// How a row reaches the average. The common layouts (8 or 16 bits of RGB,
// RGBA or grey, samples interleaved) are averaged as libtiff decodes them,
// 16 bits whole; the rest are converted to RGBA bytes by libtiff's routine
// first. Those bytes hold colour premultiplied for colour pages (libtiff
// premultiplies unassociated alpha), but straight for grey pages with
// unassociated alpha, and alpha 255 where the page has none.
enum class Rows {
    Rgb8, Rgba8, Rgba8Premultiplied, Rgb16, Rgba16, Grey8,     // decoded samples
    Converted, ConvertedPremultiplied, ConvertedStraight,      // RGBA bytes
};

bool Converted(Rows rows) { return rows >= Rows::Converted; }

Rows RowsOf(TIFF* tif, const TIFFRGBAImage& page)
{
    std::uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const int bits = page.bitspersample, samples = page.samplesperpixel;
    if (format == SAMPLEFORMAT_UINT && page.photometric == PHOTOMETRIC_RGB && compression != COMPRESSION_JPEG) {
        if (bits == 8 && samples == 3)
            return Rows::Rgb8;
        if (bits == 8 && samples == 4 && page.alpha == EXTRASAMPLE_UNASSALPHA)
            return Rows::Rgba8;
        if (bits == 8 && samples == 4 && page.alpha == EXTRASAMPLE_ASSOCALPHA)
            return Rows::Rgba8Premultiplied;
        if (bits == 16 && samples == 3)
            return Rows::Rgb16;
        if (bits == 16 && samples == 4 && page.alpha == EXTRASAMPLE_UNASSALPHA)
            return Rows::Rgba16;
    }
    if (format == SAMPLEFORMAT_UINT && page.photometric == PHOTOMETRIC_MINISBLACK && bits == 8 && samples == 1)
        return Rows::Grey8;
    const bool grey = page.photometric == PHOTOMETRIC_MINISBLACK || page.photometric == PHOTOMETRIC_MINISWHITE;
    if (page.alpha == 0)
        return Rows::Converted;
    return grey && page.alpha == EXTRASAMPLE_UNASSALPHA ? Rows::ConvertedStraight : Rows::ConvertedPremultiplied;
}

bool HasAlpha(Rows rows) { return rows != Rows::Rgb8 && rows != Rows::Rgb16 && rows != Rows::Grey8 && rows != Rows::Converted; }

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
    case Rows::Grey8: return average.addRow<pixel::Grey8>(bytes);
    case Rows::Converted: return average.addRow<pixel::Rgbx8>(bytes);
    }
}

// Reads the page a scanline at a time into `average`.
bool ReadStrips(TIFF* tif, RgbaConverter& rgba, AreaAverage& average, Rows rows)
{
    const std::uint32_t w = rgba.image().width, h = rgba.image().height;
    std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize64(tif)));
    if (line.empty())
        return false;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* decoded = Converted(rows) ? line.data() : average.row();
        if (TIFFReadScanline(tif, decoded, y, 0) < 0)
            return false;
        if (Converted(rows))
            rgba.row(decoded, 0, y, w, average.row());
        AddRow(average, rows, average.row());
    }
    return true;
}

// Reads the page a row of tiles at a time, in passes of at most kBandBytes of
// decoded rows, into `average`.
bool ReadTiles(TIFF* tif, RgbaConverter& rgba, AreaAverage& average, Rows rows)
{
    const std::uint32_t w = rgba.image().width, h = rgba.image().height;
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0)
        return false;
    const std::uint64_t tileBytes = TIFFTileSize64(tif), tileRow = TIFFTileRowSize64(tif);
    if (tileBytes == 0 || tileRow == 0 || tileRow * th > tileBytes)
        return false;
    const std::uint32_t across = (w + tw - 1) / tw;
    const std::uint32_t passRows = std::uint32_t(std::clamp<std::uint64_t>(kBandBytes / (tileRow * across), 1, th));
    std::vector<std::uint8_t> tile(std::size_t(tileBytes), 0);
    std::vector<std::uint8_t> band(std::size_t(tileRow * across * passRows), 0);
    for (std::uint32_t top = 0; top < h; top += th) {
        const std::uint32_t tall = std::min(th, h - top);
        for (std::uint32_t first = 0; first < tall; first += passRows) {
            const std::uint32_t n = std::min(passRows, tall - first);
            for (std::uint32_t tx = 0; tx < across; ++tx) {
                if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx * tw, top, 0, 0), tile.data(), tmsize_t(tileBytes)) < 0)
                    return false;
                for (std::uint32_t r = 0; r < n; ++r)
                    std::memcpy(band.data() + (std::size_t(r) * across + tx) * tileRow,
                                tile.data() + std::size_t(first + r) * tileRow, std::size_t(tileRow));
            }
            for (std::uint32_t r = 0; r < n; ++r) {
                std::uint8_t* out = average.row();
                for (std::uint32_t tx = 0; tx < across; ++tx) {
                    const std::uint8_t* from = band.data() + (std::size_t(r) * across + tx) * tileRow;
                    const std::uint32_t count = std::min(tw, w - tx * tw);
                    if (Converted(rows))
                        rgba.row(from, tx * tw, top + first + r, count, out + std::size_t(tx) * tw * 4);
                    else
                        std::memcpy(out + std::size_t(tx) * tileRow, from, std::size_t(count) * (tileRow / tw));
                }
                AddRow(average, rows, out);
            }
        }
    }
    return true;
}

// What the first page's directory says, without decoding any pixels.
struct TiffLayout {
    QString error;
    QSize size;
    int orientation = 1;
    bool streamed = false;
    bool boundedByData = false;
};

TiffLayout ReadTiffLayout(const QByteArray& bytes)
{
    TiffLayout layout;
    TiffFile file(bytes);
    TIFF* tif = file.get();
    std::uint32_t w = 0, h = 0;
    if (file.failed() || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) {
        layout.error = QStringLiteral("damaged TIFF data");
        return layout;
    }
    if (w == 0 || h == 0 || w > std::uint32_t(INT32_MAX) || h > std::uint32_t(INT32_MAX)) {
        layout.error = QStringLiteral("bad TIFF size");
        return layout;
    }
    layout.size = QSize(int(w), int(h));
    std::uint16_t orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG,
                  samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    layout.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;

    // Every strip or tile must lie inside the file.
    const bool tiled = TIFFIsTiled(tif);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::uint64_t coded = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, i), length = TIFFGetStrileByteCount(tif, i);
        if (length == 0 || offset > file.size() || length > file.size() - offset) {
            layout.error = QStringLiteral("truncated TIFF data");
            return layout;
        }
        coded += length;
    }
    if (count == 0 || file.failed()) {
        layout.error = QStringLiteral("damaged TIFF data");
        return layout;
    }
    // What the pixels take decoded, which the coded bytes must be able to give.
    const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const std::uint64_t decoded = tiled ? TIFFTileSize64(tif) * count : TIFFScanlineSize64(tif) * h * planes;
    const std::uint64_t expansion = LargestExpansion(compression);
    if (expansion != 0 && decoded > coded * expansion) {
        layout.error = QStringLiteral("truncated TIFF data");
        return layout;
    }
    layout.boundedByData = expansion != 0 && decoded != 0;
    layout.streamed = Streamable(tif) && !file.failed();
    return layout;
}

Picture ReadTiffRows(const QByteArray& bytes, const DecodeOptions& options)
{
    TiffFile file(bytes);
    TIFF* tif = file.get();
    auto fail = [](const char* why) { return Refused(why); };
    if (file.failed())
        return fail("damaged TIFF data");
    RgbaConverter rgba(tif);
    if (!rgba.ok() || !Streamable(tif))
        return fail("unsupported TIFF");
    const TIFFRGBAImage& page = rgba.image();
    const Rows rows = RowsOf(tif, page);
    PictureSink sink(options);
    if (!sink.start(QSize(int(page.width), int(page.height)), HasAlpha(rows),
                    std::max<std::size_t>(std::size_t(page.width) * 4, std::size_t(TIFFScanlineSize64(tif)))))
        return fail("out of memory");
    AreaAverage& average = sink.average();
    const bool read = TIFFIsTiled(tif) ? ReadTiles(tif, rgba, average, rows) : ReadStrips(tif, rgba, average, rows);
    if (sink.cancelled())
        return Cancelled();
    if (!read || file.failed())
        return fail("damaged TIFF data");
    const int orientation = page.orientation >= 1 && page.orientation <= 8 ? page.orientation : 1;
    return sink.finish(orientation);
}

}  // namespace

bool LooksLikeTiff(const QByteArray& bytes)
{
    return bytes.startsWith(QByteArray("II\x2a\0", 4)) || bytes.startsWith(QByteArray("MM\0\x2a", 4)) ||
           bytes.startsWith(QByteArray("II\x2b\0", 4)) || bytes.startsWith(QByteArray("MM\0\x2b", 4));
}

Picture ReadTiff(const QByteArray& bytes, const DecodeOptions& options)
{
    const TiffLayout tiff = ReadTiffLayout(bytes);
    if (!tiff.error.isEmpty())
        return Refused(tiff.error);
    const qint64 pixels = qint64(tiff.size.width()) * tiff.size.height();
    if (tiff.size.width() > kMaxPictureSide || tiff.size.height() > kMaxPictureSide ||
        (!(tiff.streamed && tiff.boundedByData) && pixels > options.maxPixels))
        return Refused("picture too large");
    if (!tiff.streamed)
        return ReadWithQt(bytes, "tiff", options);
    return ReadTiffRows(bytes, options);
}

