#pragma once
// Shows the busy cursor while a picture is read, decoded or converted, and
// restores the cursor however the work ends.
#include <QApplication>
#include <QCursor>
#include <QEventLoop>

class BusyCursor {
public:
    BusyCursor()
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Let the window repaint where a closing dialog uncovered it before the
        // long work starts; user input waits, so no other handler can run.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};
