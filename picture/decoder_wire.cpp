/*
 * Packs a decode request and its file descriptor into one socket message, and a decoded picture
 * into a flat byte array, and unpacks both at the other end. PutOptions fills a request before
 * SendRequest, and OptionsOf reads the options back after ReceiveRequest. Encode and Decode mirror
 * each other field by field, so a change in order or width on one side needs the same change on
 * the other. The reading side checks counts and dimensions against fixed limits or the bytes left
 * before it sizes anything by them.
 */
#include "picture/decoder_wire.h"

#include <QDataStream>
#include <QIODevice>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace wire {
namespace {

// The largest side an image sent back may have: the formats' own limit.
constexpr int kMaxSide = 65535;

void Put(QDataStream& out, const QImage& image)
{
    out << qint32(image.format()) << qint32(image.width()) << qint32(image.height());
    // Get stops after these three numbers for an invalid format, so nothing more may follow them
    // here.
    if (image.isNull())
        return;
    out << quint32(image.colorCount());
    for (QRgb colour : image.colorTable())
        out << colour;
    // Bits rounded up to whole bytes, without the padding QImage puts after a scan line: 10 pixels
    // at 1 bit give (10 + 7) / 8 = 2 bytes, where the scan line takes 4. Get computes the same
    // length.
    const qsizetype rowBytes = (qsizetype(image.width()) * image.depth() + 7) / 8;
    for (int y = 0; y < image.height(); ++y)
        out.writeRawData(reinterpret_cast<const char*>(image.constScanLine(y)), int(rowBytes));
}

// `left` is what remained of the message before this image's header, so it is an upper bound on
// the pixel bytes; the row reads below catch a message that ends a little short.
bool Get(QDataStream& in, QImage& image, qint64 left)
{
    qint32 format = 0, width = 0, height = 0;
    in >> format >> width >> height;
    if (in.status() != QDataStream::Ok)
        return false;
    if (format == QImage::Format_Invalid) {
        image = QImage();
        return width == 0 && height == 0;
    }
    if (format <= QImage::Format_Invalid || format >= QImage::NImageFormats || width <= 0 || height <= 0 ||
        width > kMaxSide || height > kMaxSide)
        return false;
    const int depth = QImage::toPixelFormat(QImage::Format(format)).bitsPerPixel();
    const qint64 rowBytes = (qint64(width) * depth + 7) / 8;
    // Done before the QImage is made, so a short message claiming 65535 x 65535 pixels allocates
    // nothing. The product is taken in 64 bits, where those limits cannot overflow it.
    if (depth <= 0 || rowBytes * height > left)
        return false;
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count > 256)
        return false;
    QList<QRgb> colours(count);
    // A table cut short needs no check here: the stream is then at its end, and the first row read
    // fails.
    for (QRgb& colour : colours)
        in >> colour;
    image = QImage(width, height, QImage::Format(format));
    if (image.isNull())
        return false;
    if (!colours.isEmpty())
        image.setColorTable(colours);
    for (int y = 0; y < height; ++y)
        if (in.readRawData(reinterpret_cast<char*>(image.scanLine(y)), int(rowBytes)) != rowBytes)
            return false;
    return true;
}

// The count only bounds the loop; the list grows as elements are really read, and the first one
// getOne refuses ends the whole read.
template <typename T, typename GetOne>
bool GetList(QDataStream& in, QList<T>& list, GetOne getOne)
{
    quint32 count = 0;
    in >> count;
    // Every element takes at least a few bytes of the message.
    if (in.status() != QDataStream::Ok || count > quint32(in.device()->bytesAvailable()))
        return false;
    list.clear();
    for (quint32 i = 0; i < count; ++i) {
        T value;
        if (!getOne(value))
            return false;
        list.append(std::move(value));
    }
    return true;
}

}  // namespace

void PutOptions(Request& request, const DecodeOptions& options)
{
    // Cleared first, so that a request filled twice keeps no old option; other bits, such as
    // kWantsProgress, stay as they are.
    request.flags &= ~(kKeepAspect | kPreview);
    request.flags |= (options.keepAspect ? kKeepAspect : 0) | (options.preview ? kPreview : 0);
    request.sideCount = 0;
    for (int side : options.sides)
        if (request.sideCount < std::uint32_t(kMaxSides))
            request.sides[request.sideCount++] = std::uint16_t(side);
}

std::optional<DecodeOptions> OptionsOf(const Request& request)
{
    // Comes before the loop, which indexes a fixed array of kMaxSides entries by this count.
    if (request.sideCount > std::uint32_t(kMaxSides))
        return std::nullopt;
    DecodeOptions options;
    options.keepAspect = request.flags & kKeepAspect;
    options.preview = request.flags & kPreview;
    options.sides.clear();
    for (std::uint32_t i = 0; i < request.sideCount; ++i) {
        if (request.sides[i] < 1 || request.sides[i] > 256)
            return std::nullopt;
        options.sides.append(request.sides[i]);
    }
    return options;
}

namespace {
// A request's message: its bytes, and room for the one descriptor that goes
// with them.
struct RequestMessage {
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    // The message points into this very object, so it must be used where it was built, not copied.
    // The const_cast is sound because sendmsg only reads the request, and ReceiveRequest passes
    // one that is not const.
    explicit RequestMessage(const Request* request) : part{const_cast<Request*>(request), sizeof(Request)}
    {
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
};
}  // namespace

bool SendRequest(int socket, const Request& request, int file)
{
    RequestMessage m(&request);
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &file, sizeof file);
    // A new socket's buffer takes the few bytes at once.
    ssize_t n;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process.
    do
        n = sendmsg(socket, &m.message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof request);
}

// `file` can be set even when the result is false, for instance with a wrong magic, so the caller
// has a descriptor to close in that case too.
bool ReceiveRequest(int socket, Request& request, int& file)
{
    file = -1;
    RequestMessage m(&request);
    ssize_t n;
    do
        n = recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    while (n < 0 && errno == EINTR);
    for (cmsghdr* header = CMSG_FIRSTHDR(&m.message); header; header = CMSG_NXTHDR(&m.message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&file, CMSG_DATA(header), sizeof file);
    return n == ssize_t(sizeof request) && request.magic == kRequestMagic;
}

QByteArray Encode(const Picture& picture)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << kPictureMagic << picture.error << qint32(picture.failure) << picture.format << picture.fullSize;
    out << quint32(picture.images.size());
    for (const QImage& image : picture.images)
        Put(out, image);
    out << quint32(picture.sizes.size());
    for (QSize size : picture.sizes)
        out << size;
    out << quint32(picture.depths.size());
    for (int depth : picture.depths)
        out << qint32(depth);
    Put(out, picture.image);
    out << quint32(picture.averages.size());
    for (const QImage& image : picture.averages)
        Put(out, image);
    return bytes;
}

std::optional<Picture> Decode(const QByteArray& bytes)
{
    QDataStream in(bytes);
    const qint64 total = bytes.size();
    auto left = [&] { return total - in.device()->pos(); };
    quint32 magic = 0;
    qint32 failure = 0;
    Picture picture;
    in >> magic >> picture.error >> failure >> picture.format >> picture.fullSize;
    // The failure code is range-checked as a plain number before it is cast to the enum.
    if (in.status() != QDataStream::Ok || magic != kPictureMagic || failure < 0 ||
        failure > qint32(DecodeFailure::Cancelled) || picture.error.size() > 4096 || picture.format.size() > 16)
        return std::nullopt;
    picture.failure = DecodeFailure(failure);
    const auto image = [&](QImage& i) -> bool { return Get(in, i, left()); };
    if (!GetList(in, picture.images, image))
        return std::nullopt;
    const auto size = [&](QSize& s) {
        in >> s;
        return in.status() == QDataStream::Ok;
    };
    const auto depth = [&](int& d) {
        qint32 value = 0;
        in >> value;
        d = value;
        return in.status() == QDataStream::Ok;
    };
    // The && chain reads in Encode's order and stops at the first part that fails. Bytes left over
    // after the averages make the message malformed as well.
    if (!GetList(in, picture.sizes, size) || !GetList(in, picture.depths, depth) || !image(picture.image) || !GetList(in, picture.averages, image) ||
        !in.atEnd())
        return std::nullopt;
    return picture;
}

}  // namespace wire
