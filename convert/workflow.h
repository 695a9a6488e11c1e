#pragma once
// The main window's workflow: choosing pictures, converting, saving, clearing.
#include <QStringList>

class MainWindow;

void OnSelectPicture(MainWindow& window);  // 选择图片
void OnConvert(MainWindow& window);        // 转换
void OnSave(MainWindow& window);           // 保存
void OnClear(MainWindow& window);          // 清除

// Picture files dropped on the window, in the drop's order, taken as 选择图片
// takes a choice; `onSecondPreview` when the drop landed on 位图画板2.
void OnDropPictures(MainWindow& window, const QStringList& paths, bool onSecondPreview);

// Pictures named when the program starts (on the command line, or by a file
// manager's "Open with"), taken as a drop of them on the window.
void OnOpenPictures(MainWindow& window, const QStringList& paths);
