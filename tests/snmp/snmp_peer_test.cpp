// The sender, walks and table check against real agents: net-snmp's snmpd (v1, v2c, v3
// users with MD5/SHA and DES/AES), snmpsim (triple DES, Opaque floats, Counter64, truncated
// bulk answers) and the scripted agent (wrong ids, foreign ports, forged HMACs, broken
// lengths). net-snmp's snmpbulkwalk is the reference for which rows a walk returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "net/request_deadline.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"
#include "support/snmp_peers.h"
#include "support/snmp_target.h"

namespace jov {
namespace {

using jov::test_support::PeerTarget;

using test_support::ScriptedSnmpAgent;
using test_support::SnmpdPeer;
using test_support::SnmpsimPeer;
using test_support::SnmpUser;
using namespace std::chrono_literals;

constexpr int kColumnRows = 60;

std::vector<std::string> SnmpdOverrides() {
    std::vector<std::string> o = {".1.3.6.1.4.1.99999.1.1.0 octet_str hello",
                                  ".1.3.6.1.4.1.99999.1.2.0 integer -5",
                                  ".1.3.6.1.4.1.99999.1.3.0 octet_str abc"};
    for (int i = 1; i <= kColumnRows; ++i)
        o.push_back(".1.3.6.1.4.1.99999.2.1." + std::to_string(i) + " integer " + std::to_string(i));
    // The last objects of the agent's whole MIB: walks meet its end here.
    for (int i = 1; i <= 5; ++i) o.push_back(".1.3.6.1.99.1." + std::to_string(i) + " integer " + std::to_string(i));
    return o;
}

class SnmpdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new SnmpdPeer;
        started_ = peer_->Start(SnmpdOverrides());
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "snmpd did not start: " << peer_->Error(); }

    static TSnmpToolRec Target(uint8_t version, const std::string& community = "public") {
        return PeerTarget("127.0.0.1", peer_->Port(), version, community);
    }
    static TSnmpToolRec UserTarget(const SnmpUser& u) { return jov::test_support::UserTarget(Target(3), u); }
    // OIDs that snmpbulkwalk (or snmpwalk for v1) lists under the base, in order.
    static std::vector<std::string> ReferenceOids(const std::string& base, const std::string& version) {
        const std::string cmd = std::string(version == "1" ? "snmpwalk" : "snmpbulkwalk") + " -v" + version +
                                " -c public -On -Oq -t 2 " + (version == "1" ? "" : "-Cr20 ") + "127.0.0.1:" + std::to_string(peer_->Port()) +
                                " ." + base + " 2>&1";
        std::vector<std::string> oids;
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[4096];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
            std::string l(line);
            if (l.empty() || l[0] != '.') continue;
            oids.push_back(l.substr(1, l.find(' ') - 1));
        }
        if (p != nullptr) ::pclose(p);
        return oids;
    }

    static SnmpdPeer* peer_;
    static bool started_;
};
SnmpdPeer* SnmpdTest::peer_ = nullptr;
bool SnmpdTest::started_ = false;

struct TableOut {
    std::string found, all, selected, flags, types, error;
    double min = 0, max = 0, avg = 0, total = 0;
    int32_t rows = 0;
    bool ok = false;
};

TableOut RunTable(const TSnmpToolRec& t, const std::string& oid, int32_t maxRows, int32_t bulk,
                  int32_t skipOp = -1, const std::string& skipValue = "") {
    TableOut o;
    o.ok = SnmpTableCheck(t, oid, maxRows, skipOp, skipValue, o.found, o.min, o.max, o.avg, o.total,
                          o.rows, o.all, o.selected, o.flags, o.types, o.error, bulk);
    return o;
}

std::vector<std::string> RowOids(const std::string& rows) {
    std::vector<std::string> oids;
    std::istringstream in(rows);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) oids.push_back(line.substr(0, line.find(" = ")));
    return oids;
}

TEST_F(SnmpdTest, GetWorksForEveryVersionAndSecurityLevel) {
    std::vector<TSnmpToolRec> targets = {Target(0), Target(1)};
    for (const auto& u : SnmpdPeer::Users()) targets.push_back(UserTarget(u));
    for (const auto& t : targets) {
        SCOPED_TRACE("version " + std::to_string(t.Version) + " " + t.Community);
        std::string value, error;
        EXPECT_TRUE(SnmpGetValue(t, "1.3.6.1.4.1.99999.1.1.0", value, error)) << error;
        EXPECT_EQ(value, "hello");
        int32_t number = 0;
        EXPECT_TRUE(SnmpGetInteger(t, "1.3.6.1.4.1.99999.1.2.0", number, error)) << error;
        EXPECT_EQ(number, -5);
    }
}

TEST_F(SnmpdTest, WalksReturnTheReferenceRows) {
    for (const std::string base : {"1.3.6.1.2.1.1", "1.3.6.1.2.1.2.2.1.2", "1.3.6.1.4.1.99999.2.1"}) {
        const auto v2 = ReferenceOids(base, "2c");
        ASSERT_FALSE(v2.empty()) << base;
        for (auto [version, bulk] : {std::pair{0, 20}, std::pair{1, 20}, std::pair{1, 0}, std::pair{3, 7}}) {
            SCOPED_TRACE(base + " version " + std::to_string(version) + " bulk " + std::to_string(bulk));
            const TSnmpToolRec t = version == 3 ? UserTarget(SnmpdPeer::Users()[1]) : Target(uint8_t(version));
            const TableOut o = RunTable(t, base, 1000, bulk);
            ASSERT_TRUE(o.ok) << o.error;
            EXPECT_EQ(RowOids(o.all), version == 0 ? ReferenceOids(base, "1") : v2);
            EXPECT_EQ(o.flags, std::string(v2.size(), '1'));
        }
    }
}

TEST_F(SnmpdTest, TableSummaryAndFilter) {
    const TableOut o = RunTable(Target(1), "1.3.6.1.4.1.99999.2.1.", 5, 20, 2, "3");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.flags, "11011");
    EXPECT_EQ(o.rows, 4);
    EXPECT_EQ(o.min, 1);
    EXPECT_EQ(o.max, 5);
    EXPECT_EQ(o.total, 12);
    EXPECT_EQ(o.avg, 3);
    EXPECT_EQ(o.types, "00020002000200020002");
    EXPECT_EQ(o.all.substr(0, 29), "1.3.6.1.4.1.99999.2.1.1 = 1\r\n");
    EXPECT_EQ(RowOids(o.selected).size(), 4u);
}

TEST_F(SnmpdTest, EndOfTheMibEndsWalks) {
    for (auto [version, bulk] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 20}, std::pair{1, 3}}) {
        SCOPED_TRACE("version " + std::to_string(version) + " bulk " + std::to_string(bulk));
        const TableOut o = RunTable(Target(uint8_t(version)), "1.3.6.1.99.1", 100, bulk);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.rows, 5);
        EXPECT_EQ(RowOids(o.all).back(), "1.3.6.1.99.1.5");
    }
    std::vector<std::string> list;
    auto sender = CreateSnmpSender(Target(1));
    EXPECT_EQ(SnmpBulkWalk(*sender, "1.3.6.1.99.1", 100, list, false), 5);
    EXPECT_EQ(list.back(), "5");
    EXPECT_EQ(sender->DatagramsSent, 1u);
    // A bulk walk that starts past the end meets endOfMibView at its own base.
    const TableOut none = RunTable(Target(1), "1.3.6.1.99.2", 100, 20);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "No data(XP)");
}

TEST_F(SnmpdTest, MaxRowsLimitsTheWalk) {
    const TableOut o = RunTable(Target(1), "1.3.6.1.4.1.99999.2.1.", 3, 20);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.rows, 3);
    std::vector<std::string> list;
    auto sender = CreateSnmpSender(Target(1));
    EXPECT_EQ(SnmpBulkWalk(*sender, "1.3.6.1.4.1.99999.2.1.", 25, list, false), 25);
}

TEST_F(SnmpdTest, ErrorsOfTheAgent) {
    std::string value, error;
    EXPECT_FALSE(SnmpGetValue(Target(1), "1.3.6.1.4.1.99999.7.0", value, error));
    EXPECT_EQ(error, "SNMP error: No such object");
    EXPECT_FALSE(SnmpGetValue(Target(0), "1.3.6.1.4.1.99999.7.0", value, error));
    EXPECT_EQ(error, "SNMP error: No such name");
    int32_t number = 0;
    EXPECT_FALSE(SnmpGetInteger(Target(1), "1.3.6.1.4.1.99999.1.3.0", number, error));
    EXPECT_EQ(error, "\"abc\" not a number");
    EXPECT_FALSE(SnmpGetValue(Target(1, "wrongcommunity"), "1.3.6.1.2.1.1.1.0", value, error));
    EXPECT_EQ(error, "Timeout");

    SnmpUser unknown = SnmpdPeer::Users()[0];
    unknown.Name = "nobody";
    EXPECT_FALSE(SnmpGetValue(UserTarget(unknown), "1.3.6.1.2.1.1.1.0", value, error));
    EXPECT_EQ(error, "SNMP error: Unknown user name");
    SnmpUser wrongPass = SnmpdPeer::Users()[0];
    wrongPass.AuthPassword = "not-the-password";
    EXPECT_FALSE(SnmpGetValue(UserTarget(wrongPass), "1.3.6.1.2.1.1.1.0", value, error));
    EXPECT_EQ(error, "SNMP error: Wrong digest");
    TSnmpToolRec empty = UserTarget(SnmpdPeer::Users()[0]);
    empty.AuthPassword.clear();
    EXPECT_FALSE(SnmpGetValue(empty, "1.3.6.1.2.1.1.1.0", value, error));
    EXPECT_EQ(error, "SNMP send errorSNMPv3 error: empty password");
    const TableOut unknownBase = RunTable(Target(1), "1.3.6.1.4.1.99999.7.0", 10, 0);
    EXPECT_TRUE(unknownBase.ok) << unknownBase.error;
    EXPECT_EQ(unknownBase.rows, 0);
}

TEST_F(SnmpdTest, PasswordStretchHappensOncePerWalk) {
    ClearSnmpKeyCache();
    const uint64_t before = SnmpKeyStretchCount();
    const TableOut o = RunTable(UserTarget(SnmpdPeer::Users()[0]), "1.3.6.1.4.1.99999.2.1.", 1000, 4);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.rows, kColumnRows);
    EXPECT_EQ(SnmpKeyStretchCount() - before, 2u);  // the auth and the priv password
}

TEST(SnmpsimPeerTest, TripleDesPrivacyAndCraftedValues) {
    const std::string data =
        "1.3.6.1.2.1.1.1.0|4|simulated agent\n"
        "1.3.6.1.4.1.99999.1.1.0|70|18446744073709551615\n"
        "1.3.6.1.4.1.99999.1.2.0|70|18446744073709551614\n"
        "1.3.6.1.4.1.99999.1.3.0|65|4294967295\n"
        "1.3.6.1.4.1.99999.1.4.0|66|3000000000\n"
        "1.3.6.1.4.1.99999.1.5.0|67|2147483648\n"
        "1.3.6.1.4.1.99999.1.6.0|68x|9f78043fc00000\n";
    SnmpsimPeer sim;
    const SnmpUser user{"des3user", "MD5", "des3authpass", "3DES", "des3privpass"};
    ASSERT_TRUE(sim.Start({{"public", data}}, user)) << sim.Error();
    TSnmpToolRec t;
    t.Host = "127.0.0.1";
    t.Port = sim.Port();
    t.Timeout = 2000;
    t.Retries = 2;
    t.Version = 3;
    t.Community = user.Name;
    t.AuthMode = 1;
    t.AuthPassword = user.AuthPassword;
    t.PrivMode = 2;
    t.PrivPassword = user.PrivPassword;
    t.Context = "public";  // snmpsim serves a data file as the context of its name
    std::string value, error;
    ASSERT_TRUE(SnmpGetValue(t, "1.3.6.1.2.1.1.1.0", value, error)) << error << "\n" << sim.Log();
    EXPECT_EQ(value, "simulated agent");

    t.DecodeOpaque = true;
    const TableOut o = RunTable(t, "1.3.6.1.4.1.99999.1.", 100, 20);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.all,
              "1.3.6.1.4.1.99999.1.1.0 = 18446744073709551615\r\n"
              "1.3.6.1.4.1.99999.1.2.0 = 18446744073709551614\r\n"
              "1.3.6.1.4.1.99999.1.3.0 = 4294967295\r\n"
              "1.3.6.1.4.1.99999.1.4.0 = 3000000000\r\n"
              "1.3.6.1.4.1.99999.1.5.0 = 2147483648\r\n"
              "1.3.6.1.4.1.99999.1.6.0 = 1.50\r\n");
    EXPECT_EQ(o.types, "004600460041004200430078");
}

TEST(SnmpsimPeerTest, TruncatedBulkAnswersStillWalkEveryRow) {
    std::string data;
    for (int i = 1; i <= 25; ++i) data += "1.3.6.1.4.1.99999.3.1." + std::to_string(i) + "|2|" + std::to_string(i) + "\n";
    SnmpsimPeer sim;
    ASSERT_TRUE(sim.Start({{"public", data}}, {}, {"--max-varbinds=4"})) << sim.Error();
    TSnmpToolRec t;
    t.Host = "127.0.0.1";
    t.Port = sim.Port();
    t.Timeout = 2000;
    t.Retries = 2;
    t.Version = 1;
    t.Community = "public";
    const TableOut o = RunTable(t, "1.3.6.1.4.1.99999.3.1.", 100, 20);
    ASSERT_TRUE(o.ok) << o.error << "\n" << sim.Log();
    EXPECT_EQ(o.rows, 25);
    EXPECT_EQ(o.total, 325);
}

class ScriptedAgentTest : public ::testing::Test {
protected:
    std::string Get(const std::string& mode, uint8_t version, bool& ok) {
        ScriptedSnmpAgent agent;
        EXPECT_TRUE(agent.Start(mode)) << agent.Error();
        TSnmpToolRec t;
        t.Host = "127.0.0.1";
        t.Port = agent.Port();
        t.Timeout = 2000;
        t.Retries = 1;
        t.Version = version;
        t.Community = version == 3 ? "scripted" : "public";
        if (version == 3) {
            t.AuthMode = 1;
            t.AuthPassword = "scriptedpass";
        }
        std::string value, error;
        ok = SnmpGetValue(t, "1.3.6.1.2.1.1.1.0", value, error);
        return ok ? value : error;
    }
};

TEST_F(ScriptedAgentTest, ForeignDatagramsAreSkipped) {
    bool ok = false;
    EXPECT_EQ(Get("wrongid", 1, ok), "scripted");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Get("otherport", 1, ok), "scripted");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Get("ok", 3, ok), "scripted");
    EXPECT_TRUE(ok);
}

TEST_F(ScriptedAgentTest, UnauthenticatedOrForgedV3RepliesAreRefused) {
    bool ok = true;
    EXPECT_EQ(Get("forgedhmac", 3, ok), "Invalid response from SNMP agent");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Get("noauthflag", 3, ok), "Invalid response from SNMP agent");
    EXPECT_FALSE(ok);
}

TEST_F(ScriptedAgentTest, BulkTimeoutRetriesOnceWithTwelveRepetitions) {
    ScriptedSnmpAgent agent;
    ASSERT_TRUE(agent.Start("silent")) << agent.Error();
    TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), 1, "public");
    t.Timeout = 500;  // a one-second wait per try
    const uint64_t before = SnmpDatagramsSent();
    const TableOut o = RunTable(t, "1.3.6.1.2.1.1", 10, 20);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "Timeout");
    EXPECT_EQ(SnmpDatagramsSent() - before, 2u);
}

// Process names as the scripted device lists them, one a line, and its GetBulk log:
// "bulk N ok" or "bulk N refused" per request.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A device that cannot fit a bulk answer of long process names into 1472 bytes answers
// tooBig, or genErr as net-snmp does under SNMPv3. The walk asks again from where it was
// with half the rows and keeps that size: every process is read, whether the first answer
// was refused (bulk 40, 512) or one after 30 rows had been read (bulk 30).
TEST_F(ScriptedAgentTest, BulkAnswersTooBigToSendAreAskedForWithFewerRows) {
    const std::string column = "1.3.6.1.2.1.25.4.2.1.2";
    struct Case {
        int32_t bulk;
        std::vector<std::string> log;
    } cases[] = {
        {40, {"bulk 40 refused", "bulk 20 ok"}},
        {512,
         {"bulk 512 refused", "bulk 256 refused", "bulk 128 refused", "bulk 64 refused",
          "bulk 32 refused", "bulk 16 ok"}},
        {30, {"bulk 30 ok", "bulk 30 refused", "bulk 15 ok"}},
    };
    for (const char* mode : {"proctoobig", "procgenerr"}) {
        ScriptedSnmpAgent agent;
        ASSERT_TRUE(agent.Start(mode)) << agent.Error();
        const auto names = Lines(jovtest::ReadFile(agent.Dir() + "/processes"));
        ASSERT_EQ(names.size(), 161u);
        const TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), 1, "public");
        size_t logged = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode) + " bulk " + std::to_string(c.bulk));
            const TableOut o = RunTable(t, column + ".", 1024, c.bulk);
            ASSERT_TRUE(o.ok) << o.error;
            EXPECT_EQ(o.rows, 161);
            std::vector<std::string> values;
            for (auto line : Lines(o.all)) {
                if (line.ends_with('\r')) line.pop_back();
                values.push_back(line.substr(line.find(" = ") + 3));
            }
            EXPECT_EQ(values, names);
            const auto log = Lines(agent.Log());
            ASSERT_GE(log.size(), logged + c.log.size());
            const auto from = log.begin() + static_cast<std::ptrdiff_t>(logged);
            EXPECT_EQ(std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(c.log.size())), c.log);
            // The smaller size stays: no answer is refused twice.
            for (size_t i = logged + c.log.size(); i < log.size(); ++i) EXPECT_EQ(log[i], c.log.back()) << i;
            logged = log.size();
        }
        // The interface walks ask for all their rows at once.
        auto sender = CreateSnmpSender(t);
        std::vector<std::string> list;
        EXPECT_EQ(SnmpBulkWalk(*sender, column + ".", 1024, list, false), 161);
        EXPECT_EQ(list, names);
        const auto log = Lines(agent.Log());
        ASSERT_GT(log.size(), logged);
        EXPECT_EQ(log[logged], "bulk 1024 refused");
    }
}

// A device that refuses every request: the walk asks down to one row, then fails with the
// device's error as before. One that can never send a row fails there too, after the rows
// before it, which stay in the outputs: they are not the whole table. Both walks, the table
// check's and the interface walks'.
TEST_F(ScriptedAgentTest, ADeviceThatRefusesEveryRequestStillFails) {
    const std::string column = "1.3.6.1.2.1.25.4.2.1.2.";
    ScriptedSnmpAgent badRow;
    ASSERT_TRUE(badRow.Start("procbadrow")) << badRow.Error();
    const auto names = Lines(jovtest::ReadFile(badRow.Dir() + "/processes"));
    const TSnmpToolRec broken = PeerTarget("127.0.0.1", badRow.Port(), 1, "public");
    for (const int32_t bulk : {40, 2}) {
        SCOPED_TRACE(bulk);
        const TableOut some = RunTable(broken, column, 1024, bulk);
        EXPECT_FALSE(some.ok);
        EXPECT_EQ(some.error, "SNMP error: General error");
        EXPECT_EQ(Lines(some.all).size(), 99u);
        EXPECT_TRUE(some.all.ends_with(" = " + names[98] + "\r\n")) << some.all;
        EXPECT_TRUE(Lines(badRow.Log()).back() == "bulk 1 refused") << badRow.Log();
    }
    // The same table without the broken row is read to its end, past where the row stood.
    ScriptedSnmpAgent whole;
    ASSERT_TRUE(whole.Start("host")) << whole.Error();
    const TSnmpToolRec healthy = PeerTarget("127.0.0.1", whole.Port(), 1, "public");
    const TableOut all = RunTable(healthy, column, 1024, 40);
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(all.rows, 161);
    for (const auto& [target, rows] : {std::pair{broken, -1}, std::pair{healthy, 161}}) {
        auto walker = CreateSnmpSender(target);
        std::vector<std::string> list;
        if (rows < 0) {
            try {
                SnmpBulkWalk(*walker, column, 1024, list, false);
                ADD_FAILURE() << "the walk past the unreadable row ended as complete";
            } catch (const ESnmpCheckError& e) {
                EXPECT_STREQ(e.what(), "SNMP error: General error");
            }
        } else {
            EXPECT_EQ(SnmpBulkWalk(*walker, column, 1024, list, false), rows);
            EXPECT_EQ(list, names);
        }
    }

    ScriptedSnmpAgent agent;
    ASSERT_TRUE(agent.Start("generr")) << agent.Error();
    const TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), 1, "public");
    const uint64_t before = SnmpDatagramsSent();
    const TableOut o = RunTable(t, "1.3.6.1.2.1.25.4.2.1.2", 1024, 40);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "SNMP error: General error");
    EXPECT_EQ(SnmpDatagramsSent() - before, 6u);  // 40, 20, 10, 5, 2 and 1 rows
    auto sender = CreateSnmpSender(t);
    std::vector<std::string> list;
    EXPECT_THROW(
        {
            try {
                SnmpBulkWalk(*sender, "1.3.6.1.2.1.2.2.1.2", 48, list, false);
            } catch (const ESnmpCheckError& e) {
                EXPECT_STREQ(e.what(), "SNMP error: General error");
                throw;
            }
        },
        ESnmpCheckError);
    EXPECT_EQ(sender->RequestsSent, 6u);  // 48, 24, 12, 6, 3 and 1 rows
}

// A device that keeps a check busy request after request cannot keep the worker past the
// request's deadline: the try under way is cut at it and nothing more is sent.
TEST_F(ScriptedAgentTest, ASendersExchangesStopAtTheRequestsDeadline) {
    ScriptedSnmpAgent agent;
    ASSERT_TRUE(agent.Start("silent")) << agent.Error();
    TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), 1, "public");
    t.Timeout = 1000;
    t.Retries = 5;
    t.OID = "1.3.6.1.2.1.1.1.0";
    const TRequestDeadline deadline(1500);
    const TRequestDeadlineScope scope(deadline);
    auto sender = CreateSnmpSender(t);
    sender->Query.PDUType = PDUGetRequest;
    sender->Query.MIBAdd(t.OID, "", ASN1_NULL);
    EXPECT_FALSE(sender->SendRequest());
    // A request went out: the reason says the time limit ended the check, not that nothing
    // was sent.
    EXPECT_EQ(sender->LastError, "The check's time limit of 600 s ended it after 1 SNMP request");
    // One try of a second and the start of the next, never the five tries asked for.
    EXPECT_GE(sender->DatagramsSent, 1u);
    EXPECT_LE(sender->DatagramsSent, 2u);
    const uint64_t sent = sender->DatagramsSent;
    EXPECT_FALSE(sender->SendRequest());
    EXPECT_EQ(sender->LastError, "The check's time limit of 600 s ended it after 1 SNMP request");
    EXPECT_EQ(sender->DatagramsSent, sent);
}

// Only a check whose time was used up before its first request says that none was sent.
TEST_F(ScriptedAgentTest, NoRequestSentOnlyWhenNoneWent) {
    ScriptedSnmpAgent agent;
    ASSERT_TRUE(agent.Start("ok")) << agent.Error();
    TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), 1, "public");
    const TRequestDeadline deadline(0);
    const TRequestDeadlineScope scope(deadline);
    std::string value, error;
    EXPECT_FALSE(SnmpGetValue(t, "1.3.6.1.2.1.1.1.0", value, error));
    EXPECT_EQ(error, kSnmpBudgetUsedText);
    const TableOut o = RunTable(t, "1.3.6.1.2.1.2.2.1.2", 100, 20);
    EXPECT_EQ(o.error, kSnmpBudgetUsedText);
}

// A walk of a table without end on a device that answers every request just before its time
// limit: on the request's simulated clock each answer takes 999 ms of the 1000 allowed, so no
// try ever times out, yet the walk ends at the deadline, and its reason says how far it came.
TEST_F(ScriptedAgentTest, AWalkOfSlowAnswersEndsAtTheRequestsDeadline) {
    // The last request goes out with 600 ms of the simulated time left, which its reply must
    // beat in real time: on a loaded machine the peer may answer too late, and then the walk
    // rightly ends one answer short. Either way the reason counts what the walk really got.
    struct Case {
        int32_t bulk;
        const char* lastInTime;
        const char* lastTooLate;
    } cases[] = {
        {0, "The check's time limit of 600 s ended the walk after 601 requests and 601 rows",
         "The check's time limit of 600 s ended the walk after 601 requests and 600 rows"},
        {20, "The check's time limit of 600 s ended the walk after 601 requests and 12020 rows",
         "The check's time limit of 600 s ended the walk after 601 requests and 12000 rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bulk " + std::to_string(c.bulk));
        ScriptedSnmpAgent agent;
        const std::string countFile = agent.Dir() + "/answers";
        ASSERT_TRUE(agent.Start("endless", 0, {"SNMP_AGENT_COUNT_FILE=" + countFile})) << agent.Error();
        const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
        auto answers = [countFile] { return std::atoll(jovtest::ReadFile(countFile).c_str()); };
        const TDeadlineClock clock = [start, answers] { return start + answers() * 999ms; };
        const TRequestDeadline deadline(kRequestWaitCeilingMs, clock);
        const TRequestDeadlineScope scope(deadline);

        TSnmpToolRec t = PeerTarget("127.0.0.1", agent.Port(), 1, "public");
        t.Timeout = 1000;
        t.Retries = 3;
        const TableOut o = RunTable(t, "1.3.6.1.2.1.2.2.1.2", 1000000, c.bulk);
        EXPECT_FALSE(o.ok);
        EXPECT_TRUE(o.error == c.lastInTime || o.error == c.lastTooLate) << o.error;
        // 601 answers take the clock past 600 s; not one request more goes out after that.
        EXPECT_EQ(answers(), 601);
        EXPECT_LE(clock() - start, 601s);
    }
}

// A check looks its target up once, whatever the resolver does meanwhile: a name that moves
// to another device mid-walk does not take the rest of the walk there, and a resolver that
// takes 100 s (on the request's simulated clock) costs it once, not once per request.
TEST_F(ScriptedAgentTest, AWalkLooksItsTargetUpOnce) {
    ScriptedSnmpAgent device, elsewhere;
    ASSERT_TRUE(device.Start("endless")) << device.Error();
    ASSERT_TRUE(elsewhere.Start("silent")) << elsewhere.Error();
    int lookups = 0;
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    const TDeadlineClock clock = [start, &lookups] { return start + lookups * 100s; };
    const TRequestDeadline deadline(kRequestWaitCeilingMs, clock);
    const TRequestDeadlineScope scope(deadline);

    TSnmpToolRec t = PeerTarget("device.test", device.Port(), 1, "public");
    t.Timeout = 1000;
    auto sender = CreateSnmpSender(t);
    sender->Resolve = [&](const std::string& host, uint16_t port, int, TSockAddr& address) {
        ++lookups;
        EXPECT_EQ(host, "device.test");
        const uint16_t to = lookups == 1 ? port : elsewhere.Port();
        return LookupAddress("127.0.0.1", to, SOCK_DGRAM, 0, address, 0);
    };
    std::string oid = "1.3.6.1.2.1.2.2.1.2", replyOid;
    for (int row = 1; row <= 20; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        ASSERT_NO_THROW(QuerySnmpText(*sender, oid, PDUGetNextRequest, replyOid, false, false))
            << sender->LastError;
        EXPECT_EQ(replyOid, "1.3.6.1.2.1.2.2.1.2." + std::to_string(row));
        oid = replyOid;
    }
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(sender->RequestsSent, 20u);
    // Another target is another lookup.
    sender->TargetPort = elsewhere.Port();
    EXPECT_FALSE(sender->SendRequest());
    EXPECT_EQ(lookups, 2);
}

// SNMPv3: the engine discovery before each request goes to the address looked up once too.
TEST_F(ScriptedAgentTest, AnSnmpV3CheckLooksItsTargetUpOnce) {
    ScriptedSnmpAgent v3, elsewhere;
    ASSERT_TRUE(v3.Start("ok")) << v3.Error();
    ASSERT_TRUE(elsewhere.Start("silent")) << elsewhere.Error();
    std::string replyOid;
    TSnmpToolRec u = PeerTarget("device.test", v3.Port(), 3, "scripted");
    u.AuthMode = 1;
    u.AuthPassword = "scriptedpass";
    u.Timeout = 1000;
    auto secure = CreateSnmpSender(u);
    int v3Lookups = 0;
    secure->Resolve = [&](const std::string&, uint16_t port, int, TSockAddr& address) {
        ++v3Lookups;
        return LookupAddress("127.0.0.1", v3Lookups == 1 ? port : elsewhere.Port(), SOCK_DGRAM, 0,
                             address, 0);
    };
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(QuerySnmpText(*secure, "1.3.6.1.2.1.1.1.0", PDUGetRequest, replyOid, false, true),
                  "scripted");
    }
    EXPECT_EQ(v3Lookups, 1);
    EXPECT_GE(secure->RequestsSent, 6u);  // each get after its discovery
}

TEST_F(ScriptedAgentTest, BrokenLengthFieldsFailCleanly) {
    bool ok = true;
    const std::string longLen = Get("longlen", 1, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(longLen.rfind("SNMP send errorInvalid packet received. ASN len2: ", 0), 0u) << longLen;
    const std::string huge = Get("hugelen", 1, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(huge.rfind("SNMP send errorInvalid packet received. ASN len2: ", 0), 0u) << huge;
}

}  // namespace
}  // namespace jov
