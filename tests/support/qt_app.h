// The one QApplication of a desktop test program, made by whichever test needs it first.
#pragma once

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <string>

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

#ifdef JOV_SCREENSHOT_DIR
// A picture of the widget beside the build, for a person to look at after the run.
inline void Screenshot(QWidget& w, const std::string& name) {
    QDir().mkpath(QStringLiteral(JOV_SCREENSHOT_DIR));
    w.grab().save(QString::fromStdString(std::string(JOV_SCREENSHOT_DIR) + "/" + name + ".png"));
}
#endif

}  // namespace jovtest
