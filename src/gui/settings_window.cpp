#include "gui/settings_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabWidget>

#include <memory>

#include "base/identity.h"
#include "base/message_codec.h"
#include "base/system_helpers.h"
#include "base/text_utils.h"
#include "config/logs.h"
#include "config/switches.h"
#include "gui/background_command.h"
#include "gui/main_window.h"
#include "net/net_helpers.h"

namespace jov::gui {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

constexpr int32_t kSystemctlLineLimit = 5;
const char* const kPortText = "Invalid port specified, should be number 1..65535";

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The rest of the line that holds marker, from behind it, trimmed; empty without one.
std::string LineAfter(const std::string& text, std::string_view marker) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    const size_t from = at + marker.size();
    const size_t end = text.find('\n', from);
    return Trim(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

QLabel* Label(const char* text, QWidget* parent, int x, int y, int w = 60) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setGeometry(x, y, w, 22);
    return l;
}

QLineEdit* Edit(const char* name, QWidget* parent, int x, int y, int w) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromUtf8(name));
    e->setGeometry(x, y, w, 22);
    return e;
}

QSpinBox* Spin(const char* name, QWidget* parent, int x, int y) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(QString::fromUtf8(name));
    // 0 is shown as it stands in the file and refused on saving, not silently made 1.
    s->setRange(0, 65535);
    s->setGeometry(x, y, 80, 22);
    return s;
}

QLabel* Panel(const char* name, QWidget* parent, int x, int y, int w) {
    auto* p = new QLabel(parent);
    p->setObjectName(QString::fromUtf8(name));
    p->setFrameShape(QFrame::StyledPanel);
    p->setGeometry(x, y, w, 20);
    return p;
}

QLineEdit* StatusField(const char* name, QWidget* parent, int x, int y, int w) {
    auto* e = Edit(name, parent, x, y, w);
    e->setReadOnly(true);
    e->setFocusPolicy(Qt::NoFocus);
    // A text wider than the field shows its beginning.
    QObject::connect(e, &QLineEdit::textChanged, e, [e] { e->setCursorPosition(0); });
    return e;
}

}  // namespace

TServiceStatus ParseServiceStatus(const std::string& output) {
    TServiceStatus status;
    // The description of the unit the installer writes.
    status.Installed = output.find("Tessaline") != std::string::npos;
    if (!status.Installed) return status;
    // "Loaded: loaded (/etc/systemd/system/jov_vevazo.service; enabled; preset: enabled)":
    // the second entry in the brackets is the unit file's state; a unit that is not loaded
    // ("masked", "not-found") tells it in the first word.
    const std::string loaded = LineAfter(output, "Loaded:");
    const size_t open = loaded.find('(');
    if (open != std::string::npos) {
        const std::string inside = loaded.substr(open + 1, loaded.find(')', open) - open - 1);
        if (CountFields(inside, ';') >= 2) status.UnitFileState = Trim(ExtractField(inside, 2, ';'));
    }
    if (status.UnitFileState.empty() && !loaded.empty()) status.UnitFileState = GetField(loaded, 1, ' ');
    // "Active: active (running) since Sun 2026-12-13 22:00:01 UTC; 5min ago"
    std::string active = LineAfter(output, "Active:");
    if (const size_t since = active.find(" since "); since != std::string::npos)
        active.erase(since);
    status.ActiveState = Trim(active);
    return status;
}

TMainConfigForm::TMainConfigForm(ISettingsStore& store, IDialogs* dialogs,
                                 TSettingsWindowEnv env, QWidget* parent)
    : QDialog(parent),
      store_(store),
      ownDialogs_(dialogs ? nullptr : std::make_unique<TQtDialogs>(this)),
      dialogs_(dialogs ? *dialogs : *ownDialogs_),
      env_(std::move(env)) {
    setObjectName(QStringLiteral("MainConfigForm"));
    setWindowTitle(QStringLiteral("Settings"));
    setFixedSize(719, 488);
    setModal(true);

    pages_ = new QTabWidget(this);
    pages_->setGeometry(4, 4, 711, 372);
    auto* page = new QWidget();
    pages_->addTab(page, Q("settings: " + store_.FilePath()));

    auto* marl = new QGroupBox(QStringLiteral("& Marlvue parameters "), page);
    marl->setGeometry(6, 4, 250, 80);
    Label("Host", marl, 8, 22);
    hostEdit_ = Edit("marlHostEdit", marl, 70, 22, 170);
    Label("Port", marl, 8, 50);
    portEdit_ = Spin("marlPortEdit", marl, 70, 50);

    auto* ident = new QGroupBox(QStringLiteral("Agent &identification "), page);
    ident->setGeometry(6, 88, 250, 106);
    Label("Name", ident, 8, 22);
    nameEdit_ = Edit("marlNameEdit", ident, 70, 22, 170);
    Label("Password", ident, 8, 50);
    pswdEdit_ = Edit("marlPswdEdit", ident, 70, 50, 170);
    pswdEdit_->setEchoMode(QLineEdit::Password);
    pswdEdit_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    Label("Comment", ident, 8, 78);
    commentEdit_ = Edit("CommentEdit", ident, 70, 78, 170);

    auto* logs = new QGroupBox(QStringLiteral(" Logging "), page);
    logs->setGeometry(6, 198, 250, 72);
    logOkChk_ = new QCheckBox(QStringLiteral("&Successful audit log to"), logs);
    logOkChk_->setObjectName(QStringLiteral("marlLogOkChk"));
    logOkChk_->setGeometry(8, 18, 160, 22);
    logOkEdit_ = Edit("marlLogOkEdit", logs, 170, 18, 72);
    logErrChk_ = new QCheckBox(QStringLiteral("&Failure audit log to"), logs);
    logErrChk_->setObjectName(QStringLiteral("marlLogErrChk"));
    logErrChk_->setGeometry(8, 44, 160, 22);
    logErrEdit_ = Edit("marlLogErrEdit", logs, 170, 44, 72);

    auto* mgr = new QGroupBox(QStringLiteral(" Jov Manager "), page);
    mgr->setGeometry(6, 274, 250, 68);
    managerChk_ = new QCheckBox(QStringLiteral("Allow remote &management"), mgr);
    managerChk_->setObjectName(QStringLiteral("ManagerChk"));
    managerChk_->setGeometry(8, 16, 230, 22);
    managerHostLbl_ = Label("Host", mgr, 8, 40, 30);
    managerHostEdit_ = Edit("ManagerHostEdit", mgr, 40, 40, 110);
    managerPortLbl_ = Label("Port", mgr, 156, 40, 28);
    managerPortEdit_ = Spin("ManagerPortEdit", mgr, 184, 40);
    managerPortEdit_->setFixedWidth(60);

    auto makeList = [&](const char* title, const char* name, int y, int h, const char* markName,
                        const char* unmarkName) {
        auto* box = new QGroupBox(QString::fromUtf8(title), page);
        box->setGeometry(264, y, 436, h);
        auto* list = new QListWidget(box);
        list->setObjectName(QString::fromUtf8(name));
        list->setGeometry(6, 18, 424, h - 24);
        // Two columns: rows filled from the left, wrapped at half the width.
        list->setFlow(QListView::LeftToRight);
        list->setWrapping(true);
        list->setResizeMode(QListView::Adjust);
        list->setUniformItemSizes(true);
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        auto* menu = new QMenu(list);
        QAction* mark = menu->addAction(QStringLiteral("&Mark alll"));
        mark->setObjectName(QString::fromUtf8(markName));
        QAction* unmark = menu->addAction(QStringLiteral("&Unmark all"));
        unmark->setObjectName(QString::fromUtf8(unmarkName));
        connect(mark, &QAction::triggered, this, [this, list] { SetAllChecks(list, true); });
        connect(unmark, &QAction::triggered, this, [this, list] { SetAllChecks(list, false); });
        connect(list, &QWidget::customContextMenuRequested, this,
                [list, menu](const QPoint& at) { menu->popup(list->viewport()->mapToGlobal(at)); });
        connect(list, &QListWidget::itemChanged, this, [this] { MarkModified(); });
        return list;
    };
    testsBox_ = makeList(" Enable the following &tests ", "marlTestsBox", 4, 244, "MenuItem3",
                         "MenuItem4");
    actionsBox_ = makeList(" Enable the following &actions ", "marlActionsBox", 252, 90,
                           "MenuItem5", "MenuItem6");

    // The strip of identity and state fields below the page.
    Panel("AgentText", this, 4, 382, 200)->setText(Q(" Agent:  v " + TAgentIdentity.Version));
    Panel("PlatformText", this, 4, 406, 200)->setText(Q(" Platform: " + TAgentIdentity.Platform));
    Panel("DevelText", this, 4, 430, 200)->setText(Q(" Developer: " + TAgentIdentity.Developer));
    auto* conns = new QGroupBox(QStringLiteral(" Connections:  "), this);
    conns->setGeometry(210, 376, 130, 90);
    panel1_ = Panel("Panel1", conns, 6, 18, 118);
    panel2_ = Panel("Panel2", conns, 6, 40, 118);
    auto* panel3 = Panel("Panel3", conns, 6, 62, 118);
    panel3->setText(QStringLiteral(" Failed logins:"));
    badConnText_ = new QLabel(panel3);
    badConnText_->setObjectName(QStringLiteral("BadConnText"));
    badConnText_->setGeometry(90, 0, 28, 20);
    appStatusText_ = StatusField("AppstatusText", this, 346, 382, 180);
    sStatusText_ = StatusField("SStatusText", this, 346, 406, 180);
    sStateText_ = StatusField("SStateText", this, 346, 430, 180);
    optStatusText_ = StatusField("OptstatusText", this, 346, 454, 180);
    optStatusText_->setText(QStringLiteral("Settings: Not changed"));
    serviceBtn_ = new QPushButton(QStringLiteral("Install"), this);
    serviceBtn_->setObjectName(QStringLiteral("ServiceBtn"));
    serviceBtn_->setGeometry(532, 404, 84, 26);
    auto* applyBtn = new QPushButton(QStringLiteral("&Ok"), this);
    applyBtn->setObjectName(QStringLiteral("ApplyBtn"));
    applyBtn->setGeometry(624, 420, 88, 26);
    applyBtn->setDefault(true);
    auto* helpBtn = new QPushButton(QStringLiteral("&Help"), this);
    helpBtn->setObjectName(QStringLiteral("HelpBtn"));
    helpBtn->setGeometry(624, 452, 88, 26);
    // No help pages on this platform.
    helpBtn->setEnabled(false);

    systemctl_ = new TBackgroundCommand(this);

    for (QLineEdit* e : {hostEdit_, nameEdit_, pswdEdit_, commentEdit_, logOkEdit_, logErrEdit_,
                         managerHostEdit_})
        connect(e, &QLineEdit::textChanged, this, [this] { MarkModified(); });
    for (QSpinBox* s : {portEdit_, managerPortEdit_})
        connect(s, &QSpinBox::valueChanged, this, [this] { MarkModified(); });
    for (QCheckBox* c : {logOkChk_, logErrChk_, managerChk_})
        connect(c, &QCheckBox::toggled, this, [this] { MarkModified(); });
    connect(managerChk_, &QCheckBox::toggled, this, [this] { ManagerChkClick(); });
    connect(serviceBtn_, &QPushButton::clicked, this, [this] { ServiceBtnClick(); });
    connect(applyBtn, &QPushButton::clicked, this, [this] {
        if (ValidateAndApply()) done(QDialog::Accepted);
    });

    LoadSettingsToControls();
}

TMainConfigForm::~TMainConfigForm() = default;

bool TMainConfigForm::ServiceBusy() const { return systemctl_->Running(); }

void TMainConfigForm::LoadSettingsToControls() {
    loading_ = true;
    std::string error;
    TAgentConfig cfg = store_.Load(error);
    if (!error.empty()) dialogs_.Warn("Cannot read settings.\r\nFile: " + store_.FilePath() + "\r\n" + error);
    commentEdit_->setText(Q(cfg.Comment));
    if (cfg.agentName.empty()) {
        cfg.agentName = "vevazo-" + LocalHostName();
        store_.SetDefaultName(cfg.agentName);
    }
    hostEdit_->setText(Q(cfg.marlHost));
    portEdit_->setValue(cfg.Port);
    logOkChk_->setChecked(cfg.LogSuccess);
    logErrChk_->setChecked(cfg.LogFails);
    logOkEdit_->setText(Q(cfg.OkLogFile));
    logErrEdit_->setText(Q(cfg.BadLogFile));
    nameEdit_->setText(Q(cfg.agentName));
    pswdEdit_->setText(Q(cfg.Password));
    managerChk_->setChecked(cfg.FullAccess);
    ManagerChkClick();
    managerHostEdit_->setText(Q(cfg.ManagerHost));
    managerPortEdit_->setValue(cfg.ManagerPort);
    FillTestLists(cfg);
    loading_ = false;
    ShowSettingsState(false);
}

void TMainConfigForm::FillTestLists(const TAgentConfig& cfg) {
    auto fill = [](QListWidget* list, const auto& rows, auto enabled) {
        list->clear();
        for (const auto& row : rows) {
            if (row.Shown != TSwitchShown::Offered) continue;
            auto* item = new QListWidgetItem(Q(std::string(row.Display)), list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setSizeHint(QSize(200, 20));
            item->setCheckState(enabled(row.Switch) ? Qt::Checked : Qt::Unchecked);
        }
    };
    fill(testsBox_, kTestSwitchRows, [&cfg](TestSwitch s) { return cfg.TestEnabled(s); });
    fill(actionsBox_, kActionSwitchRows, [&cfg](ActionSwitch s) { return cfg.ActionEnabled(s); });
}

void TMainConfigForm::ShowSettingsState(bool modified) {
    if (modified == modified_) return;
    modified_ = modified;
    optStatusText_->setText(modified ? QStringLiteral("Settings: Mods not saved")
                                     : QStringLiteral("Settings: Applied"));
}

void TMainConfigForm::MarkModified() {
    if (!loading_) ShowSettingsState(true);
}

void TMainConfigForm::ManagerChkClick() {
    const bool on = managerChk_->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{managerHostLbl_, managerHostEdit_,
                                                      managerPortLbl_, managerPortEdit_})
        w->setEnabled(on);
}

void TMainConfigForm::SetAllChecks(QListWidget* list, bool checked) {
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    ShowSettingsState(true);
}

bool TMainConfigForm::Refuse(const std::string& text, QWidget* control) {
    dialogs_.Warn(text);
    pages_->setCurrentIndex(0);
    control->setFocus(Qt::OtherFocusReason);
    return false;
}

bool TMainConfigForm::ValidateAndApply() {
    for (QLineEdit* e : {hostEdit_, nameEdit_, managerHostEdit_}) {
        const QString trimmed = e->text().trimmed();
        if (trimmed != e->text()) e->setText(trimmed);
    }
    // Every value is checked before any is taken over, so that a refused one never reaches
    // the running links.
    if (pswdEdit_->text().size() < 6)
        return Refuse("Password must contain 6 characters or more", pswdEdit_);
    for (QLineEdit* log : {logOkEdit_, logErrEdit_}) {
        if (IsFolder(ResolveLogPath(S(log->text()), ProgramFolder)))
            return Refuse("Please specify log file, not a folder!", log);
    }
    if (hostEdit_->text().isEmpty())
        return Refuse("Please specify host name or IP address", hostEdit_);
    if (nameEdit_->text().isEmpty()) return Refuse("Please specify name of the agent", nameEdit_);
    if (portEdit_->value() < 1) return Refuse(kPortText, portEdit_);
    const bool manager = managerChk_->isChecked();
    if (manager) {
        if (managerHostEdit_->text().isEmpty())
            return Refuse(
                "Please specify hostname or IP address of the system where Jov Manager is "
                "installed",
                managerHostEdit_);
        if (managerPortEdit_->value() < 1) return Refuse(kPortText, managerPortEdit_);
        if (managerHostEdit_->text().compare(hostEdit_->text(), Qt::CaseInsensitive) == 0 &&
            managerPortEdit_->value() == portEdit_->value())
            return Refuse(
                "Marlvue and Jov Manager cannot utilize the same TCP port when both "
                "applications installed on the same system.\r\nPlease change host or port",
                managerPortEdit_);
    }

    TAgentConfig cfg = GetConfig();
    cfg.marlHost = S(hostEdit_->text());
    cfg.LogSuccess = logOkChk_->isChecked();
    cfg.Port = portEdit_->value();
    cfg.LogFails = logErrChk_->isChecked();
    cfg.agentName = S(nameEdit_->text());
    cfg.OkLogFile = S(logOkEdit_->text());
    cfg.Password = S(pswdEdit_->text());
    cfg.BadLogFile = S(logErrEdit_->text());
    cfg.Comment = S(commentEdit_->text());
    cfg.FullAccess = manager;
    cfg.ManagerHost = S(managerHostEdit_->text());
    cfg.ManagerPort = managerPortEdit_->value();
    std::string switchLines;
    auto take = [&switchLines](QListWidget* list, const auto& rows, auto& flags) {
        int i = 0;
        for (const auto& row : rows) {
            if (row.Shown != TSwitchShown::Offered) continue;
            const QListWidgetItem* item = list->item(i++);
            if (!item) break;
            const bool on = item->checkState() == Qt::Checked;
            flags[static_cast<size_t>(row.Switch)] = on;
            switchLines += std::string(row.Display) + "=" + (on ? "1" : "0") + "\n";
        }
    };
    take(testsBox_, kTestSwitchRows, cfg.EnabledTests);
    take(actionsBox_, kActionSwitchRows, cfg.EnabledActions);

    if (const std::string error = store_.Apply(cfg, switchLines); !error.empty()) {
        // The values are in force, but the file does not hold them: the window stays open
        // with the edits marked as not saved.
        dialogs_.Warn("Unable to save settings.\r\nFile: " + store_.FilePath() + "\r\n" + error);
        return false;
    }
    ShowSettingsState(false);
    return true;
}

void TMainConfigForm::reject() {
    if (modified_) {
        switch (dialogs_.Ask("Some settings were modified. Do you want to save changes?", true)) {
            case TAnswer::Yes:
                if (ValidateAndApply()) done(QDialog::Accepted);
                return;
            case TAnswer::No:
                break;
            case TAnswer::Cancel:
                return;
        }
    }
    QDialog::reject();
}

void TMainConfigForm::keyReleaseEvent(QKeyEvent* event) {
    // F1 asks for help, which this platform has no pages for.
    if (event->key() == Qt::Key_F1) return;
    QDialog::keyReleaseEvent(event);
}

void TMainConfigForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) FormActivate();
}

void TMainConfigForm::FormActivate() {
    if (!store_.WriteTest().empty())
        dialogs_.Warn("Unable to save settings.\r\nFile: " + store_.FilePath());
    panel1_->setText(TAgentIdentity.OpenedConnections > 0 ? QStringLiteral(" Marl: connected")
                                                          : QStringLiteral(" Marl: offline"));
    panel2_->setText(managerConnected_ ? QStringLiteral(" JM: connected")
                                       : QStringLiteral(" JM: offline"));
    badConnText_->setText(QString::number(TAgentIdentity.FailedConnections.load()));
    ShowServiceStatus();
}

void TMainConfigForm::SetServiceButtonIdle() { serviceBtn_->setEnabled(systemdFound_); }

void TMainConfigForm::ShowServiceStatus() {
    sStatusText_->setText(QStringLiteral("Service status: unknown"));
    sStateText_->setText(QStringLiteral("Service state: unknown"));
    serviceBtn_->setText(QStringLiteral("Install"));
    systemdFound_ = IsFolder(env_.Service.UnitFolder);
    if (!systemdFound_) {
        systemctl_->Cancel();
        appStatusText_->setText(QStringLiteral("systemd: not detected"));
        serviceBtn_->setEnabled(false);
        return;
    }
    appStatusText_->setText(QStringLiteral("systemd: yes"));
    // The button waits for the answer, so that an install never crosses the status run.
    serviceBtn_->setEnabled(false);
    systemctl_->Start({env_.Service.Systemctl, "status", std::string(kServiceName)},
                      env_.Service.TimeLimitMs, kSystemctlLineLimit,
                      [this](const TCommandResult& r) {
                          SetServiceButtonIdle();
                          if (!r.Started) {
                              appStatusText_->setText(
                                  QStringLiteral("systemctl error: cannot start"));
                              return;
                          }
                          ServiceStatusAnswered(r.Output);
                      });
}

void TMainConfigForm::ServiceStatusAnswered(const std::string& output) {
    const TServiceStatus status = ParseServiceStatus(output);
    if (!status.Installed) {
        sStatusText_->setText(QStringLiteral("Service: not installed"));
        sStateText_->setText(QStringLiteral("Service state:"));
        return;
    }
    serviceBtn_->setText(QStringLiteral("Reinstall"));
    std::string text = "Service: installed";
    if (!status.UnitFileState.empty()) text += ", " + status.UnitFileState;
    sStatusText_->setText(Q(text));
    if (!status.ActiveState.empty()) sStateText_->setText(Q("Service state: " + status.ActiveState));
}

void TMainConfigForm::ServiceBtnClick() {
    if (ServiceBusy()) return;
    const TServiceUnitPlan plan = PlanServiceUnit(env_.Service);
    if (!plan.Refusal.empty()) {
        dialogs_.Error("Error", plan.Refusal);
        return;
    }
    const std::string program = ProgramFolder + std::string(kServiceName);
    if (const std::string unsafe = UnsafeServicePath(program, env_.TrustedOwner); !unsafe.empty()) {
        const std::string text =
            "The service runs " + program + " as root, but " + unsafe +
            " is not owned by root or can be changed by other users (or cannot be examined): "
            "whoever can change it can run programs as root.\nInstall anyway?";
        if (dialogs_.Ask(text, false) != TAnswer::Yes) return;
    }
    if (dialogs_.Ask("File " + plan.UnitPath + " will be created\n" + "ExecStart=" +
                         plan.ExecStart + "\n" + "Proceed?",
                     false) != TAnswer::Yes)
        return;
    if (const int err = WriteServiceUnitFile(plan.UnitPath, plan.Text); err != 0) {
        dialogs_.Error("Error", "Cannot create " + plan.UnitPath + "\n" + OSErrorText(err) + "\n" +
                                    "sudo required");
        return;
    }
    const std::string unitPath = plan.UnitPath;
    serviceBtn_->setEnabled(false);
    systemctl_->Start(
        {env_.Service.Systemctl, "enable", std::string(kServiceName)}, env_.Service.TimeLimitMs,
        kSystemctlLineLimit, [this, unitPath](const TCommandResult& r) {
            SetServiceButtonIdle();
            std::string error;
            if (!r.Started) {
                error = "Cannot start systemctl: " + r.StartError;
            } else if (r.Output.find("Created symlink") != std::string::npos) {
                serviceBtn_->setText(QStringLiteral("Reinstall"));
                sStatusText_->setText(QStringLiteral("Service: installed, enabled"));
            } else if (r.ExitStatus == 0 ||
                       sStatusText_->text() == QStringLiteral("Service: installed, enabled")) {
                // Already enabled: systemctl has nothing to link and says nothing.
                serviceBtn_->setText(QStringLiteral("Reinstall"));
            } else {
                error = "systemctl error: " + GetLine(r.Output, 1, true);
            }
            const std::string name(kServiceName);
            if (!error.empty()) {
                dialogs_.Error("Error", unitPath + " created" + "\n" + error + "\n" +
                                            "Try to execute: sudo systemctl enable " + name);
            } else {
                dialogs_.Inform(unitPath + " created" + "\n" + "Service enabled" + "\n" +
                                "You may use \"sudo systemctl start/stop/restart " + name +
                                "\" commands");
            }
        });
}

void InstallSettingsWindow(TVevazoForm& mainWindow, ISettingsStore& store,
                           std::function<bool()> managerConnected, TSettingsWindowEnv env,
                           IDialogs* dialogs) {
    // Owned by the main window once created.
    auto window = std::make_shared<TMainConfigForm*>(nullptr);
    mainWindow.OnSettings = [&mainWindow, &store, managerConnected, env, dialogs, window] {
        if (!*window) {
            *window = new TMainConfigForm(store, dialogs, env, &mainWindow);
        } else {
            (*window)->LoadSettingsToControls();
        }
        (*window)->SetManagerConnected(managerConnected ? managerConnected() : false);
        (*window)->exec();
        mainWindow.setWindowTitle(Q(GetConfig().agentName + " (Rizize Tessaline)"));
    };
}

}  // namespace jov::gui
