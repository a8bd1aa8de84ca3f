#include "gui/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/message_codec.h"
#include "base/text_utils.h"
#include "config/config.h"
#include "gui/dialogs.h"
#include "gui/main_window.h"
#include "gui/settings_store.h"
#include "gui/settings_window.h"
#include "net/net_helpers.h"
#include "os/signals.h"
#include "runtime/agent_links.h"
#include "runtime/app.h"
#include "runtime/main_thread.h"

namespace jov::gui {

TGuiCommandLine ParseGuiCommandLine(const std::vector<std::string>& args) {
    TGuiCommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string a = Trim(args[i]);
        if (a.empty()) continue;
        if (a == "-setup") {
            cl.SetupMode = true;
        } else if (a == "-ini") {
            if (i + 1 >= args.size()) break;
            const std::string& path = args[++i];
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                cl.IniGiven = true;
                cl.IniPath = path;
            }
        }
    }
    return cl;
}

std::string ValueOfName(const std::string& text, const std::string& name) {
    const int32_t lines = CountLines(text);
    for (int32_t n = 1; n <= lines; ++n) {
        const std::string line = GetLine(text, n, true);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (Trim(line.substr(0, eq)) == name) return Trim(line.substr(eq + 1));
    }
    return {};
}

int StartupFailed(IDialogs& dialogs, const std::string& error) {
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    std::fflush(stderr);
    dialogs.Error("Error", error);
    return 1;
}

std::string StartupError(const std::string& host, const std::string& password) {
    if (host.empty()) return "Marlvue hostname/IP not specified";
    if (password.empty()) return "Password not specified";
    return {};
}

namespace {

std::string PanelState(TVevazoForm& form, TPanel panel) {
    const QColor c = form.PanelColour(panel);
    return form.PanelText(panel).toStdString() + "/" +
           (c.isValid() ? c.name().toStdString() : std::string("parent"));
}

// With JOV_X_STATUS_FILE set, the window's panels and the process id are written to that
// file whenever they change: what a desktop session shows, for scripts and test harnesses
// that have no eyes.
void TraceStatus(TVevazoForm& form, const std::string& file, std::string& last) {
    const std::string line = "pid=" + std::to_string(::getpid()) +
                             " marl=" + PanelState(form, TPanel::Marl) +
                             " mgr=" + PanelState(form, TPanel::Manager) +
                             " traps=" + PanelState(form, TPanel::Traps) + " trapHint=" +
                             form.PanelHint(TPanel::Traps).replace(QStringLiteral("\r\n"), QStringLiteral("|")).toStdString() +
                             "\n";
    if (line == last) return;
    last = line;
    std::ofstream(file, std::ios::app) << line;
}

}  // namespace

int ProgramMainX(int argc, char** argv) {
    InitConfigPaths();
    StartSocketLayer();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args[0] == "/info") {
        WriteIdentityToIni();
        return 0;
    }
    const TGuiCommandLine cl = ParseGuiCommandLine(args);
    if (cl.IniGiven) IniPath = cl.IniPath;

    // The application comes first, so that a start-up failure is shown to a desktop user,
    // who sees no standard error. A test program brings its own.
    std::unique_ptr<QApplication> ownApp;
    if (!QCoreApplication::instance()) ownApp = std::make_unique<QApplication>(argc, argv);
    // Qt loads the locale of the environment; no number may be written with a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    TQtDialogs dialogs;

    RemoveStaleWriteCopies(IniPath);
    try {
        LoadConfig();
    } catch (const std::exception& e) {
        return StartupFailed(dialogs, e.what());
    }
    {
        TAgentConfig cfg = GetConfig();
        if (cfg.FullAccess && (cfg.ManagerPort == 0 || cfg.ManagerHost.empty())) {
            cfg.FullAccess = false;  // for this run only
            SetConfig(cfg);
        }
    }

    IgnoreBrokenPipe();
    IPv6Support = true;

    TMainThreadQueue& queue = MainThreadQueue();
    queue.BindToCurrentThread();
    queue.Reopen();
    // Workers may still hold the links when the window closes; then the links are left to
    // the process end.
    auto* links = new TAgentLinks(queue);
    // The window shows each link's state; its log view gets no retry notes.
    links->Server().SetRetryNotes(false);
    links->Manager().SetRetryNotes(false);
    TAgentSettingsStore settingsStore;
    std::vector<std::string> restartArgv(argv, argv + argc);
    auto form = std::make_unique<TVevazoForm>(links->Server(), links->Manager(),
                                              &links->TrapSlot(), dialogs, SystemWindowEnv(),
                                              restartArgv);
    dialogs.SetParent(form.get());
    InstallSettingsWindow(*form, settingsStore, [links] { return links->Manager().IsConnected(); });
    links->Attach(&form->Coordinator());
    Coordinator = &form->Coordinator();

    // The calls the link and worker threads hand to the main thread.
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, [&queue] {
        queue.CheckSynchronize(std::chrono::milliseconds(0));
    });
    drain.start(10);

    QTimer trace;
    std::string lastTrace;
    if (const char* file = std::getenv("JOV_X_STATUS_FILE"); file && *file) {
        const std::string path = file;
        QObject::connect(&trace, &QTimer::timeout,
                         [&form, path, &lastTrace] { TraceStatus(*form, path, lastTrace); });
        trace.start(100);
    }

    TAgentConfig cfg = GetConfig();
    if (cfg.Port == 0 || cfg.Password.empty() || cfg.marlHost.empty() || cl.SetupMode) {
        form->ShowSettings();
        cfg = GetConfig();
    }
    int code = 0;
    if (cfg.Port != 0 && !cfg.Password.empty() && !cfg.marlHost.empty() && !cl.SetupMode) {
        form->show();
        form->StartAgent();
        code = QApplication::exec();
    } else {
        const std::string error = StartupError(cfg.marlHost, cfg.Password);
        if (!error.empty()) dialogs.Error("Error", error);
    }

    drain.stop();
    trace.stop();
    const bool idle = links->Stop(std::chrono::seconds(5));
    Coordinator = nullptr;
    form.reset();
    if (!idle) {
        std::fflush(nullptr);
        ::_exit(code);
    }
    delete links;
    return code;
}

}  // namespace jov::gui
