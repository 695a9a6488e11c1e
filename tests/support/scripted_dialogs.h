#pragma once
// Answers message boxes and file dialogs from a script and records each one.
#include "ui/dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct ShownBox {
    QString text;
    int flags = 0;
    QString title;
    bool operator==(const ShownBox&) const = default;
};

// How QCOMPARE prints a box it finds different.
char* toString(const ShownBox& box);

class ScriptedDialogs final : public dialogs::Backend {
public:
    ScriptedDialogs();   // installs itself
    ~ScriptedDialogs();  // restores the real dialogs

    // Answers used in order; when a queue runs dry, boxes answer OK (or Yes
    // for 68) and file dialogs are cancelled.
    QList<int> boxAnswers;
    QList<std::optional<dialogs::FileChoice>> fileAnswers;  // a path, or a path and a file type

    QList<ShownBox> boxes;
    QList<dialogs::FileRequest> fileRequests;

    int messageBox(QWidget* parent, const QString& text, int flags, const QString& title) override;
    std::optional<dialogs::FileChoice> fileDialog(QWidget* parent, const dialogs::FileRequest& request) override;

    QStringList texts() const;
};
