#pragma once
class MainWindow;

// 编辑: opens the pixel editor on the converted icon.
void OnEdit(MainWindow& window);
