#include "editor/edit_button.h"

#include "editor/editor_window.h"
#include "shell/main_window.h"
#include "ui/colour.h"
#include "ui/dialogs.h"
#include "ui/runtime.h"

namespace {
// The grid of the n x n image of a single icon. Cell (i, j) is pixel-array row
// i (0 = the bottom row of the picture), column j; the pixel bytes are blue,
// green, red. A transparent cell holds the colour of the editor canvas, which
// is how the transparent pen paints it.
ColourGrid BuildGrid(const ByteBuffer& icon, int n)
{
    ColourGrid grid(std::size_t(n), std::vector<Colour>(std::size_t(n), 0));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const int row = n - 1 - i;  // the cell's screen row
            if (MaskBitIsSet(icon, n, j, row).value_or(false)) {
                grid[std::size_t(i)][std::size_t(j)] = EditorWindow::kCanvasBackColour;
                continue;
            }
            const std::size_t o = *PixelOffset(n, j, row);
            grid[std::size_t(i)][std::size_t(j)] = Rgb(icon[o + 2], icon[o + 1], icon[o]);
        }
    }
    return grid;
}

// Whether the current icon has the form the chosen format edits. The radios
// can change after converting; the editor then must not open on an image of
// another conversion, nor reach past the end of a shorter icon.
bool ReadyToEdit(const AppState& state, std::optional<IconSize> format)
{
    if (!format)
        return false;
    const std::size_t form = format == IconSize::Single16   ? icon_layout::kTemplate16Size
                             : format == IconSize::Single32 ? icon_layout::kTemplate32Size
                                                            : icon_layout::kTemplateBothSize;
    return state.OutputIcon.size() == form;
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
    // The editor opens on the current icon, with what was committed before.
    if (format != IconSize::Single32)
        state.Grid16 = BuildGrid(SingleIconFrom(state.OutputIcon, 16), 16);
    if (format != IconSize::Single16)
        state.Grid32 = BuildGrid(SingleIconFrom(state.OutputIcon, 32), 32);

    EditorWindow editor(window);
    ShowModal(editor);
}
