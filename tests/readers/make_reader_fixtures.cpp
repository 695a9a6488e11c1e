// Writes the icons that check_ico.py hands to every decoder, and what each of
// their images should look like:
//   make_reader_fixtures OUT_DIR
// OUT_DIR gets the .ico files, one raw file per image (N*N pixels, rows top to
// bottom, 4 bytes red, green, blue, alpha, not premultiplied: what the image
// should show, alpha-0 pixels black) and manifest.txt, one line per image:
//   <icon file> <index in the file> <size> <kind> <raw file>
// kind is dib32 for the full icon set, dib24 for the classic forms,
// whose transparent cells come from the AND mask alone.
#include "icon/full_icon.h"
#include "icon/icon_templates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// A colour ramp under a disc whose soft edge runs through every alpha, the top
// row cycling through the alphas either side of the mask's threshold.
RgbaImage Picture(int n)
{
    static constexpr std::uint8_t edgeAlphas[] = {0, 1, 127, 128, 254, 255, 64, 200};
    RgbaImage image{n, std::vector<std::uint8_t>(4 * std::size_t(n) * std::size_t(n))};
    const double centre = (n - 1) / 2.0;
    const double radius = n / 2.0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            std::uint8_t* p = &image.rgba[4 * std::size_t(y * n + x)];
            p[0] = std::uint8_t(n == 1 ? 200 : 255 * x / (n - 1));
            p[1] = std::uint8_t(n == 1 ? 100 : 255 * y / (n - 1));
            p[2] = std::uint8_t((x * y * 7 + n * 3) & 0xFF);
            const double d = std::hypot(x - centre, y - centre) / radius;  // 0 at the centre, 1 at the edge
            const double coverage = std::clamp((1.0 - d) / 0.35, 0.0, 1.0);
            p[3] = y == 0 && n > 1 ? edgeAlphas[x % 8] : std::uint8_t(std::lround(255 * coverage));
        }
    return image;
}

RgbaImage Filled(int n, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    RgbaImage image{n, {}};
    for (int i = 0; i < n * n; ++i)
        image.rgba.insert(image.rgba.end(), {r, g, b, a});
    return image;
}

bool WriteFile(const fs::path& path, ByteView bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

struct Output {
    fs::path dir;
    std::ofstream manifest;
    bool ok = true;

    void Image(const std::string& icon, int index, int n, const char* kind, const std::vector<std::uint8_t>& rgba)
    {
        const std::string raw = icon.substr(0, icon.size() - 4) + "_" + std::to_string(index) + ".rgba";
        ok = WriteFile(dir / raw, rgba) && ok;
        manifest << icon << ' ' << index << ' ' << n << ' ' << kind << ' ' << raw << '\n';
    }

    void FullIcon(const std::string& name, const std::vector<RgbaImage>& images)
    {
        const ByteBuffer icon = MakeFullIcon(images);
        ok = !icon.empty() && WriteFile(dir / name, icon) && ok;
        for (std::size_t i = 0; i < images.size(); ++i) {
            std::vector<std::uint8_t> shown = images[i].rgba;
            for (std::size_t p = 0; p < shown.size(); p += 4)
                if (shown[p + 3] == 0)
                    shown[p] = shown[p + 1] = shown[p + 2] = 0;
            Image(name, int(i), images[i].size, "dib32", shown);
        }
    }

    // A classic icon from a template: a ramp, a few cells made transparent as
    // the editor makes them (black, mask bit set). Returns the single icon.
    ByteBuffer ClassicSingle(int n, std::vector<std::uint8_t>& shown)
    {
        ByteBuffer pixels(3 * std::size_t(n * n));
        for (int row = 0; row < n; ++row)  // stored bottom row first
            for (int x = 0; x < n; ++x) {
                std::uint8_t* p = &pixels[3 * std::size_t(row * n + x)];
                p[0] = std::uint8_t(255 - 7 * x);  // blue
                p[1] = std::uint8_t(8 * row);     // green
                p[2] = std::uint8_t(40 + 5 * x);  // red
            }
        ByteBuffer icon = MakeSingleIcon(n, pixels);
        const std::pair<int, int> clear[] = {{0, 0}, {n - 1, 0}, {0, n - 1}, {n - 1, n - 1}, {1, 2}, {n / 2, n / 2},
                                             {7, 3}, {8, 3}, {n - 9, 5}};
        for (auto [x, y] : clear) {
            ok = SetMaskBit(icon, n, x, y, true) && SetPixelBytes(icon, n, x, y, TransparentPixel) && ok;
        }
        shown.assign(4 * std::size_t(n * n), 0);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const std::size_t at = *PixelOffset(n, x, y);
                std::uint8_t* s = &shown[4 * std::size_t(y * n + x)];
                if (*MaskBitIsSet(icon, n, x, y))
                    continue;  // 0, 0, 0, 0
                s[0] = icon[at + 2];
                s[1] = icon[at + 1];
                s[2] = icon[at];
                s[3] = 255;
            }
        return icon;
    }
};
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    Output out;
    out.dir = argv[1];
    fs::create_directories(out.dir);
    out.manifest.open(out.dir / "manifest.txt");

    // The set the program saves.
    std::vector<RgbaImage> usual;
    for (int n : {16, 24, 32, 48, 64, 128, 256})
        usual.push_back(Picture(n));
    out.FullIcon("full.ico", usual);

    // Any sizes in any order: odd widths whose mask rows need padding, the
    // largest DIB, one image fully opaque and one fully transparent (a reader
    // that finds no alpha at all falls back on the mask).
    out.FullIcon("odd_sizes.ico", {Picture(33), Picture(1), Picture(255), Filled(20, 30, 160, 90, 255),
                                   Filled(40, 200, 10, 10, 0), Picture(5)});

    // The classic forms, as the editor leaves them.
    std::vector<std::uint8_t> shown16, shown32;
    const ByteBuffer icon16 = out.ClassicSingle(16, shown16);
    const ByteBuffer icon32 = out.ClassicSingle(32, shown32);
    out.ok = WriteFile(out.dir / "classic16.ico", icon16) && WriteFile(out.dir / "classic32.ico", icon32) && out.ok;
    out.Image("classic16.ico", 0, 16, "dib24", shown16);
    out.Image("classic32.ico", 0, 32, "dib24", shown32);
    const ByteBuffer both = SpliceIntoBothIcon(MakeBothIcon(ByteBuffer(768), ByteBuffer(3072)), icon16, icon32);
    out.ok = !both.empty() && WriteFile(out.dir / "classic_both.ico", both) && out.ok;
    out.Image("classic_both.ico", 0, 16, "dib24", shown16);
    out.Image("classic_both.ico", 1, 32, "dib24", shown32);

    out.manifest.close();
    if (!out.ok || !out.manifest) {
        std::fprintf(stderr, "could not write the fixtures in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
