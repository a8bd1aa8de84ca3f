// The settings window: typing and clicks mark the settings modified, the checks run in their
// order with their texts and focus, nothing refused reaches the running settings, the close
// question's three answers, the write test, and the service status and installation against
// a stand-in systemctl on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cipher_helpers.h"
#include "base/identity.h"
#include "base/system_helpers.h"
#include "config/config.h"
#include "config/ini_file.h"
#include "gui/main_window.h"
#include "gui/settings_store.h"
#include "gui/settings_window.h"
#include "net/net_helpers.h"
#include "requests/agent_info.h"
#include "runtime/service_installer.h"
#include "support/test_support.h"
#include "support/qt_app.h"
#include "support/text_fit.h"

namespace {

using namespace jov;
using namespace jov::gui;
namespace fs = std::filesystem;

using jovtest::App;

// Drives TMainConfigForm through QTest input with its collaborators replaced: FakeSettingsDialogs
// logs each message with its kind and replays queued answers, FakeStore hands out store_.cfg and
// records what Apply receives, and FakeSystemctl writes a shell script named systemctl into a
// folder put first on PATH. SettingsWindowTest creates the form on the first Form() call, so a
// test may change store_.cfg, env_ or the script before that. ShowAndWait shows the form and waits
// until the background systemctl query ends. SettingsStoreTest runs the real TAgentSettingsStore
// on an ini file in a temporary folder, and the last test opens the window from the main window's
// settings button.
struct FakeSettingsDialogs : IDialogs {
    TAnswer Ask(const std::string& text, bool withCancel) override {
        // The prefix tells the three-answer close question ("ask3") apart from a yes/no question
        // ("ask"), so tests can compare whole logged strings.
        shown.push_back(std::string(withCancel ? "ask3 " : "ask ") + text);
        // An empty queue answers No, so a test that queues nothing gets the cautious answer to any
        // question.
        if (answers.empty()) return TAnswer::No;
        const TAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    void Warn(const std::string& text) override {
        // The hook runs before the text is logged, so it sees the state at the moment the warning
        // appears; the paint-order test reads the paint count here.
        if (onWarn) onWarn();
        shown.push_back("warn " + text);
    }
    void Inform(const std::string& text) override { shown.push_back("inform " + text); }
    void Error(const std::string& title, const std::string& text) override {
        shown.push_back("error " + title + ": " + text);
    }
    // Consumed front first, one answer per Ask call.
    std::deque<TAnswer> answers;
    // Every message in the order shown, prefixed with its kind ("warn ", "inform ", "error title:
    // ").
    std::vector<std::string> shown;
    std::function<void()> onWarn;
};

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
    // Returns false so the paint still reaches the widget; the filter only counts.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
    int paints = 0;
};

// Load returns cfg and loadError on every call, so editing cfg before the form exists changes what
// the form shows.
struct FakeStore : ISettingsStore {
    std::string FilePath() const override { return path; }
    TAgentConfig Load(std::string& error) override {
        error = loadError;
        return cfg;
    }
    // Writing into cfg lets a test see the default name the form picked.
    void SetDefaultName(const std::string& name) override { cfg.agentName = name; }
    std::string WriteTest() override {
        // Counts calls so tests can prove the write test runs once per showing.
        ++writeTests;
        return writeError;
    }
    std::string Apply(const TAgentConfig& c, const std::string& lines) override {
        // Every accepted configuration is kept in order, so an empty `applied` proves nothing
        // reached the store.
        applied.push_back(c);
        switchLines = lines;
        return applyError;
    }
    // Appears in the form's save warnings as "File: /srv/jov/jov.ini".
    std::string path = "/srv/jov/jov.ini";
    TAgentConfig cfg;
    std::string loadError, writeError, applyError;
    int writeTests = 0;
    std::vector<TAgentConfig> applied;
    std::string switchLines;
};

using jovtest::Screenshot;

// What `systemctl status jov_vevazo` prints for each state of the service.
const std::string kHeader = "\xE2\x97\x8F jov_vevazo.service - Tessaline service (Rizize Jov)\n";
// "enabled" on the Loaded line is shown as "installed, enabled"; the Active text before " since"
// becomes the state "active (running)".
const std::string kStatusRunning =
    kHeader +
    "     Loaded: loaded (/etc/systemd/system/jov_vevazo.service; enabled; preset: enabled)\n"
    "     Active: active (running) since Sun 2026-12-13 22:00:01 UTC; 5min ago\n"
    "   Main PID: 1234 (jov_vevazo)\n      Tasks: 9 (limit: 4915)\n     Memory: 2.1M\n";
// "disabled" on the Loaded line shows as "installed, disabled", and the state is the whole
// "inactive (dead)".
const std::string kStatusStopped =
    kHeader +
    "     Loaded: loaded (/etc/systemd/system/jov_vevazo.service; disabled; preset: enabled)\n"
    "     Active: inactive (dead)\n";
// Uses the "vendor preset" wording of the Loaded line; it still parses as enabled, and the state
// keeps "(Result: exit-code)".
const std::string kStatusFailed =
    kHeader +
    "     Loaded: loaded (/etc/systemd/system/jov_vevazo.service; enabled; vendor preset: "
    "enabled)\n"
    "     Active: failed (Result: exit-code) since Sun 2026-12-13 22:00:01 UTC; 1s ago\n";
// Has no header line; ParseServiceStatus reads this text, like empty output, as not installed.
const std::string kStatusMissing = "Unit jov_vevazo.service could not be found.\n";

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes sure the QApplication exists before any widget is built.
        App();
        programDir_ = dir_.Path() / "my jov";  // a blank, which the unit has to quote
        fs::create_directories(programDir_);
        // Owner-only access keeps the folder out of UnsafeServicePath's reach; one install test
        // adds group and others write to trigger the ownership question.
        fs::permissions(programDir_, fs::perms::owner_all);
        // ProgramFolder ends with "/" because file names are appended to it directly, as in
        // IniPath and ExecStart.
        ProgramFolder = programDir_.string() + "/";
        IniPath = ProgramFolder + "jov.ini";
        // The program file the unit's ExecStart points at, and the file UnsafeServicePath
        // inspects.
        jovtest::WriteFile(ProgramFolder + "jov_vevazo", "#!/bin/sh\n", fs::perms::owner_all);
        fs::create_directories(dir_.File("bin"));
        fs::create_directories(dir_.File("systemd"));
        // The old PATH is kept for TearDown; putting bin first makes the script shadow any real
        // systemctl.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.File("bin") + ":" + oldPath_).c_str(), 1);
        store_.cfg.marlHost = "marl.example";
        store_.cfg.Port = 5056;
        store_.cfg.agentName = "agent-1";
        store_.cfg.Password = "secret1";
        store_.cfg.ManagerHost = "mgr.example";
        store_.cfg.ManagerPort = 5057;
        store_.cfg.FullAccess = true;
        store_.cfg.Comment = "rack 4";
        // The running configuration starts equal to the store's; TearDown resets it to a default
        // TAgentConfig so tests do not leak into each other.
        SetConfig(store_.cfg);
        // The unit folder exists in the temporary folder, so the form reports systemd and installs
        // write there; WithoutSystemdOrSystemctl points it at a missing folder.
        env_.Service.UnitFolder = dir_.File("systemd");
        env_.Service.TimeLimitMs = 20000;
        // The current user counts as a trusted owner, so the temporary folders this user owns pass
        // the path check.
        env_.TrustedOwner = ::getuid();
        // The connection counters are shared in TAgentIdentity and feed the status panels, so each
        // test starts at zero.
        TAgentIdentity.OpenedConnections = 0;
        TAgentIdentity.FailedConnections = 0;
        // By default the service is not installed: the "could not be found" text with exit code 4.
        FakeSystemctl(kStatusMissing, 4, "", 0);
    }
    void TearDown() override {
        // The form is destroyed first, before PATH and the running configuration it was built
        // against are reset.
        form_.reset();
        ::setenv("PATH", oldPath_.c_str(), 1);
        SetConfig(TAgentConfig{});
    }

    // A systemctl that logs its arguments and prints the given texts for status and enable.
    void FakeSystemctl(const std::string& status, int statusCode, const std::string& enable,
                       int enableCode, const std::string& gate = "") {
        const std::string statusFile = dir_.File("status.out");
        const std::string enableFile = dir_.File("enable.out");
        // The outputs live in files that the script cats, so their text needs no shell quoting.
        jovtest::WriteFile(statusFile, status);
        jovtest::WriteFile(enableFile, enable);
        // Each call appends its arguments, e.g. "status jov_vevazo", to systemctl.log, which
        // SystemctlCalls reads.
        std::string script = "#!/bin/sh\necho \"$*\" >> '" + dir_.File("systemctl.log") + "'\n";
        // A gate makes status wait (bounded) until the test opens it.
        if (!gate.empty())
            script += "i=0; while [ ! -e '" + gate +
                      "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
        // status prints to stdout and enable to stderr, each with its own exit code; any other
        // command exits 1.
        script += "case \"$1\" in\n status) cat '" + statusFile + "'; exit " +
                  std::to_string(statusCode) + ";;\n enable) cat '" + enableFile + "' >&2; exit " +
                  std::to_string(enableCode) + ";;\nesac\nexit 1\n";
        // Rewriting replaces the previous script, so a test can change the answers between
        // showings.
        jovtest::WriteFile(dir_.File("bin/systemctl"), script, fs::perms::owner_all);
    }
    std::vector<std::string> SystemctlCalls() const {
        return jovtest::SplitLines(jovtest::ReadFile(dir_.File("systemctl.log")));
    }

    TMainConfigForm& Form() {
        // Built once per test and reused, unless a test resets form_ to rebuild it with a changed
        // env_.
        if (!form_) form_ = std::make_unique<TMainConfigForm>(store_, &dialogs_, env_);
        return *form_;
    }
    // Shows the window and waits for systemctl's answer.
    void ShowAndWait() {
        Form().show();
        // ServiceBusy stays true while the systemctl status query is running; the limit is 30 s.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Form().ServiceBusy(); }, 30000));
    }
    template <typename T>
    T* Find(const char* name) {
        // Controls are found by object name, so renaming one in the form breaks these lookups.
        T* w = Form().findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit* Edit(const char* name) { return Find<QLineEdit>(name); }
    QSpinBox* Spin(const char* name) { return Find<QSpinBox>(name); }
    QCheckBox* Check(const char* name) { return Find<QCheckBox>(name); }
    QListWidget* List(const char* name) { return Find<QListWidget>(name); }
    QPushButton* Button(const char* name) { return Find<QPushButton>(name); }
    std::string Text(const char* name) { return Edit(name)->text().toStdString(); }
    void Retype(const char* name, const QString& text) {
        QLineEdit* e = Edit(name);
        // Select all, Delete, then type, as a user would, so the form's edit signals fire; an
        // empty text leaves the field empty.
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
    void SetSpin(const char* name, int value) {
        QSpinBox* s = Spin(name);
        // The same keyboard path for spin boxes, typing the digits of the value.
        s->selectAll();
        QTest::keyClick(s, Qt::Key_Delete);
        QTest::keyClicks(s, QString::number(value));
    }
    std::string Focused() {
        QWidget* w = Form().focusWidget();
        // A spin edit's focus lands in its line edit.
        while (w && w->objectName().isEmpty()) w = w->parentWidget();
        // An empty string means no named widget has focus.
        return w ? w->objectName().toStdString() : std::string();
    }

    jovtest::TempDir dir_;
    fs::path programDir_;
    std::string oldPath_;
    FakeStore store_;
    FakeSettingsDialogs dialogs_;
    TSettingsWindowEnv env_;
    std::unique_ptr<TMainConfigForm> form_;
};

TEST_F(SettingsWindowTest, ControlsShowTheSettingsAndTheSwitches) {
    // Set after SetUp but before the first Form() call, so the new form loads these switches.
    store_.cfg.EnabledTests[static_cast<size_t>(TestSwitch::DNS)] = false;
    store_.cfg.EnabledActions[static_cast<size_t>(ActionSwitch::ExternalCmd)] = true;
    EXPECT_EQ(Text("marlHostEdit"), "marl.example");
    EXPECT_EQ(Spin("marlPortEdit")->value(), 5056);
    EXPECT_EQ(Text("marlNameEdit"), "agent-1");
    EXPECT_EQ(Edit("marlPswdEdit")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Text("CommentEdit"), "rack 4");
    EXPECT_TRUE(Check("ManagerChk")->isChecked());
    EXPECT_TRUE(Edit("ManagerHostEdit")->isEnabled());
    EXPECT_EQ(Text("OptstatusText"), "Settings: Not changed");
    // Unticking remote management disables the manager host and port.
    QTest::mouseClick(Check("ManagerChk"), Qt::LeftButton);
    EXPECT_FALSE(Edit("ManagerHostEdit")->isEnabled());
    EXPECT_FALSE(Spin("ManagerPortEdit")->isEnabled());

    // Reloading from the store puts the manager switch back and clears the modified state checked
    // at the end.
    Form().LoadSettingsToControls();
    // The list rows follow AvailableTests() in order, so row i is compared with entry i.
    const std::vector<TDisplayFlag> tests(AvailableTests().begin(), AvailableTests().end());
    ASSERT_EQ(List("marlTestsBox")->count(), 58);
    ASSERT_EQ(List("marlActionsBox")->count(), 5);
    for (int i = 0; i < 58; ++i) {
        const QListWidgetItem* item = List("marlTestsBox")->item(i);
        EXPECT_EQ(item->text().toStdString(), tests[static_cast<size_t>(i)].Display);
        const std::string_view name = tests[static_cast<size_t>(i)].Display;
        // DNS switched off here; the script and program tests are off by default.
        EXPECT_EQ(item->checkState() == Qt::Checked,
                  name != "DNS" && name != "Shell Script" && name != "External")
            << name;
    }
    // The first action row is checked because ExternalCmd was enabled in cfg.
    EXPECT_EQ(List("marlActionsBox")->item(0)->text(), "Execute external command");
    EXPECT_EQ(List("marlActionsBox")->item(0)->checkState(), Qt::Checked);
    EXPECT_FALSE(Form().Modified());
}

TEST_F(SettingsWindowTest, AnEmptyAgentNameBecomesTheHostDefault) {
    store_.cfg.agentName.clear();
    // The form replaced the empty name with "vevazo-" plus the host name and handed it to
    // SetDefaultName, which FakeStore wrote into cfg.
    EXPECT_EQ(Text("marlNameEdit"), "vevazo-" + LocalHostName());
    EXPECT_EQ(store_.cfg.agentName, "vevazo-" + LocalHostName());
    // Filling in the default does not count as a user edit.
    EXPECT_FALSE(Form().Modified());
}

TEST_F(SettingsWindowTest, EveryEditingControlMarksTheSettingsModified) {
    struct Case {
        const char* what;
        std::function<void()> edit;
    };
    const std::vector<Case> cases = {
        {"host", [&] { QTest::keyClicks(Edit("marlHostEdit"), "x"); }},
        {"port", [&] { QTest::keyClick(Spin("marlPortEdit"), Qt::Key_Up); }},
        {"name", [&] { QTest::keyClicks(Edit("marlNameEdit"), "x"); }},
        {"password", [&] { QTest::keyClicks(Edit("marlPswdEdit"), "x"); }},
        {"comment", [&] { QTest::keyClicks(Edit("CommentEdit"), "x"); }},
        {"good log switch", [&] { QTest::mouseClick(Check("marlLogOkChk"), Qt::LeftButton); }},
        {"good log file", [&] { QTest::keyClicks(Edit("marlLogOkEdit"), "x"); }},
        {"bad log switch", [&] { QTest::mouseClick(Check("marlLogErrChk"), Qt::LeftButton); }},
        {"bad log file", [&] { QTest::keyClicks(Edit("marlLogErrEdit"), "x"); }},
        {"manager switch", [&] { QTest::mouseClick(Check("ManagerChk"), Qt::LeftButton); }},
        {"manager host", [&] { QTest::keyClicks(Edit("ManagerHostEdit"), "x"); }},
        {"manager port", [&] { QTest::keyClick(Spin("ManagerPortEdit"), Qt::Key_Up); }},
        {"a test",
         [&] {
             // Space toggles the check state of the current row, as clicking its box would.
             List("marlTestsBox")->setCurrentRow(3);
             QTest::keyClick(List("marlTestsBox"), Qt::Key_Space);
         }},
        {"an action",
         [&] {
             List("marlActionsBox")->setCurrentRow(1);
             QTest::keyClick(List("marlActionsBox"), Qt::Key_Space);
         }},
        {"unmark all tests",
         [&] { Form().findChild<QAction*>(QStringLiteral("MenuItem4"))->trigger(); }},
        {"mark all actions",
         [&] { Form().findChild<QAction*>(QStringLiteral("MenuItem5"))->trigger(); }},
    };
    Form().show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh load, so exactly one edit has to turn Modified on.
        Form().LoadSettingsToControls();
        ASSERT_FALSE(Form().Modified());
        c.edit();
        EXPECT_TRUE(Form().Modified());
        EXPECT_EQ(Text("OptstatusText"), "Settings: Mods not saved");
    }
    // Edits thrown away by loading again were never applied.
    Form().LoadSettingsToControls();
    EXPECT_EQ(Text("OptstatusText"), "Settings: Not changed");
}

TEST_F(SettingsWindowTest, ChecksRunInOrderAndNothingRefusedIsTakenOver) {
    // A real "logs" folder in the program folder makes the relative name "logs" resolve to a
    // folder.
    fs::create_directories(ProgramFolder + "logs");
    struct Case {
        const char* what;
        std::function<void()> edit;
        const char* warning;
        const char* focus;
    };
    const std::vector<Case> cases = {
        {"short password before an empty host",
         [&] {
             // The host is also emptied, but only the password warning may appear, which proves
             // the password is checked first.
             Retype("marlPswdEdit", "12345");
             Retype("marlHostEdit", "");
         },
         "Password must contain 6 characters or more", "marlPswdEdit"},
        {"good log names a folder",
         [&] {
             // A relative name that resolves to a folder; the emptied host again shows the log
             // check comes before the host check.
             Retype("marlLogOkEdit", "logs");
             Retype("marlHostEdit", "");
         },
         "Please specify log file, not a folder!", "marlLogOkEdit"},
        {"bad log names a folder", [&] { Retype("marlLogErrEdit", QString::fromStdString(ProgramFolder + "logs")); },
         "Please specify log file, not a folder!", "marlLogErrEdit"},
        {"host of blanks", [&] { Retype("marlHostEdit", "   "); },
         "Please specify host name or IP address", "marlHostEdit"},
        {"no name",
         [&] {
             Retype("marlNameEdit", " ");
             // The port is also wrong, but the name warning wins, so the name is checked before
             // the port.
             SetSpin("marlPortEdit", 0);
         },
         "Please specify name of the agent", "marlNameEdit"},
        {"port 0", [&] { SetSpin("marlPortEdit", 0); },
         "Invalid port specified, should be number 1..65535", "marlPortEdit"},
        {"no manager host", [&] { Retype("ManagerHostEdit", ""); },
         "Please specify hostname or IP address of the system where Jov Manager is installed",
         "ManagerHostEdit"},
        {"manager port 0", [&] { SetSpin("ManagerPortEdit", 0); },
         "Invalid port specified, should be number 1..65535", "ManagerPortEdit"},
        {"manager on the server's host and port",
         [&] {
             // Same host in other letter case and the server's port: the hosts are compared
             // without regard to case and the clash is reported at the port.
             Retype("ManagerHostEdit", "MARL.Example");
             SetSpin("ManagerPortEdit", 5056);
         },
         "Marlvue and Jov Manager cannot utilize the same TCP port when both applications "
         "installed on the same system.\r\nPlease change host or port",
         "ManagerPortEdit"},
    };
    // Waiting for systemctl first keeps later messages out of the log, which is cleared so each
    // case expects exactly one warning.
    ShowAndWait();
    dialogs_.shown.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Form().LoadSettingsToControls();
        c.edit();
        EXPECT_FALSE(Form().ValidateAndApply());
        // Exactly one warning per refused attempt: the checks stop at the first failure.
        EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{std::string("warn ") + c.warning}));
        // Focus moves to the control the warning is about.
        EXPECT_EQ(Focused(), c.focus);
        // A refused attempt keeps the edits pending.
        EXPECT_TRUE(Form().Modified());
        dialogs_.shown.clear();
    }
    Screenshot(Form(), "settings_validation_warning");
    EXPECT_TRUE(store_.applied.empty());
    EXPECT_EQ(Text("marlHostEdit"), "marl.example");  // trimmed in place only when checked
    // With remote management off its host and port are not checked.
    Form().LoadSettingsToControls();
    // ManagerChk starts ticked because cfg has FullAccess, so this click turns remote management
    // off.
    QTest::mouseClick(Check("ManagerChk"), Qt::LeftButton);
    Retype("ManagerHostEdit", "");
    EXPECT_TRUE(Form().ValidateAndApply());
    ASSERT_EQ(store_.applied.size(), 1u);
    EXPECT_FALSE(store_.applied[0].FullAccess);
    EXPECT_TRUE(dialogs_.shown.empty());
}

// A log file name matters only for a log that is written: an empty one passes for a log
// that is off, and is asked for by name when the log is on.
TEST_F(SettingsWindowTest, AnEmptyLogNameCountsOnlyForALogThatIsWritten) {
    struct Case {
        const char* what;
        bool okOn, errOn;
        const char* warning;  // null: accepted
        const char* focus;
    } cases[] = {
        {"both off", false, false, nullptr, ""},
        {"success log on", true, false, "Please specify the name of the log file", "marlLogOkEdit"},
        {"failure log on", false, true, "Please specify the name of the log file", "marlLogErrEdit"},
    };
    ShowAndWait();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_.applied.clear();
        dialogs_.shown.clear();
        Form().LoadSettingsToControls();
        // Both names are emptied, then each switch is clicked only if its loaded state differs
        // from the case.
        Retype("marlLogOkEdit", "");
        Retype("marlLogErrEdit", "");
        if (Check("marlLogOkChk")->isChecked() != c.okOn)
            QTest::mouseClick(Check("marlLogOkChk"), Qt::LeftButton);
        if (Check("marlLogErrChk")->isChecked() != c.errOn)
            QTest::mouseClick(Check("marlLogErrChk"), Qt::LeftButton);
        // Accepted exactly when the case expects no warning.
        EXPECT_EQ(Form().ValidateAndApply(), c.warning == nullptr);
        if (c.warning) {
            EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{std::string("warn ") + c.warning}));
            EXPECT_EQ(Focused(), c.focus);
            EXPECT_TRUE(store_.applied.empty());
        } else {
            EXPECT_TRUE(dialogs_.shown.empty());
            ASSERT_EQ(store_.applied.size(), 1u);
            // An empty name is applied as it is when its log is off.
            EXPECT_EQ(store_.applied[0].OkLogFile, "");
            EXPECT_FALSE(store_.applied[0].LogFails);
        }
    }
}

// Edits discarded at the close question leave nothing behind: the next showing starts as
// not changed, not as applied.
TEST_F(SettingsWindowTest, DiscardedEditsAreNotReportedAsApplied) {
    ShowAndWait();
    Retype("CommentEdit", "rack 9");
    EXPECT_EQ(Text("OptstatusText"), "Settings: Mods not saved");
    // No at the close question drops the edits and closes the window.
    dialogs_.answers = {TAnswer::No};
    Form().close();
    ASSERT_FALSE(Form().isVisible());
    Form().LoadSettingsToControls();  // as the settings button does before showing it
    ShowAndWait();
    // After discarded edits the status reads "Not changed", not a stale "Applied".
    EXPECT_EQ(Text("OptstatusText"), "Settings: Not changed");
    EXPECT_EQ(Text("CommentEdit"), "rack 4");
    Retype("CommentEdit", "rack 9");
    ASSERT_TRUE(Form().ValidateAndApply());
    // A successful apply sets the status to "Applied".
    EXPECT_EQ(Text("OptstatusText"), "Settings: Applied");
}

// Every text of the settings window is whole in its control, with the longest texts it
// shows: the developer, a running service's state, a log path.
TEST_F(SettingsWindowTest, EveryTextFitsItsControl) {
    // The running status gives the longest state text; long log paths, a long manager host and a
    // five-digit failure count fill the other fields.
    FakeSystemctl(kStatusRunning, 0, "", 0);
    store_.cfg.OkLogFile = "/var/log/jov_vevazo/success.log";
    store_.cfg.BadLogFile = "/var/log/jov_vevazo/failure.log";
    store_.cfg.ManagerHost = "manager.example.org";
    TAgentIdentity.FailedConnections = 12345;
    ShowAndWait();
    // The window must be exposed so its layout has real sizes before the texts are measured.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
    EXPECT_EQ(Text("SStateText"), "Service state: active (running)");
    EXPECT_EQ(Form().findChild<QLabel*>("DevelText")->text().toStdString(),
              " Developer: " + TAgentIdentity.Developer);
    jovtest::ExpectTextsFit(Form());
    Screenshot(Form(), "settings_window");
    // Typing changes the status to "Mods not saved", so the fit is checked again with that text.
    Retype("CommentEdit", "x");
    jovtest::ExpectTextsFit(Form());
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(Form().minimumSize(), Form().maximumSize()) << "not resizable";
}

TEST_F(SettingsWindowTest, OkTakesEveryValueOverAndSwitchesByName) {
    ShowAndWait();
    // The spaces around the host are trimmed in the applied config and, as checked below, in the
    // edit itself.
    Retype("marlHostEdit", "  new.example ");
    SetSpin("marlPortEdit", 6001);
    Retype("marlNameEdit", "agent-2");
    Retype("marlPswdEdit", "n3w passw0rd");
    Retype("CommentEdit", "rack 5");
    // Each click flips the switch loaded from cfg; the result below shows success logging on and
    // failure logging off.
    QTest::mouseClick(Check("marlLogOkChk"), Qt::LeftButton);
    Retype("marlLogOkEdit", "good.txt");
    QTest::mouseClick(Check("marlLogErrChk"), Qt::LeftButton);
    Retype("marlLogErrEdit", "/var/log/bad.txt");
    Retype("ManagerHostEdit", "mgr2.example");
    SetSpin("ManagerPortEdit", 6002);
    // Toggles Ping off; Trace, the next row, stays on.
    List("marlTestsBox")->setCurrentRow(0);  // Ping
    QTest::keyClick(List("marlTestsBox"), Qt::Key_Space);
    List("marlActionsBox")->setCurrentRow(0);  // Execute external command
    QTest::keyClick(List("marlActionsBox"), Qt::Key_Space);
    // Apply validates, hands the config to the store and hides the window.
    QTest::mouseClick(Button("ApplyBtn"), Qt::LeftButton);

    ASSERT_EQ(store_.applied.size(), 1u);
    const TAgentConfig& c = store_.applied[0];
    EXPECT_EQ(c.marlHost, "new.example");
    EXPECT_EQ(c.Port, 6001);
    EXPECT_EQ(c.agentName, "agent-2");
    EXPECT_EQ(c.Password, "n3w passw0rd");
    EXPECT_EQ(c.Comment, "rack 5");
    EXPECT_TRUE(c.LogSuccess);
    EXPECT_EQ(c.OkLogFile, "good.txt");
    EXPECT_FALSE(c.LogFails);
    EXPECT_EQ(c.BadLogFile, "/var/log/bad.txt");
    EXPECT_TRUE(c.FullAccess);
    EXPECT_EQ(c.ManagerHost, "mgr2.example");
    EXPECT_EQ(c.ManagerPort, 6002);
    EXPECT_FALSE(c.TestEnabled(TestSwitch::Ping));
    EXPECT_TRUE(c.TestEnabled(TestSwitch::Trace));
    EXPECT_TRUE(c.ActionEnabled(ActionSwitch::ExternalCmd));
    // 63 lines, one for each of the 58 test rows and the 5 action rows counted in
    // ControlsShowTheSettingsAndTheSwitches.
    EXPECT_EQ(jovtest::SplitLines(store_.switchLines).size(), 63u);
    // Switch lines follow list order as name=0 or name=1, starting with Ping=0 then Trace=1.
    EXPECT_EQ(store_.switchLines.rfind("Ping=0\nTrace=1\n", 0), 0u);
    // Actions are written under their display names.
    EXPECT_NE(store_.switchLines.find("\nExecute external command=1\n"), std::string::npos);
    EXPECT_EQ(Text("marlHostEdit"), "new.example");
    EXPECT_FALSE(Form().isVisible());
    EXPECT_FALSE(Form().Modified());
    EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(SettingsWindowTest, CloseQuestionHasThreeAnswers) {
    struct Case {
        const char* what;
        TAnswer answer;
        const char* password;
        bool visible;
        size_t applied;
    } cases[] = {
        {"cancel keeps the window", TAnswer::Cancel, "secret22", true, 0},
        {"no closes without saving", TAnswer::No, "secret22", false, 0},
        {"yes saves and closes", TAnswer::Yes, "secret22", false, 1},
        {"yes with a refused value stays open", TAnswer::Yes, "short", true, 0},
    };
    const std::string question = "ask3 Some settings were modified. Do you want to save changes?";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_.applied.clear();
        // The previous case hid the window, so each case starts a new showing.
        ShowAndWait();
        // Only the password edit is pending when the close question comes.
        Form().LoadSettingsToControls();
        Retype("marlPswdEdit", c.password);
        dialogs_.shown.clear();
        dialogs_.answers = {c.answer};
        Form().close();
        EXPECT_EQ(dialogs_.shown.at(0), question);
        EXPECT_EQ(Form().isVisible(), c.visible);
        EXPECT_EQ(store_.applied.size(), c.applied);
        // hide() sends no close event, so the window goes away without another question.
        Form().hide();
    }
    // Unchanged settings close without a question; Escape asks like the close button.
    ShowAndWait();
    Form().LoadSettingsToControls();
    dialogs_.shown.clear();
    // Escape behaves like the close button: with nothing changed the window closes without a
    // question.
    QTest::keyClick(&Form(), Qt::Key_Escape);
    EXPECT_FALSE(Form().isVisible());
    EXPECT_TRUE(dialogs_.shown.empty());
    ShowAndWait();
    SetSpin("marlPortEdit", 5099);
    // Cancel at the question Escape raises keeps the window open.
    dialogs_.answers = {TAnswer::Cancel};
    QTest::keyClick(&Form(), Qt::Key_Escape);
    EXPECT_TRUE(Form().isVisible());
    EXPECT_EQ(dialogs_.shown.back(), question);
}

TEST_F(SettingsWindowTest, AFailedSaveKeepsTheWindowOpenWithTheEdits) {
    ShowAndWait();
    // The save warning combines the store's path and this error, separated by \r\n.
    store_.applyError = "Cannot write \"/srv/jov/jov.ini\": Read-only file system";
    Retype("marlHostEdit", "other.example");
    QTest::mouseClick(Button("ApplyBtn"), Qt::LeftButton);
    EXPECT_EQ(dialogs_.shown.back(),
              "warn Unable to save settings.\r\nFile: /srv/jov/jov.ini\r\n" + store_.applyError);
    // A failed save keeps the window open and the edits pending.
    EXPECT_TRUE(Form().isVisible());
    EXPECT_TRUE(Form().Modified());
}

TEST_F(SettingsWindowTest, WriteTestAndStatusRunOncePerShowing) {
    // A failing write test produces the save warning without an error text.
    store_.writeError = "Permission denied";
    // One opened connection shows the server panel as connected, and the four failures appear in
    // BadConnText.
    TAgentIdentity.OpenedConnections = 1;
    TAgentIdentity.FailedConnections = 4;
    Form().SetManagerConnected(true);
    // The warning comes once the window has been painted, so that the user sees which
    // window it is about.
    PaintCounter painted;
    // Installed before showing, so every paint of the window is counted.
    Form().installEventFilter(&painted);
    int paintsAtWarning = -1;
    // Records how many paints had happened when the warning came; more than zero means the window
    // was drawn first.
    dialogs_.onWarn = [&] { paintsAtWarning = painted.paints; };
    ShowAndWait();
    // The warning can come after ShowAndWait returns, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs_.shown.empty(); }, 30000));
    EXPECT_GT(paintsAtWarning, 0);
    EXPECT_EQ(store_.writeTests, 1);
    EXPECT_EQ(dialogs_.shown,
              (std::vector<std::string>{"warn Unable to save settings.\r\nFile: /srv/jov/jov.ini"}));
    EXPECT_EQ(Form().findChild<QLabel*>("Panel1")->text(), " Marl: connected");
    EXPECT_EQ(Form().findChild<QLabel*>("Panel2")->text(), " JM: connected");
    EXPECT_EQ(Form().findChild<QLabel*>("BadConnText")->text(), "4");
    // Typing, focus changes and a second activation run nothing more.
    QTest::keyClicks(Edit("CommentEdit"), "x");
    Form().activateWindow();
    QTest::qWait(50);
    EXPECT_EQ(store_.writeTests, 1);
    EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"status jov_vevazo"}));
    Form().hide();
    // With the counters reset and the manager disconnected, the next showing reruns both checks
    // and the panels read offline.
    TAgentIdentity.OpenedConnections = 0;
    Form().SetManagerConnected(false);
    ShowAndWait();
    EXPECT_EQ(store_.writeTests, 2);
    EXPECT_EQ(SystemctlCalls().size(), 2u);
    EXPECT_EQ(Form().findChild<QLabel*>("Panel1")->text(), " Marl: offline");
    EXPECT_EQ(Form().findChild<QLabel*>("Panel2")->text(), " JM: offline");
}

TEST_F(SettingsWindowTest, ServiceStatesFromSystemctl) {
    struct Case {
        const char* shot;
        std::string output;
        int code;
        const char* status;
        const char* state;
        const char* button;
    } cases[] = {
        {"settings_service_missing", kStatusMissing, 4, "Service: not installed",
         "Service state:", "Install"},
        {"settings_service_running", kStatusRunning, 0, "Service: installed, enabled",
         "Service state: active (running)", "Reinstall"},
        {"settings_service_stopped", kStatusStopped, 3, "Service: installed, disabled",
         "Service state: inactive (dead)", "Reinstall"},
        {"settings_service_failed", kStatusFailed, 3, "Service: installed, enabled",
         "Service state: failed (Result: exit-code)", "Reinstall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        // The same form is reused; hiding it at the end of each case makes the next ShowAndWait a
        // new showing with a new status query.
        FakeSystemctl(c.output, c.code, "", 0);
        ShowAndWait();
        // "systemd: yes" comes from the existing unit folder, whatever systemctl reports.
        EXPECT_EQ(Text("AppstatusText"), "systemd: yes");
        EXPECT_EQ(Text("SStatusText"), c.status);
        EXPECT_EQ(Text("SStateText"), c.state);
        EXPECT_EQ(Button("ServiceBtn")->text(), c.button);
        EXPECT_TRUE(Button("ServiceBtn")->isEnabled());
        Screenshot(Form(), c.shot);
        Form().hide();
    }
}

TEST_F(SettingsWindowTest, SystemctlNeverBlocksTheWindow) {
    const std::string gate = dir_.File("gate");
    // The gate keeps the status query waiting until the test creates the file.
    FakeSystemctl(kStatusRunning, 0, "", 0, gate);
    // show() alone, without waiting, so the query is still running.
    Form().show();
    // The window is up and answers events while systemctl has not answered.
    QTest::keyClicks(Edit("CommentEdit"), "x");
    EXPECT_EQ(Text("CommentEdit"), "rack 4x");
    EXPECT_TRUE(Form().ServiceBusy());
    // While the query runs, both service texts read unknown and the service button is disabled.
    EXPECT_EQ(Text("SStatusText"), "Service status: unknown");
    EXPECT_EQ(Text("SStateText"), "Service state: unknown");
    EXPECT_FALSE(Button("ServiceBtn")->isEnabled());
    // Creating the gate file lets the script go on and print the running status.
    jovtest::WriteFile(gate, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Form().ServiceBusy(); }, 30000));
    EXPECT_EQ(Text("SStateText"), "Service state: active (running)");
    EXPECT_TRUE(Button("ServiceBtn")->isEnabled());
}

TEST_F(SettingsWindowTest, WithoutSystemdOrSystemctl) {
    // A unit folder that does not exist counts as no systemd: the button is disabled and systemctl
    // is never called.
    env_.Service.UnitFolder = dir_.File("no-systemd");
    ShowAndWait();
    EXPECT_EQ(Text("AppstatusText"), "systemd: not detected");
    EXPECT_FALSE(Button("ServiceBtn")->isEnabled());
    EXPECT_TRUE(SystemctlCalls().empty());
    Screenshot(Form(), "settings_no_systemd");
    Form().hide();
    // Dropping the form makes the next Form() build a new one with the changed env_.
    form_.reset();

    env_.Service.UnitFolder = dir_.File("systemd");
    ::setenv("PATH", dir_.File("empty").c_str(), 1);
    ShowAndWait();
    EXPECT_EQ(Text("AppstatusText"), "systemctl error: cannot start");
    EXPECT_EQ(Text("SStatusText"), "Service status: unknown");
}

TEST(ServiceStatusText, ReadsTheLinesSystemctlPrints) {
    EXPECT_FALSE(ParseServiceStatus(kStatusMissing).Installed);
    EXPECT_FALSE(ParseServiceStatus("").Installed);
    const TServiceStatus masked = ParseServiceStatus(
        kHeader + "     Loaded: masked (Reason: Unit jov_vevazo.service is masked.)\n"
                  "     Active: inactive (dead)\n");
    EXPECT_TRUE(masked.Installed);
    EXPECT_EQ(masked.UnitFileState, "masked");
    EXPECT_EQ(masked.ActiveState, "inactive (dead)");
    // A header alone counts as installed, with both states left empty.
    const TServiceStatus cut = ParseServiceStatus(kHeader);
    EXPECT_TRUE(cut.Installed);
    EXPECT_EQ(cut.UnitFileState, "");
    EXPECT_EQ(cut.ActiveState, "");
}

class ServiceInstallTest : public SettingsWindowTest {
protected:
    std::string UnitFile() const { return dir_.File("systemd/jov_vevazo.service"); }
    // Both paths are quoted because ProgramFolder contains a blank.
    std::string ExecStart() const {
        return "\"" + ProgramFolder + "jov_vevazo\" -ini \"" + ProgramFolder + "jov.ini\"";
    }
    std::string Confirmation() const {
        return "ask File " + UnitFile() + " will be created\nExecStart=" + ExecStart() +
               "\nProceed?";
    }
    void Install() {
        QTest::mouseClick(Button("ServiceBtn"), Qt::LeftButton);
        // The install runs in the background; ServiceBusy turns false when it has ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Form().ServiceBusy(); }, 30000));
    }
};

TEST_F(ServiceInstallTest, WritesTheConsoleInstallersUnitAndEnablesIt) {
    // The enable text goes to stderr with exit 0, as the script prints enable output.
    FakeSystemctl(kStatusMissing, 4,
                  "Created symlink /etc/systemd/system/multi-user.target.wants/jov_vevazo.service "
                  "\xE2\x86\x92 /etc/systemd/system/jov_vevazo.service.\n",
                  0);
    ShowAndWait();
    dialogs_.shown.clear();
    dialogs_.answers = {TAnswer::Yes};
    Install();
    EXPECT_EQ(dialogs_.shown,
              (std::vector<std::string>{
                  Confirmation(),
                  "inform " + UnitFile() + " created\nService enabled\nYou may use \"sudo "
                                           "systemctl start/stop/restart jov_vevazo\" commands"}));
    const std::string unit = jovtest::ReadFile(UnitFile());
    // The written unit is exactly the text PlanServiceUnit produces for the same environment.
    EXPECT_EQ(unit, PlanServiceUnit(env_.Service).Text);
    EXPECT_NE(unit.find("\nExecStart=" + ExecStart() + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nUser=root\n"), std::string::npos);
    // Only one status call: after a successful enable the form shows the new state without asking
    // systemctl again.
    EXPECT_EQ(SystemctlCalls(),
              (std::vector<std::string>{"status jov_vevazo", "enable jov_vevazo"}));
    EXPECT_EQ(Text("SStatusText"), "Service: installed, enabled");
    EXPECT_EQ(Button("ServiceBtn")->text(), "Reinstall");
}

TEST_F(ServiceInstallTest, EnableFailuresAndRefusals) {
    struct Case {
        const char* what;
        std::string enableOutput;
        int code;
        std::deque<TAnswer> answers;
        const char* expectLast;
    } cases[] = {
        {"systemctl refuses", "Failed to enable unit: Access denied\n", 1, {TAnswer::Yes},
         "systemctl error: Failed to enable unit: Access denied"},
        {"already enabled says nothing", "", 0, {TAnswer::Yes}, "Service enabled"},
        {"answer no writes nothing", "", 0, {TAnswer::No}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a unit file and with an empty call log.
        fs::remove(UnitFile());
        fs::remove(dir_.File("systemctl.log"));
        FakeSystemctl(kStatusMissing, 4, c.enableOutput, c.code);
        ShowAndWait();
        dialogs_.shown.clear();
        dialogs_.answers = c.answers;
        Install();
        ASSERT_FALSE(dialogs_.shown.empty());
        EXPECT_EQ(dialogs_.shown[0], Confirmation());
        // A null expectLast marks the declined case: one question, no file, only the status call.
        if (!c.expectLast) {
            EXPECT_EQ(dialogs_.shown.size(), 1u);
            EXPECT_FALSE(fs::exists(UnitFile()));
            EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"status jov_vevazo"}));
        } else {
            EXPECT_TRUE(fs::exists(UnitFile()));
            EXPECT_NE(dialogs_.shown.back().find(c.expectLast), std::string::npos)
                << dialogs_.shown.back();
        }
        Form().hide();
    }
    // The last case, the refusal, logged only its confirmation question.
    EXPECT_EQ(dialogs_.shown.size(), 1u);
    // The error names the command to run by hand.
    FakeSystemctl(kStatusMissing, 4, "Failed to enable unit: Access denied\n", 1);
    ShowAndWait();
    dialogs_.shown.clear();
    dialogs_.answers = {TAnswer::Yes};
    Install();
    // The error dialog's title is "Error", and its text names the command to run by hand.
    EXPECT_EQ(dialogs_.shown.back(),
              "error Error: " + UnitFile() +
                  " created\nsystemctl error: Failed to enable unit: Access denied\nTry to "
                  "execute: sudo systemctl enable jov_vevazo");
}

TEST_F(ServiceInstallTest, AUnitThatCannotBeWrittenAsksForSudo) {
    // A folder where the unit file should be makes the write fail with EISDIR.
    fs::create_directories(UnitFile());  // a folder in the unit's place
    ShowAndWait();
    dialogs_.shown.clear();
    dialogs_.answers = {TAnswer::Yes};
    Install();
    EXPECT_EQ(dialogs_.shown.back(), "error Error: Cannot create " + UnitFile() + "\n" +
                                         OSErrorText(EISDIR) + "\nsudo required");
    // Writing failed, so enable is never run.
    EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"status jov_vevazo"}));
}

TEST_F(ServiceInstallTest, AProgramFolderOthersCanWriteIsInstalledOnlyWhenConfirmed) {
    fs::permissions(programDir_, fs::perms::others_write | fs::perms::group_write,
                    fs::perm_options::add);
    // The reported path is the folder others can write, without the trailing slash.
    EXPECT_EQ(UnsafeServicePath(ProgramFolder + "jov_vevazo", ::getuid()), programDir_.string());
    ShowAndWait();
    dialogs_.shown.clear();
    // No at the ownership question ends the install before the usual confirmation.
    dialogs_.answers = {TAnswer::No};
    Install();
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].rfind("ask The service runs " + ProgramFolder +
                                          "jov_vevazo as root, but " + programDir_.string() +
                                          " is not owned by root",
                                      0),
              0u)
        << dialogs_.shown[0];
    EXPECT_FALSE(fs::exists(UnitFile()));

    dialogs_.shown.clear();
    // Yes to the ownership question, then Yes to the confirmation; the third message is the
    // outcome.
    dialogs_.answers = {TAnswer::Yes, TAnswer::Yes};
    Install();
    ASSERT_EQ(dialogs_.shown.size(), 3u);
    EXPECT_EQ(dialogs_.shown[1], Confirmation());
    EXPECT_TRUE(fs::exists(UnitFile()));
}

TEST(UnsafeServicePath, OwnersAndModes) {
    jovtest::TempDir dir;
    const std::string folder = dir.File("app");
    fs::create_directories(folder);
    // Mode 755: only the owner can write the folder.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string program = folder + "/jov_vevazo";
    jovtest::WriteFile(program, "", fs::perms::owner_all);
    // The temporary folder's sticky root-owned parent is fine.
    EXPECT_EQ(UnsafeServicePath(program, ::getuid()), "");
    // A program that does not exist is reported as its own path.
    EXPECT_EQ(UnsafeServicePath(folder + "/missing", ::getuid()), folder + "/missing");
    // A program file others can write is reported itself, not its folder.
    fs::permissions(program, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(UnsafeServicePath(program, ::getuid()), program);
    fs::permissions(program, fs::perms::others_write, fs::perm_options::remove);
    // Through a symbolic link, the folder it leads to counts too.
    const std::string open = dir.File("open");
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
    jovtest::WriteFile(open + "/jov_vevazo", "", fs::perms::owner_all);
    fs::create_symlink(open + "/jov_vevazo", folder + "/linked");
    EXPECT_EQ(UnsafeServicePath(folder + "/linked", ::getuid()), open);
    // Run only when not root, since for root the owner and the trusted owner would be the same.
    if (::getuid() != 0) {
        // A folder of this user is not good enough for root.
        EXPECT_EQ(UnsafeServicePath(program, 0), program);
    }
}

// The real configuration behind the window: the file, the running settings, the trap switch.
class SettingsStoreTest : public ::testing::Test {
protected:
    // The ini holds a leading comment and an [Other] section that saving must keep.
    void SetUp() override {
        App();
        ProgramFolder = dir_.Path().string() + "/";
        IniPath = ProgramFolder + "jov.ini";
        jovtest::WriteFile(IniPath,
                           "; kept\n[Vevazo_Basic]\nmarlHost=marl.example\nPort=5056\nagentName=a1\n"
                           "Data2=" + EncodeStoredPassword("secret1") +
                               "\n[Other]\nx=1\n");
        // A missing unit folder means no systemd, so these tests never run systemctl.
        env_.Service.UnitFolder = dir_.File("none");
        // traps_ receives the trap listener calls; TearDown unregisters it before it is destroyed.
        SetTrapListenerSwitch(&traps_);
    }
    void TearDown() override {
        SetTrapListenerSwitch(nullptr);
        SetConfig(TAgentConfig{});
    }
    // Records the calls; Close logs "pause" or "close" according to its argument.
    struct Traps : ITrapListenerSwitch {
        void Open() override { calls.push_back("open"); }
        int32_t FilterCount() const override { return 0; }
        void PostAppEvent(const std::string& text) override { calls.push_back("event " + text); }
        void Close(bool pause) override { calls.push_back(pause ? "pause" : "close"); }
        std::vector<std::string> calls;
    };
    jovtest::TempDir dir_;
    TAgentSettingsStore store_;
    FakeSettingsDialogs dialogs_;
    TSettingsWindowEnv env_;
    Traps traps_;
};

TEST_F(SettingsStoreTest, SavesThroughTheAgentsWriterWithThePasswordEncoded) {
    TMainConfigForm form(store_, &dialogs_, env_);
    form.show();
    // The file could be read and written, so showing raised no warning.
    EXPECT_TRUE(dialogs_.shown.empty());
    // The running configuration holds the password decoded from Data2.
    EXPECT_EQ(GetConfig().Password, "secret1");
    auto* pswd = form.findChild<QLineEdit*>("marlPswdEdit");
    // selectAll makes the typed text replace the old password.
    pswd->selectAll();
    QTest::keyClicks(pswd, "Tw0 words");
    auto* tests = form.findChild<QListWidget*>("marlTestsBox");
    const auto trapItems = tests->findItems("SNMP Trap test", Qt::MatchExactly);
    ASSERT_EQ(trapItems.size(), 1);
    trapItems[0]->setCheckState(Qt::Unchecked);
    ASSERT_TRUE(form.ValidateAndApply());

    EXPECT_EQ(GetConfig().Password, "Tw0 words");
    EXPECT_FALSE(IsTestEnabled(TestSwitch::SNMPTrap));
    // Turning the SNMP trap test off closes the listener rather than pausing it.
    EXPECT_EQ(traps_.calls, (std::vector<std::string>{"close"}));
    const std::string text = jovtest::ReadFile(IniPath);
    // The plain password is not in the file; Data2 holds it encoded.
    EXPECT_EQ(text.find("Tw0 words"), std::string::npos);
    TIniDocument ini(text);
    EXPECT_EQ(DecodeStoredPassword(ini.ReadString("Vevazo_Basic", "Data2", "")), "Tw0 words");
    EXPECT_EQ(ini.ReadString("Vevazo_EnabledTests", "SNMPTrap", ""), "0");
    // The write test's mark is left in the Misc section.
    EXPECT_EQ(ini.ReadString("Misc", "WriteTest", ""), "1");
    EXPECT_EQ(ini.ReadString("Other", "x", ""), "1");
    // Lines outside the agent's keys, such as the leading comment and [Other], survive the save.
    EXPECT_EQ(text.rfind("; kept\n", 0), 0u);
    // The saved file gives group and others no access.
    EXPECT_EQ(fs::status(IniPath).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(SettingsStoreTest, AFileThatCannotBeWrittenWarnsAtEveryShowing) {
    // A regular file where the folder should be: nobody, root included, can write there.
    jovtest::WriteFile(dir_.File("blocker"), "");
    IniPath = dir_.File("blocker") + "/jov.ini";
    TMainConfigForm form(store_, &dialogs_, env_);
    for (size_t showing = 1; showing <= 2; ++showing) {
        form.show();
        // The first showing adds the read warning and a save warning (2 messages), the second one
        // more save warning (3).
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialogs_.shown.size() == 1 + showing; }, 30000));
        form.hide();
    }
    const std::string warning = "warn Unable to save settings.\r\nFile: " + IniPath;
    EXPECT_EQ(dialogs_.shown,
              (std::vector<std::string>{"warn Cannot read settings.\r\nFile: " + IniPath +
                                            "\r\nCannot open " + IniPath + ": " +
                                            OSErrorText(ENOTDIR),
                                        warning, warning}));
}

// The main window's settings button opens the window; what it takes over reaches the links
// at the next tick, and a refused value never does.
struct FakeSettingsLink : ILinkControl {
    void StartConnection(const std::string& host, int32_t port, int32_t timeout,
                         const std::string& agentName, const std::string& password) override {
        // Each start replaces the settings, marks the link running and logs "host:port name".
        settings = {host, port, timeout, agentName, password};
        stopped = false;
        starts.push_back(host + ":" + std::to_string(port) + " " + agentName);
    }
    void ScheduleReconnect(uint16_t seconds) override {
        // A delay of 0 is taken as stopping the link.
        if (seconds == 0) stopped = true;
    }
    bool IsConnected() override { return connected; }
    bool IsStopped() override { return stopped; }
    bool IsSuspended() override { return false; }
    void Resume() override {}
    TLinkSettings CurrentSettings() override { return settings; }
    void SendNow(const std::string&, int32_t) override {}
    void AddFatalMessage(const std::string&) override {}
    TLinkSettings settings;
    // A new link counts as stopped until StartConnection.
    bool connected = false, stopped = true;
    std::vector<std::string> starts;
};

TEST_F(SettingsStoreTest, SettingsButtonOpensTheWindowAndTheLinksFollowItsValues) {
    // The running configuration is read from the ini written in SetUp.
    LoadConfig();
    FakeSettingsLink server, manager;
    manager.connected = true;
    FakeSettingsDialogs mainDialogs;
    TWindowEnv wenv = SystemWindowEnv();
    // Spawn returns an empty string, so nothing is started from the main window.
    wenv.Spawn = [](const std::vector<std::string>&) { return std::string(); };
    TVevazoForm main(server, manager, nullptr, mainDialogs, wenv, {"jov_vevazo_x"});
    // Wires the main window's settings button to a settings window fed by the real store; the
    // window's manager panel asks this link.
    InstallSettingsWindow(main, store_, [&manager] { return manager.IsConnected(); }, env_,
                          &dialogs_);
    // Starting connects the server link with the values from the file.
    main.StartAgent();
    ASSERT_EQ(server.starts, (std::vector<std::string>{"marl.example:5056 a1"}));

    std::vector<std::string> seen;
    auto drive = [&seen](const std::function<void(QDialog&)>& act) {
        // The settings button opens the window modally, so this zero-delay timer runs inside its
        // event loop with the window as the active modal widget.
        QTimer::singleShot(0, [&seen, act] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;  // the test then fails on the missing notes
            // The JM panel is read first to show the window got the manager state from the
            // callback.
            seen.push_back(dialog->findChild<QLabel*>("Panel2")->text().toStdString());
            act(*dialog);
        });
    };
    // A refused manager host: the window stays and the dialog is closed unsaved by hand.
    drive([&](QDialog& d) {
        auto* host = d.findChild<QLineEdit*>("marlHostEdit");
        host->selectAll();
        QTest::keyClicks(host, "other.example");
        auto* mgr = d.findChild<QLineEdit*>("ManagerHostEdit");
        mgr->clear();
        auto* chk = d.findChild<QCheckBox*>("ManagerChk");
        if (!chk->isChecked()) QTest::mouseClick(chk, Qt::LeftButton);
        auto* form = static_cast<TMainConfigForm*>(&d);
        seen.push_back(form->ValidateAndApply() ? "applied" : "refused");
        // done() closes the dialog directly, past the close question.
        d.done(QDialog::Rejected);  // past the close question
    });
    // The click returns only after the modal window has closed.
    QTest::mouseClick(main.Button(0), Qt::LeftButton);
    EXPECT_EQ(seen, (std::vector<std::string>{" JM: connected", "refused"}));
    EXPECT_EQ(dialogs_.shown,
              (std::vector<std::string>{"warn Please specify hostname or IP address of the system "
                                        "where Jov Manager is installed"}));
    dialogs_.shown.clear();
    // The refused values never reached the running configuration, so this tick starts no new
    // connection.
    main.Tick();
    EXPECT_EQ(server.starts.size(), 1u);
    EXPECT_EQ(GetConfig().marlHost, "marl.example");

    seen.clear();
    drive([&](QDialog& d) {
        auto* host = d.findChild<QLineEdit*>("marlHostEdit");
        // The window reloads from the file when it opens again, so the refused host is gone.
        EXPECT_EQ(host->text(), "marl.example");  // reloaded from the file
        host->selectAll();
        QTest::keyClicks(host, "other.example");
        auto* name = d.findChild<QLineEdit*>("marlNameEdit");
        name->selectAll();
        QTest::keyClicks(name, "a2");
        // Apply saves, updates the running settings and closes the dialog.
        QTest::mouseClick(d.findChild<QPushButton*>("ApplyBtn"), Qt::LeftButton);
        seen.push_back(d.isVisible() ? "open" : "closed");
    });
    QTest::mouseClick(main.Button(0), Qt::LeftButton);
    EXPECT_EQ(seen, (std::vector<std::string>{" JM: connected", "closed"}));
    // The main window title takes the new agent name at once.
    EXPECT_EQ(main.windowTitle(), "a2 (Rizize Tessaline)");
    main.Tick();
    // The next tick restarts the server link with the new host and name; the port is unchanged.
    EXPECT_EQ(server.starts.back(), "other.example:5056 a2");
    EXPECT_NE(jovtest::ReadFile(IniPath).find("marlHost=other.example"), std::string::npos);
    EXPECT_TRUE(dialogs_.shown.empty());
}

}  // namespace
