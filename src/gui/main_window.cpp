/*
 * Builds and drives the agent's desktop window: an identity memo, a row of buttons and status
 * panels, a six-line log view and a status bar, all sized from font metrics. The form owns a
 * TVevazoClass coordinator fed through TWindowEnv hooks, so the clock, sleeping and process starts
 * can be replaced in tests. The coordinator reports back through OnLog, OnStatus and OnRuleCount.
 * After StartAgent, a one-second timer flushes deferred log text, refreshes the trap panel, runs
 * the coordinator's periodic work and closes the window when the coordinator quits. A second timer
 * lets a paused trap listener reopen.
 */
#include "gui/main_window.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/identity.h"
#include "config/config.h"
#include "config/logs.h"

// The process environment, handed unchanged to every program started through Spawn.
extern char** environ;

namespace jov::gui {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Expects 0 to 99: 7 gives "07" and 42 gives "42".
std::string TwoDigits(int v) {
    return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// False both when the path cannot be examined and when it names a directory or other non-regular
// file.
bool IsPlainFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns an empty text on success, else the system's text for the error number that posix_spawn
// returned; searchPath picks posix_spawnp so that a bare name is looked up on PATH.
std::string Spawn(const std::vector<std::string>& argv, bool searchPath, const std::string& folder) {
    if (argv.empty()) return "no program";
    std::vector<char*> args;
    // The pointers refer to the strings inside argv, which outlive the spawn call; the null entry
    // ends the list as exec requires.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The new process outlives this one: its own session, and none of our sockets or the
    // files of the links.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // Closes every descriptor from 3 upward in the child, leaving only standard input, output and
    // error.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // An empty folder leaves the child in the current working directory.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int err = searchPath
                        ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                        : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err == 0 ? std::string() : std::string(std::strerror(err));
}

// One cell of the status bar: a caption and its value, as wide as both need.
QFrame* StatusCell(QWidget* parent, const QFont& font, const QString& caption,
                   const QString& widestValue, QLabel** captionLabel, QLabel** value) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFont(font);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(0);
    *captionLabel = new QLabel(caption, frame);
    row->addWidget(*captionLabel);
    *value = new QLabel(frame);
    (*value)->setMinimumWidth(frame->fontMetrics().horizontalAdvance(widestValue));
    row->addWidget(*value, 1);
    return frame;
}

// The height a read-only memo needs to show `lines` lines of its font without scrolling, and
// room for a horizontal scroll bar when one may come.
int MemoHeight(const QPlainTextEdit& memo, int lines, bool horizontalScrollBar) {
    const QFontMetrics fm(memo.font());
    // Six lines with a line spacing of 14, a frame width of 1 and a margin of 4 give 84 + 2 + 8 +
    // 2 = 96 pixels.
    int height = lines * fm.lineSpacing() + 2 * memo.frameWidth() +
                 2 * static_cast<int>(std::ceil(memo.document()->documentMargin())) + 2;
    if (horizontalScrollBar) height += memo.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    return height;
}

// A status panel is as wide as its longest state text, and never narrower than 86 pixels.
int PanelWidth(const QWidget& widget) {
    int widest = 0;
    for (const char* text : {"Connected", "Off-line", "Unused", "Listening", "Paused",
                             "Listen error", "Init error", "unknwon"})
        widest = std::max(widest, widget.fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
    // A widest text of 60 pixels gives 86; one of 90 gives 106.
    return std::max(86, widest + 16);
}

}  // namespace

// No PATH search: argv[0] must be a path. The child starts in ProgramFolder.
std::string SpawnDetached(const std::vector<std::string>& argv) {
    return Spawn(argv, false, ProgramFolder);
}

TWindowEnv SystemWindowEnv() {
    TWindowEnv env;
    env.Now = [] { return NowLocal(); };
    // Milliseconds of the monotonic clock; AddLogLine divides this into 80 ms periods.
    env.TickMs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    env.Sleep = [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    env.Spawn = SpawnDetached;
    env.OpenDocument = [](const std::string& path) {
        // The opener is found on PATH and keeps the current working directory.
        const std::string error = Spawn({kDocumentOpener, path}, true, std::string());
        // Said plainly, so that it does not read as if the log were missing.
        if (!error.empty())
            return std::string("cannot start the document opener ") + kDocumentOpener + ": " +
                   error;
        return error;
    };
    return env;
}

std::string ShortDateTimeText(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    // Day and month are not padded; the year keeps its last two digits, so a year ending in 7
    // shows as "07". Hour and minute are always two digits.
    return std::to_string(p.Day) + "-" + std::to_string(p.Month) + "-" +
           TwoDigits(p.Year % 100) + " " + TwoDigits(p.Hour) + ":" + TwoDigits(p.Minute);
}

TVevazoForm::TVevazoForm(ILinkControl& serverLink, ILinkControl& managerLink,
                         ITrapListenerControl* trapListener, IDialogs& dialogs, TWindowEnv env,
                         std::vector<std::string> restartArgv)
    : env_(std::move(env)),
      dialogs_(dialogs),
      serverLink_(serverLink),
      managerLink_(managerLink),
      trapListener_(trapListener),
      restartArgv_(std::move(restartArgv)) {
    TCoordinatorEnv cenv;
    cenv.Now = env_.Now;
    cenv.Sleep = env_.Sleep;
    // Restarting a copy goes through env_.Spawn with the file as argv[0]: 0 on success, otherwise
    // the error is logged and ENOEXEC is returned.
    cenv.Exec = [this](const std::string& file, const std::vector<std::string>& args) {
        std::vector<std::string> argv{file};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string error = env_.Spawn(argv);
        if (error.empty()) return 0;
        AddLogLine("Cannot start new copy " + error);
        return ENOEXEC;
    };
    // No lock file in this program.
    cenv.RemoveLock = [] {};
    cenv.RewriteLock = [] {};
    cenv.Print = [](const std::string&) {};
    coordinator_ = std::make_unique<TVevazoClass>(serverLink_, managerLink_, trapListener_, false,
                                                  std::move(cenv));
    coordinator_->PeriodicEnabled = false;  // until the agent starts
    // One pass per PeriodicWork call, so each timer tick does a bounded amount of work on the GUI
    // thread.
    coordinator_->PassesPerRound = 1;
    coordinator_->OnLog = [this](const std::string& text) { AddLogLine(text); };
    coordinator_->OnStatus = [this] { RefreshStatus(); };
    coordinator_->OnRuleCount = [this](int32_t rules) {
        AddLogLine("SNMP Trap filters in the list: " + std::to_string(rules));
    };
    // The restart arguments are restartArgv_ without its first entry; with one entry or none they
    // are empty.
    coordinator_->RestartArgs = [this] {
        return restartArgv_.size() > 1
                   ? std::vector<std::string>(restartArgv_.begin() + 1, restartArgv_.end())
                   : std::vector<std::string>{};
    };

    const TAgentConfig cfg = GetConfig();
    setWindowTitle(Q(cfg.agentName + " (Rizize Tessaline)"));

    // Every size below comes from the fonts in use, so that each text fits its control
    // whatever fonts the desktop has; the window keeps at least its usual 411 pixels width
    // and cannot be resized.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // SetFixedSize makes the window take its layout's size and blocks resizing by the user.
    column->setSizeConstraint(QLayout::SetFixedSize);

    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSize(9);
    auto makeMemo = [&] {
        auto* memo = new QPlainTextEdit(this);
        memo->setReadOnly(true);
        memo->setFont(mono);
        memo->setStyleSheet(QStringLiteral("QPlainTextEdit { background: black; color: aqua; }"));
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        return memo;
    };
    memo1_ = makeMemo();
    memo1_->setPlainText(Q("Agent Name: " + TAgentIdentity.Name + "\nVersion   : " +
                           TAgentIdentity.Version + "\nDeveloper : " + TAgentIdentity.Developer +
                           "\nComment   : " + cfg.Comment + "\nStarted at: " +
                           ShortDateTimeText(env_.Now()) + "\nWinsock   : IPv4 only"));
    memo1_->setFixedHeight(MemoHeight(*memo1_, kIdentityLines, false));
    memo2_ = makeMemo();
    memo2_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // A long line brings a horizontal scroll bar; the six lines stay in view above it.
    memo2_->setFixedHeight(MemoHeight(*memo2_, kLogViewLines, true));
    const int width = std::max(
        411, QFontMetrics(mono).horizontalAdvance(QStringLiteral("Developer : ") +
                                                  Q(TAgentIdentity.Developer)) +
                 2 * memo1_->frameWidth() + 16);
    memo1_->setFixedWidth(width);
    memo2_->setFixedWidth(width);

    struct ButtonDef {
        QStyle::StandardPixmap Icon;
        const char* Hint;
        std::function<void()> Click;
    };
    const ButtonDef defs[] = {
        {QStyle::SP_FileDialogDetailedView, "Settings", [this] { ShowSettings(); }},
        {QStyle::SP_DialogHelpButton, "Help", [] {}},
        {QStyle::SP_DialogApplyButton, "View \"Good\" log",
         [this] { OpenLogFile(GetConfig().OkLogFile); }},
        {QStyle::SP_DialogCancelButton, "View \"Bad\" log",
         [this] { OpenLogFile(GetConfig().BadLogFile); }},
        {QStyle::SP_TitleBarMinButton, "Hide", [this] { showMinimized(); }},
    };
    // Buttons are square and panels share this height: the font height plus 8 pixels, at least 25.
    const int rowHeight = std::max(25, fontMetrics().height() + 8);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(2, 0, 0, 0);
    row->setSpacing(2);
    for (const ButtonDef& d : defs) {
        auto* b = new QToolButton(this);
        b->setIcon(style()->standardIcon(d.Icon));
        b->setToolTip(QString::fromUtf8(d.Hint));
        b->setFixedSize(rowHeight, rowHeight);
        connect(b, &QToolButton::clicked, this, d.Click);
        row->addWidget(b);
        buttons_.push_back(b);
    }
    row->addStretch(1);
    auto makePanel = [&](TPanelWidgets& p) {
        p.Frame = new QFrame(this);
        p.Frame->setFrameShape(QFrame::StyledPanel);
        p.Frame->setFixedSize(PanelWidth(*this), rowHeight);
        auto* inside = new QHBoxLayout(p.Frame);
        inside->setContentsMargins(1, 1, 1, 1);
        p.Label = new QLabel(p.Frame);
        p.Label->setAlignment(Qt::AlignCenter);
        inside->addWidget(p.Label);
        row->addWidget(p.Frame);
    };
    // The panels follow the buttons in this order, and PanelColour, PanelText and PanelHint tell
    // them apart by the same order.
    makePanel(marl_);
    makePanel(manager_);
    makePanel(traps_);
    // Hidden until the listener's state is first shown; its place stays.
    QSizePolicy keep = traps_.Frame->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    traps_.Frame->setSizePolicy(keep);
    traps_.Frame->setVisible(false);

    column->addWidget(memo1_);
    column->addLayout(row);
    column->addWidget(memo2_);

    QFont small = font();
    small.setPointSize(7);
    auto* status = new QHBoxLayout();
    status->setSpacing(0);
    QLabel* caption = nullptr;
    status->addWidget(StatusCell(this, small, QStringLiteral(" Tasks in progress: "),
                                 QStringLiteral("9999"), &caption, &tasksLbl_));
    QFrame* connectedCell =
        StatusCell(this, small, QStringLiteral(" Marl Connected: "),
                   Q(ShortDateTimeText(46387.99)) + QStringLiteral(" "), &connectedCaption_,
                   &connectedLbl_);
    connectedCell->setToolTip(QStringLiteral("Connection time"));
    // The cell's caption while the server link is down, red over the whole cell.
    statusCaption_ = new QLabel(connectedCell);
    // Placed between the caption and the value, so the red caption takes their place when
    // RefreshStatus hides both.
    static_cast<QHBoxLayout*>(connectedCell->layout())->insertWidget(1, statusCaption_);
    statusCaption_->setMinimumWidth(
        connectedCell->fontMetrics().horizontalAdvance(QStringLiteral(" Marl is not connected:")));
    status->addWidget(connectedCell, 1);
    connectedCell_ = connectedCell;
    status->addWidget(StatusCell(this, small, QStringLiteral(" Failed connections:"),
                                 QStringLiteral("99999"), &caption, &rejectedLbl_));
    column->addLayout(status);

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
    // The console loop asks a paused trap listener on every pass whether its pause is over;
    // here a timer at the pace of the console's idle passes does, so that traps are not lost
    // until the next restart.
    reopenTimer_ = new QTimer(this);
    reopenTimer_->setInterval(kReopenCheckMs);
    connect(reopenTimer_, &QTimer::timeout, this, [this] {
        if (trapListener_) trapListener_->CheckReopen();
    });

    RefreshStatus();
    // Forces the first ShowTrapState, which also makes the traps panel visible.
    trapStateChanged_ = true;
    ShowTrapState();
}

TVevazoForm::~TVevazoForm() {
    // Cleared so that no later call from the coordinator reaches this form's log view or status
    // widgets.
    coordinator_->OnLog = nullptr;
    coordinator_->OnStatus = nullptr;
}

void TVevazoForm::StartAgent() {
    const TAgentConfig cfg = GetConfig();
    setWindowTitle(Q(cfg.agentName + " (Rizize Tessaline)"));
    serverLink_.StartConnection(cfg.marlHost, cfg.Port, cfg.Timeout, cfg.agentName, cfg.Password);
    // The manager link is started only with FullAccess; the server link always starts.
    if (cfg.FullAccess)
        managerLink_.StartConnection(cfg.ManagerHost, cfg.ManagerPort, cfg.Timeout, cfg.agentName,
                                     cfg.Password);
    coordinator_->PeriodicEnabled = true;
    timer_->start();
    reopenTimer_->start();
}

bool TVevazoForm::AgentStarted() const { return timer_->isActive(); }

void TVevazoForm::AddLogLine(const std::string& text) {
    size_t crs = 0;
    // Counts line ends from the newest line down. At the fifth, that line end and everything older
    // are cut. With six lines in the text, the fifth keeps its text without its line end and the
    // sixth goes, so the new line makes six again.
    for (size_t pos = 0; (pos = logText_.find('\r', pos)) != std::string::npos; ++pos) {
        if (++crs == 5) {
            logText_.erase(pos);
            break;
        }
    }
    // Lines added within one 80 ms period share a time stamp and defer the redraw: ticks 1000 and
    // 1030 both give period 12, tick 1050 gives 13.
    const uint64_t period = env_.TickMs() / 80;
    if (period != logPeriod_) {
        const TDateTimeParts p = DecodeDateTime(env_.Now());
        std::string ms = std::to_string(p.Millisecond);
        // Pads milliseconds to three digits: 7 becomes "007".
        ms.insert(0, 3 - ms.size(), '0');
        logTimeText_ = TwoDigits(p.Hour) + ":" + TwoDigits(p.Minute) + ":" + TwoDigits(p.Second) +
                       "." + ms;
    }
    logText_ = logTimeText_ + "  " + text + "\r\n" + logText_;
    logPending_ = true;
    // Only the first line of a new period redraws at once; later lines in the same period wait for
    // Tick to flush logPending_.
    if (period != logPeriod_) {
        logPeriod_ = period;
        logPending_ = false;
        ShowLogText();
    }
}

void TVevazoForm::ShowLogText() {
    // The newest line's line end would add an empty seventh line to the view.
    QString text = Q(logText_).remove(QLatin1Char('\r'));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    memo2_->setPlainText(text);
}

void TVevazoForm::SetPanel(TPanelWidgets& panel, const QString& text, const QColor& colour,
                           const QString& hint, const QColor& textColour) {
    panel.Label->setText(text);
    panel.Colour = colour;
    QPalette pal = palette();
    // An invalid colour leaves the panel unfilled and keeps the window's background; the text
    // colour is applied in both cases.
    if (colour.isValid()) pal.setColor(QPalette::Window, colour);
    pal.setColor(QPalette::WindowText, textColour);
    panel.Frame->setAutoFillBackground(colour.isValid());
    panel.Frame->setPalette(pal);
    panel.Label->setPalette(pal);
    panel.Frame->setToolTip(hint);
}

void TVevazoForm::RefreshStatus() {
    tasksLbl_->setText(QString::number(TAgentIdentity.VevazoConnections.load()));
    const TAgentConfig cfg = GetConfig();
    // Fewer than one opened server connection counts as off-line: the whole connected cell turns
    // red with its own caption, and the connection time is hidden.
    if (TAgentIdentity.OpenedConnections < 1) {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, kRedColour);
        pal.setColor(QPalette::WindowText, Qt::white);
        connectedCell_->setPalette(pal);
        connectedCell_->setAutoFillBackground(true);
        statusCaption_->setPalette(pal);
        statusCaption_->setText(QStringLiteral(" Marl is not connected:"));
        statusCaption_->setVisible(true);
        connectedCaption_->setVisible(false);
        connectedLbl_->setVisible(false);
        SetPanel(marl_, QStringLiteral("Off-line"), kRedColour,
                 QStringLiteral("Jov is not connected to Marlvue"), Qt::white);
    } else {
        connectedCell_->setPalette(palette());
        connectedCell_->setAutoFillBackground(false);
        statusCaption_->setPalette(palette());
        statusCaption_->setText(QString());
        statusCaption_->setVisible(false);
        connectedCaption_->setVisible(true);
        connectedLbl_->setText(Q(ShortDateTimeText(TAgentIdentity.LastUpdateTime)));
        connectedLbl_->setVisible(true);
        SetPanel(marl_, QStringLiteral("Connected"), kGreenColour,
                 Q("Jov connected to Marlvue at " + cfg.marlHost));
    }
    rejectedLbl_->setText(QString::number(TAgentIdentity.FailedConnections.load()));
    TAgentIdentity.Service = false;
    TAgentIdentity.Rizize = true;
    // Unlike the server panel, the off-line manager panel gets no colour.
    if (managerLink_.IsConnected()) {
        SetPanel(manager_, QStringLiteral("Connected"), kGreenColour,
                 Q("Jov connected to Jov Manager at " + cfg.ManagerHost));
    } else {
        SetPanel(manager_, QStringLiteral("Off-line"), QColor(),
                 QStringLiteral("Jov is not connected to Jov Manager"));
    }
}

void TVevazoForm::ShowTrapState() {
    trapStateChanged_ = false;
    // State 0 is used when there is no listener; states other than 1 to 4 leave the panel
    // uncoloured.
    const int32_t state = trapListener_ ? trapListener_->State() : 0;
    // Remembered so that Tick can notice a state change that came without the listener's callback.
    shownTrapState_ = state;
    QColor colour;
    if (state == 1) colour = kGreenColour;
    if (state == 2) colour = kYellowColour;
    if (state == 3 || state == 4) colour = kRedColour;
    SetPanel(traps_, Q(TrapListenerStateName(state)), colour, QString());
    traps_.Frame->setVisible(true);
    traps_.Frame->setToolTip(Q(TrapStatusText()));
}

std::string TVevazoForm::TrapStatusText() const {
    // Reads one counter through a member-function pointer, giving 0 when there is no listener.
    const auto count = [this](int32_t (ITrapListenerControl::*read)()) {
        return std::to_string(trapListener_ ? (trapListener_->*read)() : 0);
    };
    // Uses the panel's current label text, so ShowTrapState sets the panel before it builds this
    // tooltip.
    return "SNMP Trap Receiver status: " + traps_.Label->text().toStdString() +
           "\r\nFilters in use: " + count(&ITrapListenerControl::Count) +
           "\r\nTotal traps received: " + count(&ITrapListenerControl::TrapsReceived) +
           "\r\nForwarded to Marl: " + count(&ITrapListenerControl::TrapsForwarded);
}

void TVevazoForm::Tick() {
    if (logPending_) {
        ShowLogText();
        logPending_ = false;
    }
    // The listener's own callback sets the flag; a state reached without one (its rate
    // limit) shows at the next tick as well.
    if (trapStateChanged_ || (trapListener_ ? trapListener_->State() : 0) != shownTrapState_)
        ShowTrapState();
    // Runs after the pending log text is shown, so the coordinator's own log lines of this pass
    // may wait for the next tick.
    coordinator_->PeriodicWork();
    if (coordinator_->Quit) {
        timer_->stop();
        reopenTimer_->stop();
        // Set before close() so that closeEvent skips the confirmation question.
        closeWithoutConfirmation_ = true;
        close();
        // Returns before the tooltip refresh, since the window is closing.
        return;
    }
    traps_.Frame->setToolTip(Q(TrapStatusText()));
}

void TVevazoForm::closeEvent(QCloseEvent* event) {
    if (!closeWithoutConfirmation_ &&
        dialogs_.Ask("Agent will be terminated. Are you sure?", false) != TAnswer::Yes) {
        event->ignore();
        return;
    }
    // The terminated notice is sent only while the coordinator's QuitTime is below 1.0.
    if (coordinator_->QuitTime < 1.0) coordinator_->SendTerminated();
    timer_->stop();
    reopenTimer_->stop();
    // Periodic work is turned off as well as the timers, so any later PeriodicWork call does none
    // of it.
    coordinator_->PeriodicEnabled = false;
    event->accept();
}

void TVevazoForm::ShowSettings() {
    if (OnSettings) OnSettings();
}

void TVevazoForm::OpenLogFile(const std::string& name) {
    // The log writer's own resolution, so the button opens the file it writes.
    const std::string path = ResolveLogPath(name, ProgramFolder);
    // Checked first, so a missing log or a directory gives a notice instead of an opener error.
    if (!IsPlainFile(path)) {
        dialogs_.Inform("Log doesn`t exist");
        return;
    }
    const std::string error = env_.OpenDocument(path);
    if (!error.empty()) dialogs_.Warn("Error: " + error);
}

QString TVevazoForm::IdentityText() const { return memo1_->toPlainText(); }
QString TVevazoForm::LogView() const { return memo2_->toPlainText(); }

QColor TVevazoForm::PanelColour(TPanel panel) const {
    return panel == TPanel::Marl ? marl_.Colour : panel == TPanel::Manager ? manager_.Colour
                                                                           : traps_.Colour;
}
QString TVevazoForm::PanelText(TPanel panel) const {
    return (panel == TPanel::Marl ? marl_ : panel == TPanel::Manager ? manager_ : traps_)
        .Label->text();
}
QString TVevazoForm::PanelHint(TPanel panel) const {
    return (panel == TPanel::Marl ? marl_ : panel == TPanel::Manager ? manager_ : traps_)
        .Frame->toolTip();
}
QString TVevazoForm::TasksText() const { return tasksLbl_->text(); }
QString TVevazoForm::ConnectedText() const {
    // isVisibleTo(this) is used so the answer holds even before the window itself is shown; the
    // text is empty while the server link is down.
    return connectedLbl_->isVisibleTo(this) ? connectedLbl_->text() : QString();
}
QString TVevazoForm::ConnectedCaption() const { return statusCaption_->text(); }
QString TVevazoForm::FailedText() const { return rejectedLbl_->text(); }
// at() throws std::out_of_range for an index outside the buttons made in the constructor.
QWidget* TVevazoForm::Button(int index) const { return buttons_.at(static_cast<size_t>(index)); }

}  // namespace jov::gui
