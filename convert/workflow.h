#pragma once
// The main window's workflow: choosing pictures, converting, saving, clearing.
class MainWindow;

void OnSelectPicture(MainWindow& window);  // 选择图片
void OnConvert(MainWindow& window);        // 转换
void OnSave(MainWindow& window);           // 保存
void OnClear(MainWindow& window);          // 清除
