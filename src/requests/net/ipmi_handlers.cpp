/*
 * Runs the two management-controller requests: each parses its numbered parameter lines and
 * refuses unparsable lines or waits over the ceiling with a fixed reply before any traffic, then
 * probes the host and records it as the test's target. The presence ping fills an RMCP-kind
 * TPingIpmiRec and hands it to PingHost. The IPMI test either opens its own session for the
 * chassis status or passes the parsed host to the sensor-value or sensor-state test. The Handle
 * functions call the Run functions with an RmcpPing exchange for the ping and a default
 * TIpmiTestEnv for the test.
 */
#include "requests/net/ipmi_handlers.h"

#include <algorithm>
#include <exception>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "config/config.h"
#include "probes/ipmi/ipmi_client.h"

namespace jov {

// An unparsable line gives the wrong-parameter reply and leaves rec untouched; when PingHost
// fails, its failure text stays the reply and rec is also left alone.
void RunTestIpmiPing(std::string& reply, const std::string& params, TTestHostRec& rec,
                     const TPingEnv& env) {
    TPingIpmiRec ping;
    try {
        ping.PingKind = 1;
        ping.StopMode = ParamLine(params, 1);
        ping.Host = ParamLine(params, 2);
        ping.RmcpPort = ParamInt(params, 3);
        ping.Timeout = ParamInt(params, 4);
        ping.PacketCount = ParamInt(params, 5);
        ping.Interval = ParamInt(params, 6);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    // The timeout passes through UdpWaitMs before the ceiling check, unlike TEST-Ping, which
    // checks its timeout as given.
    if (!PingSeriesHonourable(UdpWaitMs(ping.Timeout), ping.PacketCount, ping.Interval)) {
        reply = std::string(kWrongParameter);
        return;
    }
    int32_t received = 0;
    if (PingHost(ping, reply, received, env)) {
        SetTestTarget(rec, ping.Host);
        rec.Alive = received > 0;
    }
}

void HandleTestIpmiPing(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TPingEnv env;
    // Only a result of 1 from RmcpPing counts as an answer.
    env.RmcpPing = [](const TSockAddr& address, int32_t timeoutMs) {
        return RmcpPing(address, timeoutMs) == 1;
    };
    RunTestIpmiPing(reply, params, rec, env);
}

void RunTestIpmi(std::string& reply, const std::string& params, TTestHostRec& rec,
                 const TIpmiTestEnv& env) {
    // A mode line that is not a number gives the wrong-test-mode reply, and a number outside 0 to
    // 2 gives the unknown-test-mode reply; only then is the health switch checked, so a bad mode
    // is reported even while the test is off.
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
    // Without a try nothing is sent and no reason comes back. The sensor reads try each
    // exchange at least three times; tries of one exchange that could not all be made within
    // the ceiling can never be honoured, while the request's deadline ends the session.
    const int64_t triesPerExchange = mode == 0 ? host.Retries : std::max(host.Retries, 3);
    // Example: mode 1 with 1 retry and a 2000 ms timeout is checked as 3 × 2000 = 6000 ms; a
    // timeout of 0 or below counts as 1 ms a try.
    if (host.Retries <= 0 ||
        !WithinWaitCeiling(WaitProductMs({triesPerExchange, std::max(host.Timeout, 1)}))) {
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
                reply = FailureReply(client.ErrorText);
            } else {
                std::array<uint8_t, 12> status{};
                if (!client.GetChassisStatus(status)) {
                    reply = FailureReply(client.ErrorText);
                } else {
                    std::string flags;
                    // Nine of the twelve status bytes, at indices 0-4 and 7-10, each become one
                    // character '0' plus the byte, so a byte of 1 gives '1'.
                    for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10})
                        flags += static_cast<char>('0' + status[static_cast<size_t>(i)]);
                    reply = "200\n" + std::to_string(ElapsedMs(start, NowLocal())) + "\n" + flags;
                    alive = true;
                }
                // The session is closed only after a successful open, whether or not the chassis
                // read worked.
                client.CloseSession();
            }
        } else {
            uint8_t status = 0;
            std::string text;
            if (mode == 1)
                IpmiSensorValueTest(host, sensorType, namePart, warn, maximum, status, text, env);
            else
                IpmiSensorStateTest(host, sensorType, namePart, stateMask, status, text, env);
            // The sensor tests report through status and text; line breaks in the text are escaped
            // so it stays on the reply's last line.
            reply = "200\n" + std::to_string(ElapsedMs(start, NowLocal())) + "\n" +
                    std::to_string(status) + "\n" + EscapeLineBreaks(text);
        }
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
    SetTestTarget(rec, host.Host);
    // Only a successful chassis read in mode 0 sets Alive; an exception or a sensor mode leaves it
    // false, though the target is still recorded.
    rec.Alive = alive;
}

void HandleTestIpmi(std::string& reply, const std::string& params, TTestHostRec& rec) {
    RunTestIpmi(reply, params, rec, TIpmiTestEnv{});
}

}  // namespace jov
