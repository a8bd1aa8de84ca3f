// The main window of the desktop program. It is the coordinator of this program: it holds
// the console program's coordinator, fed by the window's one-second timer instead of the
// console loop, and shows the identity, the six newest log lines, both links, the trap
// listener and the counters.
#pragma once

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/stamp.h"
#include "gui/dialogs.h"
#include "link/link_control.h"
#include "runtime/coordinator.h"

class QLabel;
class QPlainTextEdit;
class QTimer;
class QFrame;

namespace jov::gui {

// What the window takes from its surroundings; tests pass their own.
struct TWindowEnv {
    std::function<TDateTime()> Now;
    // A millisecond tick count (the log view's 80 ms periods).
    std::function<uint64_t()> TickMs;
    std::function<void(int32_t ms)> Sleep;
    // Starts a program (argument vector, first the file) without waiting; empty when it
    // started, else the error text.
    std::function<std::string(const std::vector<std::string>& argv)> Spawn;
    // Opens a document with the desktop's opener; empty, or the error text.
    std::function<std::string(const std::string& path)> OpenDocument;
};
TWindowEnv SystemWindowEnv();

// Starts argv[0] with the rest as its arguments, detached, with the whole environment and
// no descriptors beyond the standard three; empty or the error text.
std::string SpawnDetached(const std::vector<std::string>& argv);

// The lines the identity view and the log view show without scrolling.
inline constexpr int kIdentityLines = 6;
inline constexpr int kLogViewLines = 6;
// How often a trap listener paused by its rate limit is asked whether it may reopen.
inline constexpr int kReopenCheckMs = 100;
// The desktop's document opener, found on the search path.
inline constexpr const char* kDocumentOpener = "xdg-open";

// The colours of the status panels.
inline const QColor kRedColour(255, 102, 153);
inline const QColor kGreenColour(102, 255, 153);
inline const QColor kYellowColour(255, 255, 0);

enum class TPanel { Marl, Manager, Traps };

class TVevazoForm : public QWidget {
public:
    // `restartArgv` is the argument vector a restart starts again (the first entry, the
    // program, is replaced by /proc/self/exe's target when it is started).
    TVevazoForm(ILinkControl& serverLink, ILinkControl& managerLink,
                ITrapListenerControl* trapListener, IDialogs& dialogs, TWindowEnv env,
                std::vector<std::string> restartArgv);
    ~TVevazoForm() override;

    TVevazoClass& Coordinator() { return *coordinator_; }

    // Starts both links with the configured values and the one-second timer.
    void StartAgent();
    bool AgentStarted() const;

    void AddLogLine(const std::string& text);
    void RefreshStatus();
    void TrapListenerStateChanged() { trapStateChanged_ = true; }
    void ShowTrapState();
    std::string TrapStatusText() const;
    void OpenLogFile(const std::string& path);
    void SendTerminated() { coordinator_->SendTerminated(); }

    // One tick of the one-second timer.
    void Tick();

    // The settings button; the settings window sets it.
    std::function<void()> OnSettings;
    void ShowSettings();
    // Whether the window was closed by a restart or quit (no question asked).
    bool ClosedByAgent() const { return closeWithoutConfirmation_; }

    // What the window shows, for tests and screenshots.
    QString IdentityText() const;
    QString LogView() const;
    QColor PanelColour(TPanel panel) const;
    QString PanelText(TPanel panel) const;
    QString PanelHint(TPanel panel) const;
    QString TasksText() const;
    QString ConnectedText() const;
    QString ConnectedCaption() const;
    QString FailedText() const;
    // The identity view and the log view, for checks that their lines fit.
    const QPlainTextEdit* IdentityView() const { return memo1_; }
    const QPlainTextEdit* LogViewWidget() const { return memo2_; }
    // The buttons: settings, help, good log, bad log, hide.
    QWidget* Button(int index) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct TPanelWidgets {
        QFrame* Frame = nullptr;
        QLabel* Label = nullptr;
        QColor Colour;
    };
    void ShowLogText();
    void SetPanel(TPanelWidgets& panel, const QString& text, const QColor& colour,
                  const QString& hint, const QColor& textColour = Qt::black);

    TWindowEnv env_;
    IDialogs& dialogs_;
    ILinkControl& serverLink_;
    ILinkControl& managerLink_;
    ITrapListenerControl* trapListener_;
    std::vector<std::string> restartArgv_;
    std::unique_ptr<TVevazoClass> coordinator_;

    bool closeWithoutConfirmation_ = false;
    bool trapStateChanged_ = false;
    int32_t shownTrapState_ = -1;

    std::string logText_;
    bool logPending_ = false;
    std::string logTimeText_;
    uint64_t logPeriod_ = ~uint64_t{0};

    QPlainTextEdit* memo1_ = nullptr;
    QPlainTextEdit* memo2_ = nullptr;
    std::vector<QWidget*> buttons_;
    TPanelWidgets marl_, manager_, traps_;
    QFrame* connectedCell_ = nullptr;   // Panel2
    QLabel* connectedCaption_ = nullptr;
    QLabel* statusCaption_ = nullptr;  // Panel2's caption while the server link is down
    QLabel* tasksLbl_ = nullptr;
    QLabel* connectedLbl_ = nullptr;
    QLabel* rejectedLbl_ = nullptr;
    QTimer* timer_ = nullptr;
    QTimer* reopenTimer_ = nullptr;
};

// The date and time of the window's lines: day-month-two-digit-year and hh:nn, without
// leading zeros in day and month.
std::string ShortDateTimeText(TDateTime value);

}  // namespace jov::gui
