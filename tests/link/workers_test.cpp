#include "link/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/message_codec.h"
#include "net/peer_answer.h"
#include "net/request_deadline.h"
#include "requests/registry.h"

namespace {

using jov::TActionRequestHeader;
using jov::TTestHostRec;
using jov::TTestRequestHeader;

std::string Header(int32_t id, int32_t value, const std::string& rest) {
    std::string h(9, '\0');
    std::memcpy(h.data(), &id, 4);
    h[4] = '\x7f';
    std::memcpy(h.data() + 5, &value, 4);
    return h + rest;
}

TEST(ParseTestRequest, ReadsTheBinaryHeader) {
    struct Case {
        std::string Params;
        int32_t Code;
        int32_t Id;
        int32_t Value;
        std::string Name;
        std::string Left;
    };
    const Case cases[] = {
        // An id whose bytes hold LF (0x0A) does not end the name early.
        {Header(0x0A0A0A0A, -5, "TEST-Ping\nhost\n"), 0, 0x0A0A0A0A, -5, "TEST-Ping", "host\n"},
        {Header(7, 0, "  TEST-CPUs \r\nx"), 165, 7, 0, "TEST-CPUs", "x"},
        {Header(7, 0, "TEST-TextLog3\n"), 37, 7, 0, "TEST-TextLog3", ""},
        {Header(8, 1, "TEST-Nope\np"), -1, 8, 1, "TEST-Nope", "p"},
        {Header(8, 1, "TEST_CISCO\np"), 74, 8, 1, "TEST_CISCO", "p"},
        {Header(8, 1, "TEST_Other\np"), -2, 8, 1, "TEST_Other", Header(8, 1, "TEST_Other\np")},
        // Without LF the name is the rest, at most 100 bytes.
        {Header(9, 0, "TEST-UNC"), 10, 9, 0, "TEST-UNC", ""},
        {Header(9, 0, "TEST-" + std::string(120, 'a') + "\nz"), -1, 9, 0,
         "TEST-" + std::string(95, 'a'), std::string(24, 'a') + "\nz"},
    };
    for (const Case& c : cases) {
        std::string params = c.Params;
        const TTestRequestHeader h = jov::ParseTestRequest(params);
        EXPECT_EQ(h.Code, c.Code) << c.Name;
        EXPECT_EQ(h.RequestId, c.Id) << c.Name;
        EXPECT_EQ(h.ReqValue, c.Value) << c.Name;
        EXPECT_EQ(h.TestName, c.Name);
        EXPECT_EQ(params, c.Left) << c.Name;
    }
}

TEST(ParseTestRequest, FewerThanTwelveBytesIsNoTestRequest) {
    std::string params = Header(1, 2, "TE");
    EXPECT_EQ(params.size(), 11u);
    EXPECT_EQ(jov::ParseTestRequest(params).Code, -2);
    EXPECT_EQ(params.size(), 11u);
}

TEST(ParseActionRequest, ReadsSixLines) {
    std::string params = "1\n2\n3\n my label \n1\nACT-Syslog\nhost\n514\n";
    TActionRequestHeader h = jov::ParseActionRequest(params);
    EXPECT_EQ(h.Code, 15);
    EXPECT_EQ(h.Number1, 1);
    EXPECT_EQ(h.Number2, 2);
    EXPECT_EQ(h.Number3, 3);
    EXPECT_EQ(h.ActionLabel, "my label");
    EXPECT_TRUE(h.Flag);
    EXPECT_EQ(params, "host\n514\n");

    params = "1\n2\n3\nl\n0\nACT-Unknown\nrest";
    h = jov::ParseActionRequest(params);
    EXPECT_EQ(h.Code, -1);
    EXPECT_FALSE(h.Flag);
    EXPECT_EQ(params, "rest");

    for (std::string bad : {"1\nx\n3\nl\n0\nACT-Syslog\n", "1\n2\n3\nl\n0\nSyslog\n"}) {
        const std::string before = bad;
        EXPECT_EQ(jov::ParseActionRequest(bad).Code, -2) << before;
        EXPECT_EQ(bad, before);
    }
}

TEST(ResultMessages, HaveTheirExactBytes) {
    const std::string r = "201\n167772161\n200\n12\n";
    const std::string expected = std::string("jovcTestResults\n") + std::string("\x01\0\0\0", 4) +
                                 std::string(1, static_cast<char>(r.size())) +
                                 std::string(3, '\0') + std::string("\x2A\0\0\0", 4) + r + "\n\r";
    EXPECT_EQ(jov::BuildTestResult(42, 167772161u, "200\n12\n"), expected);
    EXPECT_EQ(jov::BuildTestResult(-1, 0, "301\nx").substr(16),
              std::string("\x01\0\0\0\x05\0\0\0\xff\xff\xff\xff", 12) + "301\nx\n\r");

    TActionRequestHeader a;
    a.Number1 = 1;
    a.Number2 = -2;
    a.Number3 = 3;
    a.ActionLabel = "lbl";
    a.Flag = true;
    EXPECT_EQ(jov::BuildActionResult(a, "200\nOk"), "jovcActionRes\n1\n1\n-2\n3\nlbl\n200\nOk\n\r");
    EXPECT_EQ(jov::BuildServiceResult(5, 6, "500\nnot implemented"),
              "GUISReply\n5\n6\n500\nnot implemented\n\r");
}

// Records what the workers hand over and lets a test wait for it.
class RecordingHost : public jov::IWorkerHost {
public:
    void QueueResult(std::string message) override {
        std::lock_guard<std::mutex> guard(lock_);
        results_.push_back(std::move(message));
    }
    void RunService(std::string_view word, std::string& reply, const std::string& params) override {
        if (word == "Echo") reply = "200\n" + params;
    }
    void SyncStatus(int32_t running, const std::string& line) override {
        std::lock_guard<std::mutex> guard(lock_);
        counts_.push_back(running);
        if (!line.empty()) lines_.push_back(line);
        changed_.notify_all();
    }
    // Waits until `n` console lines were reported.
    bool WaitLines(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return lines_.size() >= n; });
    }
    std::vector<std::string> Results() {
        std::lock_guard<std::mutex> guard(lock_);
        return results_;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> results_;
    std::vector<std::string> lines_;
    std::vector<int32_t> counts_;
};

TEST(TestThread, RunsTheHandlerOnABigStackAndQueuesTheResult) {
    RecordingHost host;
    TTestRequestHeader header;
    header.Code = 0;
    header.RequestId = 77;
    header.ReqValue = 1234;
    header.TestName = "TEST-Ping";
    size_t stackSize = 0;
    int32_t seenValue = 0, seenCaps = -1;
    std::string seenParams;
    auto handler = [&](std::string& reply, const std::string& params, TTestHostRec& rec) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stackSize);
        pthread_attr_destroy(&attr);
        seenValue = rec.ReqValue;
        seenCaps = rec.TestCaps;
        seenParams = params;
        rec.HostIP = 167772161;  // 10.0.0.1
        reply = "200\n5\n";
    };
    EXPECT_EQ(jov::TTestThread::Start(host, header, "10.0.0.1\n", handler), "");
    ASSERT_TRUE(host.WaitLines(1));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_GE(stackSize, 4u * 1024 * 1024);
    EXPECT_EQ(seenValue, 1234);
    EXPECT_EQ(seenCaps, 0);
    EXPECT_EQ(seenParams, "10.0.0.1\n");
    ASSERT_EQ(host.Results().size(), 1u);
    EXPECT_EQ(host.Results()[0], jov::BuildTestResult(77, 167772161u, "200\n5\n"));
    EXPECT_EQ(host.Lines()[0], "Ping test .. done");
}

TEST(TestThread, ErrorsAndEmptyRepliesSendNothing) {
    RecordingHost host;
    TTestRequestHeader header;
    header.Code = 166;
    header.TestName = "TEST-DiskSpaceS";
    jov::TTestThread::Start(host, header, "", [](std::string&, const std::string&, TTestHostRec&) {
        throw std::runtime_error("probe failed");
    });
    jov::TTestThread::Start(host, header, "",
                            [](std::string&, const std::string&, TTestHostRec&) {});
    header.Code = 21;
    jov::TTestThread::Start(host, header, "",
                            [](std::string& r, const std::string&, TTestHostRec& rec) {
                                rec.TestCaps = 0;
                                r = "301\nFile doesn`t exist";
                            });
    ASSERT_TRUE(host.WaitLines(3));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(5)));
    const auto lines = host.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Drive space (SNMP) test .. probe failed"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Drive space (SNMP) test .. "), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Compare files test .. error"), lines.end());
    ASSERT_EQ(host.Results().size(), 1u);
    EXPECT_EQ(host.Results()[0].substr(28), "301\nFile doesn`t exist\n\r");
}

TEST(ActionAndServiceThreads, WrapTheirReplies) {
    RecordingHost host;
    TActionRequestHeader a;
    a.Code = 15;
    a.Number1 = 4;
    a.Number2 = 5;
    a.Number3 = 6;
    a.ActionLabel = "notify";
    jov::TActionThread::Start(
        host, a, "p\n", [](std::string& r, const std::string& params) { r = "200\n" + params; });
    jov::TServiceThread::Start(host, 9, 3, "Echo\nline\n");
    jov::TServiceThread::Start(host, 10, 0, "NoSuchWord\n");
    ASSERT_TRUE(host.WaitLines(3));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_EQ(jov::RunningWorkers(), 0);
    auto results = host.Results();
    std::sort(results.begin(), results.end());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], "GUISReply\n10\n0\n500\nnot implemented\n\r");
    EXPECT_EQ(results[1], "GUISReply\n9\n3\n200\nline\n\n\r");
    EXPECT_EQ(results[2], "jovcActionRes\n0\n4\n5\n6\nnotify\n200\np\n\n\r");
    auto lines = host.Lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Service request .. done",
                                               "Service request .. not implemented",
                                               "notify action .. done"}));
}

TEST(Workers, AFloodRunsOnBoundedThreadsInArrivalOrderAndTheOverflowIsAnswered) {
    // Requests without a row share one key; here it may use both threads, and three
    // requests of this size may wait.
    jov::TWorkerLimits limits = jov::ShareLimits(2, 3 * jov::WaitingCost(1));
    limits.KeyThreads = 2;
    limits.KeyWaiting = limits.MaxWaiting;
    jov::SetWorkerLimits(limits);
    RecordingHost host;
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int32_t running = 0, mostRunning = 0;
    std::vector<int32_t> started;
    auto handler = [&](std::string& reply, const std::string& params, TTestHostRec&) {
        std::unique_lock<std::mutex> guard(lock);
        started.push_back(std::stoi(params));
        mostRunning = std::max(mostRunning, ++running);
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
        --running;
        reply = "200\n" + params;
    };
    TTestRequestHeader header;
    header.Code = 0;
    std::vector<std::string> errors;
    for (int32_t id = 1; id <= 6; ++id) {
        header.RequestId = id;
        errors.push_back(jov::TTestThread::Start(host, header, std::to_string(id), handler));
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return started.size() == 2; }));
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(host.WaitLines(5));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
    jov::SetWorkerLimits(jov::DefaultWorkerLimits());

    EXPECT_EQ(errors, (std::vector<std::string>{"", "", "", "", "", "Too many requests waiting"}));
    EXPECT_EQ(mostRunning, 2);
    ASSERT_EQ(started.size(), 5u);
    // The two first ran at once; then the waiting ones. Two threads take those up side by
    // side, so the order their handlers begin in is not fixed, only that all three ran.
    std::vector<int32_t> waited(started.begin() + 2, started.end());
    std::sort(waited.begin(), waited.end());
    EXPECT_EQ(waited, (std::vector<int32_t>{3, 4, 5}));
    auto results = host.Results();
    ASSERT_EQ(results.size(), 6u);
    // The refused request is answered at once, not left without a reply.
    EXPECT_EQ(results[0], jov::BuildTestResult(6, 0, "300\nToo many requests waiting"));
    std::sort(results.begin() + 1, results.end());
    for (int32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(results[id], jov::BuildTestResult(id, 0, "200\n" + std::to_string(id)));
    }
    EXPECT_EQ(jov::RunningWorkers(), 0);
}

TEST(RequestKey, IsTheServiceOfTheHostOnTheRowsTargetLineOrTheLocalRequestsKind) {
    auto test = [](const char* name) { return jov::FindRequest(jov::TRequestKind::Test, name); };
    auto action = [](const char* name) {
        return jov::FindRequest(jov::TRequestKind::Action, name);
    };
    auto service = [](const char* word) {
        return jov::FindRequest(jov::TRequestKind::Service, word);
    };
    struct Case {
        const jov::TRequestRow* Row;
        std::string Params;
        int Skip;
        std::string Key;
    };
    const Case cases[] = {
        {test("TEST-UDP"), " 10.0.0.9 \n161\n", 0, "@10.0.0.9/udp:161"},
        // One device named five ways is one host.
        {test("TEST-UDP"), "127.0.0.20\n161\n", 0, "@127.0.0.20/udp:161"},
        {test("TEST-UDP"), "::ffff:127.0.0.20\n161\n", 0, "@127.0.0.20/udp:161"},
        {test("TEST-UDP"), "2130706452\n161\n", 0, "@127.0.0.20/udp:161"},
        {test("TEST-UDP"), "127.20\n161\n", 0, "@127.0.0.20/udp:161"},
        {test("TEST-UDP"), "127.0.0.20::ipv4\n161\n", 0, "@127.0.0.20/udp:161"},
        // Names stay as they are written; IPv6 texts are written one way.
        {test("TEST-TCP"), "Core-SW1.Example.NET:8080\n22\n", 0, "@core-sw1.example.net/tcp:22"},
        {test("TEST-TCP"), "\\\\fileserver::ipv4\n80\n", 0, "@fileserver/tcp:80"},
        {test("TEST-TCP"), "FE80:0::1\n443\n", 0, "@fe80::1/tcp:443"},
        {test("TEST-TCP"), "10.0.0.1 x\n443\n", 0, "@10.0.0.1 x/tcp:443"},
        // Two ports of one host are two services; TCP and UDP on one port are two as well,
        // and SNMP on its port is that UDP service.
        {test("TEST-TCP"), "10.0.0.9\n53\n", 0, "@10.0.0.9/tcp:53"},
        {test("TEST-UDP"), "10.0.0.9\n53\n", 0, "@10.0.0.9/udp:53"},
        {test("TEST-SNMP3"), "10.0.0.9\n161\n1000\n", 0, "@10.0.0.9/udp:161"},
        {test("TEST-SNMP3"), "10.0.0.9\n\n1000\n", 0, "@10.0.0.9/udp:161"},
        {test("TEST-SNMP3"), "10.0.0.9\n1161\n1000\n", 0, "@10.0.0.9/udp:1161"},
        // Without a port line the request kind is the service.
        {test("TEST-TCP"), "10.0.0.9\nnot a port\n", 0, "@10.0.0.9/TEST-TCP"},
        {test("TEST-TCP"), "", 0, "@/TEST-TCP"},
        {test("TEST-Ping"), "1\n10.0.0.7\n1000\n", 0, "@10.0.0.7/TEST-Ping"},
        {test("TEST-Memory"), "0\n0\n10.0.0.5\n161\n", 0, "@10.0.0.5/udp:161"},
        // Each protocol test on its own port line, with the transport and default port of its
        // protocol: two SMTP ports of one host are two services.
        {test("TEST-SMTP"), "10.0.0.25\n25\n5000\n\n", 0, "@10.0.0.25/tcp:25"},
        {test("TEST-SMTP"), "10.0.0.25\n587\n5000\n\n", 0, "@10.0.0.25/tcp:587"},
        {test("TEST-SMTP"), "10.0.0.25\n\n5000\n", 0, "@10.0.0.25/tcp:25"},
        {test("TEST-DNS"), "0\n10.0.0.53\n53\n0\n2000\n", 0, "@10.0.0.53/udp:53"},
        {test("TEST-DNS"), "0\n10.0.0.53\n53\n1\n2000\n", 0, "@10.0.0.53/tcp:53"},
        {test("TEST-DNS"), "0\n10.0.0.53\n5353\n0\n2000\n", 0, "@10.0.0.53/udp:5353"},
        {test("TEST-RADIUS"), "10.0.0.18\n1812\n3\n", 0, "@10.0.0.18/udp:1812"},
        {test("TEST-RADIUS"), "10.0.0.18\n1645\n3\n", 0, "@10.0.0.18/udp:1645"},
        {test("TEST-DICOM"), "10.0.0.104\n11112\n3000\n", 0, "@10.0.0.104/tcp:11112"},
        {test("TEST-NTP"), "10.0.0.123\n123\n2000\n1\n", 0, "@10.0.0.123/udp:123"},
        {test("TEST-ipmi"), "0\n10.0.0.62\n623\nadmin\n", 0, "@10.0.0.62/udp:623"},
        {test("TEST-ipmiPing"), "0\n10.0.0.62\n1623\n1000\n", 0, "@10.0.0.62/udp:1623"},
        // The data-sending action over the transport its line 3 picks ("0" is TCP).
        {action("ACT-TCPUDPsend"), "10.0.0.7\n9000\n0\ndata\n", 0, "@10.0.0.7/tcp:9000"},
        {action("ACT-TCPUDPsend"), "10.0.0.7\n9000\n1\ndata\n", 0, "@10.0.0.7/udp:9000"},
        // The device rows and the interface status test reach the SNMP agent of their target
        // lines, like the other SNMP rows: one agent, one key.
        {test("TEST_CISCO"), "0\n10.0.0.6\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST_CISCO"), "0\n10.0.0.6\n1161\n", 0, "@10.0.0.6/udp:1161"},
        {test("TEST-SNMP3"), "10.0.0.6\n1161\n", 0, "@10.0.0.6/udp:1161"},
        {test("TEST_JUNIPER"), "2\n10.0.0.6\n161\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST-NETAPP"), "1\n10.0.0.6\n161\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST_UPS"), "10.0.0.6\n161\n1000\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST-SYN"), "10.0.0.6\n161\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST-QNAP"), "10.0.0.6\n161\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST-BigIP"), "10.0.0.6\n161\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST-NScaler"), "10.0.0.6\n161\n", 0, "@10.0.0.6/udp:161"},
        {test("TEST-NIS"), "10.0.0.6\n161\n", 0, "@10.0.0.6/udp:161"},
        // Service requests count their lines after the service word.
        {service("TEST-DNS"), "TEST-DNS\n0\n10.0.0.53\n53\n", 1, "@10.0.0.53/udp:53"},
        {service("TEST-DNS"), "TEST-DNS\n0\n10.0.0.53\n53\n1\n", 1, "@10.0.0.53/tcp:53"},
        {service("GetInterfacesTraffic"), "GetInterfacesTraffic\n3\n10.0.0.3\n161\n", 1,
         "@10.0.0.3/udp:161"},
        // The host information reaches its host only over SNMP; its second page never.
        {service("getsysinfo1"), "getsysinfo1\n1\n10.0.0.4\n161\n", 1, "@10.0.0.4/udp:161"},
        {service("getsysinfo1"), "getsysinfo1\n0\n10.0.0.4\n", 1, "=getsysinfo1"},
        {service("getsysinfo2"), "getsysinfo2\n1\n127.0.0.3\n", 1, "=getsysinfo2"},
        // A UNC path reaches its file server; a local path is this host's.
        {test("TEST-UNC"), "\\\\Files01\\share\\dir\n", 0, "@files01/tcp:445"},
        {test("TEST-UNC"), "\\\\10.0.0.8\n", 0, "@10.0.0.8/tcp:445"},
        {test("TEST-FileExists"), "\\\\files01\\share\\a.txt\n", 0, "@files01/tcp:445"},
        {test("TEST-FileCompare"), "0\n\\\\files01\\s\\a\n/tmp/b\n", 0, "@files01/tcp:445"},
        {service("TEST-FileHash"), "TEST-FileHash\n\\\\files01\\s\\a\n", 1, "@files01/tcp:445"},
        {test("TEST-UNC"), "/mnt/data\n", 0, "=TEST-UNC"},
        {test("TEST-FileExists"), "/etc/hostname\n", 0, "=TEST-FileExists"},
        // Local requests are keyed by their kind; requests without a row share one key.
        {test("TEST-CPU"), "10.0.0.9\n", 0, "=TEST-CPU"},
        {test("TEST-ShellScript"), "sleep 12\n", 0, "=TEST-ShellScript"},
        {service("GetInfo"), "GetInfo\n", 1, "=GetInfo"},
        {nullptr, "10.0.0.9\n", 0, "="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jov::RequestKey(c.Row, c.Params, c.Skip), c.Key) << c.Params;
    }
    // A host line of any length gives a key of bounded length.
    EXPECT_EQ(jov::RequestKey(test("TEST-TCP"), std::string(1 << 20, 'h')).size(),
              std::string("@/TEST-TCP").size() + 255);
}

// The key names the port the handler will use: the handlers keep the low 16 bits of a port
// line, so a line above 65535 (or below 0) keys on those, and one that comes out as 0 keys
// like the line "0" (the syslog action sends there to its default port). The SNMP actions key
// on the port they send to, not on a community line.
TEST(RequestKey, APortLineKeysThePortItsHandlerUses) {
    auto test = [](const char* name) { return jov::FindRequest(jov::TRequestKind::Test, name); };
    auto action = [](const char* name) {
        return jov::FindRequest(jov::TRequestKind::Action, name);
    };
    struct Case {
        const jov::TRequestRow* Row;
        std::string Params;
        std::string Key;
    };
    const Case cases[] = {
        {test("TEST-SMTP"), "10.0.0.25\n66123\n5000\n\n", "@10.0.0.25/tcp:587"},
        {test("TEST-SMTP"), "10.0.0.25\n65536\n5000\n\n", "@10.0.0.25/tcp:25"},
        {test("TEST-TCP"), "10.0.0.9\n65558\n1000\n", "@10.0.0.9/tcp:22"},
        {test("TEST-TCP"), "10.0.0.9\n-65514\n1000\n", "@10.0.0.9/tcp:22"},
        {test("TEST-TCP"), "10.0.0.9\n65536\n1000\n", "@10.0.0.9/TEST-TCP"},
        {test("TEST-UDP"), "10.0.0.9\n131233\n1000\n", "@10.0.0.9/udp:161"},
        {test("TEST-UDP"), "10.0.0.9\n-1\n1000\n", "@10.0.0.9/udp:65535"},
        {test("TEST-DNS"), "0\n10.0.0.53\n65589\n0\n2000\n", "@10.0.0.53/udp:53"},
        {test("TEST-DNS"), "0\n10.0.0.53\n65589\n1\n2000\n", "@10.0.0.53/tcp:53"},
        {test("TEST-RADIUS"), "10.0.0.18\n67348\n3\n", "@10.0.0.18/udp:1812"},
        {test("TEST-NTP"), "10.0.0.123\n65659\n2000\n1\n", "@10.0.0.123/udp:123"},
        {test("TEST-DICOM"), "10.0.0.104\n76648\n3000\n", "@10.0.0.104/tcp:11112"},
        {test("TEST-ipmi"), "0\n10.0.0.62\n67159\nadmin\n", "@10.0.0.62/udp:1623"},
        {test("TEST-SNMP3"), "10.0.0.9\n66697\n1000\n", "@10.0.0.9/udp:1161"},
        {test("TEST_CISCO"), "0\n10.0.0.6\n66697\n", "@10.0.0.6/udp:1161"},
        {action("ACT-Syslog"), "10.0.0.7\n65536\n1\n5\nhi\n", "@10.0.0.7/udp:514"},
        {action("ACT-TCPUDPsend"), "10.0.0.7\n74536\n0\ndata\n", "@10.0.0.7/tcp:9000"},
        {action("ACT-SNMPSet"), "10.0.0.6\n1161\n1.3.6.1.2.1.1.5.0\nx\n0\n0\n", "@10.0.0.6/udp:161"},
        {action("ACT-SNMPTrap"), "10.0.0.6\n1162\n\n1.3.6.1.4.1.9\n6\n1\n1.3.6.1.4.1.9.1\nv\n4\n",
         "@10.0.0.6/udp:162"},
        {action("ACT-SNMPTrap"), "10.0.0.6\npublic\n\n1.3.6.1.4.1.9\n6\n1\n1.3.6.1.4.1.9.1\nv\n4\n66698\n",
         "@10.0.0.6/udp:1162"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.Row, nullptr) << c.Params;
        EXPECT_EQ(jov::RequestKey(c.Row, c.Params), c.Key) << c.Row->Name << " " << c.Params;
    }
}

// Handlers of two kinds of target: one that never answers (they wait until released) and
// one that answers at once.
class SilentAndLive {
public:
    jov::TTestHandlerFn Silent() {
        return [this](std::string& reply, const std::string& params, TTestHostRec&) {
            std::unique_lock<std::mutex> guard(lock_);
            silentStarted_.push_back(std::stoi(jov::GetLine(params, 3, true)));
            changed_.wait_for(guard, std::chrono::seconds(30), [&] { return released_; });
            reply = "301\nTimeout\n0";
        };
    }
    jov::TTestHandlerFn Live() {
        return [this](std::string& reply, const std::string&, TTestHostRec&) {
            std::lock_guard<std::mutex> guard(lock_);
            ++liveRan_;
            changed_.notify_all();
            reply = "200\n1\n";
        };
    }
    bool WaitLive(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return liveRan_ >= n; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<int32_t> SilentStarted() {
        std::lock_guard<std::mutex> guard(lock_);
        return silentStarted_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
    int liveRan_ = 0;
    std::vector<int32_t> silentStarted_;
};

TEST(Workers, ASilentTargetHoldsOnlyItsShareAndTheOthersRunBesideIt) {
    // One thread per key, none borrowed; silent and new targets may use them all.
    jov::TWorkerLimits limits = jov::ShareLimits(4, 100 * jov::WaitingCost(16));
    limits.Reserve = limits.MaxThreads;
    limits.SilentThreads = limits.NewThreads = limits.MaxThreads;
    jov::SetWorkerLimits(limits);
    RecordingHost host;
    SilentAndLive handlers;
    TTestRequestHeader udp;
    udp.Code = 33;
    udp.Row = jov::FindRequest(jov::TRequestKind::Test, "TEST-UDP");
    // More requests to the silent target than there are threads.
    for (int32_t id = 1; id <= 6; ++id) {
        udp.RequestId = id;
        EXPECT_EQ(jov::TTestThread::Start(host, udp, "10.0.0.9\n161\n" + std::to_string(id) + "\n",
                                          handlers.Silent()),
                  "");
    }
    udp.RequestId = 7;
    EXPECT_EQ(jov::TTestThread::Start(host, udp, "10.0.0.1\n161\n9\n", handlers.Live()), "");
    TTestRequestHeader local;
    local.Code = 5;
    local.RequestId = 8;
    local.Row = jov::FindRequest(jov::TRequestKind::Test, "TEST-FileExists");
    EXPECT_EQ(jov::TTestThread::Start(host, local, "/etc/hostname\n", handlers.Live()), "");
    jov::TServiceThread::Start(host, 9, 0, "Echo\nlocal\n");

    // The live and the local request are answered while the silent target still holds on.
    const bool othersRan = handlers.WaitLive(2);
    handlers.Release();
    EXPECT_TRUE(othersRan);
    ASSERT_TRUE(host.WaitLines(9));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
    jov::SetWorkerLimits(jov::DefaultWorkerLimits());

    // One thread for the silent target: its requests ran one after another, in arrival order.
    EXPECT_EQ(handlers.SilentStarted(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    auto results = host.Results();
    ASSERT_EQ(results.size(), 9u);
    std::sort(results.begin(), results.end());
    EXPECT_EQ(std::adjacent_find(results.begin(), results.end()), results.end());
}

// A long series beside devices never seen: once its first request has its first reply, the
// rest of the series starts without waiting for that request to end.
TEST(Workers, AFirstReplyStartsTheRestOfASeriesBesideNewSilentDevices) {
    jov::SetWorkerLimits(jov::ShareLimits(8, 100 * jov::WaitingCost(32)));  // new lane: 2
    RecordingHost host;
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int pingsStarted = 0;
    auto hold = [&](std::string& reply, const std::string&, TTestHostRec&) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return release; });
        reply = "301\nTimeout\n0";
    };
    auto series = [&](std::string& reply, const std::string&, TTestHostRec&) {
        // The series goes on answering: its first two replies.
        jov::NotePeerAnswered();
        jov::NotePeerAnswered();
        std::unique_lock<std::mutex> guard(lock);
        ++pingsStarted;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return release; });
        reply = "200\n1\n";
    };
    TTestRequestHeader udp;
    udp.Code = 33;
    udp.Row = jov::FindRequest(jov::TRequestKind::Test, "TEST-UDP");
    for (int32_t id = 1; id <= 2; ++id) {
        udp.RequestId = id;
        EXPECT_EQ(jov::TTestThread::Start(host, udp, "10.0.0.9\n161\n", hold), "");
    }
    TTestRequestHeader ping;
    ping.Code = 0;
    ping.Row = jov::FindRequest(jov::TRequestKind::Test, "TEST-Ping");
    for (int32_t id = 3; id <= 5; ++id) {
        ping.RequestId = id;
        EXPECT_EQ(jov::TTestThread::Start(host, ping, "0\n10.0.0.1\n1000\n32\n20\n", series), "");
    }
    bool allStarted = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        allStarted =
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return pingsStarted == 3; });
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(allStarted) << pingsStarted << " of 3 started before the others ended";
    ASSERT_TRUE(host.WaitLines(5));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
    jov::SetWorkerLimits(jov::DefaultWorkerLimits());
    EXPECT_EQ(host.Results().size(), 5u);
}

// A dark host's ping series ends "200" with the host reported dead: without a word from the
// host for a second it is a silent target all the same, and such hosts share the silent lane
// however many there are, while a live host and the agent's own checks keep their threads.
TEST(Workers, DarkHostsReportedDeadInAnOkReplyShareTheSilentLane) {
    jov::SetWorkerLimits(jov::ShareLimits(8, 100 * jov::WaitingCost(32)));  // silent lane: 1
    RecordingHost host;
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int held = 0, mostHeld = 0, liveDone = 0;
    auto deadSeries = [](std::string& reply, const std::string&, TTestHostRec&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jov::kSilentAfterMs + 50));
        reply = "200\n0\n0\n0\n0\n0\n";
    };
    auto heldDeadSeries = [&](std::string& reply, const std::string&, TTestHostRec&) {
        std::unique_lock<std::mutex> guard(lock);
        mostHeld = std::max(mostHeld, ++held);
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return release; });
        --held;
        reply = "200\n0\n0\n0\n0\n0\n";
    };
    auto live = [&](std::string& reply, const std::string&, TTestHostRec&) {
        jov::NotePeerAnswered();
        std::lock_guard<std::mutex> guard(lock);
        ++liveDone;
        changed.notify_all();
        reply = "200\n1\n";
    };
    TTestRequestHeader ping;
    ping.Code = 0;
    ping.Row = jov::FindRequest(jov::TRequestKind::Test, "TEST-Ping");
    const char* dark[] = {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4"};
    int32_t id = 0;
    for (const char* h : dark) {
        ping.RequestId = ++id;
        EXPECT_EQ(jov::TTestThread::Start(host, ping, std::string("0\n") + h + "\n1000\n32\n1\n",
                                          deadSeries),
                  "");
    }
    ASSERT_TRUE(host.WaitLines(4));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
    // Now the site stays dark: more series to each host than the pool has threads.
    for (int round = 0; round < 3; ++round) {
        for (const char* h : dark) {
            ping.RequestId = ++id;
            EXPECT_EQ(jov::TTestThread::Start(host, ping,
                                              std::string("0\n") + h + "\n1000\n32\n1\n",
                                              heldDeadSeries),
                      "");
        }
    }
    ping.RequestId = ++id;
    EXPECT_EQ(jov::TTestThread::Start(host, ping, "0\n10.9.1.1\n1000\n32\n1\n", live), "");
    TTestRequestHeader local;
    local.Code = 5;
    local.RequestId = ++id;
    local.Row = jov::FindRequest(jov::TRequestKind::Test, "TEST-FileExists");
    EXPECT_EQ(jov::TTestThread::Start(host, local, "/etc/hostname\n", live), "");
    bool othersRan = false;
    int mostHeldWhileDark = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        // The live and local requests end, and the silent lane's one thread has a dark series.
        othersRan = changed.wait_for(guard, std::chrono::seconds(10),
                                     [&] { return liveDone == 2 && held >= 1; });
        mostHeldWhileDark = mostHeld;
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(othersRan) << liveDone << " of the live and local requests ran beside the dark site, "
                           << mostHeldWhileDark << " dark series held";
    EXPECT_EQ(mostHeldWhileDark, 1) << "dark hosts held more than the silent lane's one thread";
    ASSERT_TRUE(host.WaitLines(id));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(30)));
    jov::SetWorkerLimits(jov::DefaultWorkerLimits());
    EXPECT_EQ(host.Results().size(), static_cast<size_t>(id));
}


namespace deadline_from_arrival {

std::mutex gSeenLock;
std::vector<int64_t> gSeenLeftMs;

// A request whose handler notes the time its deadline leaves it.
void NoteTimeLeft(std::string& reply, const std::string&, TTestHostRec&) {
    const jov::TRequestDeadline* deadline = jov::CurrentRequestDeadline();
    std::lock_guard<std::mutex> guard(gSeenLock);
    gSeenLeftMs.push_back(deadline ? deadline->LeftMs() : -1);
    reply = "200\n";
}
constexpr jov::TRequestRow kNoteRow =
    jov::TestRow("TEST-NoteTimeLeft", 990, &NoteTimeLeft, jov::TRequestGate{});

// Runs the service word "Note" as the agent runs a service: through its row.
class NotingHost : public RecordingHost {
public:
    void RunService(std::string_view word, std::string& reply, const std::string& params) override {
        if (word == "Note") jov::RunRequest(kNoteRow, reply, params);
    }
};

// Holds a worker thread with a test request until released, so that others queue behind it.
class ThreadHolder {
public:
    jov::TTestHandlerFn Handler() {
        return [this](std::string& reply, const std::string&, TTestHostRec&) {
            std::unique_lock<std::mutex> guard(lock_);
            started_ = true;
            changed_.notify_all();
            changed_.wait_for(guard, std::chrono::seconds(20), [this] { return release_; });
            reply = "200\n";
        };
    }
    // Starts the holding request and waits until it runs; false when it never did.
    bool Hold(jov::IWorkerHost& host) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            started_ = release_ = false;
        }
        TTestRequestHeader local;
        local.Code = 0;
        if (!jov::TTestThread::Start(host, local, "", Handler()).empty()) return false;
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return started_; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        release_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false, release_ = false;
};

}  // namespace deadline_from_arrival

// A request that waits for a worker has only the rest of its time when its turn comes: its
// deadline counts from its arrival, for tests, actions and service requests alike, and a
// request that waited all of it ends at once. The clock is the runner's injected one.
TEST(Workers, ARequestsDeadlineCountsFromItsArrivalNotFromItsStart) {
    using namespace deadline_from_arrival;
    std::atomic<int64_t> nowMs{0};
    jov::SetRequestDeadlineClock([&nowMs] {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
               std::chrono::milliseconds(nowMs.load());
    });
    jov::TWorkerLimits limits = jov::ShareLimits(1, 1 << 20);
    limits.KeyThreads = 1;
    limits.KeyWaiting = limits.MaxWaiting;
    jov::SetWorkerLimits(limits);
    {
        std::lock_guard<std::mutex> guard(gSeenLock);
        gSeenLeftMs.clear();
    }

    NotingHost host;
    // Holds the one thread while the others wait behind it.
    ThreadHolder holder;
    auto viaRow = [](std::string& reply, const std::string& params, TTestHostRec& rec) {
        jov::RunRequest(kNoteRow, reply, params, rec);
    };
    auto actionViaRow = [](std::string& reply, const std::string& params) {
        jov::RunRequest(kNoteRow, reply, params);
    };
    TTestRequestHeader test;
    test.Code = 0;
    TActionRequestHeader action;
    action.ActionLabel = "note";

    struct Round {
        int64_t WaitMs;    // how long the requests wait behind the blocker
        int64_t LeftMs;    // what each must have left when it runs
    };
    const Round rounds[] = {{0, jov::kRequestWaitCeilingMs},
                            {400000, jov::kRequestWaitCeilingMs - 400000},
                            {jov::kRequestWaitCeilingMs + 1000, 0}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.WaitMs);
        const size_t linesBefore = host.Lines().size();
        ASSERT_TRUE(holder.Hold(host));
        ASSERT_EQ(jov::TTestThread::Start(host, test, "", viaRow), "");
        ASSERT_EQ(jov::TActionThread::Start(host, action, "", actionViaRow), "");
        ASSERT_EQ(jov::TServiceThread::Start(host, 1, 0, "Note\n"), "");
        nowMs += round.WaitMs;
        holder.Release();
        ASSERT_TRUE(host.WaitLines(linesBefore + 4));
        ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
        std::lock_guard<std::mutex> guard(gSeenLock);
        EXPECT_EQ(gSeenLeftMs, std::vector<int64_t>(3, round.LeftMs));
        gSeenLeftMs.clear();
    }
    jov::SetWorkerLimits(jov::DefaultWorkerLimits());
    jov::SetRequestDeadlineClock({});
}

// Requests to a dark device that waited out their whole time in the queue end at once when
// their turn comes. Quick as they are, they are no answers: the device stays with the slow
// services instead of being trusted again on a backlog of late time-outs. A request that
// arrived in time and answers still counts.
TEST(Workers, RequestsThatWaitedOutTheirTimeTellNothingOfTheirTarget) {
    std::atomic<int64_t> nowMs{0};
    jov::SetRequestDeadlineClock([&nowMs] {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
               std::chrono::milliseconds(nowMs.load());
    });
    jov::SetWorkerLimits(jov::ShareLimits(1, 1 << 20));
    RecordingHost host;
    TTestRequestHeader udp;
    udp.Code = 0;
    udp.Row = jov::FindRequest(jov::TRequestKind::Test, "TEST-UDP");
    const std::string params = "10.9.7.1\n161\n1000\n1\nx\n";
    const std::string key = jov::RequestKey(udp.Row, params);
    auto silent = [](std::string& reply, const std::string&, TTestHostRec&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jov::kSilentAfterMs + 50));
        jov::NoteWaitTimedOut();
        reply = "301\nTimeout\n0";
    };
    ASSERT_EQ(jov::TTestThread::Start(host, udp, params, silent), "");
    ASSERT_TRUE(host.WaitLines(1));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
    ASSERT_EQ(jov::WorkerLaneOf(key), jov::TWorkerLane::Silent);

    // The one thread is held by local work while requests to the device queue up.
    deadline_from_arrival::ThreadHolder holder;
    auto quick = [](std::string& reply, const std::string&, TTestHostRec&) {
        reply = "301\nTimeout\n0";
    };
    ASSERT_TRUE(holder.Hold(host));
    constexpr int kLate = 3 * jov::TFairQueue::kAnswersToReturn;
    for (int i = 0; i < kLate; ++i) ASSERT_EQ(jov::TTestThread::Start(host, udp, params, quick), "");
    nowMs += jov::kRequestWaitCeilingMs + 1000;
    holder.Release();
    ASSERT_TRUE(host.WaitLines(2 + kLate));
    ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
    EXPECT_EQ(jov::WorkerLaneOf(key), jov::TWorkerLane::Silent);

    // Requests that arrive in time and answer bring it back as before.
    auto answered = [](std::string& reply, const std::string&, TTestHostRec&) {
        jov::NotePeerAnswered();
        reply = "200\n1\n";
    };
    for (int i = 0; i < kLate; ++i) {
        ASSERT_EQ(jov::TTestThread::Start(host, udp, params, answered), "");
        ASSERT_TRUE(jov::WaitForWorkers(std::chrono::seconds(10)));
    }
    EXPECT_EQ(jov::WorkerLaneOf(key), jov::TWorkerLane::Answering);
    jov::SetWorkerLimits(jov::DefaultWorkerLimits());
    jov::SetRequestDeadlineClock({});
}

}  // namespace
