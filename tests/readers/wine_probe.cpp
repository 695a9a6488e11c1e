// Windows' own icon loader, as Wine implements it, for check_ico.py. Built with
// the MinGW-w64 cross compiler and run under Wine:
//   wine_probe.exe FILE.ico OUT_PREFIX N...
// For each N: LoadImageW(FILE, IMAGE_ICON, N, N, LR_LOADFROMFILE), then
// DrawIconEx into a 32-bit top-down DIB section: the icon (DI_NORMAL) over
// white and over black, and its AND mask alone (DI_MASK) over white, which
// leaves white where the mask is set and black elsewhere. Writes
// OUT_PREFIX<N>_white.bgra, OUT_PREFIX<N>_black.bgra and OUT_PREFIX<N>_mask.bgra
// (N*N pixels, blue, green, red, unused) and prints "<N> <width> <height>" of
// the colour bitmap the loader made, or "<N> none".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {
bool DrawOver(HICON icon, int n, std::uint32_t background, UINT flags, const std::wstring& path)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = n;
    info.bmiHeader.biHeight = -n;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !bitmap)
        return false;
    HGDIOBJ old = SelectObject(dc, bitmap);
    auto* pixels = static_cast<std::uint32_t*>(bits);
    for (int i = 0; i < n * n; ++i)
        pixels[i] = background;
    const bool drawn = DrawIconEx(dc, 0, 0, icon, n, n, 0, nullptr, flags);
    GdiFlush();
    bool written = false;
    if (FILE* out = _wfopen(path.c_str(), L"wb")) {
        written = std::fwrite(bits, 4, std::size_t(n * n), out) == std::size_t(n * n);
        written = std::fclose(out) == 0 && written;
    }
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return drawn && written;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: wine_probe FILE.ico OUT_PREFIX N...\n");
        return 2;
    }
    int status = 0;
    for (int i = 3; i < argc; ++i) {
        const int n = int(std::wcstol(argv[i], nullptr, 10));
        auto icon = static_cast<HICON>(LoadImageW(nullptr, argv[1], IMAGE_ICON, n, n, LR_LOADFROMFILE));
        if (!icon) {
            std::printf("%d none\n", n);
            status = 1;
            continue;
        }
        ICONINFO parts{};
        BITMAP colour{};
        if (GetIconInfo(icon, &parts) && parts.hbmColor)
            GetObjectW(parts.hbmColor, sizeof colour, &colour);
        DeleteObject(parts.hbmColor);
        DeleteObject(parts.hbmMask);
        std::printf("%d %ld %ld\n", n, colour.bmWidth, colour.bmHeight);
        const std::wstring prefix = std::wstring(argv[2]) + std::to_wstring(n);
        if (!DrawOver(icon, n, 0x00FFFFFF, DI_NORMAL, prefix + L"_white.bgra") ||
            !DrawOver(icon, n, 0, DI_NORMAL, prefix + L"_black.bgra") ||
            !DrawOver(icon, n, 0x00FFFFFF, DI_MASK, prefix + L"_mask.bgra"))
            status = 1;
        DestroyIcon(icon);
    }
    std::fflush(stdout);
    return status;
}
