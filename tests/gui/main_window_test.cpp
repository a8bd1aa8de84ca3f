/*
 * Tests the main window TVevazoForm against fakes: FakeLink for the server and manager links,
 * FakeTraps or ListenerTraps for the trap listener, FakeDialogs for message boxes, and a
 * TWindowEnv whose clock, tick counter, sleep, spawn and document opener the fixture controls. The
 * window is built on first use so each test can set these first, and time moves only when a test
 * changes now_ or tick_ and calls Tick, StartAgent or RefreshStatus. The configuration,
 * TAgentIdentity and the program paths are globals that SetUp sets for each test. The last tests
 * cover start-up: the entry point, the command line and the settings text.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <map>
#include <string>
#include <vector>

#include "base/identity.h"
#include "config/config.h"
#include "gui/main_window.h"
#include "gui/program.h"
#include "snmp/trap_listener.h"
#include "support/test_support.h"
#include "support/qt_app.h"
#include "support/text_fit.h"

namespace {

using namespace jov;
using namespace jov::gui;

// TDateTime counts days, so one second is 1/86400 of a unit.
constexpr double kSecond = 1.0 / 86400.0;

using jovtest::App;

// A link that records each call as text; ScheduleReconnect(0) marks it stopped, which the tests
// read as "reconnect 0" at the end of calls.
struct FakeLink : ILinkControl {
    void StartConnection(const std::string& host, int32_t port, int32_t timeout,
                         const std::string& agentName, const std::string& password) override {
        settings = {host, port, timeout, agentName, password};
        stopped = false;
        calls.push_back("start " + host + ":" + std::to_string(port));
    }
    void ScheduleReconnect(uint16_t seconds) override {
        if (seconds == 0) stopped = true;
        calls.push_back("reconnect " + std::to_string(seconds));
    }
    bool IsConnected() override { return connected; }
    bool IsStopped() override { return stopped; }
    bool IsSuspended() override { return suspended; }
    void Resume() override { suspended = false; }
    TLinkSettings CurrentSettings() override { return settings; }
    // Only the text is kept; the second argument is ignored.
    void SendNow(const std::string& text, int32_t) override { sent.push_back(text); }
    void AddFatalMessage(const std::string& text) override { calls.push_back("fatal " + text); }

    TLinkSettings settings;
    bool connected = false, stopped = true, suspended = false;
    std::vector<std::string> calls, sent;
};

// State and counters come from the test's fields; Close records each pause flag so a test can
// check how the listener was closed.
struct FakeTraps : ITrapListenerControl {
    int32_t State() override { return state; }
    int32_t Count() override { return count; }
    int32_t TrapsReceived() override { return received; }
    int32_t TrapsForwarded() override { return forwarded; }
    void CheckReopen() override {}
    void Close(bool pause) override { closes.push_back(pause); }
    int32_t state = 0, count = 0, received = 0, forwarded = 0;
    std::vector<bool> closes;
};

// The real trap listener behind the window, on a socket that only opens and closes (the
// test hands it its traps) and the test's clock.
struct ListenerTraps : ITrapListenerControl {
    // Read returns -1, so the socket never yields a trap; traps come in through Receive.
    struct Socket : ITrapSocket {
        void Listen(int32_t, const std::string&) override {}
        void Close() override {}
        int32_t Read(char*, int32_t, std::string&) override { return -1; }
    };
    // The environment is built by a lambda called at once, so Listener gets it in the initializer
    // list; its clock reads the test's time point by reference, so moving that value moves the
    // listener's time.
    explicit ListenerTraps(std::chrono::steady_clock::time_point& now)
        : Listener([&now] {
              TTrapListenerEnv env;
              env.Now = [&now] { return now; };
              env.SwitchOn = [] { return true; };
              env.Port = [] { return 1620; };
              env.Interface = [] { return std::string("127.0.0.1"); };
              env.Log = [](const std::string&, int) {};
              env.MakeSocket = [] { return std::make_unique<Socket>(); };
              return env;
          }()) {
        TTrapFilterEx any;  // every trap matches
        any.FilterID = 1;
        any.Condition1Enabled = true;
        Listener.PutFilter(any);
        // OnMessage captures this, so the object must stay where it was built while the listener
        // can forward.
        Listener.OnMessage = [this](const std::string& m) { messages.push_back(m); };
    }
    int32_t State() override { return Listener.State(); }
    int32_t Count() override { return Listener.Count(); }
    int32_t TrapsReceived() override { return Listener.TrapsReceived(); }
    int32_t TrapsForwarded() override { return Listener.TrapsForwarded(); }
    void CheckReopen() override { Listener.CheckReopen(); }
    void Close(bool pause) override { Listener.Close(pause); }
    // Builds one SNMPv1 enterprise-specific trap, generic type 6, and hands its encoded bytes to
    // the listener as if they came from 127.0.0.1.
    void Receive() {
        TTrapPDU pdu;
        pdu.Enterprise = "1.3.6.1.4.1.8072";
        pdu.TrapHost = "10.0.0.7";
        pdu.GenTrap = 6;
        pdu.SpecTrap = 1;
        pdu.EncodeTrap();
        Listener.OnReceive(pdu.Buffer.data(), static_cast<int32_t>(pdu.Buffer.size()),
                           "127.0.0.1");
    }
    TTrapListener Listener;
    std::vector<std::string> messages;
};

// Every question gets the same answer, No unless a test sets another, and each box is recorded
// with its kind in front.
struct FakeDialogs : IDialogs {
    TAnswer Ask(const std::string& text, bool) override {
        shown.push_back("ask " + text);
        return answer;
    }
    void Warn(const std::string& text) override { shown.push_back("warn " + text); }
    void Inform(const std::string& text) override { shown.push_back("inform " + text); }
    void Error(const std::string& title, const std::string& text) override {
        shown.push_back("error " + title + ": " + text);
    }
    TAnswer answer = TAnswer::No;
    std::vector<std::string> shown;
};

// Saves what a window shows, for a look by people; the tests do not compare them.
using jovtest::Screenshot;

class MainWindowTest : public ::testing::Test {
protected:
    // App() makes sure a Qt application exists before any widget. Program file, folder and ini
    // path point into the test folder, so logs and the restart command stay there, and the global
    // identity counters are zeroed because other tests change them.
    void SetUp() override {
        App();
        ProgramFolder = dir_.Path().string() + "/";
        ProgramFile = ProgramFolder + "jov_vevazo_x";
        IniPath = ProgramFolder + "jov.ini";
        TAgentConfig cfg;
        cfg.marlHost = "marl.example";
        cfg.Port = 5056;
        cfg.agentName = "agent-1";
        cfg.Password = "secret1";
        cfg.ManagerHost = "mgr.example";
        cfg.ManagerPort = 5057;
        cfg.FullAccess = true;
        cfg.Comment = "rack 4";
        SetConfig(cfg);
        TAgentIdentity.OpenedConnections = 0;
        TAgentIdentity.FailedConnections = 0;
        TAgentIdentity.VevazoConnections = 0;
        LastRuleCount = 0;
        // Sleep only adds up milliseconds. Spawn and OpenDocument record their argument and return
        // the test's error text, where empty means success.
        env_.Now = [this] { return now_; };
        env_.TickMs = [this] { return tick_; };
        env_.Sleep = [this](int32_t ms) { slept_ += ms; };
        env_.Spawn = [this](const std::vector<std::string>& argv) {
            spawned_.push_back(argv);
            return spawnError_;
        };
        env_.OpenDocument = [this](const std::string& path) {
            opened_.push_back(path);
            return openError_;
        };
    }
    void TearDown() override {
        form_.reset();
        // The default configuration keeps this test's values out of later tests.
        SetConfig(TAgentConfig{});
    }
    // The command line carries an ini path with a blank, which a restart passes on unchanged.
    TVevazoForm& Form() {
        if (!form_)
            form_ = std::make_unique<TVevazoForm>(server_, manager_, &traps_, dialogs_, env_,
                                                  std::vector<std::string>{"jov_vevazo_x", "-ini",
                                                                           "/opt/my jov/jov.ini"});
        return *form_;
    }

    jovtest::TempDir dir_;
    FakeLink server_, manager_;
    FakeTraps traps_;
    FakeDialogs dialogs_;
    TWindowEnv env_;
    TDateTime now_ = 46000.5;  // a day at noon
    uint64_t tick_ = 1000000;
    int32_t slept_ = 0;
    std::vector<std::vector<std::string>> spawned_;
    std::string spawnError_, openError_;
    std::vector<std::string> opened_;
    std::unique_ptr<TVevazoForm> form_;
};

// The caption is the agent name with a fixed suffix; of the six identity lines, the fifth shows
// the start time from now_.
TEST_F(MainWindowTest, IdentityLinesAndCaption) {
    EXPECT_EQ(Form().windowTitle(), "agent-1 (Rizize Tessaline)");
    const QStringList lines = Form().IdentityText().split('\n');
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[0].toStdString(), "Agent Name: " + TAgentIdentity.Name);
    EXPECT_EQ(lines[3], "Comment   : rack 4");
    EXPECT_EQ(lines[4], "Started at: " + QString::fromStdString(ShortDateTimeText(now_)));
    EXPECT_EQ(lines[5], "Winsock   : IPv4 only");
}

// tick_ moves 80 ms before each line, so each line starts a new period and shows at once. Of seven
// lines only 7 down to 2 remain, stamped with now_'s noon to the millisecond.
TEST_F(MainWindowTest, LogViewKeepsTheSixNewestLinesNewestFirst) {
    for (int i = 1; i <= 7; ++i) {
        tick_ += 80;
        Form().AddLogLine("line " + std::to_string(i));
    }
    const QStringList lines = Form().LogView().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[0].endsWith("  line 7"));
    EXPECT_TRUE(lines[5].endsWith("  line 2"));
    EXPECT_TRUE(lines[0].startsWith("12:00:00.000"));
}

// Only now_ moves, by 10 ms, while tick_ stays, so the second line waits for Tick; both lines then
// carry the same 12-character time.
TEST_F(MainWindowTest, LinesOfOnePeriodShareATimeAndShowAtTheNextTick) {
    Form().AddLogLine("first");
    now_ += kSecond / 100;  // 10 ms later, same 80 ms period
    Form().AddLogLine("second");
    EXPECT_FALSE(Form().LogView().contains("second"));
    Form().Tick();
    const QStringList lines = Form().LogView().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].left(12), lines[1].left(12));
    EXPECT_TRUE(lines[0].endsWith("second"));
}

TEST_F(MainWindowTest, PanelsFollowTheLinks) {
    struct Case {
        int opened;
        bool manager;
        QColor marl, mgr;
        const char* marlText;
        const char* mgrText;
        const char* marlHint;
        const char* mgrHint;
        const char* shot;
    } cases[] = {
        {0, false, kRedColour, QColor(), "Off-line", "Off-line", "Jov is not connected to Marlvue",
         "Jov is not connected to Jov Manager", "main_offline"},
        {1, true, kGreenColour, kGreenColour, "Connected", "Connected",
         "Jov connected to Marlvue at marl.example", "Jov connected to Jov Manager at mgr.example",
         "main_connected"},
        {1, false, kGreenColour, QColor(), "Connected", "Off-line",
         "Jov connected to Marlvue at marl.example", "Jov is not connected to Jov Manager",
         "main_server_only"},
    };
    // One form serves all three cases through RefreshStatus. The Marl panel follows
    // OpenedConnections and the manager panel manager_.IsConnected(); an invalid QColor means no
    // colour. Once a connection is open the caption is empty and ConnectedText shows
    // LastUpdateTime.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        TAgentIdentity.OpenedConnections = c.opened;
        TAgentIdentity.LastUpdateTime = now_;
        TAgentIdentity.FailedConnections = 3;
        TAgentIdentity.VevazoConnections = 2;
        manager_.connected = c.manager;
        Form().RefreshStatus();
        EXPECT_EQ(Form().PanelColour(TPanel::Marl), c.marl);
        EXPECT_EQ(Form().PanelColour(TPanel::Manager), c.mgr);
        EXPECT_EQ(Form().PanelText(TPanel::Marl), c.marlText);
        EXPECT_EQ(Form().PanelText(TPanel::Manager), c.mgrText);
        EXPECT_EQ(Form().PanelHint(TPanel::Marl), c.marlHint);
        EXPECT_EQ(Form().PanelHint(TPanel::Manager), c.mgrHint);
        EXPECT_EQ(Form().FailedText(), "3");
        EXPECT_EQ(Form().TasksText(), "2");
        if (c.opened) {
            EXPECT_EQ(Form().ConnectedCaption(), "");
            EXPECT_EQ(Form().ConnectedText().toStdString(), ShortDateTimeText(now_));
        } else {
            EXPECT_EQ(Form().ConnectedCaption(), " Marl is not connected:");
        }
        // A new log line per case, 80 ms apart, so each screenshot shows its own state.
        tick_ += 80;
        Form().AddLogLine(std::string("state ") + c.shot);
        Screenshot(Form(), c.shot);
    }
    EXPECT_FALSE(TAgentIdentity.Service);
    EXPECT_TRUE(TAgentIdentity.Rizize);
}

TEST_F(MainWindowTest, TrapPanelFollowsTheListenerAtTheNextTick) {
    struct Case {
        int32_t state;
        const char* text;
        QColor colour;
    } cases[] = {{0, "Unused", QColor()},       {1, "Listening", kGreenColour},
                 {2, "Paused", kYellowColour},  {3, "Listen error", kRedColour},
                 {4, "Init error", kRedColour}, {9, "unknwon", QColor()}};
    // Panel text and colour follow the listener's state at the next Tick, and counters changed
    // after one Tick show in the hint from the following one. State 9 gets a text of its own and
    // no colour.
    Form().StartAgent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        traps_.state = c.state;
        traps_.count = 2;
        Form().Tick();
        EXPECT_EQ(Form().PanelText(TPanel::Traps), c.text);
        EXPECT_EQ(Form().PanelColour(TPanel::Traps), c.colour);
        traps_.received = 7 + c.state;
        traps_.forwarded = 3 + c.state;
        Form().Tick();
        EXPECT_EQ(Form().PanelHint(TPanel::Traps).toStdString(),
                  std::string("SNMP Trap Receiver status: ") + c.text +
                      "\r\nFilters in use: 2\r\nTotal traps received: " +
                      std::to_string(7 + c.state) +
                      "\r\nForwarded to Marl: " + std::to_string(3 + c.state));
        if (c.state == 2) Screenshot(Form(), "main_listener_paused");
    }
    // The filter count of 2 is also logged once the agent runs.
    EXPECT_TRUE(Form().LogView().contains("SNMP Trap filters in the list: 2"));
}

TEST_F(MainWindowTest, LinksStartOnlyWithTheAgent) {
    Form();
    // qWait(0) runs the pending events, so anything queued at construction has had its turn; still
    // no link starts before StartAgent.
    QTest::qWait(0);
    EXPECT_TRUE(server_.calls.empty());
    EXPECT_FALSE(Form().AgentStarted());
    Form().StartAgent();
    EXPECT_TRUE(Form().AgentStarted());
    EXPECT_EQ(server_.calls, (std::vector<std::string>{"start marl.example:5056"}));
    EXPECT_EQ(manager_.calls, (std::vector<std::string>{"start mgr.example:5057"}));
    // The upkeep follows a changed configuration at the next tick.
    TAgentConfig cfg = GetConfig();
    cfg.Port = 6000;
    cfg.FullAccess = false;
    SetConfig(cfg);
    // The next Tick restarts the server link on the new port and, with FullAccess off, stops the
    // manager link.
    Form().Tick();
    EXPECT_EQ(server_.calls.back(), "start marl.example:6000");
    EXPECT_EQ(manager_.calls.back(), "reconnect 0");
}

// Closing asks first. No keeps the window and sends nothing; Yes closes it and sends
// "jovTerminated\n\r" to the connected server, line feed before carriage return.
TEST_F(MainWindowTest, CloseQueryAsksAndOnlyYesEndsTheAgent) {
    server_.connected = true;
    Form().show();
    dialogs_.answer = TAnswer::No;
    Form().close();
    EXPECT_TRUE(Form().isVisible());
    EXPECT_EQ(dialogs_.shown,
              (std::vector<std::string>{"ask Agent will be terminated. Are you sure?"}));
    EXPECT_TRUE(server_.sent.empty());
    dialogs_.answer = TAnswer::Yes;
    Form().close();
    EXPECT_FALSE(Form().isVisible());
    EXPECT_EQ(server_.sent, (std::vector<std::string>{"jovTerminated\n\r"}));
}

// With QuitTime set, the window still stands one second later and has closed after three, without
// a question, with the goodbye sent and both links stopped.
TEST_F(MainWindowTest, QuitClosesWithoutAskingAfterTwoSeconds) {
    server_.connected = true;
    Form().show();
    Form().StartAgent();
    Form().Coordinator().QuitTime = now_;
    now_ += kSecond;
    Form().Tick();
    EXPECT_TRUE(Form().isVisible());
    now_ += 2 * kSecond;
    Form().Tick();
    EXPECT_FALSE(Form().isVisible());
    EXPECT_FALSE(Form().AgentStarted());
    EXPECT_TRUE(dialogs_.shown.empty());
    EXPECT_EQ(server_.sent, (std::vector<std::string>{"jovTerminated\n\r"}));
    EXPECT_EQ(server_.calls.back(), "reconnect 0");
    EXPECT_EQ(manager_.calls.back(), "reconnect 0");
}

// Three seconds after RestartTime the program is spawned once, ProgramFile in place of the first
// argument and the rest as given; the trap listener closes without pause and the window closes
// without asking.
TEST_F(MainWindowTest, RestartStartsTheSameProgramWithTheSameArguments) {
    Form().show();
    Form().StartAgent();
    Form().Coordinator().RestartTime = now_;
    now_ += 3 * kSecond;
    Form().Tick();
    ASSERT_EQ(spawned_.size(), 1u);
    EXPECT_EQ(spawned_[0], (std::vector<std::string>{ProgramFile, "-ini", "/opt/my jov/jov.ini"}));
    EXPECT_EQ(traps_.closes, (std::vector<bool>{false}));
    EXPECT_FALSE(Form().isVisible());
    EXPECT_TRUE(dialogs_.shown.empty());
}

// With a failing spawn the start is tried twice, the error is logged, the server link starts again
// on its port and RestartTime goes back to 0.
TEST_F(MainWindowTest, FailedRestartKeepsTheAgentRunning) {
    spawnError_ = "No such file or directory";
    Form().show();
    Form().StartAgent();
    Form().Coordinator().RestartTime = now_;
    now_ += 3 * kSecond;
    Form().Tick();
    EXPECT_EQ(spawned_.size(), 2u);
    EXPECT_TRUE(Form().isVisible());
    EXPECT_TRUE(Form().LogView().contains("Cannot start new copy No such file or directory"));
    EXPECT_EQ(server_.calls.back(), "start marl.example:5056");
    EXPECT_EQ(Form().Coordinator().RestartTime, 0);
}

// Buttons 2 and 3 open log files resolved against ProgramFolder, as WriteLogLine does. With no
// file the user is told so and nothing opens; an opener error shows as a warning.
TEST_F(MainWindowTest, LogButtonsOpenTheFileTheLogWriterWrites) {
    Form().show();
    QTest::mouseClick(Form().Button(2), Qt::LeftButton);
    EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"inform Log doesn`t exist"}));
    EXPECT_TRUE(opened_.empty());

    jovtest::WriteFile(ProgramFolder + "log.txt", "x\n");
    QTest::mouseClick(Form().Button(3), Qt::LeftButton);
    EXPECT_EQ(opened_, (std::vector<std::string>{ProgramFolder + "log.txt"}));

    openError_ = "No application";
    QTest::mouseClick(Form().Button(2), Qt::LeftButton);
    EXPECT_EQ(dialogs_.shown.back(), "warn Error: No application");
}

TEST_F(MainWindowTest, SettingsButtonCallsTheSettingsWindow) {
    int shown = 0;
    Form().OnSettings = [&shown] { ++shown; };
    Form().show();
    QTest::mouseClick(Form().Button(0), Qt::LeftButton);
    EXPECT_EQ(shown, 1);
}

// The listener's own counters in the panel's hint, and a listener that its rate limit paused
// opens again once the pause is over, while the window runs: traps are not lost until the
// next restart.
TEST_F(MainWindowTest, TrapCountsShowAndAPausedListenerReopens) {
    // The listener's clock is this local value, moved by hand below.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
    ListenerTraps traps(clock);
    // Four traps are allowed; TrapDisableTime is in days, so 2 * kSecond pauses the port for two
    // seconds.
    traps.Listener.Rates.TrapRateMax = 4;
    traps.Listener.Rates.TrapDisableTime = 2 * kSecond;
    traps.Listener.Open();
    ASSERT_EQ(traps.State(), 1);
    // traps is declared before form, so the form, which holds its address, is destroyed first.
    TVevazoForm form(server_, manager_, &traps, dialogs_, env_, {"jov_vevazo_x"});
    form.show();
    form.StartAgent();
    for (int i = 0; i < 4; ++i) traps.Receive();
    form.Tick();
    EXPECT_EQ(form.PanelText(TPanel::Traps), "Listening");
    EXPECT_TRUE(form.PanelHint(TPanel::Traps).endsWith(
        "\r\nTotal traps received: 4\r\nForwarded to Marl: 4"))
        << form.PanelHint(TPanel::Traps).toStdString();

    traps.Receive();  // the fifth within the minute pauses the port
    form.Tick();
    EXPECT_EQ(form.PanelText(TPanel::Traps), "Paused");
    EXPECT_EQ(form.PanelColour(TPanel::Traps), kYellowColour);
    EXPECT_TRUE(form.PanelHint(TPanel::Traps).endsWith(
        "\r\nTotal traps received: 5\r\nForwarded to Marl: 4"));
    clock += std::chrono::seconds(3);  // the pause is over
    // qWaitFor runs the event loop, up to a minute, until the listener is Listening again; no Tick
    // is called meanwhile.
    EXPECT_TRUE(QTest::qWaitFor([&] { return traps.State() == 1; }, 60000));
    form.Tick();
    EXPECT_EQ(form.PanelText(TPanel::Traps), "Listening");
    EXPECT_EQ(form.PanelColour(TPanel::Traps), kGreenColour);
    traps.Receive();
    form.Tick();
    EXPECT_TRUE(form.PanelHint(TPanel::Traps).endsWith(
        "\r\nTotal traps received: 6\r\nForwarded to Marl: 5"));
    // rfind at position 0 is a starts-with test: the forwarded text begins with "jovcSNMPTrap" and
    // the sender address, each ended by a line feed.
    EXPECT_EQ(traps.messages.back().rfind("jovcSNMPTrap\n127.0.0.1\n", 0), 0u);
    Screenshot(form, "main_listener_reopened");
}

// Every text of the main window is whole in its control: the six identity lines, the six
// newest log lines above the scroll bar a long line brings, the panels and the status cells.
TEST_F(MainWindowTest, EveryTextFitsItsControl) {
    // Long values on purpose: a five-digit failure count, a three-digit task count, a listen
    // error, and a 138-character log line in fourth place.
    TAgentIdentity.OpenedConnections = 1;
    TAgentIdentity.LastUpdateTime = 46387.99;  // 31-12-26 23:45
    TAgentIdentity.FailedConnections = 12345;
    TAgentIdentity.VevazoConnections = 999;
    traps_.state = 3;
    Form().show();
    Form().StartAgent();
    for (int i = 1; i <= 7; ++i) {
        tick_ += 80;
        Form().AddLogLine(i == 4 ? "Connection error: " + std::string(120, 'x')
                                 : "line " + std::to_string(i));
    }
    Form().Tick();
    // Geometry settles only once the window is exposed, so the checks wait for it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
    // Each view must hold six lines, need no vertical scroll bar and show its last line inside the
    // viewport.
    for (const QPlainTextEdit* memo : {Form().IdentityView(), Form().LogViewWidget()}) {
        ASSERT_EQ(memo->document()->blockCount(), 6) << memo->toPlainText().toStdString();
        EXPECT_EQ(memo->verticalScrollBar()->maximum(), 0) << memo->toPlainText().toStdString();
        QTextCursor end(memo->document());
        end.movePosition(QTextCursor::End);
        EXPECT_LE(memo->cursorRect(end).bottom(), memo->viewport()->height())
            << memo->toPlainText().toStdString();
    }
    EXPECT_TRUE(Form().LogViewWidget()->horizontalScrollBar()->isVisible());
    jovtest::ExpectTextsFit(Form());
    // The off-line state changes the caption and panels, so the fit is checked again.
    TAgentIdentity.OpenedConnections = 0;
    Form().RefreshStatus();
    jovtest::ExpectTextsFit(Form());
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(Form().minimumSize(), Form().maximumSize()) << "not resizable";
    EXPECT_GE(Form().width(), 411);
}

// Without the desktop's document opener the log buttons say that the opener is missing, not
// the log.
TEST_F(MainWindowTest, AMissingDocumentOpenerIsNamed) {
    jovtest::WriteFile(ProgramFolder + "log.txt", "x\n");
    // PATH may be unset, so a null getenv becomes an empty text to put back.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.File("no-such-folder").c_str(), 1);
    // The real opener looks up xdg-open through PATH, which now names only a missing folder.
    env_.OpenDocument = SystemWindowEnv().OpenDocument;
    Form().show();
    QTest::mouseClick(Form().Button(2), Qt::LeftButton);
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(dialogs_.shown,
              (std::vector<std::string>{
                  "warn Error: cannot start the document opener xdg-open: No such file or directory"}));
}

// A configuration file that cannot be read ends the program with an error box for the
// desktop user, and still the line on standard error and exit code 1.
TEST(GuiStartup, AnUnreadableConfigurationIsShownInABox) {
    App();
    jovtest::TempDir dir;
    std::string box;
    // The single-shot runs once an event loop does, which is inside the box's own loop; it waits
    // for a modal widget, records title, text and icon, and accepts the box so ProgramMainX can
    // return.
    QTimer::singleShot(0, [&box] {
        // The box is up once the program waits in it.
        if (!QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 30000))
            return;
        if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box = m->windowTitle().toStdString() + ": " + m->text().toStdString() +
                  (m->icon() == QMessageBox::Critical ? " (error icon)" : "");
            m->accept();
        }
    });
    // Reading it fails at offset 0, though it is a plain file.
    std::string arg0 = "jov_vevazo_x", ini = "-ini", path = "/proc/self/mem";
    // argv ends with a null pointer after its three arguments, as a C main expects.
    char* argv[] = {arg0.data(), ini.data(), path.data(), nullptr};
    ::testing::internal::CaptureStderr();
    const int code = ProgramMainX(3, argv);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // Qt's offscreen platform may add notes of its own.
    EXPECT_EQ(err.rfind("Error: Cannot read /proc/self/mem: Input/output error\n", 0), 0u) << err;
    EXPECT_EQ(box, "Error: Cannot read /proc/self/mem: Input/output error (error icon)");
}

// Blanks around "=" are optional and names are case-sensitive; the value is all after the first
// "=", and "c", on a last line with no break after it, gives an empty text.
TEST(GuiStartup, ValueOfName) {
    const std::string text = "a = 1\nb=2\nc = 3";
    EXPECT_EQ(ValueOfName(text, "a"), "1");
    EXPECT_EQ(ValueOfName(text, "b"), "2");
    EXPECT_EQ(ValueOfName(text, "c"), "");
    EXPECT_EQ(ValueOfName(text, "A"), "");
    EXPECT_EQ(ValueOfName("x\nk = v = w\n", "k"), "v = w");
}

// An empty first element and a stray word do not keep -setup and -ini from being read. A folder or
// missing file after -ini leaves IniGiven false, as does -ini with nothing after it.
TEST(GuiStartup, CommandLine) {
    jovtest::TempDir dir;
    const std::string ini = dir.File("my jov.ini");
    jovtest::WriteFile(ini, "");
    TGuiCommandLine cl = ParseGuiCommandLine({"", "-setup", "-ini", ini, "junk"});
    EXPECT_TRUE(cl.SetupMode);
    EXPECT_TRUE(cl.IniGiven);
    EXPECT_EQ(cl.IniPath, ini);
    for (const std::string& bad : {dir.Path().string(), dir.File("missing.ini")}) {
        cl = ParseGuiCommandLine({"-ini", bad});
        EXPECT_FALSE(cl.IniGiven) << bad;
        EXPECT_FALSE(cl.SetupMode);
    }
    EXPECT_FALSE(ParseGuiCommandLine({"-ini"}).IniGiven);
}

// The host is checked before the password, so with both missing only the host is named.
TEST(GuiStartup, StartupErrorMessages) {
    EXPECT_EQ(StartupError("", ""), "Marlvue hostname/IP not specified");
    EXPECT_EQ(StartupError("h", ""), "Password not specified");
    EXPECT_EQ(StartupError("h", "p"), "");
}

}  // namespace
