// The real jov_vevazo, played against by the Python link peer, as a real network fails: many
// devices stop answering at once, or one service of a host stops while its other services
// answer, or the server sends a burst of held requests after an outage. The requests that
// wait on silent targets outnumber the worker threads, and each waits 20 s; the live and
// local requests asked beside them must each be answered in well under that wait (behind
// the silent ones they would wait it at least), and every request is answered exactly once.
// Services also fail while their host stays up: an application hangs (the kernel accepts every
// connection, the service never sends a byte), or a device answers one request in ten; the
// live and local requests beside them are then answered within 2 s.
// Every wait is for an event with a generous deadline; how fast the answers come is a matter
// for the benchmark.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/workers.h"
#include "support/echo_device.h"
#include "support/linked_agent.h"
#include "support/scripted_tcp_service.h"
#include "support/snmp_peers.h"

namespace {

using jovtest::EchoDevice;
using jovtest::kEventDeadlineSeconds;
using jovtest::LinkedAgent;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

// How long each request to a silent target waits; the others must be answered within half.
constexpr int kSilentWaitMs = 20000;
constexpr int kPatienceSeconds = kSilentWaitMs / 2000;

std::string DottedLoopback(int last) {
    return "127.0.0." + std::to_string(last);
}
std::string NumberOfLoopback(int last) {
    return std::to_string(0x7F000000u + static_cast<uint32_t>(last));
}

sockaddr_in LoopbackAddress(int last) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u + static_cast<uint32_t>(last));
    return a;
}

// A UDP socket on 127.0.0.last at a free port; `bound` says whether the bind worked.
int BoundUdpSocket(int last, bool& bound, uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = LoopbackAddress(last);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A TCP service whose application hangs: it accepts every connection and reads what comes,
// never sends a byte, and closes its side when the client does.
class HungService : public jovtest::ScriptedTcpService {
public:
    explicit HungService(int last) : ScriptedTcpService(last, {{}}) {}
};

// A UDP device on a congested link: of every ten datagrams it receives it echoes one and
// drops the others.
class LossyDevice {
public:
    explicit LossyDevice(int last) {
        fd_ = BoundUdpSocket(last, bound_, port_);
        thread_ = std::thread([this] {
            int seen = 0;
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[2048];
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0 || ++seen % 10 != 0) continue;
                ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLen);
            }
        });
    }
    ~LossyDevice() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    LossyDevice(const LossyDevice&) = delete;
    LossyDevice& operator=(const LossyDevice&) = delete;

    bool Bound() const { return bound_; }
    std::string Port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string SilentUdpParams(const std::string& host, const std::string& port,
                            int waitMs = kSilentWaitMs) {
    return host + "\\n" + port + "\\n" + std::to_string(waitMs) + "\\n1\\nping\\n10";
}

// Silent UDP devices on 127.0.0.first and on.
std::vector<std::unique_ptr<EchoDevice>> SilentDevices(int first, int count) {
    std::vector<std::unique_ptr<EchoDevice>> silent;
    for (int d = 0; d < count; ++d) {
        silent.push_back(std::make_unique<EchoDevice>(0x7F000000u + first + d, false));
        EXPECT_TRUE(silent.back()->Bound()) << d;
    }
    return silent;
}

// Services of one kind on 127.0.0.first and on, each bound to a port of its own.
template <class Service>
std::vector<std::unique_ptr<Service>> ServicesAt(int first, int count) {
    std::vector<std::unique_ptr<Service>> all;
    for (int d = 0; d < count; ++d) {
        all.push_back(std::make_unique<Service>(first + d));
        EXPECT_TRUE(all.back()->Bound()) << d;
    }
    return all;
}

// An agent whose requests may wait no longer than `ceilingMs` (the test's stand-in for 600 s).
LinkedAgent::Options WithRequestCeiling(const std::string& prefix, int ceilingMs) {
    LinkedAgent::Options options;
    options.NamePrefix = prefix;
    options.Launch = [ceilingMs](jovtest::AgentProcess& agent) {
        // Read only by tests; the child inherits it at its start.
        ::setenv("JOV_TEST_REQUEST_CEILING_MS", std::to_string(ceilingMs).c_str(), 1);
        agent.Start();
        ::unsetenv("JOV_TEST_REQUEST_CEILING_MS");
    };
    return options;
}

// Asks the live device and the agent's own checks, one after another, `rounds` times; each
// must be answered within `patience` seconds.
void AskLiveAndLocal(LinkedAgent& agent, const EchoDevice& live, int rounds,
                     int patience = kPatienceSeconds) {
    const std::string ini = agent.Dir().File("jov.ini");
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        const std::string data = "live" + std::to_string(i);
        const std::string echoed = agent.Test(
            "TEST-UDP", "127.0.0.1\n" + live.Port() + "\n5000\n1\n" + data + "\n10", patience);
        ASSERT_THAT(echoed, StartsWith("201\n" + NumberOfLoopback(1) + "\n200\n"));
        ASSERT_THAT(echoed, EndsWith("\n" + data));
        ASSERT_THAT(jovtest::WithoutTargetLine(agent.Test("TEST-FileExists", ini, patience)),
                    StartsWith("200\n"));
        ASSERT_THAT(
            jovtest::WithoutTargetLine(agent.Test("TEST-FileHash", ini + "\n1\n0", patience)),
            StartsWith("200\n"));
        ASSERT_THAT(agent.Service("GetInfo", ""), StartsWith("200\nAgentName = "));
    }
}

// Waits for the results of ids first .. first+count-1: each must have exactly one, and every
// reply must be one that `fits` accepts. Returns how many there were.
template <class Fits>
int ExpectAnsweredOnce(LinkedAgent& agent, int first, int count, Fits fits) {
    const int seconds = 3 * kEventDeadlineSeconds;
    const std::string tally =
        agent.Server().Cmd("results " + std::to_string(first) + " " + std::to_string(count) + " " +
                               std::to_string(seconds),
                           (seconds + 10) * 1000);
    EXPECT_THAT(tally, StartsWith("OK ")) << agent.Agent().Output();
    int answered = 0;
    for (const auto& [n, reply] : jovtest::ResultTally(tally)) {
        answered += n;
        EXPECT_TRUE(fits(reply)) << n << " x " << reply;
    }
    return answered;
}

// The replies of a UDP test of a device that was silent for a while: its echo, or a time-out.
auto EchoOrTimeoutOf(const std::string& ip) {
    return [ip](const std::string& reply) {
        return reply.starts_with("201\n" + ip + "\n200\n") ||
               reply == "201\n" + ip + "\n301\nTimeout\n0";
    };
}

// One device has stopped answering: its requests outnumber the worker threads, and each would
// wait a minute. A live device and the agent's own checks are asked beside it; they must be
// answered while the silent device still holds its requests, and once it answers again every
// request has had exactly one answer.
TEST(FairWorkersE2E, ASilentDeviceDelaysNeitherALiveDeviceNorTheLocalChecks) {
    EchoDevice silent(0x7F000002, false);  // 127.0.0.2
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(silent.Bound());
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-fair";
    LinkedAgent agent(options);

    const int flood = jov::kDefaultMaxWorkerThreads + 64;
    ASSERT_EQ(agent.Server().Cmd("tests 1000 " + std::to_string(flood) + " 0 TEST-UDP " +
                                 SilentUdpParams("127.0.0.2", silent.Port(), 60000)),
              "OK");
    // Behind the silent requests each would wait that minute at least.
    AskLiveAndLocal(agent, live, 10, kEventDeadlineSeconds / 2);

    silent.ComeBack();
    const std::string ip = NumberOfLoopback(2);
    EXPECT_EQ(ExpectAnsweredOnce(agent, 1000, flood, EchoOrTimeoutOf(ip)), flood);
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

TEST(SilentLanesE2E, SixteenSilentDevicesDelayNeitherLiveNorLocalRequests) {
    constexpr int kDevices = 16;
    constexpr int kPerDevice = 20;  // 320 requests: more than the worker threads
    constexpr int kFirstLast = 10;  // the devices are 127.0.0.10 and on
    std::vector<std::unique_ptr<EchoDevice>> silent;
    for (int d = 0; d < kDevices; ++d) {
        silent.push_back(std::make_unique<EchoDevice>(0x7F000000u + kFirstLast + d, false));
        ASSERT_TRUE(silent.back()->Bound()) << d;
    }
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-lanes";
    LinkedAgent agent(options);

    // The site goes dark: every device is asked at once, none of them seen before.
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_EQ(
            agent.Server().Cmd("tests " + std::to_string(10000 + 100 * d) + " " +
                               std::to_string(kPerDevice) + " 0 TEST-UDP " +
                               SilentUdpParams(DottedLoopback(kFirstLast + d), silent[d]->Port())),
            "OK");
    }
    AskLiveAndLocal(agent, live, 10);

    // The devices answer again: each of their requests gets its one answer.
    for (auto& device : silent) device->ComeBack();
    for (int d = 0; d < kDevices; ++d) {
        SCOPED_TRACE(d);
        const std::string ip = NumberOfLoopback(kFirstLast + d);
        EXPECT_EQ(ExpectAnsweredOnce(agent, 10000 + 100 * d, kPerDevice, EchoOrTimeoutOf(ip)),
                  kPerDevice);
    }
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

TEST(SilentLanesE2E, ASilentPortLeavesTheHostsOtherPortsAndABurstOfLocalChecksAnswered) {
    EchoDevice silentPort(INADDR_LOOPBACK, false);
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(silentPort.Bound());
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = "e2e-lanes";
    LinkedAgent agent(options);

    // One service of the host stops answering; its requests outnumber the worker threads.
    const int flood = jov::kDefaultMaxWorkerThreads + 44;
    ASSERT_EQ(agent.Server().Cmd("tests 10000 " + std::to_string(flood) + " 0 TEST-UDP " +
                                 SilentUdpParams("127.0.0.1", silentPort.Port())),
              "OK");
    // The same host's other service answers in its normal time, and so do the local checks.
    AskLiveAndLocal(agent, live, 10);

    // A burst of held local requests, as after an outage of the server link, all sent in
    // one write beside the silent port's backlog: every one waits its turn and is answered.
    const int burst = 20000;
    const std::string ini = agent.Dir().File("jov.ini");
    ASSERT_EQ(
        agent.Server().Cmd("tests 50000 " + std::to_string(burst) + " 0 TEST-FileExists " + ini),
        "OK");
    EXPECT_EQ(ExpectAnsweredOnce(agent, 50000, burst,
                                 [](const std::string& reply) {
                                     return jovtest::WithoutTargetLine(reply).starts_with("200\n");
                                 }),
              burst);

    silentPort.ComeBack();
    const std::string ip = NumberOfLoopback(1);
    EXPECT_EQ(ExpectAnsweredOnce(agent, 10000, flood, EchoOrTimeoutOf(ip)), flood);
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

// The request ceiling is short (the test-only setting): 1,600 requests to 16 devices that have
// stopped answering, each with a 3 s limit, wait far longer for the silent devices' threads
// than the ceiling. A request's time counts from its arrival, so one whose turn comes after
// its deadline gives its time-out answer at once: every request is answered about the ceiling
// after it was sent, not when the backlog drains (150 s at 32 threads of 3 s each).
TEST(SilentLanesE2E, RequestsQueuedBehindSilentDevicesAreAnsweredByTheirDeadline) {
    constexpr int kDevices = 16;
    constexpr int kPerDevice = 100;
    constexpr int kFirstLast = 40;  // the devices are 127.0.0.40 and on
    constexpr int kCeilingMs = 5000;
    // Far beyond the ceiling and the time the requests take to be sent and answered, far
    // below the backlog's time.
    constexpr auto kWithin = std::chrono::seconds(45);
    const auto silent = SilentDevices(kFirstLast, kDevices);
    LinkedAgent agent(WithRequestCeiling("e2e-lanes", kCeilingMs));

    const auto sent = std::chrono::steady_clock::now();
    for (int d = 0; d < kDevices; ++d) {
        ASSERT_EQ(agent.Server().Cmd("tests " + std::to_string(20000 + 1000 * d) + " " +
                                     std::to_string(kPerDevice) + " 0 TEST-UDP " +
                                     SilentUdpParams(DottedLoopback(kFirstLast + d),
                                                     silent[d]->Port(), 3000)),
                  "OK");
    }
    for (int d = 0; d < kDevices; ++d) {
        SCOPED_TRACE(d);
        const std::string ip = NumberOfLoopback(kFirstLast + d);
        EXPECT_EQ(ExpectAnsweredOnce(agent, 20000 + 1000 * d, kPerDevice,
                                     [&ip](const std::string& reply) {
                                         return reply == "201\n" + ip + "\n301\nTimeout\n0";
                                     }),
                  kPerDevice);
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, kWithin) << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                             << " s";
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

// How long each request to a hung or lossy service waits that gets no answer, how many each
// is asked (together more than the worker threads), and how soon the others are answered.
constexpr int kHalfAliveLimitMs = 3000;
constexpr int kPerHalfAlive = 70;
constexpr int kHalfAlivePatienceSeconds = 2;
// A lossy device is asked more: its quick answers free threads at once, and the requests
// that wait must still outnumber the threads.
constexpr int kPerLossy = 200;

// Each of ids first .. first+count-1 answered exactly once, by the target at 127.0.0.`last`.
int AnsweredOnceBy(LinkedAgent& agent, int first, int count, int last) {
    const std::string from = "201\n" + NumberOfLoopback(last) + "\n";
    return ExpectAnsweredOnce(agent, first, count,
                              [from](const std::string& reply) { return reply.starts_with(from); });
}

// Asks the services at 127.0.0.`first` and on `per` times each (ids 10000 + 1000 d, the
// request name and lines in asks[d]) beside a live device and the agent's own checks, each of
// which must be answered within 2 s; then every request must have been answered exactly once
// by its service.
void AskBesideLiveAndLocal(const std::string& prefix, const std::vector<std::string>& asks,
                           int per, int first) {
    EchoDevice live(INADDR_LOOPBACK, true);
    ASSERT_TRUE(live.Bound());
    LinkedAgent::Options options;
    options.NamePrefix = prefix;
    LinkedAgent agent(options);
    for (size_t d = 0; d < asks.size(); ++d) {
        ASSERT_EQ(agent.Server().Cmd("tests " + std::to_string(10000 + 1000 * d) + " " +
                                     std::to_string(per) + " 0 " + asks[d]),
                  "OK");
    }
    AskLiveAndLocal(agent, live, 10, kHalfAlivePatienceSeconds);
    for (size_t d = 0; d < asks.size(); ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(AnsweredOnceBy(agent, 10000 + 1000 * static_cast<int>(d), per,
                                 first + static_cast<int>(d)),
                  per);
    }
    EXPECT_EQ(agent.Server().Cmd("nothing 1 ^(jovcTestResults|GUISReply)"), "OK");
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

// Four services whose applications hang, asked the ways a server asks them: TCP with data,
// SMTP waiting for the banner, DNS over TCP.
TEST(SilentLanesE2E, FourHungServicesDelayNeitherLiveNorLocalRequests) {
    constexpr int kFirst = 40;  // the services are 127.0.0.40 and on
    const auto hung = ServicesAt<HungService>(kFirst, 4);
    if (HasFailure()) return;
    const std::string limit = std::to_string(kHalfAliveLimitMs);
    auto host = [&](int d) { return DottedLoopback(kFirst + d) + "\\n" + hung[d]->Port(); };
    AskBesideLiveAndLocal("e2e-hung",
                          {
                              "TEST-TCP " + host(0) + "\\n" + limit + "\\nping\\n10",
                              "TEST-TCP " + host(1) + "\\n" + limit + "\\nping\\n10",
                              "TEST-SMTP " + host(2) + "\\n" + limit + "\\n",
                              "TEST-DNS 0\\n" + host(3) + "\\n1\\n" + limit + "\\n1\\n1\\nexample.org",
                          },
                          kPerHalfAlive, kFirst);
}

TEST(SilentLanesE2E, FourDevicesAnsweringOneInTenDelayNeitherLiveNorLocalRequests) {
    constexpr int kFirst = 50;  // the devices are 127.0.0.50 and on
    const auto lossy = ServicesAt<LossyDevice>(kFirst, 4);
    if (HasFailure()) return;
    std::vector<std::string> asks;
    for (int d = 0; d < 4; ++d) {
        asks.push_back("TEST-UDP " + DottedLoopback(kFirst + d) + "\\n" + lossy[d]->Port() + "\\n" +
                       std::to_string(kHalfAliveLimitMs) + "\\n1\\nping\\n10");
    }
    AskBesideLiveAndLocal("e2e-lossy", asks, kPerLossy, kFirst);
}

// A slow link in front of a real SNMP agent: each datagram to the agent is held 2.5 s on its
// way, the answers come back at once. A request of 2 tries of 2 s times out on its first try
// and takes the late answer during its second.
class SlowLink {
public:
    SlowLink(int last, uint16_t agentPort) : agentPort_(agentPort) {
        fd_ = BoundUdpSocket(last, bound_, port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowLink() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
        for (const Leg& l : legs_) ::close(l.Upstream);
    }
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    bool Bound() const { return bound_; }
    std::string Port() const { return std::to_string(port_); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDelay{2500};
    struct Leg {  // one client's socket towards the agent
        sockaddr_in Client;
        int Upstream;
    };
    struct Held {
        Clock::time_point Due;
        size_t Leg;
        std::string Datagram;
    };

    size_t LegOf(const sockaddr_in& client) {
        for (size_t i = 0; i < legs_.size(); ++i) {
            if (legs_[i].Client.sin_port == client.sin_port &&
                legs_[i].Client.sin_addr.s_addr == client.sin_addr.s_addr) {
                return i;
            }
        }
        const int up = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in agent = LoopbackAddress(1);
        agent.sin_port = htons(agentPort_);
        ::connect(up, reinterpret_cast<sockaddr*>(&agent), sizeof agent);
        legs_.push_back({client, up});
        return legs_.size() - 1;
    }

    void Run() {
        std::deque<Held> held;
        char buf[4096];
        while (!stop_.load()) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (const Leg& l : legs_) fds.push_back({l.Upstream, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 10);
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n > 0) {
                    held.push_back({Clock::now() + kDelay, LegOf(from),
                                    std::string(buf, static_cast<size_t>(n))});
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) continue;
                const sockaddr_in& client = legs_[i - 1].Client;
                ::sendto(fd_, buf, static_cast<size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
            while (!held.empty() && held.front().Due <= Clock::now()) {
                ::send(legs_[held.front().Leg].Upstream, held.front().Datagram.data(),
                       held.front().Datagram.size(), 0);
                held.pop_front();
            }
        }
    }

    uint16_t agentPort_;
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    std::vector<Leg> legs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device behind a slow link answers every request, but only on its second try; beside it
// eight devices are dark. Its requests end with what they waited for, so it is served at the
// rate it answers: every one is answered "200" well within a short request ceiling, where a
// pool that judged it by its first try's time-out kept it in the slow lane and its backlog
// ran out the ceiling.
TEST(SilentLanesE2E, ADeviceThatAnswersOnItsSecondTryIsServedBesideDarkDevices) {
    constexpr int kDark = 8;
    constexpr int kPerDark = 40;
    constexpr int kPerSlow = 150;
    constexpr int kFirstDark = 61;  // the dark devices are 127.0.0.61 and on
    constexpr int kSlow = 60;
    constexpr int kCeilingMs = 30000;
    jov::test_support::SnmpdPeer snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Error();
    SlowLink slow(kSlow, snmpd.Port());
    ASSERT_TRUE(slow.Bound());
    const auto dark = SilentDevices(kFirstDark, kDark);
    LinkedAgent agent(WithRequestCeiling("e2e-late", kCeilingMs));

    // SNMPv2c GET of sysUpTime, 2000 ms x 2 tries.
    auto get = [](const std::string& host, const std::string& port) {
        return "TEST-SNMP3 " + host + "\\n" + port +
               "\\n2000\\n2\\n100\\n0\\n1\\npublic\\n0\\n\\n0\\n\\n\\n1.3.6.1.2.1.1.3.0\\n0";
    };
    for (int d = 0; d < kDark; ++d) {
        ASSERT_EQ(agent.Server().Cmd("tests " + std::to_string(10000 + 1000 * d) + " " +
                                     std::to_string(kPerDark) + " 0 " +
                                     get(DottedLoopback(kFirstDark + d), dark[d]->Port())),
                  "OK");
    }
    ASSERT_EQ(agent.Server().Cmd("tests 30000 " + std::to_string(kPerSlow) + " 0 " +
                                 get(DottedLoopback(kSlow), slow.Port())),
              "OK");
    const std::string from = "201\n" + NumberOfLoopback(kSlow) + "\n200\n";
    EXPECT_EQ(ExpectAnsweredOnce(agent, 30000, kPerSlow,
                                 [&from](const std::string& reply) {
                                     return reply.starts_with(from);
                                 }),
              kPerSlow);
    for (int d = 0; d < kDark; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(AnsweredOnceBy(agent, 10000 + 1000 * d, kPerDark, kFirstDark + d), kPerDark);
    }
    EXPECT_EQ(agent.Server().Cmd("errors"), "OK");
}

// How often each SMTP service is asked, and how long each reply may take.
constexpr int kPerSmtp = 60;
constexpr int kSmtpLimitMs = 2000;

// The most connections four SMTP services playing `script` held at once, each asked
// kPerSmtp times with a VRFY beside live and local requests.
int SmtpServicesPeak(const std::vector<std::vector<std::string>>& script, int first) {
    jovtest::ConnectionTally together;
    std::vector<std::unique_ptr<jovtest::ScriptedTcpService>> services;
    for (int d = 0; d < 4; ++d) {
        services.push_back(
            std::make_unique<jovtest::ScriptedTcpService>(first + d, script, &together));
        EXPECT_TRUE(services.back()->Bound()) << d;
    }
    std::vector<std::string> asks;
    for (int d = 0; d < 4; ++d) {
        asks.push_back("TEST-SMTP " + DottedLoopback(first + d) + "\\n" + services[d]->Port() +
                       "\\n" + std::to_string(kSmtpLimitMs) + "\\npostmaster@example.org");
    }
    AskBesideLiveAndLocal("e2e-smtp", asks, kPerSmtp, first);
    return together.Peak.load();
}

// Mail servers with a full queue greet, answer HELO and hang at VRFY, or send their greeting
// in two segments and hang: the replies that came first are not what the check waits for,
// so such services hold no more threads than services that hang at once.
TEST(SilentLanesE2E, SmtpServicesThatGreetAndThenHangTakeNoMoreThreadsThanHungOnes) {
    const int hung = SmtpServicesPeak({{}}, 70);
    const int afterHelo =
        SmtpServicesPeak({{"220 mail.example.org ESMTP\r\n"}, {"250 mail.example.org\r\n"}}, 74);
    const int splitGreeting =
        SmtpServicesPeak({{"220-mail.example.org ESMTP\r\n", "220 queue full, go on\r\n"}}, 78);
    // The same lanes hold them; the count of a moment may differ by a few.
    const int bound = hung + hung / 4 + 8;
    std::cout << "connections held at once: hung at once " << hung << ", after HELO " << afterHelo
              << ", after a greeting in two segments " << splitGreeting << "\n";
    EXPECT_LE(afterHelo, bound) << "hung at once: " << hung;
    EXPECT_LE(splitGreeting, bound) << "hung at once: " << hung;
}

}  // namespace
