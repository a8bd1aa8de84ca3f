/*
 * Tests for DispatchRequest, which takes one request text from a link and either answers on that
 * link, logs to it, calls into the dispatch environment or hands the work to worker threads.
 * FakeLink records what the dispatcher queues and logs, FakeWorkers collects worker results, and
 * FakeEnv counts management calls and holds the trap rules and rate settings. Each test builds new
 * objects, feeds request strings, then checks replies, log text and counters. The trap rule list
 * parser is also driven directly through ApplyTrapRuleList and TTrapFilterList.
 */
#include "link/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using jov::DispatchRequest;
using jov::TTrapFilterList;
using jov::TTrapRateSettings;

// The manager flag picks which link a request arrives on: only a manager link may run management
// commands, so QUIT on a non-manager link gets 600 in the first test.
class FakeLink : public jov::IRequestLink {
public:
    explicit FakeLink(bool manager) : manager_(manager) {}
    bool IsManager() const override { return manager_; }
    // Tests set Connected to false to model a lost link; requests then get no reply and
    // ConnectJovManager0 is not acted on.
    bool IsConnected() override { return Connected; }
    void QueueReply(std::string text) override { Replies.push_back(std::move(text)); }
    void AppendSocketError(std::string_view text) override { SocketErrors.append(text); }
    void AppendFatal(std::string_view text) override { Fatal.append(text); }
    void SetServerUpdateTime(jov::TDateTime value) override { ServerUpdateTime = value; }

    bool Connected = true;
    std::vector<std::string> Replies;
    std::string SocketErrors, Fatal;
    jov::TDateTime ServerUpdateTime = 0;

private:
    bool manager_;
};

// Results are filled from worker threads, so every access takes the lock; Take first waits up to 5
// seconds for all workers to finish, then returns a copy.
class FakeWorkers : public jov::IWorkerHost {
public:
    void QueueResult(std::string message) override {
        std::lock_guard<std::mutex> guard(lock);
        Results.push_back(std::move(message));
    }
    // Only the GetInfo word sets a reply; any other word leaves the reply as it came in.
    void RunService(std::string_view word, std::string& reply, const std::string&) override {
        if (word == "GetInfo") reply = "200\ninfo";
    }
    void SyncStatus(int32_t, const std::string&) override {}
    std::vector<std::string> Take() {
        EXPECT_TRUE(jov::WaitForWorkers(std::chrono::seconds(5)));
        std::lock_guard<std::mutex> guard(lock);
        return Results;
    }
    std::mutex lock;
    std::vector<std::string> Results;
};

class FakeEnv : public jov::IDispatchEnv {
public:
    jov::TTestHandlerFn FindTestHandler(const jov::TTestRequestHeader& header) override {
        if (header.Code != 0) return {};
        return [](std::string& reply, const std::string& params, jov::TTestHostRec& rec) {
            rec.HostIP = 0x7F000001;
            reply = "200\n" + params;
        };
    }
    // An empty function here gives the "Action not implemented" answer seen in the table test.
    jov::TPlainHandlerFn FindActionHandler(const jov::TActionRequestHeader& header) override {
        if (header.Code != 15) return {};
        return [](std::string& reply, const std::string&) { reply = "200\nsent"; };
    }
    jov::IWorkerHost& Workers() override { return Pool; }
    std::string AgentInfo(const std::string&) override { return "200\nAgentName = x\n"; }
    std::string GetSettings(const std::string&) override { return "200\nsettings"; }
    std::string SetSettings(const std::string& params) override {
        SetParams = params;
        return "200\n";
    }
    // The reload is counted before it throws, so a test can set FailReload and check that the
    // error leaves DispatchRequest instead of becoming a reply.
    void ReloadConfig() override {
        ++Reloads;
        if (FailReload) throw std::runtime_error("cannot read jov.ini");
    }
    void RequestRestart() override { ++Restarts; }
    void RequestQuit() override { ++Quits; }
    void ConnectManager(const jov::IRequestLink&) override { ++ManagerStarts; }
    std::string AnnounceUpgrade(jov::IRequestLink&, const std::string&) override { return "302\n"; }
    TTrapFilterList& TrapRules() override { return Rules; }
    TTrapRateSettings& TrapRates() override { return Rates; }
    // The listener is modelled as open while at least one rule is stored, which the trap rule
    // tests read back.
    void TrapRulesChanged() override { ListenerOpen = Rules.Count() > 0; }

    FakeWorkers Pool;
    TTrapFilterList Rules;
    TTrapRateSettings Rates;
    std::string SetParams;
    bool FailReload = false;
    bool ListenerOpen = false;
    int Reloads = 0, Restarts = 0, Quits = 0, ManagerStarts = 0;
};

// The 9-byte header carries the id in its first 4 bytes in host byte order and zeros after it; the
// name line and the parameters follow.
std::string TestRequest(int32_t id, const std::string& name, const std::string& params) {
    std::string h(9, '\0');
    std::memcpy(h.data(), &id, 4);
    return "TESTWrap1\n" + h + name + "\n" + params;
}

// An empty Reply means no reply may be queued; SocketError must match the logged text exactly,
// empty meaning nothing logged.
struct Case {
    bool Manager;
    std::string Request;
    std::string Reply;  // empty: none
    std::string SocketError;
};

TEST(DispatchRequest, AnswersAndLogsByCommandWord) {
    // Replies get "\n\r" appended: the environment's "200\nsettings" goes out as
    // "200\nsettings\n\r". Status replies such as 200 or 501 are logged, not answered, and unknown
    // words are logged with bytes percent-escaped (space as %20, 0x01 as %01).
    const Case cases[] = {
        {false, "QUIT\n\r", "600\nOperation is not allowed\n\r",
         "Not allowed management operation\r\n"},
        {false, "UpgradeCode\n60000\n", "600\nOperation is not allowed\n\r",
         "Not allowed management operation\r\n"},
        {true, "GetSettings\n\r", "200\nsettings\n\r", ""},
        {true, "UpgradeJovCfg\n1\n", "302\n\n\r", ""},
        {false, "GetInfo\n\r", "200\nAgentName = x\n\n\r", ""},
        {false, "200\n\r", "", "Marlvue`s response: Ok\r\n"},
        {true, "501\nbad\n\r", "", "Jov Manager`s response: Wrong Parameter\r\n"},
        {false, "nmlansupdate\n", "", "Unknown command received: \"nmlansupdate\"\r\n"},
        {false, "a b\x01\xE9\n", "", "Unknown command received: \"a%20b%01%E9\"\r\n"},
        {false, "jovManIdle\n\r", "", ""},
        {false, "DisconnectTime\n", "", ""},
        {false, "\r\n", "", ""},
        {false, "guisrequest\n5\n\r", "GUISReply\n\n501\ninvalid requestID\n\r",
         "Invalid service request\r\n"},
        {false, "guisrequest\nx\n7\nGetInfo\n", "GUISReply\n7\n501\ninvalid requestID\n\r",
         "Invalid service request\r\n"},
        {false, "TESTWrap1\nshort", "", "Unknown command received: \"TESTWrap1\"\r\n"},
        {false, TestRequest(513, "TEST-NoSuch", ""),
         "jovGenericTestError\n513\nJov: test not implemented\n\r",
         "TESTWrap1.. test not implemented\r\n"},
        // A known test without a built handler is answered like an unknown one.
        {false, TestRequest(-3, "TEST-DNS", ""),
         "jovGenericTestError\n-3\nJov: test not implemented\n\r",
         "TESTWrap1.. test not implemented\r\n"},
        {false, "ACTWrap1\n1\n2\n3\nlbl\n1\nACT-Nope\n",
         "jovcActionRes\n1\n1\n2\n3\nlbl\n501\nAction not implemented\n\r",
         "ACTWrap1.. action not implemented\r\n"},
        {false, "ACTWrap1\n1\nx\n3\nlbl\n1\nACT-Syslog\n", "",
         "Unknown command received: \"ACTWrap1\"\r\n"},
    };
    // Each case gets new objects so replies and counters from one case cannot reach the next.
    for (const Case& c : cases) {
        FakeLink link(c.Manager);
        FakeEnv env;
        DispatchRequest(link, c.Request, env);
        if (c.Reply.empty()) {
            EXPECT_TRUE(link.Replies.empty()) << c.Request;
        } else {
            EXPECT_EQ(link.Replies, std::vector<std::string>{c.Reply}) << c.Request;
        }
        EXPECT_EQ(link.SocketErrors, c.SocketError) << c.Request;
        // No case may quit, restart or reload, including the refused QUIT and UpgradeCode on the
        // non-manager link.
        EXPECT_EQ(env.Quits + env.Restarts + env.Reloads, 0) << c.Request;
    }
}

TEST(DispatchRequest, ManagementCommandsOnTheConsoleLink) {
    FakeLink link(true);
    FakeEnv env;
    DispatchRequest(link, "QUIT\n\r", env);
    DispatchRequest(link, "ReloadApp\n\r", env);
    DispatchRequest(link, "ReloadCfg\n\r", env);
    DispatchRequest(link, "SetSettings\nPort=1\n\r", env);
    EXPECT_EQ(env.Quits, 1);
    EXPECT_EQ(env.Restarts, 1);
    EXPECT_EQ(env.Reloads, 1);
    EXPECT_EQ(env.SetParams, "Port=1\n\r");
    // Each management command answers 200 Ok; SetSettings passes its parameters on unchanged,
    // trailing "\r" included, and its "200\n" goes out as "200\n\n\r".
    EXPECT_EQ(link.Replies,
              (std::vector<std::string>{"200\nOk\n\r", "200\nOk\n\r", "200\nOk\n\r", "200\n\n\r"}));
    // A failing reload sends nothing; its error goes back to the link thread.
    env.FailReload = true;
    // The reply count stays at 4, showing the failed reload queued nothing before the exception
    // left.
    EXPECT_THROW(DispatchRequest(link, "ReloadCfg\n\r", env), std::runtime_error);
    EXPECT_EQ(link.Replies.size(), 4u);
}

TEST(DispatchRequest, KeepAliveStampAndLostLink) {
    FakeLink link(false);
    FakeEnv env;
    DispatchRequest(link, "jovIdle\n31122026235958\n\r", env);
    // The jovIdle stamp is stored as the link's server update time; EXPECT_NEAR allows for the
    // floating-point date value.
    EXPECT_NEAR(link.ServerUpdateTime, jov::ParseStamp("31122026235958"), 1e-9);
    // A stamp that does not parse throws out of DispatchRequest rather than being answered.
    EXPECT_ANY_THROW(DispatchRequest(link, "jovIdle\nnonsense\n\r", env));
    DispatchRequest(link, "ConnectJovManager0\n\r", env);
    EXPECT_EQ(env.ManagerStarts, 1);

    link.Connected = false;
    DispatchRequest(link, "GetInfo\n\r", env);
    DispatchRequest(link, "ConnectJovManager0\n\r", env);
    EXPECT_TRUE(link.Replies.empty());
    EXPECT_EQ(env.ManagerStarts, 1);
}

// Tests, actions and service requests run on workers, whose results go to the worker host and
// never to the link's reply queue.
TEST(DispatchRequest, StartsWorkersWhoseResultsGoToTheWorkerHost) {
    FakeLink link(true);
    FakeEnv env;
    DispatchRequest(link, TestRequest(12, "TEST-Ping", "127.0.0.1\n"), env);
    DispatchRequest(link, "ACTWrap1\n1\n2\n3\nlbl\n0\nACT-Syslog\nhost\n", env);
    DispatchRequest(link, "guisrequest\n4\n0\nGetInfo\n", env);
    auto results = env.Pool.Take();
    // Workers finish in any order, so the results are sorted to give a fixed order to check.
    std::sort(results.begin(), results.end());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], "GUISReply\n4\n0\n200\ninfo\n\r");
    // The action's sixth request line ("0") leads the result, followed by the first four fields
    // and the handler's reply; with "1" in that place the earlier table case got a direct answer
    // on the link.
    EXPECT_EQ(results[1], "jovcActionRes\n0\n1\n2\n3\nlbl\n200\nsent\n\r");
    EXPECT_EQ(results[2], jov::BuildTestResult(12, 0x7F000001, "200\n127.0.0.1\n"));
    EXPECT_TRUE(link.Replies.empty());
}

// One condition block: enabled, then its 16 lines.
std::string Block(const std::string& types = "1010000", const std::string& varbind = "0",
                  const std::string& oid = "any", const std::string& value = "5") {
    // The types argument is seven flag characters read from bit 0 upward: "1111111" gives
    // TrapTypes 0x7F, "1000000" gives 1. The host list's %0D%0A is decoded to "\r\n".
    return "1\n1\n1\n0\n2\n" + types + "\n10.0.0.1-10.0.0.50%0D%0A\n6\n1.3.6.1\n" + varbind + "\n" +
           oid + "\n3\n" + value + "\n7\n100\n1\npublic\n";
}

TEST(TrapRules, AreStoredReplacedAndDeleted) {
    FakeLink link(false);
    FakeEnv env;
    // Clear flag 0 and 3 records: rule 10 with only its first condition, rule 11 with only its
    // second, then a kind 3 record deleting rule 10, which leaves one rule.
    DispatchRequest(link,
                    "TEST-SNMPTraps\n0\n3\n1\n10\n" + Block() + "0\n2\n11\n0\n" +
                        Block("1111111", "1", "trexprmode", "%1.3.6%>5") + "3\n10\n",
                    env);
    EXPECT_TRUE(link.Replies.empty());
    ASSERT_EQ(env.Rules.Count(), 1);
    EXPECT_TRUE(env.ListenerOpen);
    const jov::TTrapFilterEx& rule = env.Rules.GetFilter(0);
    EXPECT_EQ(rule.FilterID, 11);
    EXPECT_FALSE(rule.Condition1Enabled);
    ASSERT_TRUE(rule.Condition2Enabled);
    const jov::TTrapFilter& c = rule.Condition2;
    EXPECT_EQ(c.HostMode, jov::tcmAnyFromList);
    EXPECT_EQ(c.UseTrapTypes, 1);
    EXPECT_EQ(c.EnterpriseMode, jov::tcmExceptList);
    EXPECT_EQ(c.TrapTypes, 0x7F);
    EXPECT_EQ(c.HostList, "10.0.0.1-10.0.0.50\r\n");
    // With OID "trexprmode" the varbind test becomes an expression test: CheckVarbind stays false
    // and the value line becomes Expression.
    EXPECT_FALSE(c.CheckVarbind);
    EXPECT_TRUE(c.UseExpression);
    EXPECT_EQ(c.Expression, "%1.3.6%>5");
    EXPECT_EQ(c.ConditionMode, 3);
    EXPECT_EQ(c.PrevTicks, 100);
    EXPECT_TRUE(c.CheckCommunity);
    EXPECT_EQ(c.Community, "public");

    // The same id again replaces the rule; a plain varbind block keeps its OID test.
    DispatchRequest(link, "TEST-SNMPTraps\n0\n1\n1\n11\n" + Block("1000000", "1", "1.3.6*") + "0\n",
                    env);
    ASSERT_EQ(env.Rules.Count(), 1);
    EXPECT_TRUE(env.Rules.GetFilter(0).Condition1.CheckVarbind);
    EXPECT_EQ(env.Rules.GetFilter(0).Condition1.TrapTypes, 1);

    // Clear flag with no records: everything goes and the listener closes.
    DispatchRequest(link, "TEST-SNMPTraps\n1\n0\n", env);
    EXPECT_EQ(env.Rules.Count(), 0);
    EXPECT_FALSE(env.ListenerOpen);
    EXPECT_TRUE(link.Replies.empty());
}

TEST(TrapRules, BadRecordStopsTheListAndKeepsEarlierRules) {
    struct Bad {
        std::string List;
        std::string Reply;
        int Kept;
    };
    // Five rules (ids 100 to 104) are stored first. A clear flag of 1 drops them and the one good
    // record before the bad one stays; a count that is not a non-negative number fails before
    // anything changes, so all five stay.
    const Bad cases[] = {
        {"1\n2\n1\n1\n0\n0\n2\n2\n1\n1\n1\n0\n0\n101\n",
         "jovGenericTestError\nJov: Invalid parameter\n\r", 1},
        {"1\n2\n1\n1\n0\n0\n1\nx\n0\n0\n",
         "jovGenericTestError\nJov: \"x\" is an invalid integer\n\r", 1},
        {"0\nmany\n", "jovGenericTestError\nJov: invalid request (SNMP Trap list)\n\r", 5},
        {"0\n-1\n", "jovGenericTestError\nJov: invalid request (SNMP Trap list)\n\r", 5},
    };
    for (const Bad& b : cases) {
        FakeLink link(false);
        FakeEnv env;
        for (int id = 100; id < 105; ++id) {
            jov::TTrapFilterEx r;
            r.FilterID = id;
            env.Rules.PutFilter(r);
        }
        DispatchRequest(link, "TEST-SNMPTraps\n" + b.List, env);
        EXPECT_EQ(link.Replies, std::vector<std::string>{b.Reply}) << b.List;
        EXPECT_EQ(env.Rules.Count(), b.Kept) << b.List;
    }
}

TEST(TrapRules, HugeCountOfUnknownRecordsEndsAtOnce) {
    TTrapFilterList list;
    bool read = false;
    const auto start = std::chrono::steady_clock::now();
    // The count is the largest int32 and the first record has unknown kind 9; reading ends there
    // with no error text, and the time bound shows the count is not walked through.
    EXPECT_EQ(jov::ApplyTrapRuleList("0\n2147483647\n9\n1\n", list, read), "");
    EXPECT_TRUE(read);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(TrapRules, LongListIsCutAtTheCapWithALogLineAndKeepsOrder) {
    FakeLink link(false);
    FakeEnv env;
    // With the cap at 10000, total is 10007: ids 10001 to 10007 are dropped and counted in the log
    // line.
    const int32_t total = TTrapFilterList::kMaxRules + 7;
    std::string list = "1\n" + std::to_string(total + 2) + "\n";
    for (int32_t id = 1; id <= total; ++id) list += "1\n" + std::to_string(id) + "\n0\n0\n";
    // Deleting one rule and replacing another still works on a full list.
    list += "3\n5\n2\n9\n" + Block() + "0\n";
    DispatchRequest(link, "TEST-SNMPTraps\n" + list, env);
    EXPECT_TRUE(link.Replies.empty());
    EXPECT_EQ(link.SocketErrors, "Trap rule list cut at 10000 rules: 7 rules not kept\r\n");
    // Deleting id 5 leaves 9999 rules; ids after it move down one, so id 4 sits at index 3, id 6
    // at 4 and the replaced id 9 at 7.
    ASSERT_EQ(env.Rules.Count(), TTrapFilterList::kMaxRules - 1);
    EXPECT_EQ(env.Rules.GetFilter(3).FilterID, 4);
    EXPECT_EQ(env.Rules.GetFilter(4).FilterID, 6);
    EXPECT_EQ(env.Rules.IndexOfID(9), 7);
    EXPECT_TRUE(env.Rules.GetFilter(7).Condition1Enabled);
    EXPECT_EQ(env.Rules.IndexOfID(5), -1);
    EXPECT_EQ(env.Rules.IndexOfID(TTrapFilterList::kMaxRules + 1), -1);
    // A freed place takes a new rule again.
    jov::TTrapFilterEx extra;
    extra.FilterID = -3;
    // Id -3 fills the freed place at index 9999; with the list full again, id -4 is refused.
    EXPECT_TRUE(env.Rules.PutFilter(extra));
    extra.FilterID = -4;
    EXPECT_FALSE(env.Rules.PutFilter(extra));
    EXPECT_EQ(env.Rules.IndexOfID(-3), TTrapFilterList::kMaxRules - 1);
}

TEST(DispatchRequest, LogsOnlyTheStartOfAHugeUnknownCommand) {
    FakeLink link(false);
    FakeEnv env;
    // Leading blanks are skipped, so the logged word starts at "x"; its length is 1000001 bytes (x
    // and a million #), and only the first 256 bytes are escaped into the log.
    DispatchRequest(link, std::string(1000000, ' ') + "x" + std::string(1000000, '#') + "\n",
                    env);
    EXPECT_LT(link.SocketErrors.size(), 1000u);
    EXPECT_EQ(link.SocketErrors.rfind("Unknown command received: \"x%23%23", 0), 0u)
        << link.SocketErrors.substr(0, 100);
    EXPECT_NE(link.SocketErrors.find("\" (1000001 bytes, first 256 shown)\r\n"), std::string::npos)
        << link.SocketErrors.substr(0, 100);
}

TEST(TrapListenerParams, ReadInOrderUntilTheFirstBadLine) {
    FakeLink link(false);
    FakeEnv env;
    // Lines are read in order: rate limit on, maximum, period stamp, auto-disable, disable time.
    // Stamps count days, so "30121899000200" is 2 minutes, 120 seconds once multiplied by 86400,
    // and "30121899001000" is 600 seconds.
    DispatchRequest(link, "jovTrapListenerParams\n0\n99\n30121899000200\n0\n30121899001000\n\r",
                    env);
    EXPECT_TRUE(link.Replies.empty());
    EXPECT_FALSE(env.Rates.TrapRateLimitOn);
    EXPECT_EQ(env.Rates.TrapRateMax, 99);
    EXPECT_NEAR(env.Rates.TrapRatePeriod * 86400, 120, 1e-6);
    EXPECT_FALSE(env.Rates.TrapAutoDisable);
    EXPECT_NEAR(env.Rates.TrapDisableTime * 86400, 600, 1e-6);

    // Reading stops at "bad": the rate limit flag and the maximum of 7 are already applied, while
    // the period and later fields keep their earlier values, and the request gets a 501 answer.
    DispatchRequest(link, "jovTrapListenerParams\n1\n7\nbad\n1\n30121899000100\n", env);
    EXPECT_EQ(link.Replies, std::vector<std::string>{"501\nInvalid trap listener parameter\n\r"});
    EXPECT_TRUE(env.Rates.TrapRateLimitOn);
    EXPECT_EQ(env.Rates.TrapRateMax, 7);
    EXPECT_NEAR(env.Rates.TrapRatePeriod * 86400, 120, 1e-6);
    EXPECT_FALSE(env.Rates.TrapAutoDisable);
}

}  // namespace
