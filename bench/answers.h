#pragma once
// The dialogs of the benchmarks that drive the program's own handlers: every
// file dialog takes the next queued choice (a path, or a path and a file
// type), every message box is answered OK and its text kept.
#include "ui/dialogs.h"

#include <QList>
#include <QStringList>

#include <optional>

class Answers final : public dialogs::Backend {
public:
    QList<dialogs::FileChoice> choices;
    QStringList boxes;
    int messageBox(QWidget*, const QString& text, int, const QString&) override
    {
        boxes << text;
        return dialogs::kOk;
    }
    std::optional<dialogs::FileChoice> fileDialog(QWidget*, const dialogs::FileRequest&) override
    {
        if (choices.isEmpty())
            return std::nullopt;
        return choices.takeFirst();
    }
};
