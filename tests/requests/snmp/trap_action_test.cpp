/*
 * Runs RunActionSNMPTrap with a TSnmpTrapActionEnv whose local address, tick count and sender are
 * lambdas. Act records what the sender receives and the reply that comes back. The tests map
 * request lines to sender arguments, check the defaults, success, error and thrown-exception
 * replies, and reject bad lines before any send. The last test goes through RunActionHandler to
 * check the action switch.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/config.h"
#include "requests/registry.h"
#include "requests/snmp/trap_action.h"

namespace jov {
namespace {

struct Sent {
    std::string dest, source, enterprise, community, oid, value;
    int32_t port = 0, generic = 0, specific = 0, type = 0;
    uint32_t ticks = 0;
};

struct ActionRun {
    std::string reply;
    Sent sent;
    bool called = false;
};

// The reply depends on what Send returns, given here by result. A non-null raise makes Send throw
// after it has recorded its arguments.
ActionRun Act(const std::string& params, int32_t result = 60, const char* raise = nullptr) {
    ActionRun run;
    TSnmpTrapActionEnv env;
    env.LocalAddress = [] { return std::string("192.0.2.10"); };
    env.Ticks = [] { return 4242u; };
    env.Send = [&](const std::string& dest, const std::string& source, const std::string& enterprise,
                   const std::string& community, int32_t port, int32_t generic, int32_t specific,
                   uint32_t ticks, const std::string& oid, const std::string& value, int32_t type) {
        run.called = true;
        // Aggregate initialisation follows Sent's field order: the strings first, then port,
        // generic, specific and type, then ticks. This is not the order of Send's parameters.
        run.sent = {dest, source, enterprise, community, oid, value, port, generic, specific, type, ticks};
        if (raise) throw std::runtime_error(raise);
        return result;
    };
    RunActionSNMPTrap(run.reply, params, env);
    return run;
}

TEST(SnmpTrapAction, RequestLinesReachTheSender) {
    // The request lines are destination, community, agent address, enterprise, generic, specific,
    // OID, value, type and port. The %0D%0A in the value reaches the sender as CR LF.
    const auto r = Act("10.1.1.1\nprivate\n10.2.2.2\n1.3.6.1.4.1.9\n6\n17\n1.3.6.1.4.1.9.1.0\nline1%0D%0Aline2\n4\n1162\n");
    EXPECT_EQ(r.reply, "200\nTrap has been sent");
    EXPECT_EQ(r.sent.dest, "10.1.1.1");
    EXPECT_EQ(r.sent.community, "private");
    EXPECT_EQ(r.sent.source, "10.2.2.2");
    EXPECT_EQ(r.sent.enterprise, "1.3.6.1.4.1.9");
    EXPECT_EQ(r.sent.generic, 6);
    EXPECT_EQ(r.sent.specific, 17);
    EXPECT_EQ(r.sent.oid, "1.3.6.1.4.1.9.1.0");
    EXPECT_EQ(r.sent.value, "line1\r\nline2");
    EXPECT_EQ(r.sent.type, 4);
    EXPECT_EQ(r.sent.port, 1162);
    EXPECT_EQ(r.sent.ticks, 4242u);
}

TEST(SnmpTrapAction, DefaultsAndResults) {
    // Empty destination and agent address, a port that is no number.
    auto r = Act("\npublic\n\n1.3.6.1.4.1.9\n0\n0\n\n\n5\nabc\n");
    EXPECT_EQ(r.sent.dest, "127.0.0.1");
    EXPECT_EQ(r.sent.source, "192.0.2.10");
    EXPECT_EQ(r.sent.port, 162);
    EXPECT_EQ(r.reply, "200\nTrap has been sent");

    EXPECT_EQ(Act("h\npublic\n\n1.3\n0\n0\n\n\n5\n162\n", -2).reply, "301\nError #-2");
    // A send that raises is still answered.
    r = Act("h\npublic\n\n1.3\n0\n0\n\n\n5\n162\n", 0, "out of buffers");
    EXPECT_EQ(r.reply, "301\nout of buffers");

    // A non-numeric generic, a non-numeric type, and a request ending after the generic line all
    // give 501 without calling Send.
    for (const char* bad : {"h\np\n\n1.3\nx\n0\n\n\n5\n", "h\np\n\n1.3\n0\n0\n\n\nint\n", "h\np\n\n1.3\n0\n"}) {
        r = Act(bad);
        EXPECT_EQ(r.reply, "501\nWrong parameter") << bad;
        EXPECT_FALSE(r.called) << bad;
    }
}

TEST(SnmpTrapAction, GatedByItsActionSwitch) {
    const TAgentConfig saved = GetConfig();
    TAgentConfig config = saved;
    config.EnabledActions[static_cast<size_t>(ActionSwitch::SNMPTrap)] = false;
    SetConfig(config);
    std::string reply;
    // The handler is still found and returns true; only its reply says the action is off.
    EXPECT_TRUE(RunActionHandler("ACT-SNMPTrap", reply, "127.0.0.1\npublic\n"));
    EXPECT_EQ(reply, "600\noperation is not allowed");
    SetConfig(saved);
}

}  // namespace
}  // namespace jov
