/*
 * Stands in for the user while the object lives: the constructor registers it as the dialogs
 * backend, and each call is recorded before an answer is taken, so a box answered from the queue
 * is logged like one answered by default.
 */
#include "tests/support/scripted_dialogs.h"

#include <QTest>

char* toString(const ShownBox& box)
{
    return QTest::toString(QStringLiteral("\"%1\" (%2, \"%3\")").arg(box.text).arg(box.flags).arg(box.title));
}

ScriptedDialogs::ScriptedDialogs() { dialogs::SetBackend(this); }
ScriptedDialogs::~ScriptedDialogs() { dialogs::SetBackend(nullptr); }

int ScriptedDialogs::messageBox(QWidget*, const QString& text, int flags, const QString& title)
{
    boxes.append({text, flags, title});
    if (!boxAnswers.isEmpty())
        return boxAnswers.takeFirst();
    // Only flags exactly equal to kInfoYesNo default to Yes.
    return flags == dialogs::kInfoYesNo ? dialogs::kYes : dialogs::kOk;
}

std::optional<dialogs::FileChoice> ScriptedDialogs::fileDialog(QWidget*, const dialogs::FileRequest& request)
{
    fileRequests.append(request);
    if (!fileAnswers.isEmpty())
        return fileAnswers.takeFirst();
    return std::nullopt;
}

QStringList ScriptedDialogs::texts() const
{
    QStringList out;
    for (const ShownBox& b : boxes)
        out << b.text;
    return out;
}
