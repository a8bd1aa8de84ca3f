/*
 * Builds the modal settings dialog. It loads the running configuration through an ISettingsStore
 * into edits, spin boxes and two checkable switch lists, checks the edited values and hands them
 * back through Apply, and installs the systemd service unit by running systemctl in the
 * background. The constructor lays out every control, wires each change to MarkModified and then
 * fills the controls; loading_ keeps that filling from counting as an edit, and modified_ drives
 * both the "Settings:" field and the save question on closing. Each programmatic show runs
 * FormActivate, which does the write test, refreshes the connection panels and starts a systemctl
 * status run whose output ParseServiceStatus reads. InstallSettingsWindow hooks the dialog to the
 * main window's settings button.
 */
#include "gui/settings_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QBoxLayout>
#include <QGridLayout>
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
#include <QStyle>
#include <QTimer>
#include <QTabWidget>

#include <algorithm>
#include <memory>
#include <utility>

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

// UTF-8 conversions between std::string and QString; every text that crosses between the
// configuration and the controls goes through these two.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

// Passed as the line limit of every systemctl run this window starts, the status run and the
// enable run alike.
constexpr int32_t kSystemctlLineLimit = 5;
// Shown for both port spin boxes, whose range allows 0 but whose value must be at least 1 on
// saving.
const char* const kPortText = "Invalid port specified, should be number 1..65535";
// A log path the file-name fields show whole.
const char* const kLogPathSample = "/var/log/jov_vevazo/success.log";

// The width an edit needs to show `text` whole: the text, the edit's inner margins and frame.
int FieldWidth(const QLineEdit& edit, const QString& text) {
    // Adds the text's advance, the edit's text margins, 2 pixels of inner padding on each side,
    // the style's frame on both sides and 4 pixels of slack. Example: a 100-pixel text with no
    // text margins and a frame width of 2 gives 100 + 0 + 4 + 4 + 4 = 112.
    const QMargins m = edit.textMargins();
    return edit.fontMetrics().horizontalAdvance(text) + m.left() + m.right() + 2 * 2 +
           2 * edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 4;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined, a missing one included, counts as no folder, so the log
    // check lets a not-yet-existing file through.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The rest of the line that holds marker, from behind it, trimmed; empty without one.
std::string LineAfter(const std::string& text, std::string_view marker) {
    // Only the first occurrence of marker counts. Example: "Active: active (running)\n" with
    // marker "Active:" gives "active (running)".
    const size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    const size_t from = at + marker.size();
    const size_t end = text.find('\n', from);
    return Trim(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

QLabel* Label(const char* text, QWidget* parent) {
    return new QLabel(QString::fromUtf8(text), parent);
}

// An edit wide enough for `chars` average characters of its font.
QLineEdit* Edit(const char* name, QWidget* parent, int chars) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromUtf8(name));
    // A chars of 0 gives only the margins and frame; the two log edits pass 0 and set their width
    // from a sample path afterwards.
    e->setMinimumWidth(FieldWidth(*e, QString(chars, QLatin1Char('x'))));
    return e;
}

QSpinBox* Spin(const char* name, QWidget* parent) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(QString::fromUtf8(name));
    // 0 is shown as it stands in the file and refused on saving, not silently made 1.
    s->setRange(0, 65535);
    // Fixed size, so a port field keeps its natural width rather than stretching across its grid
    // column.
    s->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return s;
}

QLabel* Panel(const char* name, QWidget* parent) {
    auto* p = new QLabel(parent);
    p->setObjectName(QString::fromUtf8(name));
    // A framed label; used for the identity lines under the page and for the two connection
    // states.
    p->setFrameShape(QFrame::StyledPanel);
    return p;
}

QLineEdit* StatusField(const char* name, QWidget* parent, int width) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromUtf8(name));
    e->setReadOnly(true);
    // Read-only and outside the focus chain, so tabbing through the dialog skips the status
    // fields.
    e->setFocusPolicy(Qt::NoFocus);
    e->setMinimumWidth(width);
    // A text wider than the field (a long service state) shows its beginning, and in full
    // as the field's hint.
    QObject::connect(e, &QLineEdit::textChanged, e, [e](const QString& text) {
        e->setCursorPosition(0);
        e->setToolTip(text);
    });
    return e;
}

// A grid for the rows of a group box.
QGridLayout* Rows(QWidget* box) {
    auto* grid = new QGridLayout(box);
    // The same margins and spacing for every group box on the page.
    grid->setContentsMargins(8, 4, 8, 6);
    grid->setVerticalSpacing(4);
    return grid;
}

}  // namespace

TServiceStatus ParseServiceStatus(const std::string& output) {
    // A default status has Installed false and both texts empty; that is what is returned when the
    // output lacks the unit's description.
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
        // When the line has no closing bracket, find gives npos and the subtraction wraps, so
        // substr takes everything after the opening bracket.
        const std::string inside = loaded.substr(open + 1, loaded.find(')', open) - open - 1);
        // Example: inside "/etc/systemd/system/jov_vevazo.service; enabled; preset: enabled" has
        // three fields, and the second, trimmed, is "enabled".
        if (CountFields(inside, ';') >= 2) status.UnitFileState = Trim(ExtractField(inside, 2, ';'));
    }
    // Falls back to the first space-separated word of the line, e.g. "masked" from "masked
    // (Reason: ...)".
    if (status.UnitFileState.empty() && !loaded.empty()) status.UnitFileState = GetField(loaded, 1, ' ');
    // "Active: active (running) since Sun 2026-12-13 22:00:01 UTC; 5min ago"
    std::string active = LineAfter(output, "Active:");
    // Cuts "active (running) since Sun ..." down to "active (running)"; an Active line without "
    // since " is kept whole.
    if (const size_t since = active.find(" since "); since != std::string::npos)
        active.erase(since);
    status.ActiveState = Trim(active);
    return status;
}

// Without dialogs of its own the window makes Qt ones parented to itself; dialogs_ then binds to
// *ownDialogs_, which must already be initialised at that point.
TMainConfigForm::TMainConfigForm(ISettingsStore& store, IDialogs* dialogs,
                                 TSettingsWindowEnv env, QWidget* parent)
    : QDialog(parent),
      store_(store),
      ownDialogs_(dialogs ? nullptr : std::make_unique<TQtDialogs>(this)),
      dialogs_(dialogs ? *dialogs : *ownDialogs_),
      env_(std::move(env)) {
    setObjectName(QStringLiteral("MainConfigForm"));
    setWindowTitle(QStringLiteral("Settings"));
    setModal(true);

    // Every size comes from the fonts in use (layouts, and widths from the texts the fields
    // hold), so that each text fits its control whatever fonts the desktop has; the window
    // is as large as that needs and cannot be resized.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    // SetFixedSize makes the window exactly as large as its layout asks and keeps the user from
    // resizing it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    pages_ = new QTabWidget(this);
    column->addWidget(pages_);
    auto* page = new QWidget();
    // The only tab; its title shows which configuration file the values come from and go to.
    pages_->addTab(page, Q("settings: " + store_.FilePath()));
    auto* pageRow = new QHBoxLayout(page);
    auto* left = new QVBoxLayout();
    auto* right = new QVBoxLayout();
    pageRow->addLayout(left);
    // The right column, holding the two switch lists, takes any extra width.
    pageRow->addLayout(right, 1);

    auto* marl = new QGroupBox(QStringLiteral("& Marlvue parameters "), page);
    QGridLayout* rows = Rows(marl);
    rows->addWidget(Label("Host", marl), 0, 0);
    hostEdit_ = Edit("marlHostEdit", marl, 22);
    rows->addWidget(hostEdit_, 0, 1);
    rows->addWidget(Label("Port", marl), 1, 0);
    portEdit_ = Spin("marlPortEdit", marl);
    rows->addWidget(portEdit_, 1, 1, Qt::AlignLeft);
    left->addWidget(marl);

    auto* ident = new QGroupBox(QStringLiteral("Agent &identification "), page);
    rows = Rows(ident);
    rows->addWidget(Label("Name", ident), 0, 0);
    nameEdit_ = Edit("marlNameEdit", ident, 22);
    rows->addWidget(nameEdit_, 0, 1);
    rows->addWidget(Label("Password", ident), 1, 0);
    pswdEdit_ = Edit("marlPswdEdit", ident, 22);
    pswdEdit_->setEchoMode(QLineEdit::Password);
    pswdEdit_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    rows->addWidget(pswdEdit_, 1, 1);
    rows->addWidget(Label("Comment", ident), 2, 0);
    commentEdit_ = Edit("CommentEdit", ident, 22);
    rows->addWidget(commentEdit_, 2, 1);
    left->addWidget(ident);

    // Each log's file name has a row of its own under its switch, wide enough for a path.
    auto* logs = new QGroupBox(QStringLiteral(" Logging "), page);
    rows = Rows(logs);
    // Column 0 stays empty below the check boxes, which span both columns, so each file-name edit
    // sits indented under its switch.
    rows->setColumnMinimumWidth(0, 16);
    logOkChk_ = new QCheckBox(QStringLiteral("&Successful audit log to"), logs);
    logOkChk_->setObjectName(QStringLiteral("marlLogOkChk"));
    rows->addWidget(logOkChk_, 0, 0, 1, 2, Qt::AlignLeft);
    logOkEdit_ = Edit("marlLogOkEdit", logs, 0);
    logOkEdit_->setMinimumWidth(FieldWidth(*logOkEdit_, QString::fromUtf8(kLogPathSample)));
    rows->addWidget(logOkEdit_, 1, 1);
    logErrChk_ = new QCheckBox(QStringLiteral("&Failure audit log to"), logs);
    logErrChk_->setObjectName(QStringLiteral("marlLogErrChk"));
    rows->addWidget(logErrChk_, 2, 0, 1, 2, Qt::AlignLeft);
    logErrEdit_ = Edit("marlLogErrEdit", logs, 0);
    logErrEdit_->setMinimumWidth(FieldWidth(*logErrEdit_, QString::fromUtf8(kLogPathSample)));
    rows->addWidget(logErrEdit_, 3, 1);
    left->addWidget(logs);

    auto* mgr = new QGroupBox(QStringLiteral(" Jov Manager "), page);
    rows = Rows(mgr);
    managerChk_ = new QCheckBox(QStringLiteral("Allow remote &management"), mgr);
    managerChk_->setObjectName(QStringLiteral("ManagerChk"));
    // The check box spans all four columns; the host and port labels and fields share the row
    // below it.
    rows->addWidget(managerChk_, 0, 0, 1, 4, Qt::AlignLeft);
    managerHostLbl_ = Label("Host", mgr);
    rows->addWidget(managerHostLbl_, 1, 0);
    managerHostEdit_ = Edit("ManagerHostEdit", mgr, 20);
    rows->addWidget(managerHostEdit_, 1, 1);
    managerPortLbl_ = Label("Port", mgr);
    rows->addWidget(managerPortLbl_, 1, 2);
    managerPortEdit_ = Spin("ManagerPortEdit", mgr);
    rows->addWidget(managerPortEdit_, 1, 3);
    // Only the manager host edit grows when the group is wider than its contents.
    rows->setColumnStretch(1, 1);
    left->addWidget(mgr);
    left->addStretch(1);

    // Builds one titled group holding a checkable list with a right-click menu that marks or
    // unmarks every item, adds it to the right column and returns the list.
    auto makeList = [&](const char* title, const char* name, int visibleRows, const auto& rowsOf,
                        const char* markName, const char* unmarkName) {
        auto* box = new QGroupBox(QString::fromUtf8(title), page);
        auto* inside = new QVBoxLayout(box);
        inside->setContentsMargins(6, 4, 6, 6);
        auto* list = new QListWidget(box);
        list->setObjectName(QString::fromUtf8(name));
        // Two columns: rows filled from the left, wrapped at half the width. An item is as
        // wide as the longest name with its check box.
        list->setFlow(QListView::LeftToRight);
        list->setWrapping(true);
        list->setResizeMode(QListView::Adjust);
        list->setUniformItemSizes(true);
        int widest = 0;
        // The widest name is taken over every row, those not offered included, so the item width
        // can exceed what the shown items need.
        for (const auto& row : rowsOf)
            widest = std::max(widest, list->fontMetrics().horizontalAdvance(Q(std::string(row.Display))));
        const int indicator = list->style()->pixelMetric(QStyle::PM_IndicatorWidth);
        const QSize item(widest + indicator + 24,
                         std::max(list->fontMetrics().height(), indicator) + 6);
        // Kept on the list so that FillTestLists can give every item this same size hint.
        list->setProperty("itemSize", item);
        // Example: items of 150 by 20 pixels, a 16-pixel scroll bar and a 1-pixel frame give a
        // width of 300 + 16 + 2 + 4 = 322, and 11 visible rows a height of 220 + 2 + 2 = 224.
        list->setFixedSize(2 * item.width() +
                               list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                               2 * list->frameWidth() + 4,
                           visibleRows * item.height() + 2 * list->frameWidth() + 2);
        inside->addWidget(list);
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        auto* menu = new QMenu(list);
        QAction* mark = menu->addAction(QStringLiteral("&Mark alll"));
        mark->setObjectName(QString::fromUtf8(markName));
        QAction* unmark = menu->addAction(QStringLiteral("&Unmark all"));
        unmark->setObjectName(QString::fromUtf8(unmarkName));
        // SetAllChecks marks the settings as modified even when every item already had that state.
        connect(mark, &QAction::triggered, this, [this, list] { SetAllChecks(list, true); });
        connect(unmark, &QAction::triggered, this, [this, list] { SetAllChecks(list, false); });
        connect(list, &QWidget::customContextMenuRequested, this,
                [list, menu](const QPoint& at) { menu->popup(list->viewport()->mapToGlobal(at)); });
        // Also fires while FillTestLists adds and checks items; MarkModified ignores those because
        // loading_ is set then.
        connect(list, &QListWidget::itemChanged, this, [this] { MarkModified(); });
        right->addWidget(box);
        return list;
    };
    // The test switches list; the object names given to the list and its menu actions are what
    // tests look the controls up by.
    testsBox_ = makeList(" Enable the following &tests ", "marlTestsBox", 11, kTestSwitchRows,
                         "MenuItem3", "MenuItem4");
    // All five actions in view.
    actionsBox_ = makeList(" Enable the following &actions ", "marlActionsBox", 3,
                           kActionSwitchRows, "MenuItem5", "MenuItem6");
    right->addStretch(1);

    // The strip of identity and state fields below the page.
    auto* strip = new QHBoxLayout();
    column->addLayout(strip);
    auto* identity = new QVBoxLayout();
    strip->addLayout(identity);
    // Three framed lines with the agent's version, platform and developer, filled once at
    // construction.
    for (const auto& [name, text] :
         {std::pair{"AgentText", " Agent:  v " + TAgentIdentity.Version},
          std::pair{"PlatformText", " Platform: " + TAgentIdentity.Platform},
          std::pair{"DevelText", " Developer: " + TAgentIdentity.Developer}}) {
        QLabel* p = Panel(name, this);
        p->setText(Q(text));
        p->setMargin(2);
        identity->addWidget(p);
    }
    auto* conns = new QGroupBox(QStringLiteral(" Connections:  "), this);
    auto* connRows = new QVBoxLayout(conns);
    connRows->setContentsMargins(6, 2, 6, 4);
    connRows->setSpacing(2);
    panel1_ = Panel("Panel1", conns);
    panel2_ = Panel("Panel2", conns);
    // Wide enough for either state.
    panel1_->setMinimumWidth(panel1_->fontMetrics().horizontalAdvance(QStringLiteral(" Marl: connected ")) + 8);
    connRows->addWidget(panel1_);
    connRows->addWidget(panel2_);
    auto* panel3 = new QFrame(conns);
    panel3->setObjectName(QStringLiteral("Panel3"));
    panel3->setFrameShape(QFrame::StyledPanel);
    auto* panel3Row = new QHBoxLayout(panel3);
    panel3Row->setContentsMargins(0, 0, 2, 0);
    panel3Row->addWidget(new QLabel(QStringLiteral(" Failed logins:"), panel3));
    badConnText_ = new QLabel(panel3);
    badConnText_->setObjectName(QStringLiteral("BadConnText"));
    panel3Row->addWidget(badConnText_, 1);
    connRows->addWidget(panel3);
    strip->addWidget(conns);
    auto* fields = new QVBoxLayout();
    fields->setSpacing(2);
    strip->addLayout(fields);
    // As wide as the longest of the usual texts.
    int fieldWidth = 0;
    {
        // A throwaway edit, used only to measure the typical status texts; a longer text shows its
        // beginning and, in full, as the field's hint.
        QLineEdit probe;
        for (const char* text : {"systemctl error: cannot start", "Service status: unknown",
                                 "Service: installed, disabled", "Service state: active (running)",
                                 "Service state: inactive (dead)", "Settings: Mods not saved"})
            fieldWidth = std::max(fieldWidth, FieldWidth(probe, QString::fromUtf8(text)));
    }
    appStatusText_ = StatusField("AppstatusText", this, fieldWidth);
    sStatusText_ = StatusField("SStatusText", this, fieldWidth);
    sStateText_ = StatusField("SStateText", this, fieldWidth);
    optStatusText_ = StatusField("OptstatusText", this, fieldWidth);
    for (QLineEdit* e : {appStatusText_, sStatusText_, sStateText_, optStatusText_})
        fields->addWidget(e);
    // The text a fresh load shows; ShowSettingsState replaces it on the first edit.
    optStatusText_->setText(QStringLiteral("Settings: Not changed"));
    serviceBtn_ = new QPushButton(QStringLiteral("Install"), this);
    serviceBtn_->setObjectName(QStringLiteral("ServiceBtn"));
    // Wide enough for either caption.
    serviceBtn_->setMinimumWidth(
        serviceBtn_->fontMetrics().horizontalAdvance(QStringLiteral("Reinstall")) + 24);
    auto* serviceColumn = new QVBoxLayout();
    serviceColumn->addStretch(1);
    serviceColumn->addWidget(serviceBtn_);
    serviceColumn->addStretch(2);
    strip->addLayout(serviceColumn);
    strip->addStretch(1);
    auto* applyBtn = new QPushButton(QStringLiteral("&Ok"), this);
    applyBtn->setObjectName(QStringLiteral("ApplyBtn"));
    applyBtn->setDefault(true);
    auto* helpBtn = new QPushButton(QStringLiteral("&Help"), this);
    helpBtn->setObjectName(QStringLiteral("HelpBtn"));
    // No help pages on this platform.
    helpBtn->setEnabled(false);
    auto* okColumn = new QVBoxLayout();
    okColumn->addStretch(1);
    okColumn->addWidget(applyBtn);
    okColumn->addWidget(helpBtn);
    strip->addLayout(okColumn);

    // Parented to the window, so it goes with it; ServiceBusy asks it whether a run is in flight.
    systemctl_ = new TBackgroundCommand(this);

    for (QLineEdit* e : {hostEdit_, nameEdit_, pswdEdit_, commentEdit_, logOkEdit_, logErrEdit_,
                         managerHostEdit_})
        connect(e, &QLineEdit::textChanged, this, [this] { MarkModified(); });
    for (QSpinBox* s : {portEdit_, managerPortEdit_})
        connect(s, &QSpinBox::valueChanged, this, [this] { MarkModified(); });
    for (QCheckBox* c : {logOkChk_, logErrChk_, managerChk_})
        connect(c, &QCheckBox::toggled, this, [this] { MarkModified(); });
    // Enables or disables the manager's host and port together with the check box.
    connect(managerChk_, &QCheckBox::toggled, this, [this] { ManagerChkClick(); });
    connect(serviceBtn_, &QPushButton::clicked, this, [this] { ServiceBtnClick(); });
    connect(applyBtn, &QPushButton::clicked, this, [this] {
        // The dialog closes only when every value passes and saving succeeds; otherwise it stays
        // open with the edits.
        if (ValidateAndApply()) done(QDialog::Accepted);
    });

    // The controls are filled once here; later openings refill them through InstallSettingsWindow.
    LoadSettingsToControls();
}

TMainConfigForm::~TMainConfigForm() = default;

bool TMainConfigForm::ServiceBusy() const { return systemctl_->Running(); }

void TMainConfigForm::LoadSettingsToControls() {
    loading_ = true;
    std::string error;
    // A file that cannot be read still yields the running settings, which fill the controls after
    // the warning.
    TAgentConfig cfg = store_.Load(error);
    if (!error.empty()) dialogs_.Warn("Cannot read settings.\r\nFile: " + store_.FilePath() + "\r\n" + error);
    commentEdit_->setText(Q(cfg.Comment));
    if (cfg.agentName.empty()) {
        // An empty agent name becomes "vevazo-" plus the local host name and is taken over in
        // memory at once, before anything is applied.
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
    // Called directly because setChecked sends no toggled signal when the box already had that
    // state, and the manager fields must still match it.
    ManagerChkClick();
    managerHostEdit_->setText(Q(cfg.ManagerHost));
    managerPortEdit_->setValue(cfg.ManagerPort);
    FillTestLists(cfg);
    // Cleared before modified_ is reset; no signal between these lines can set modified_ again.
    loading_ = false;
    // Freshly loaded: nothing was changed, and nothing applied either (edits discarded by
    // the close question leave no "Applied" behind).
    modified_ = false;
    optStatusText_->setText(QStringLiteral("Settings: Not changed"));
}

// Only offered rows become items, in row order; ValidateAndApply relies on that same order and
// filter to map item i back to its switch.
void TMainConfigForm::FillTestLists(const TAgentConfig& cfg) {
    auto fill = [](QListWidget* list, const auto& rows, auto enabled) {
        list->clear();
        for (const auto& row : rows) {
            if (row.Shown != TSwitchShown::Offered) continue;
            auto* item = new QListWidgetItem(Q(std::string(row.Display)), list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setSizeHint(list->property("itemSize").toSize());
            item->setCheckState(enabled(row.Switch) ? Qt::Checked : Qt::Unchecked);
        }
    };
    fill(testsBox_, kTestSwitchRows, [&cfg](TestSwitch s) { return cfg.TestEnabled(s); });
    fill(actionsBox_, kActionSwitchRows, [&cfg](ActionSwitch s) { return cfg.ActionEnabled(s); });
}

void TMainConfigForm::ShowSettingsState(bool modified) {
    // Does nothing when the state is unchanged, so "Applied" appears only after modified edits are
    // saved, and never after a fresh load.
    if (modified == modified_) return;
    modified_ = modified;
    optStatusText_->setText(modified ? QStringLiteral("Settings: Mods not saved")
                                     : QStringLiteral("Settings: Applied"));
}

void TMainConfigForm::MarkModified() {
    // Edits made while the controls are being filled are not user changes.
    if (!loading_) ShowSettingsState(true);
}

void TMainConfigForm::ManagerChkClick() {
    const bool on = managerChk_->isChecked();
    // The values stay in the disabled fields and are still saved; they are checked only when
    // remote management is on.
    for (QWidget* w : std::initializer_list<QWidget*>{managerHostLbl_, managerHostEdit_,
                                                      managerPortLbl_, managerPortEdit_})
        w->setEnabled(on);
}

void TMainConfigForm::SetAllChecks(QListWidget* list, bool checked) {
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    // Needed because setting an item to the state it already has changes nothing and sends no
    // itemChanged.
    ShowSettingsState(true);
}

// Always returns false so that each check can end with return Refuse(...); it warns, brings up the
// settings tab and puts focus on the refused control.
bool TMainConfigForm::Refuse(const std::string& text, QWidget* control) {
    dialogs_.Warn(text);
    pages_->setCurrentIndex(0);
    control->setFocus(Qt::OtherFocusReason);
    return false;
}

bool TMainConfigForm::ValidateAndApply() {
    // Host, agent name and manager host are trimmed in place before any check; the password and
    // the other fields are taken as typed.
    for (QLineEdit* e : {hostEdit_, nameEdit_, managerHostEdit_}) {
        const QString trimmed = e->text().trimmed();
        if (trimmed != e->text()) e->setText(trimmed);
    }
    // Every value is checked before any is taken over, so that a refused one never reaches
    // the running links.
    if (pswdEdit_->text().size() < 6)
        return Refuse("Password must contain 6 characters or more", pswdEdit_);
    for (auto [log, on] : {std::pair{logOkEdit_, logOkChk_->isChecked()},
                           std::pair{logErrEdit_, logErrChk_->isChecked()}}) {
        // An empty name resolves to the program's folder; it matters only for a log that
        // is written.
        if (log->text().isEmpty()) {
            if (on) return Refuse("Please specify the name of the log file", log);
            continue;
        }
        // A relative name is resolved against the program's folder before the folder check, as the
        // log writer resolves it.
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
        // Host names are compared as text, ignoring case, together with the port.
        if (managerHostEdit_->text().compare(hostEdit_->text(), Qt::CaseInsensitive) == 0 &&
            managerPortEdit_->value() == portEdit_->value())
            return Refuse(
                "Marlvue and Jov Manager cannot utilize the same TCP port when both "
                "applications installed on the same system.\r\nPlease change host or port",
                managerPortEdit_);
    }

    // Starts from the running configuration, so values this window has no control for are carried
    // over unchanged.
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
    // Walks the rows with the same offered filter as FillTestLists, so item i belongs to the i-th
    // offered row; rows not offered keep their flags from the running configuration. Each offered
    // row adds one line, e.g. "Display=1\n".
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

    // The store takes the values over into the running settings before saving the file, so a
    // failure here leaves them in force but unsaved.
    if (const std::string error = store_.Apply(cfg, switchLines); !error.empty()) {
        // The values are in force, but the file does not hold them: the window stays open
        // with the edits marked as not saved.
        dialogs_.Warn("Unable to save settings.\r\nFile: " + store_.FilePath() + "\r\n" + error);
        return false;
    }
    // Switches the field to "Settings: Applied"; a save with nothing modified leaves it as it was.
    ShowSettingsState(false);
    return true;
}

void TMainConfigForm::reject() {
    // Escape and the close button land here; with no modifications the dialog closes without a
    // question.
    if (modified_) {
        switch (dialogs_.Ask("Some settings were modified. Do you want to save changes?", true)) {
            case TAnswer::Yes:
                // Yes saves and closes only if every value passes; a refused value leaves the
                // window open on that control.
                if (ValidateAndApply()) done(QDialog::Accepted);
                return;
            // No falls through and closes, discarding the edits; the next opening reloads them
            // from the store.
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
    // Only shows the program asks for, such as exec, run the checks; a show from the window
    // system, such as restoring a minimised window, does not repeat them.
    if (!event->spontaneous()) FormActivate();
}

bool TMainConfigForm::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    // The write test's warning waits until the window has been painted, so that the user
    // sees which window it is about.
    if (event->type() == QEvent::Paint && writeTestFailed_) {
        // Cleared first, so that a failed write test gives one warning per activation however
        // often the window repaints.
        writeTestFailed_ = false;
        // Queued to run after this paint event has been handled, so the warning opens over a
        // window already drawn.
        QTimer::singleShot(0, this, [this] {
            dialogs_.Warn("Unable to save settings.\r\nFile: " + store_.FilePath());
        });
    }
    return handled;
}

void TMainConfigForm::FormActivate() {
    // Only the flag is set here; the warning itself waits for the first paint in event.
    writeTestFailed_ = !store_.WriteTest().empty();
    panel1_->setText(TAgentIdentity.OpenedConnections > 0 ? QStringLiteral(" Marl: connected")
                                                          : QStringLiteral(" Marl: offline"));
    // managerConnected_ is the state sampled by InstallSettingsWindow just before the window was
    // opened.
    panel2_->setText(managerConnected_ ? QStringLiteral(" JM: connected")
                                       : QStringLiteral(" JM: offline"));
    badConnText_->setText(QString::number(TAgentIdentity.FailedConnections.load()));
    ShowServiceStatus();
}

// The button is usable exactly when the last status check found the systemd unit folder.
void TMainConfigForm::SetServiceButtonIdle() { serviceBtn_->setEnabled(systemdFound_); }

void TMainConfigForm::ShowServiceStatus() {
    // The texts are reset before each check, so a stale answer from an earlier opening never
    // remains on show.
    sStatusText_->setText(QStringLiteral("Service status: unknown"));
    sStateText_->setText(QStringLiteral("Service state: unknown"));
    serviceBtn_->setText(QStringLiteral("Install"));
    systemdFound_ = IsFolder(env_.Service.UnitFolder);
    if (!systemdFound_) {
        // A run still in flight from an earlier check is cancelled, since its answer no longer
        // applies.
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
    // Without the unit's description in the output, the button keeps the Install caption set
    // before the run.
    if (!status.Installed) {
        sStatusText_->setText(QStringLiteral("Service: not installed"));
        sStateText_->setText(QStringLiteral("Service state:"));
        return;
    }
    serviceBtn_->setText(QStringLiteral("Reinstall"));
    std::string text = "Service: installed";
    if (!status.UnitFileState.empty()) text += ", " + status.UnitFileState;
    sStatusText_->setText(Q(text));
    // An empty active state leaves "Service state: unknown" from ShowServiceStatus in place.
    if (!status.ActiveState.empty()) sStateText_->setText(Q("Service state: " + status.ActiveState));
}

void TMainConfigForm::ServiceBtnClick() {
    // Ignored while a status or enable run is still going.
    if (ServiceBusy()) return;
    // The plan gives the unit file's path, its text and its ExecStart line, or a refusal that ends
    // the install before any question.
    const TServiceUnitPlan plan = PlanServiceUnit(env_.Service);
    if (!plan.Refusal.empty()) {
        dialogs_.Error("Error", plan.Refusal);
        return;
    }
    const std::string program = ProgramFolder + std::string(kServiceName);
    // An empty result lets the install go on without this extra question.
    if (const std::string unsafe = UnsafeServicePath(program, env_.TrustedOwner); !unsafe.empty()) {
        const std::string text =
            "The service runs " + program + " as root, but " + unsafe +
            " is not owned by root or can be changed by other users (or cannot be examined): "
            "whoever can change it can run programs as root.\nInstall anyway?";
        // Declining the question ends the install before any file is written.
        if (dialogs_.Ask(text, false) != TAnswer::Yes) return;
    }
    if (dialogs_.Ask("File " + plan.UnitPath + " will be created\n" + "ExecStart=" +
                         plan.ExecStart + "\n" + "Proceed?",
                     false) != TAnswer::Yes)
        return;
    // A non-zero result is turned into the system's error text for the message.
    if (const int err = WriteServiceUnitFile(plan.UnitPath, plan.Text); err != 0) {
        dialogs_.Error("Error", "Cannot create " + plan.UnitPath + "\n" + OSErrorText(err) + "\n" +
                                    "sudo required");
        return;
    }
    // Copied because the callback runs after this method, and plan with it, has returned.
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
                // Neither links nor success: the first line of systemctl's output becomes the
                // error shown.
                error = "systemctl error: " + GetLine(r.Output, 1, true);
            }
            const std::string name(kServiceName);
            if (!error.empty()) {
                // The unit file was written in either case; the message says so and gives the
                // command to enable the service by hand.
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
    // The slot is shared between the copies of this closure, so the window is made once and
    // reused; it is parented to the main window, which deletes it. store and mainWindow are held
    // by reference and must outlive the button.
    mainWindow.OnSettings = [&mainWindow, &store, managerConnected, env, dialogs, window] {
        // Later openings reload the controls from the store, discarding edits that were not saved
        // last time.
        if (!*window) {
            *window = new TMainConfigForm(store, dialogs, env, &mainWindow);
        } else {
            (*window)->LoadSettingsToControls();
        }
        (*window)->SetManagerConnected(managerConnected ? managerConnected() : false);
        (*window)->exec();
        // Runs however the dialog closed, so the title follows the agent name in force at that
        // moment.
        mainWindow.setWindowTitle(Q(GetConfig().agentName + " (Rizize Tessaline)"));
    };
}

}  // namespace jov::gui
