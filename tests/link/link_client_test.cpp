// The link thread against the independent Python peer on loopback. The link's clock is a fake
// that the tests move, so keep-alive and reconnect delays need no waiting.
#include "link/link_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/link_peer_process.h"

namespace {

using jov::TFrameTake;
using jov::TMarlClient;
using jovtest::PeerProcess;
using jovtest::WaitFor;

// The peer's deadline for a login, a message or a closed link.

constexpr double kSecond = 1.0 / 86400.0;

// Stands in for the agent around the link thread, letting the tests steer time, time limits and
// quitting and inspect what the link handed over. The link thread calls in concurrently, so the
// recorded requests, hand-over numbers and log lines sit behind lock_, and hand-overs behind the
// recursive main_. Accessors return copies, so a test can scan them while the link keeps adding.
class FakeHost : public jov::ILinkHost {
public:
    // Time in days, as Now() reports it: one second is kSecond, so Advance(1.5) adds 1.5/86400.
    // The link reads its keep-alive and reconnect delays against this, so nothing waits in real
    // time.
    std::atomic<double> Clock{46000.5};
    // The tests read or override IdleCmdInterval, MarlErrorReconnect, IOErrorReconnect and
    // ClearResults. The expected logs show a 2 s retry after a refused login and a 1 s retry after
    // a lost link.
    jov::TLinkTimeouts Times{2, 1, 300, 2};
    std::atomic<bool> Quit{false};
    std::atomic<int> Failed{0};
    std::atomic<bool> ServerUp{false};
    std::function<void(TMarlClient&, const std::string&)> OnRequest;

    // syncs_ is counted before fn runs, so a DispatchRequest made inside fn records the number of
    // the hand-over that carried it. The mutex is recursive, so a nested Synchronize on the same
    // thread does not deadlock.
    bool Synchronize(const std::function<void()>& fn) override {
        std::lock_guard<std::recursive_mutex> guard(main_);
        ++syncs_;
        fn();
        return true;
    }
    // The request is recorded before OnRequest runs, so a request whose hook throws still shows up
    // in Requests(). The hook runs outside lock_.
    void DispatchRequest(TMarlClient& link, const std::string& request) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
            handOvers_.push_back(syncs_);
        }
        // Any exception from the hook goes back to the link's caller; the tests expect it logged
        // with kind 5 while the link stays up.
        if (OnRequest) OnRequest(link, request);
    }
    void StatusChanged() override {}
    void ConsoleLog(const std::string&) override {}
    // Stored as "kind source: text", e.g. "0 agent-1: Wrong Password  retry in 2s"; WaitLog
    // matches against this form.
    void WriteLogLine(const std::string& source, const std::string& text, int kind) override {
        std::lock_guard<std::mutex> guard(lock_);
        logs_.push_back(std::to_string(kind) + " " + source + ": " + text);
    }
    bool ProcessTrapEvents() override { return false; }
    void ReceiveUpgrade(TMarlClient&, std::string&) override {}
    jov::TDateTime Now() override { return Clock.load(); }
    jov::TLinkTimeouts Timeouts() override { return Times; }
    bool QuitPending() override { return Quit.load(); }
    bool TrapListenerListening() override { return false; }
    std::string AgentInfo() override { return "200\nAgentName = Test\n"; }
    std::string InstanceId() override { return "0000ABCD"; }
    double SnmpListStamp() override { return 0; }
    // Lets a test check that a successful server login reports the link as up.
    void ServerLinkState(bool up, jov::TDateTime) override { ServerUp = up; }
    // Counts refused server logins; LoginRefusal expects exactly one per refusal on a server link.
    void ServerLoginFailed() override { ++Failed; }

    // A negative value moves the clock back, as the clock-jump test does with -600.
    void Advance(double seconds) { Clock.store(Clock.load() + seconds * kSecond); }

    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // The hand-over to the main thread in which each request was dispatched.
    std::vector<int> HandOvers() {
        std::lock_guard<std::mutex> guard(lock_);
        return handOvers_;
    }
    std::vector<std::string> Logs() {
        std::lock_guard<std::mutex> guard(lock_);
        return logs_;
    }
    // Exact match, so the "\n\r" terminator must be part of `text`.
    bool HasRequest(const std::string& text) {
        for (const auto& r : Requests()) {
            if (r == text) return true;
        }
        return false;
    }
    // Waits for a log line that holds `text`.
    bool WaitLog(const std::string& text, int timeoutMs = jovtest::kEventDeadlineMs) {
        // Polls until a line holds `text` or the time limit passes; a limit of 0 checks once at
        // most.
        return WaitFor(
            [&] {
                for (const auto& l : Logs()) {
                    if (l.find(text) != std::string::npos) return true;
                }
                return false;
            },
            timeoutMs);
    }
    // Joins every log line for failure messages.
    std::string AllLogs() {
        std::string all;
        for (const auto& l : Logs()) all += l + "\n";
        return all;
    }

private:
    std::recursive_mutex main_;
    // Read in DispatchRequest without taking main_, so it is correct only when dispatch happens
    // inside Synchronize.
    int syncs_ = 0;  // guarded by main_
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<int> handOvers_;
    std::vector<std::string> logs_;
};

// A link with its peer, logged in unless the test says otherwise.
class LinkTest : public ::testing::Test {
protected:
    // The peer is created first because StartConnection needs its port. A "console" role makes a
    // manager link, and any other role a server link; the same role is passed to the peer.
    void Start(const std::string& role = "server", const std::vector<std::string>& peerArgs = {},
               int32_t timeoutMs = jovtest::kLinkTimeoutMs) {
        peer_ = std::make_unique<PeerProcess>(role, "pw", peerArgs);
        link_ = std::make_unique<TMarlClient>(role == "console", host_);
        link_->Resume();
        link_->StartConnection("127.0.0.1", peer_->Port(), timeoutMs, "agent-1", "pw");
    }
    // Has the peer wait for the link's login and answer with `reply`. The session key from the
    // answer is kept for Frame.
    std::string Login(const std::string& reply = "-") {
        const std::string answer = peer_->Ok("login " + jovtest::kEventDeadlineText + " " + reply);
        key_ = PeerProcess::Field(answer, "key");
        return answer;
    }
    // A login under a short link time limit, which a loaded machine may let pass before the
    // peer answers: the link then retries after its delay, which the fake clock skips.
    bool LoginWithRetries() {
        // Up to five attempts. After each failed one the fake clock jumps past MarlErrorReconnect,
        // so the link's next attempt is due at once instead of after a real delay.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (peer_->Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0) == 0 &&
                WaitFor([&] { return link_->IsConnected(); }, 5000)) {
                return true;
            }
            host_.Advance(host_.Times.MarlErrorReconnect + 1);
        }
        return false;
    }
    // One data frame of `text` under the session key, encrypted by the peer.
    std::string Frame(const std::string& text) { return peer_->Frame(key_, text); }
    // The dispatcher throws on a request that starts with "boom".
    void ThrowOnBoom() {
        // The hook throws only for requests starting with "boom"; every other request passes
        // untouched.
        host_.OnRequest = [](TMarlClient&, const std::string& request) {
            if (request.rfind("boom", 0) == 0) throw std::runtime_error("invalid date");
        };
    }

    // The bytes go to the peer hex-encoded, so zeros and other control bytes reach the link as
    // written.
    void Raw(const std::string& bytes) {
        ASSERT_EQ(peer_->Cmd("raw " + jovtest::Hex(bytes)), "OK");
    }

    // The link is destroyed before its peer.
    void TearDown() override {
        link_.reset();
        peer_.reset();
    }

    FakeHost host_;
    std::unique_ptr<PeerProcess> peer_;
    std::unique_ptr<TMarlClient> link_;
    std::string key_;
};

// Frames carry a 4-byte little-endian length. A whole frame is taken and its bytes consumed, and a
// short buffer is left untouched. A zero length consumes just its 4 bytes as Empty. A length above
// 64 MiB is Oversized and left in place. For example, five+"abcdefg" yields body "abcde" and
// leaves 2 bytes.
TEST(FrameReader, TakesWholeFramesOnly) {
    struct Case {
        std::string Buffer;
        TFrameTake Expected;
        std::string Body;
        size_t Left;
    };
    // Built with an explicit length because the embedded zeros would end a plain C-string literal.
    const std::string five("\x05\0\0\0", 4);
    const Case cases[] = {
        {"", TFrameTake::Incomplete, "", 0},
        {std::string("\x05\0\0", 3), TFrameTake::Incomplete, "", 3},
        {five + "abcd", TFrameTake::Incomplete, "", 8},
        {five + "abcde", TFrameTake::Frame, "abcde", 0},
        {five + "abcdefg", TFrameTake::Frame, "abcde", 2},
        {std::string("\x01\0\0\0x", 5), TFrameTake::Incomplete, "", 5},  // peers need 8 bytes
        {std::string("\0\0\0\0", 4), TFrameTake::Empty, "", 0},
        {std::string("\0\0\0\0zz", 6), TFrameTake::Empty, "", 2},
        {std::string("\x01\0\0\x04", 4), TFrameTake::Oversized, "", 4},  // 64 MiB + 1
        {std::string("\xff\xff\xff\xff", 4), TFrameTake::Oversized, "", 4},
        {std::string("\0\0\0\x04", 4) + "x", TFrameTake::Incomplete, "", 5},  // exactly 64 MiB
    };
    // body starts as "old", so a Frame case proves the body was replaced; other cases check only
    // the result and what is left.
    for (const Case& c : cases) {
        std::string buffer = c.Buffer, body = "old";
        EXPECT_EQ(jov::TakeFrame(buffer, body), c.Expected) << jovtest::Hex(c.Buffer);
        EXPECT_EQ(buffer.size(), c.Left) << jovtest::Hex(c.Buffer);
        if (c.Expected == TFrameTake::Frame) {
            EXPECT_EQ(body, c.Body);
        }
    }
}

// The delay is clamped to 1..360: 0 and -7 give 1, and 100000 gives 360.
TEST(ReconnectDelay, StaysWithinOneToSixMinutes) {
    EXPECT_EQ(jov::ReconnectDelay(0), 1);
    EXPECT_EQ(jov::ReconnectDelay(-7), 1);
    EXPECT_EQ(jov::ReconnectDelay(5), 5);
    EXPECT_EQ(jov::ReconnectDelay(360), 360);
    EXPECT_EQ(jov::ReconnectDelay(100000), 360);
}

// The init text must match byte for byte, including the host's AgentInfo and InstanceId. The
// peer's first reply then reaches the dispatcher as the first request, starting "jovIdle\n".
TEST_F(LinkTest, ServerLoginCarriesInitTextAndDispatchesFirstReply) {
    Start();
    const std::string answer = Login();
    EXPECT_EQ(PeerProcess::Field(answer, "name"), "agent-1");
    EXPECT_EQ(jovtest::Unescape(PeerProcess::Field(answer, "init")),
              "jovcInit\nLastUpdateTime = 30121899000000\n200\nAgentName = Test\n"
              "jovmarlpver = 258\njovinsuid = 0000ABCD\njovnetLANsTM = 0000000000000000\n"
              "jovnetSNMPsTM = 0000000000000000\n\r");
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    EXPECT_TRUE(host_.ServerUp.load());
    ASSERT_TRUE(host_.WaitLog("1 agent-1: Connected to Marl"));
    ASSERT_TRUE(WaitFor([&] { return !host_.Requests().empty(); }));
    EXPECT_EQ(host_.Requests()[0].rfind("jovIdle\n", 0), 0u);
}

// A console link opens with jovcManInit and reports through ManagerLinkUp instead of the server
// state.
TEST_F(LinkTest, ConsoleLoginUsesItsOwnInitWord) {
    Start("console");
    const std::string answer = Login();
    EXPECT_EQ(jovtest::Unescape(PeerProcess::Field(answer, "init")).rfind("jovcManInit\n", 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return link_->ManagerLinkUp(); }));
    EXPECT_TRUE(host_.WaitLog("1 agent-1: Connected to Jov Manager"));
}

// One refused-login case: the link role, the peer's first reply and the log line the link must
// write.
struct Refusal {
    std::string Name;
    std::string Role;
    std::string Reply;  // in the peer's escapes
    std::string Log;
};

// Makes gtest print a case by its Name instead of its raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.Name;
}

class LoginRefusal : public LinkTest, public ::testing::WithParamInterface<Refusal> {};

// After the refusal the link must close and write its log line. A server link must also report one
// failed login. A login attempt within 0.5 s has to fail, because the retry waits the 2 s delay.
// Advancing 2.5 s makes it due.
TEST_P(LoginRefusal, IsLoggedAndRetriedAfterMarlErrorReconnect) {
    const Refusal& r = GetParam();
    Start(r.Role);
    Login(r.Reply);
    ASSERT_TRUE(host_.WaitLog(r.Log)) << host_.AllLogs();
    EXPECT_FALSE(link_->IsConnected());
    EXPECT_EQ(peer_->Cmd("closed " + jovtest::kEventDeadlineText), "OK");
    if (r.Role == "server") {
        EXPECT_EQ(host_.Failed.load(), 1);
    }
    // No new attempt before the delay has passed; one right after.
    EXPECT_NE(peer_->Cmd("login 0.5"), "OK");
    host_.Advance(2.5);
    Login();
    EXPECT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
}

// The name generator reuses Name, so each case appears as LoginRefusal/Table.<Name>.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginRefusal,
    ::testing::Values(
        Refusal{"ConsoleWordOnServerLink", "server", "jovManIdle\\n\\r",
                "0 agent-1: Unexpected connection to Jov Manager instead of Marl (config error). "
                "Please verify Jov settings.  retry in 2s"},
        Refusal{"ServerWordOnConsoleLink", "console", "jovIdle\\n01012026120000\\n\\r",
                "0 agent-1: Unexpected connection to Marl instead of Jov Manager (config error). "
                "Please verify Jov settings.  retry in 2s (Jov Manager)"},
        Refusal{"WrongPassword", "server", "602\\nWrong\\x20Password\\n\\r",
                "0 agent-1: Wrong Password  retry in 2s"},
        Refusal{"CodeAlone", "server", "602\\n\\r",
                "0 agent-1: Connection error: 602  retry in 2s"},
        Refusal{"EmptyReply", "server", "\\n\\r",
                "0 agent-1: Connection error: Invalid password(?)  retry in 2s"},
        Refusal{"Garbage", "server", "abc\\n\\r",
                "0 agent-1: Connection error: Wrong reply packet received  retry in 2s"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.Name; });

// A first reply whose length field comes in more than one segment is still read whole.
TEST_F(LinkTest, AFirstReplyInPiecesIsAccepted) {
    Start();
    // The peer is told to split its first reply into several writes.
    ASSERT_EQ(peer_->Cmd("login-in-pieces 1,3,6 " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u);
    EXPECT_TRUE(WaitFor([&] { return link_->IsConnected(); })) << host_.AllLogs();
    ASSERT_TRUE(WaitFor([&] { return host_.Requests().size() == 1; }));
    EXPECT_EQ(host_.Requests()[0].rfind("jovIdle\n", 0), 0u);
    // A partly read length must not be taken as an empty reply, which the EmptyReply case logs as
    // "Invalid password(?)".
    EXPECT_EQ(host_.AllLogs().find("Invalid password"), std::string::npos) << host_.AllLogs();
}

// A console link accepts "DisconnectTime" as its first reply and counts itself connected.
TEST_F(LinkTest, DisconnectTimeIsAcceptedAsFirstReply) {
    Start("console");
    Login("DisconnectTime\\n\\r");
    EXPECT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
}

// One keep-alive after each interval of silence; an interval of 0 or less counts as the
// default 10 s, never as keep-alives without pause.
TEST_F(LinkTest, SendsIdleAfterIdleCmdIntervalOfSilence) {
    // For intervals of 0 and -3, a silence of 10.5 s just passes the 10 s default.
    const struct {
        int32_t Interval;
        double Silence;  // seconds, on the fake clock
    } cases[] = {{2, 2.5}, {0, 10.5}, {-3, 10.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Interval);
        host_.Times.IdleCmdInterval = c.Interval;
        Start();
        Login();
        ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
        // Before the clock moves, no keep-alive may come in a second of real time.
        EXPECT_EQ(peer_->Cmd("nothing 1 ^jovIdle2"), "OK");
        host_.Advance(c.Silence);
        EXPECT_EQ(peer_->Cmd("expect " + jovtest::kEventDeadlineText + " ^jovIdle2\\n\\r$"), "OK jovIdle2\\n\\r");
        // Only one keep-alive per interval: none may follow right after the first.
        EXPECT_EQ(peer_->Cmd("nothing 0.5 ^jovIdle2"), "OK");
        // A fresh link per case; Start also replaces the peer.
        link_.reset();
    }
}

TEST_F(LinkTest, ResultsQueuedWhileDownArriveAfterReconnectUnderTheKeptKey) {
    link_ = std::make_unique<TMarlClient>(false, host_);
    // Queued before the very first login: there is no key yet.
    link_->QueueReply("early\n\r");
    peer_ = std::make_unique<PeerProcess>("server", "pw");
    link_->Resume();
    link_->StartConnection("127.0.0.1", peer_->Port(), jovtest::kLinkTimeoutMs, "agent-1", "pw");
    Login();
    const std::string firstKey = key_;
    EXPECT_EQ(peer_->Cmd("expect " + jovtest::kEventDeadlineText + " ^early\\n\\r$"), "OK early\\n\\r");

    ASSERT_EQ(peer_->Cmd("close"), "OK");
    ASSERT_TRUE(WaitFor([&] { return !link_->IsConnected(); }));
    // The reconnect is scheduled before the clock moves, so the 1.5 s advance passes its 1 s
    // delay.
    ASSERT_TRUE(host_.WaitLog("retry in 1s"));
    link_->QueueReply("late\n\r");
    host_.Advance(1.5);
    Login();
    // The reconnect reuses the first session's key, and "late" is delivered under it.
    EXPECT_EQ(key_, firstKey);
    EXPECT_EQ(peer_->Cmd("expect " + jovtest::kEventDeadlineText + " ^late\\n\\r$"), "OK late\\n\\r");
    EXPECT_EQ(peer_->Cmd("errors"), "OK");
}

TEST_F(LinkTest, StaleResultsAreDroppedAtTheNextLogin) {
    // With ClearResults at 1, a result still queued when the reconnect comes 3 s later is
    // discarded.
    host_.Times.ClearResults = 1;
    Start();
    Login();
    ASSERT_EQ(peer_->Cmd("close"), "OK");
    ASSERT_TRUE(WaitFor([&] { return !link_->IsConnected(); }));
    ASSERT_TRUE(host_.WaitLog("retry in 1s"));  // the reconnect is scheduled
    link_->QueueReply("stale\n\r");
    host_.Advance(3);
    Login();
    EXPECT_EQ(peer_->Cmd("nothing 0.5 ^stale"), "OK");
}

TEST_F(LinkTest, ReadsFramesThatShareOrSplitWrites) {
    Start();
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    // Two frames in one write, then a third split after 10 bytes with a pause, so it arrives over
    // separate reads.
    Raw(Frame("one\n\r") + Frame("two\n\r"));
    const std::string three = Frame("three\n\r");
    Raw(three.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Raw(three.substr(10));
    ASSERT_TRUE(WaitFor([&] { return host_.HasRequest("three\n\r"); }));
    EXPECT_TRUE(host_.HasRequest("one\n\r"));
    EXPECT_TRUE(host_.HasRequest("two\n\r"));
}

TEST_F(LinkTest, FramesOfOneReadAreHandedOverTogetherInArrivalOrder) {
    ThrowOnBoom();
    Start();
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    ASSERT_TRUE(WaitFor([&] { return host_.Requests().size() == 1; }));  // the first reply
    // A single write, so all three frames arrive together.
    Raw(Frame("one\n\r") + Frame("boom\n\r") + Frame("two\n\r"));
    ASSERT_TRUE(WaitFor([&] { return host_.Requests().size() == 4; })) << host_.AllLogs();
    const std::vector<std::string> requests = host_.Requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + 1, requests.end()),
              (std::vector<std::string>{"one\n\r", "boom\n\r", "two\n\r"}));
    // One hand-over for the three; the one that failed cost the others nothing.
    const std::vector<int> handOvers = host_.HandOvers();
    // All three share one hand-over number, "boom" included.
    EXPECT_EQ(handOvers[1], handOvers[2]);
    EXPECT_EQ(handOvers[2], handOvers[3]);
    EXPECT_TRUE(host_.WaitLog("5 agent-1: invalid date"));
    EXPECT_TRUE(link_->IsConnected());
}

TEST_F(LinkTest, ARunOfEmptyFramesIsSkippedAtOnceAndLoggedWithItsCount) {
    Start();
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    // 4000 zero bytes are 1000 zero-length frames, each taken as Empty.
    Raw(std::string(4 * 1000, '\0') + Frame("after-zeros\n\r"));
    ASSERT_TRUE(WaitFor([&] { return host_.HasRequest("after-zeros\n\r"); }));
    size_t lines = 0;
    int64_t counted = 0;
    // Each "0-request" line counts 1, or the number after "(" when the line reports a run. For
    // example, a line "... 0-request (1000)" adds 1000.
    auto count = [&] {
        lines = 0;
        counted = 0;
        for (const auto& line : host_.Logs()) {
            const size_t at = line.find("0-request");
            if (at == std::string::npos) continue;
            ++lines;
            const size_t open = line.find('(', at);
            counted += open == std::string::npos ? 1 : std::stoll(line.substr(open + 1));
        }
        return counted >= 1000;
    };
    EXPECT_TRUE(WaitFor(count));
    EXPECT_EQ(counted, 1000) << host_.AllLogs();
    // One read normally carries them all; a line per read at most.
    EXPECT_LE(lines, 3u) << host_.AllLogs();
}

TEST_F(LinkTest, EmptyAndUndecryptableFramesAreLoggedAndSkipped) {
    Start();
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    Raw(std::string(4, '\0') + Frame("after-zero\n\r"));
    ASSERT_TRUE(WaitFor([&] { return host_.HasRequest("after-zero\n\r"); }));
    EXPECT_TRUE(host_.WaitLog("0 agent-1: 0-request"));
    // A declared length of 20 with 20 bytes of junk is a whole frame that fails to decrypt. It is
    // skipped, and the frame after it is still handled.
    Raw(std::string("\x14\0\0\0", 4) + std::string(20, 'x') + Frame("after-junk\n\r"));
    ASSERT_TRUE(WaitFor([&] { return host_.HasRequest("after-junk\n\r"); }));
    EXPECT_TRUE(host_.WaitLog("0 agent-1: Decode error: "));
    EXPECT_TRUE(link_->IsConnected());
}

TEST_F(LinkTest, OversizedLengthDropsTheLinkAndReconnects) {
    Start();
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    // 0x04000001 is 67108865 bytes, one past 64 MiB. The link drops the connection instead of
    // waiting for that much data, then retries after 1 s.
    Raw(std::string("\x01\0\0\x04", 4) + "xxxx");
    EXPECT_TRUE(host_.WaitLog(
        "0 agent-1: Decode error: frame length 67108865 is beyond the limit  retry in 1s"))
        << host_.AllLogs();
    EXPECT_EQ(peer_->Cmd("closed " + jovtest::kEventDeadlineText), "OK");
    host_.Advance(1.5);
    Login();
    EXPECT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
}

TEST_F(LinkTest, DispatcherExceptionGoesToTheFatalSlot) {
    ThrowOnBoom();
    Start();
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    ASSERT_EQ(peer_->Cmd("send boom\\n\\r"), "OK");
    EXPECT_TRUE(host_.WaitLog("5 agent-1: invalid date"));
    EXPECT_TRUE(link_->IsConnected());
}

TEST_F(LinkTest, StoppedLinkNeverReconnectsAndClockJumpMakesReconnectDue) {
    Start();
    // A garbage first reply schedules a 2 s retry.
    Login("abc\\n\\r");
    ASSERT_TRUE(host_.WaitLog("retry in 2s"));
    // The clock is set back by ten minutes: the pending reconnect is taken as due.
    host_.Advance(-600);
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    // ScheduleReconnect(0) leaves the link stopped. The peer sees the link close, and no login
    // follows even an hour later on the fake clock.
    link_->ScheduleReconnect(0);
    EXPECT_TRUE(link_->IsStopped());
    EXPECT_EQ(peer_->Cmd("closed " + jovtest::kEventDeadlineText), "OK");
    host_.Advance(3600);
    EXPECT_NE(peer_->Cmd("login 1"), "OK");
}

TEST_F(LinkTest, QuitPendingDropsQueuedMessagesAndSendNowStillSends) {
    Start();
    Login();
    ASSERT_TRUE(WaitFor([&] { return link_->IsConnected(); }));
    // Once quitting is pending, QueueReply sends nothing. TrySendNow still writes directly, with a
    // 2000 ms limit.
    host_.Quit = true;
    link_->QueueReply("dropped\n\r");
    EXPECT_EQ(peer_->Cmd("nothing 0.5 ^dropped"), "OK");
    EXPECT_TRUE(link_->TrySendNow("jovTerminated\n\r", 2000));
    EXPECT_EQ(peer_->Cmd("expect " + jovtest::kEventDeadlineText + " ^jovTerminated"), "OK jovTerminated\\n\\r");
}

// A server that reads slowly but steadily gets a reply far larger than it can read within the
// link's time limit, and the message queued behind it: each once, whole, in order, on the one
// connection.
TEST_F(LinkTest, ASlowServerGetsALargeReplyAndWhatIsQueuedBehindIt) {
    // More than the kernel buffers of both ends hold plus what the peer reads within the limit.
    constexpr int kDigitRuns = 1200 * 1024;  // 12 MiB
    // The peer reads 3 MiB per second (3 << 20). At that rate the big reply takes about four
    // seconds, more than the 1.5 s link limit, yet the send must go on while the peer keeps
    // reading.
    Start("server", {"--read-rate", std::to_string(3 << 20)}, 1500);
    ASSERT_TRUE(LoginWithRetries()) << host_.AllLogs();
    std::string big = "big\n";
    for (int i = 0; i < kDigitRuns; ++i) big += "0123456789";
    big += "\n\r";
    link_->QueueReply(big);
    link_->QueueReply("behind\n\r");

    const std::string first = peer_->Ok("match " + jovtest::kEventDeadlineText + " ^big\\n(?:0123456789){" +
                                        std::to_string(kDigitRuns) + "}\\n\\r$");
    const std::string second = peer_->Ok("match " + jovtest::kEventDeadlineText + " ^behind\\n\\r$");
    int position = -1, length = 0, connection = 0;
    // The peer's match answer is "position length connection".
    ASSERT_EQ(std::sscanf(first.c_str(), "%d %d %d", &position, &length, &connection), 3);
    EXPECT_EQ(length, static_cast<int>(big.size()));
    EXPECT_EQ(connection, 1);
    // "behind\n\r" is 8 bytes and must be the very next message on the same first connection.
    EXPECT_EQ(second, std::to_string(position + 1) + " 8 1");
    EXPECT_EQ(peer_->Cmd("errors"), "OK");
    EXPECT_TRUE(link_->IsConnected());
    EXPECT_EQ(host_.AllLogs().find("Cannot send data"), std::string::npos) << host_.AllLogs();
}

// A server that stops reading in the middle of a large reply: the send fails after the
// time limit, and the next connection carries that reply from its start and what was queued
// behind it, but not the message before it, which the server had received.
TEST_F(LinkTest, AfterAStalledSendOnlyWhatTheServerNeverReceivedGoesOutAgain) {
    // Queued before the login, so that they are all waiting when the link first sends.
    link_ = std::make_unique<TMarlClient>(false, host_);
    // Twelve MiB of 'b', far more than the slow peer takes before "rate 0" stops its reading.
    const std::string big = "big\n" + std::string(12 << 20, 'b') + "\n\r";
    link_->QueueReply("first\n\r");
    link_->QueueReply(big);
    link_->QueueReply("last\n\r");
    peer_ = std::make_unique<PeerProcess>("server", "pw",
                                          std::vector<std::string>{"--read-rate", "100000"});
    link_->Resume();
    link_->StartConnection("127.0.0.1", peer_->Port(), 1500, "agent-1", "pw");
    ASSERT_TRUE(LoginWithRetries()) << host_.AllLogs();
    // "first" is message 0, 7 bytes, on connection 1, and is fully received before the stall.
    EXPECT_EQ(peer_->Ok("match " + jovtest::kEventDeadlineText + " ^first\\n\\r$"), "0 7 1");
    ASSERT_EQ(peer_->Cmd("rate 0"), "OK");
    ASSERT_TRUE(host_.WaitLog("Cannot send data")) << host_.AllLogs();

    ASSERT_EQ(peer_->Cmd("rate -"), "OK");
    // Advancing past IOErrorReconnect makes the reconnect after the failed send due at once.
    host_.Advance(host_.Times.IOErrorReconnect + 1);
    ASSERT_TRUE(LoginWithRetries()) << host_.AllLogs();
    const std::string second =
        peer_->Ok("match " + jovtest::kEventDeadlineText + " ^big\\nb{" + std::to_string(12 << 20) + "}\\n\\r$");
    // The big reply is resent whole, as message 1 on connection 2, followed by "last" as message
    // 2.
    EXPECT_EQ(second, "1 " + std::to_string(big.size()) + " 2");
    EXPECT_EQ(peer_->Ok("match " + jovtest::kEventDeadlineText + " ^last\\n\\r$"), "2 6 2");
    EXPECT_EQ(peer_->Cmd("nothing 1 ^first"), "OK");
}

TEST(LinkQueue, OldestWholeMessagesGoBeyondTheCap) {
    FakeHost host;
    TMarlClient link(false, host);
    const std::string mib(1024 * 1024, 'r');
    // 66 messages of 1 MiB each. Whole oldest messages are dropped until the queue fits the cap.
    // Two are dropped, so 64 MiB stays queued and the total remains a whole number of messages.
    for (int i = 0; i < 66; ++i) link.QueueReply(mib);
    EXPECT_LE(link.QueuedBytes(), TMarlClient::kMaxQueuedBytes);
    EXPECT_EQ(link.QueuedBytes() % mib.size(), 0u);
    EXPECT_EQ(link.DroppedMessages(), 2u);
    // The drop is reported in a log line once the messages are flushed; the check that follows
    // polls only once.
    link.FlushMessages();
    EXPECT_TRUE(host.WaitLog("oldest message(s) dropped", 0));
}

}  // namespace
