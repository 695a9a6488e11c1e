#include "editor/edit_button.h"

#include "shell/main_window.h"

void OnEdit(MainWindow&) {}
