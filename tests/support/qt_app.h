// The one QApplication of a desktop test program, made by whichever test needs it first.
#pragma once

#include <QApplication>

namespace jovtest {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own statics may go first at process end.
    static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                   ? qobject_cast<QApplication*>(QCoreApplication::instance())
                                   : new QApplication(argc, argv);
    return *app;
}

}  // namespace jovtest
