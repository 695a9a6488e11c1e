#include "editor/edit_button.h"

#include "editor/editor_window.h"
#include "shell/main_window.h"
#include "ui/colour.h"
#include "ui/dialogs.h"
#include "ui/runtime.h"

namespace {
// Cell (i, j) of a grid is pixel-array row i (0 = the bottom row of the
// picture), column j; the pixel bytes are blue, green, red.
ColourGrid BuildGrid(const ByteBuffer& pixels, int n)
{
    ColourGrid grid(std::size_t(n), std::vector<Colour>(std::size_t(n), 0));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const std::size_t o = std::size_t(3 * n * i + 3 * j);
            grid[std::size_t(i)][std::size_t(j)] = Rgb(pixels[o + 2], pixels[o + 1], pixels[o]);
        }
    }
    return grid;
}

// Whether the last conversion left what the chosen format edits: the radios
// can change after converting, and the grids, working icons and the Both
// commit must never reach past the end of a shorter array or icon.
bool ReadyToEdit(const AppState& state, std::optional<IconSize> format)
{
    if (!format || state.OutputIcon.empty())
        return false;
    const bool needs16 = format != IconSize::Single32;
    const bool needs32 = format != IconSize::Single16;
    if (needs16 && state.Pixels16.size() != icon_layout::kPixels16Size)
        return false;
    if (needs32 && state.Pixels32.size() != icon_layout::kPixels32Size)
        return false;
    if (format == IconSize::Both && state.OutputIcon.size() != icon_layout::kTemplateBothSize)
        return false;
    return true;
}
}  // namespace

void OnEdit(MainWindow& window)
{
    AppState& state = window.state;
    const std::optional<IconSize> format = window.format();
    if (!ReadyToEdit(state, format)) {
        dialogs::MessageBox(&window, QStringLiteral("还未进行转换！"), dialogs::kWarningOk, QStringLiteral("警告"));
        return;
    }
    if (format != IconSize::Single32)
        state.Grid16 = BuildGrid(state.Pixels16, 16);
    if (format != IconSize::Single16)
        state.Grid32 = BuildGrid(state.Pixels32, 32);

    EditorWindow editor(window);
    ShowModal(editor);
}
