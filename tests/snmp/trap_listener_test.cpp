/*
 * Tests the trap listener against a fake socket and a hand-driven clock, then checks the real UDP
 * socket on loopback. The fixture wires the listener's environment to test fields: the clock reads
 * now_, the switch reads switchOn_, and log lines and outgoing messages are collected as strings.
 * Every socket the listener makes shares one SocketState. Tests queue datagrams with Arrive, drive
 * the listener with Open, ProcessEvents, CheckReopen and Close, and move time with Advance, so
 * rate windows and reopen pauses are checked without sleeping. SenderIPv4 and the UDP socket
 * factory are tested on their own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "snmp/trap_listener.h"
#include "support/test_support.h"

namespace jov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Datagrams waiting in the "kernel", and what the listener did to the socket.
struct SocketState {
    // Datagrams are read front first, so the order in which Arrive queues them is the order the
    // listener sees them.
    std::deque<std::pair<std::string, std::string>> waiting;  // bytes, sender
    // When set, Listen still counts the attempt before throwing, so a test can check that a failed
    // open was tried exactly once.
    bool failListen = false;
    bool open = false;
    // Counts every Listen call, failed ones included; a reopen after a pause shows as a second
    // call.
    int listens = 0;
    int32_t port = 0;
    std::string iface;
};

// Each FakeSocket the fixture makes holds the same shared state, so a socket made again after a
// pause reads the same queue, and the test sees every Listen and Close.
class FakeSocket : public ITrapSocket {
public:
    explicit FakeSocket(std::shared_ptr<SocketState> s) : s_(std::move(s)) {}
    void Listen(int32_t port, const std::string& iface) override {
        ++s_->listens;
        // This text becomes the listener's LastError and appears in its listen-error log line.
        if (s_->failListen) throw std::runtime_error("Address already in use");
        s_->open = true;
        s_->port = port;
        s_->iface = iface;
    }
    void Close() override { s_->open = false; }
    int32_t Read(char* buffer, int32_t size, std::string& sender) override {
        // -1 means nothing to read. A closed socket returns it even with datagrams queued, which
        // is how a trap stays unread once a rate pause closes the port.
        if (!s_->open || s_->waiting.empty()) return -1;
        auto [bytes, from] = s_->waiting.front();
        s_->waiting.pop_front();
        // Copies at most size bytes and drops the rest of the datagram, as a UDP receive into a
        // short buffer does; e.g. a 9000-byte entry read with a 100-byte buffer returns 100.
        const auto n = std::min<int32_t>(size, static_cast<int32_t>(bytes.size()));
        std::copy_n(bytes.data(), n, buffer);
        sender = from;
        return n;
    }

private:
    std::shared_ptr<SocketState> s_;
};

// The agent argument becomes the trap's agent address; an empty one leaves the trap without it, so
// the listener takes the sender as the host.
std::string V1Trap(int32_t specific, const std::string& agent = "10.0.0.7") {
    TTrapPDU pdu;
    pdu.Enterprise = "1.3.6.1.4.1.9";
    pdu.TrapHost = agent;
    pdu.GenTrap = 6;
    pdu.SpecTrap = specific;
    pdu.TimeTicks = 4242;
    pdu.MIBAdd("1.3.6.1.4.1.9.1.0", "fan failed", 4);
    pdu.EncodeTrap();
    return pdu.Buffer;
}

// A rule whose first block wants one specific trap code.
TTrapFilterEx SpecificRule(int32_t id, const std::string& specifics) {
    TTrapFilterEx rule;
    rule.FilterID = id;
    rule.Condition1Enabled = true;
    // With tcmAnyFromList the block matches when the trap's specific code is in SpecificList; a
    // list may hold several codes separated by CRLF, as in "5\r\n6".
    rule.Condition1.SpecificMode = tcmAnyFromList;
    rule.Condition1.SpecificList = specifics;
    return rule;
}

class TrapListenerTest : public ::testing::Test {
protected:
    TrapListenerTest() {
        TTrapListenerEnv env;
        // The lambdas capture this, so the listener reads now_ and switchOn_ afresh at each call,
        // and a test can change them between steps.
        env.Now = [this] { return now_; };
        env.SwitchOn = [this] { return switchOn_; };
        env.Port = [] { return 1620; };
        env.Interface = [] { return std::string("127.0.0.1"); };
        // Each log entry is stored as its kind number, a space and the text, which is the form the
        // expectations compare against.
        env.Log = [this](const std::string& text, int kind) { logs_.push_back(std::to_string(kind) + " " + text); };
        env.MakeSocket = [this] { return std::make_unique<FakeSocket>(socket_); };
        // env must be complete here: the listener makes its socket while it is being constructed,
        // as the TrapListenerInit test shows with a throwing MakeSocket.
        listener_ = std::make_unique<TTrapListener>(env);
        listener_->OnMessage = [this](const std::string& m) { messages_.push_back(m); };
        // State is read inside the callback, so the recorded value is the state just entered, e.g.
        // tlsListening then tlsUnused across one open and close.
        listener_->OnStateChange = [this] { states_.push_back(listener_->State()); };
    }

    void Arrive(const std::string& bytes, const std::string& from = "127.0.0.9") {
        socket_->waiting.emplace_back(bytes, from);
    }
    // Opens with one rule for specific code 5, then clears messages, logs and states so that each
    // test sees only what comes after.
    void OpenWithRule() {
        listener_->PutFilter(SpecificRule(1, "5"));
        listener_->Open();
        ASSERT_EQ(listener_->State(), tlsListening);
        messages_.clear();
        logs_.clear();
        states_.clear();
    }
    // Time moves only here; the listener never sees real time.
    void Advance(std::chrono::milliseconds ms) { now_ += ms; }

    std::shared_ptr<SocketState> socket_ = std::make_shared<SocketState>();
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    bool switchOn_ = true;
    std::vector<std::string> logs_, messages_;
    std::vector<int> states_;
    std::unique_ptr<TTrapListener> listener_;
};

// Open does nothing without rules; with rules but the switch off it reports "operation is not
// allowed" and stays unused; with both it listens on the port and interface the environment gives.
TEST_F(TrapListenerTest, OpensOnlyWithRulesAndTheSwitch) {
    listener_->Open();
    EXPECT_EQ(listener_->State(), tlsUnused);
    EXPECT_EQ(socket_->listens, 0);
    EXPECT_TRUE(messages_.empty());

    listener_->PutFilter(SpecificRule(1, "5"));
    switchOn_ = false;
    listener_->Open();
    EXPECT_EQ(listener_->State(), tlsUnused);
    // Application events are framed as the event name, a status (1 on error, 0 on success), the
    // text, then a newline and carriage return.
    EXPECT_THAT(messages_, ElementsAre("jovcSNMPTrapAppEvent\n1\n600 - operation is not allowed\n\r"));

    messages_.clear();
    switchOn_ = true;
    listener_->Open();
    EXPECT_EQ(listener_->State(), tlsListening);
    EXPECT_EQ(socket_->port, 1620);
    EXPECT_EQ(socket_->iface, "127.0.0.1");
    EXPECT_THAT(messages_, ElementsAre("jovcSNMPTrapAppEvent\n0\n\n\r"));
    EXPECT_THAT(logs_, ElementsAre("6 SNMP Trap Listener: UDP port #1620 opened for listening"));
    listener_->Open();  // already listening: nothing
    EXPECT_EQ(socket_->listens, 1);

    listener_->Close(false);
    EXPECT_EQ(listener_->State(), tlsUnused);
    EXPECT_FALSE(socket_->open);
    // After a plain Close the listener does not come back by itself, unlike the rate pause, where
    // ReopenAllowed is true.
    EXPECT_FALSE(listener_->ReopenAllowed());
    EXPECT_EQ(logs_.back(), "6 SNMP Trap Listener: UDP port closed");
    EXPECT_THAT(states_, ElementsAre(tlsListening, tlsUnused));
    listener_->Close(false);  // closed already: nothing
    EXPECT_EQ(states_.size(), 2u);
}

TEST_F(TrapListenerTest, ListenFailureWaitsForTheNextOpen) {
    listener_->PutFilter(SpecificRule(1, "5"));
    socket_->failListen = true;
    listener_->Open();
    EXPECT_EQ(listener_->State(), tlsListenError);
    EXPECT_EQ(listener_->LastError(), "Address already in use");
    EXPECT_THAT(messages_, ElementsAre("jovcSNMPTrapAppEvent\n1\nCannot open server socket\n\r"));
    EXPECT_THAT(logs_, ElementsAre("5 SNMP Trap Listener. Listen error: Address already in use"));
    // CheckReopen never retries after a listen error: 200 calls, which include several of its
    // every-50th checks, still leave a single Listen.
    for (int i = 0; i < 200; ++i) listener_->CheckReopen();
    EXPECT_EQ(socket_->listens, 1);
    socket_->failListen = false;
    listener_->Open();
    EXPECT_EQ(listener_->State(), tlsListening);
}

TEST_F(TrapListenerTest, ForwardsExactlyTheMatchingTrapsOnce) {
    OpenWithRule();
    listener_->PutFilter(SpecificRule(2, "5\r\n6"));  // both rules match specific 5
    TTrapFilterEx disabled = SpecificRule(3, "7");
    disabled.Condition1Enabled = false;  // a rule with no block enabled never matches
    listener_->PutFilter(disabled);

    // other carries a different agent address and is later sent from an IPv4-mapped IPv6 sender.
    const std::string match = V1Trap(5), other = V1Trap(6, "10.9.9.9"), never = V1Trap(7);
    Arrive(match, "127.0.0.9");
    Arrive(V1Trap(8));
    Arrive(never);
    Arrive("\x30\x03\x02\x01\x00");  // not a trap
    Arrive(std::string("\x30\x84\xff\xff\xff\xff", 6));  // a broken length raises in the decoder
    Arrive(other, "::ffff:127.0.0.3");
    EXPECT_TRUE(listener_->ProcessEvents());
    // A forwarded frame carries the sender in IPv4 form, the byte count in decimal, the raw
    // datagram and the end marker; the ::ffff: prefix of the second sender is dropped.
    EXPECT_THAT(messages_, ElementsAre("jovcSNMPTrap\n127.0.0.9\n" + std::to_string(match.size()) + "\n" + match + "\n\r",
                                       "jovcSNMPTrap\n127.0.0.3\n" + std::to_string(other.size()) + "\n" + other + "\n\r"));
    // All six datagrams count as received, including the non-trap and the one whose decoding
    // raised; only the two matching traps are forwarded, each once, though two rules match the
    // first.
    EXPECT_EQ(listener_->TrapsReceived(), 6);
    EXPECT_EQ(listener_->TrapsForwarded(), 2);
    ASSERT_EQ(logs_.size(), 1u);  // the decoder's error, once
    EXPECT_THAT(logs_[0], HasSubstr("5 SNMP Trap Listener Error: "));
    Arrive(std::string("\x30\x84\xff\xff\xff\xff", 6));
    listener_->ProcessEvents();
    EXPECT_EQ(logs_.size(), 1u) << "errors are logged at most once a minute";
    // 61 s is past the one-minute gap, so the next decoder error is logged again.
    Advance(std::chrono::seconds(61));
    Arrive(std::string("\x30\x84\xff\xff\xff\xff", 6));
    listener_->ProcessEvents();
    EXPECT_EQ(logs_.size(), 2u);
    // ProcessEvents returns false when it read nothing.
    EXPECT_FALSE(listener_->ProcessEvents());
}

TEST_F(TrapListenerTest, MappedSenderMeetsIPv4HostLists) {
    TTrapFilterEx rule;
    rule.FilterID = 1;
    rule.Condition1Enabled = true;
    rule.Condition1.HostMode = tcmAnyFromList;
    rule.Condition1.HostList = "10.0.0.7";
    listener_->PutFilter(rule);
    listener_->Open();
    // No agent address in the trap: the sender is the trap's host.
    const std::string trap = V1Trap(5, "");
    Arrive(trap, "::ffff:10.0.0.7");
    Arrive(trap, "::ffff:10.0.0.8");
    Arrive(trap, "2001:db8::7");
    listener_->ProcessEvents();
    ASSERT_EQ(listener_->TrapsForwarded(), 1);
    EXPECT_THAT(messages_.back(), ::testing::StartsWith("jovcSNMPTrap\n10.0.0.7\n"));
}

TEST_F(TrapListenerTest, DrainsWaitingDatagramsUpToTheBoundPerStep) {
    OpenWithRule();
    // 44 over the bound, so the first step reads exactly kMaxDatagramsPerStep and leaves 44 for
    // the second, which still returns true because it read datagrams.
    const int total = TTrapListener::kMaxDatagramsPerStep + 44;
    for (int i = 0; i < total; ++i) Arrive(V1Trap(5));
    EXPECT_TRUE(listener_->ProcessEvents());
    EXPECT_EQ(listener_->TrapsReceived(), TTrapListener::kMaxDatagramsPerStep);
    EXPECT_TRUE(listener_->ProcessEvents());
    EXPECT_EQ(listener_->TrapsReceived(), total);
    EXPECT_EQ(listener_->TrapsForwarded(), total);
    EXPECT_FALSE(listener_->ProcessEvents());
}

TEST_F(TrapListenerTest, RateLimitPausesAndReopensAfterThePause) {
    OpenWithRule();
    // With 3 allowed, the fourth trap read goes over: it is counted as received but not forwarded,
    // and the listener pauses and closes the port.
    listener_->Rates.TrapRateMax = 3;
    for (int i = 0; i < 4; ++i) Arrive(V1Trap(5));  // all within one clock step
    Arrive(V1Trap(5));  // stays in the kernel: the port closes before it is read
    listener_->ProcessEvents();
    EXPECT_EQ(listener_->TrapsReceived(), 4);
    EXPECT_EQ(listener_->TrapsForwarded(), 3);
    EXPECT_EQ(listener_->State(), tlsPaused);
    EXPECT_EQ(listener_->LastError(), "Trap listener will be disabled for the next 60 sec");
    ASSERT_EQ(logs_.size(), 3u);
    // No time passed in the window: the rate is still a finite number.
    EXPECT_THAT(logs_[0], ::testing::MatchesRegex("5 Too many traps received \\([0-9]+ msg/min\\)"));
    EXPECT_EQ(logs_[1], "5 Trap listener will be disabled for the next 60 sec");
    EXPECT_EQ(logs_[2], "6 SNMP Trap Listener: UDP port closed");
    EXPECT_EQ(messages_.back(), "jovcSNMPTrapAppEvent\n1\nToo many traps received\n\r");
    // ReopenAllowed marks a pause that ends by itself after its time, unlike Close.
    EXPECT_TRUE(listener_->ReopenAllowed());

    // 59 s is short of the 60 s pause, so no call reopens, even those that look.
    Advance(std::chrono::seconds(59));
    for (int i = 0; i < 100; ++i) listener_->CheckReopen();
    EXPECT_EQ(listener_->State(), tlsPaused);
    Advance(std::chrono::seconds(2));
    // After 61 s the pause is over, but the 100 calls above left the call count on a multiple of
    // kReopenEvery (50), so these 49 calls do not look and the next one does.
    for (int i = 0; i < TTrapListener::kReopenEvery - 1; ++i) listener_->CheckReopen();
    EXPECT_EQ(listener_->State(), tlsPaused) << "only every 50th call looks";
    listener_->CheckReopen();
    EXPECT_EQ(listener_->State(), tlsListening);
    // Reopening makes a new socket and calls Listen again, the second call in all.
    EXPECT_EQ(socket_->listens, 2);
}

// Without auto-disable, going over the limit is only logged: the trap is still forwarded and the
// window count restarts at 0.
TEST_F(TrapListenerTest, RateWindowWithoutAutoDisableCountsAfresh) {
    OpenWithRule();
    listener_->Rates.TrapRateMax = 2;
    listener_->Rates.TrapAutoDisable = false;
    listener_->Rates.TrapRatePeriod = 10 * kOneSecond;
    Advance(std::chrono::milliseconds(0));
    for (int i = 0; i < 3; ++i) {
        Arrive(V1Trap(5));
        listener_->ProcessEvents();
        // Trap i is read at i × 0.5 s, so the third comes 1 s after the first: 3 traps in 1 s is
        // 180 per minute, the rate the log below expects.
        Advance(std::chrono::milliseconds(500));
    }
    // The third trap is over the limit: reported, still forwarded, the count starts at 0.
    EXPECT_EQ(listener_->State(), tlsListening);
    EXPECT_EQ(listener_->TrapsForwarded(), 3);
    EXPECT_EQ(listener_->WindowCount(), 0);
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0], "5 Too many traps received (180 msg/min)");  // 3 in 1 s
    Arrive(V1Trap(5));
    Arrive(V1Trap(5));
    listener_->ProcessEvents();
    // After the reset, two more traps stay within the limit of 2, so nothing new is logged.
    EXPECT_EQ(logs_.size(), 1u);
    Advance(std::chrono::seconds(10));  // a new window
    Arrive(V1Trap(5));
    listener_->ProcessEvents();
    // 10 s moved the clock past the window, so counting starts again from this one trap.
    EXPECT_EQ(listener_->WindowCount(), 1);

    // The limit off: nothing is counted against it.
    listener_->Rates.TrapRateLimitOn = false;
    for (int i = 0; i < 10; ++i) Arrive(V1Trap(5));
    listener_->ProcessEvents();
    EXPECT_EQ(logs_.size(), 1u);
}

TEST_F(TrapListenerTest, CloseWhilePausedEndsTheReopening) {
    OpenWithRule();
    // A limit of 0 is exceeded by the first trap, so this one step already pauses the listener.
    listener_->Rates.TrapRateMax = 0;
    Arrive(V1Trap(5));
    Arrive(V1Trap(5));
    listener_->ProcessEvents();
    ASSERT_EQ(listener_->State(), tlsPaused);
    listener_->Close(false);  // the rules went away
    EXPECT_EQ(listener_->State(), tlsUnused);
    Advance(std::chrono::minutes(5));
    // Five minutes is well past the pause, yet no reopen happens, because Close ended it.
    for (int i = 0; i < 200; ++i) listener_->CheckReopen();
    EXPECT_EQ(listener_->State(), tlsUnused);
}

// When MakeSocket throws, the listener stays in tlsInitError: Open and Close each only report
// "Initialization error", and ProcessEvents has nothing to read.
TEST(TrapListenerInit, AFailedSocketLeavesAnUnusableListener) {
    TTrapListenerEnv env;
    std::vector<std::string> logs;
    // The log kind is ignored, so entries here are the bare text.
    env.Log = [&logs](const std::string& text, int) { logs.push_back(text); };
    env.MakeSocket = []() -> std::unique_ptr<ITrapSocket> { throw std::runtime_error("no sockets"); };
    env.SwitchOn = [] { return true; };
    TTrapListener listener(env);
    std::vector<std::string> messages;
    listener.OnMessage = [&messages](const std::string& m) { messages.push_back(m); };
    EXPECT_EQ(listener.State(), tlsInitError);
    EXPECT_THAT(logs, ElementsAre("SNMP Trap Listener error: no sockets"));
    listener.PutFilter(SpecificRule(1, "5"));
    listener.Open();
    listener.Close(false);
    EXPECT_EQ(listener.State(), tlsInitError);
    EXPECT_THAT(messages, ElementsAre("jovcSNMPTrapAppEvent\n1\nInitialization error\n\r",
                                      "jovcSNMPTrapAppEvent\n1\nInitialization error\n\r"));
    EXPECT_FALSE(listener.ProcessEvents());
}

TEST(TrapListenerSender, IPv4OfTheSender) {
    // Only plain IPv4 and ::ffff:-mapped IPv4 yield an address; loopback and link-local IPv6 and
    // the empty string all reduce to 0.0.0.0.
    struct Case { const char* in; const char* out; } cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"::ffff:10.1.2.3", "10.1.2.3"}, {"::1", "0.0.0.0"},
        {"fe80::1", "0.0.0.0"}, {"", "0.0.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(SenderIPv4(c.in), c.out) << c.in;
}

TEST(TrapUdpSocket, ReceivesOnLoopbackAndReportsAPortInUse) {
    // A free port is picked at run time, so the test does not depend on a fixed port.
    const uint16_t port = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
    auto sock = MakeUdpTrapSocket();
    sock->Listen(port, "127.0.0.1");
    char buffer[TTrapListener::kMaxDatagram];
    std::string sender;
    // Read does not block: with nothing queued it returns -1 at once.
    EXPECT_EQ(sock->Read(buffer, sizeof buffer, sender), -1);

    const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Longer than the read buffer, so its read is cut to kMaxDatagram bytes.
    const std::string big(9000, 'x');
    ASSERT_EQ(::sendto(out, "trap", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ASSERT_EQ(::sendto(out, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 9000);
    ::close(out);
    int32_t n = -1;
    // Reads are polled, because delivery on loopback need not be complete when sendto returns;
    // WaitFor gives up after 5000 ms.
    ASSERT_TRUE(jovtest::WaitFor([&] { return (n = sock->Read(buffer, sizeof buffer, sender)) >= 0; }, 5000));
    EXPECT_EQ(std::string(buffer, n), "trap");
    EXPECT_EQ(sender, "127.0.0.1");
    ASSERT_TRUE(jovtest::WaitFor([&] { return (n = sock->Read(buffer, sizeof buffer, sender)) >= 0; }, 5000));
    EXPECT_EQ(n, TTrapListener::kMaxDatagram) << "a long datagram is cut";

    auto second = MakeUdpTrapSocket();
    // sock still holds the port, so a second Listen on it throws; an interface that does not parse
    // as an address throws too.
    EXPECT_THROW(second->Listen(port, "127.0.0.1"), std::runtime_error);
    EXPECT_THROW(second->Listen(port, "not an address"), std::runtime_error);
    sock->Close();
    // After Close, Read returns -1 without blocking.
    EXPECT_EQ(sock->Read(buffer, sizeof buffer, sender), -1);
}

}  // namespace
}  // namespace jov
