#include "convert/workflow.h"

#include "shell/main_window.h"

void OnSelectPicture(MainWindow&) {}
void OnConvert(MainWindow&) {}
void OnSave(MainWindow&) {}
void OnClear(MainWindow&) {}
