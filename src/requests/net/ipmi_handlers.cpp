#include "requests/net/ipmi_handlers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "config/config.h"
#include "net/net_helpers.h"
#include "probes/ipmi/ipmi_client.h"

namespace jov {

namespace {

// Open session, RAKP 1 and 3, device identity (twice: once more before the chassis status),
// chassis status and close session.
constexpr int64_t kIpmiSessionExchanges = 7;

struct TPingIpmiRec {
    std::string StopMode;
    std::string Host;
    int32_t Timeout = 0;
    int32_t PacketCount = 0;
    int32_t Interval = 0;
    int32_t RmcpPort = 0;
};

// The series of presence pings and its statistics; false with a "301" reply when the
// target cannot be used.
bool RmcpPingSeries(const TPingIpmiRec& r, const TRmcpPingEnv& env, std::string& reply,
                    int32_t& received) {
    reply.clear();
    received = 0;
    TSockAddr address;
    if (r.Host.empty() || ResolveToSockAddr(r.Host, address, 0) != 0) {
        reply = std::string(kUnknownHostReply);
        return false;
    }
    try {
        const std::string addressText = SockAddrToText(address);
        const auto port = static_cast<uint16_t>(r.RmcpPort & 0xFFFF);
        int32_t sent = 0;
        int64_t sum = 0, largest = 0, smallest = -1;
        std::vector<int64_t> times;
        for (int32_t remaining = r.PacketCount; remaining > 0;) {
            ++sent;
            const int64_t t0 = env.TickMs();
            const bool answered = env.Ping(addressText, port, r.Timeout) == 1;
            const int64_t time = env.TickMs() - t0;
            if (answered && time <= r.Timeout) {
                ++received;
                times.push_back(time);
                sum += time;
                largest = std::max(largest, time);
                if (smallest == -1 || smallest > time) smallest = time;
                if (r.StopMode == "2") break;
            } else if (r.StopMode == "3") {
                break;
            }
            if (--remaining > 0 && r.Interval > 0) env.Sleep(r.Interval);
        }
        int64_t deviation = -1;
        if (received > 1) {
            const double m = std::nearbyint(static_cast<double>(sum) / received);
            double squares = 0;
            for (int64_t t : times) squares += (t - m) * (t - m);
            deviation = static_cast<int64_t>(std::nearbyint(std::sqrt(squares / (received - 1))));
        } else if (sent > 1) {
            deviation = static_cast<int64_t>(std::nearbyint(static_cast<float>(r.Timeout) * 1.5f));
        }
        const int64_t average = received > 0 ? sum / received : 0;
        if (smallest == -1) smallest = 0;
        reply = "200\n" + std::to_string(sent) + "\n" + std::to_string(received) + "\n" +
                std::to_string(smallest) + "\n" + std::to_string(largest) + "\n" +
                std::to_string(average) + "\n" + std::to_string(deviation);
        return true;
    } catch (const std::exception& e) {
        reply = std::string("301\n") + e.what();
        return false;
    }
}

TRmcpPingEnv DefaultPingEnv() {
    TRmcpPingEnv env;
    env.Ping = RmcpPresencePing;
    env.Sleep = [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    env.TickMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    return env;
}

}  // namespace

void RunTestIpmiPing(std::string& reply, const std::string& params, TTestHostRec& rec,
                     const TRmcpPingEnv& env) {
    TPingIpmiRec r;
    try {
        r.StopMode = ParamLine(params, 1);
        r.Host = ParamLine(params, 2);
        r.RmcpPort = ParamInt(params, 3);
        r.Timeout = ParamInt(params, 4);
        r.PacketCount = ParamInt(params, 5);
        r.Interval = ParamInt(params, 6);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    // Every ping waits whole seconds, at least one, and then the pause.
    if (!WithinWaitCeiling(
            WaitProductMs({r.PacketCount, UdpWaitMs(r.Timeout) + std::max(r.Interval, 0)}))) {
        reply = std::string(kWrongParameter);
        return;
    }
    int32_t received = 0;
    if (RmcpPingSeries(r, env, reply, received)) {
        SetTestTarget(rec, r.Host);
        rec.Alive = received > 0;
    }
}

void HandleTestIpmiPing(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestIpmiPing(reply, params, rec, DefaultPingEnv());
}

void RunTestIpmi(std::string& reply, const std::string& params, TTestHostRec& rec,
                 const TIpmiTestEnv& env) {
    int32_t mode = 0;
    try {
        mode = ParamToInt(ParamLine(params, 1));
    } catch (const std::exception&) {
        reply = std::string(kWrongTestMode);
        return;
    }
    if (mode < 0 || mode > 2) {
        reply = std::string(kUnknownTestMode);
        return;
    }
    if (!PassGate(IsTestEnabled(TestSwitch::IPMIHealth), gkTest, reply)) return;

    TIPMIHostRec host;
    uint8_t sensorType = 0;
    std::string namePart;
    bool warn = false, maximum = false;
    int32_t stateMask = 0;
    try {
        host.Host = ParamLine(params, 2);
        host.Port = ParamInt(params, 3);
        host.UserName = ParamLine(params, 4);
        host.Password = ParamLine(params, 5);
        host.Timeout = ParamInt(params, 6);
        host.Retries = ParamInt(params, 7);
        host.PrivLevel = static_cast<uint8_t>(ParamInt(params, 8));
        host.AuthAlg = static_cast<uint8_t>(ParamInt(params, 9));
        if (host.Password.empty()) host.AuthAlg = 0;
        host.IntegAlg = static_cast<uint8_t>(ParamInt(params, 10));
        host.ConfAlg = static_cast<uint8_t>(ParamInt(params, 11));
        sensorType = static_cast<uint8_t>(ParamInt(params, 12));
        namePart = ParamLine(params, 13);
        warn = ParamFlag(params, 14);
        maximum = ParamFlag(params, 15);
        stateMask = ParamInt(params, 16);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    // Without a try nothing is sent and no reason comes back. Session set-up, device
    // identity, chassis status and close are seven exchanges; the sensor reads try each
    // exchange at least three times.
    const int64_t triesPerExchange = mode == 0 ? host.Retries : std::max(host.Retries, 3);
    if (host.Retries <= 0 ||
        !WithinWaitCeiling(
            WaitProductMs({kIpmiSessionExchanges, triesPerExchange, std::max(host.Timeout, 1)}))) {
        reply = std::string(kWrongParameter);
        return;
    }

    const TDateTime start = NowLocal();
    bool alive = false;
    try {
        if (mode == 0) {
            TIPMIClass client(host.Host, host.UserName, host.Password,
                              static_cast<uint16_t>(host.Port), host.PrivLevel, host.AuthAlg,
                              host.IntegAlg, host.ConfAlg);
            client.Timeout = host.Timeout;
            client.Retries = host.Retries;
            if (!client.OpenSession()) {
                reply = "301\n" + client.ErrorText;
            } else {
                std::array<uint8_t, 12> status{};
                if (!client.GetChassisStatus(status)) {
                    reply = "301\n" + client.ErrorText;
                } else {
                    std::string flags;
                    for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10})
                        flags += static_cast<char>('0' + status[static_cast<size_t>(i)]);
                    reply = "200\n" + std::to_string(ElapsedMs(start, NowLocal())) + "\n" + flags;
                    alive = true;
                }
                client.CloseSession();
            }
        } else {
            uint8_t status = 0;
            std::string text;
            if (mode == 1)
                IpmiSensorValueTest(host, sensorType, namePart, warn, maximum, status, text, env);
            else
                IpmiSensorStateTest(host, sensorType, namePart, stateMask, status, text, env);
            reply = "200\n" + std::to_string(ElapsedMs(start, NowLocal())) + "\n" +
                    std::to_string(status) + "\n" + EscapeLineBreaks(text);
        }
    } catch (const std::exception& e) {
        reply = "301\n" + EscapeLineBreaks(e.what());
    }
    SetTestTarget(rec, host.Host);
    rec.Alive = alive;
}

void HandleTestIpmi(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestIpmi(reply, params, rec, TIpmiTestEnv{});
}

}  // namespace jov
