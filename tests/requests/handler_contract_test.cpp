/*
 * Checks the helpers that request handlers share. These are the gate that turns a switched-off
 * test or operation into a refusal reply, the readers that take numbered lines from an
 * LF-separated parameter text, the SNMP target parser and its account texts, OS error texts,
 * millisecond rounding of elapsed date-time values, and the lock wrappers. Each test builds its
 * own input text, calls the helper directly and compares the returned values or the reply and
 * error strings, so no state passes between tests.
 */
#include "requests/handler_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/stamp.h"

namespace jov {
namespace {

// Each case first sets the reply to "untouched". A passing gate must leave it as it is, while a
// refusing gate returns false and overwrites it with code 600 and a text that names the gate's
// kind.
TEST(GateTest, RefusesWithTheTextOfItsKind) {
    struct Case {
        bool enabled;
        TGateKind kind;
        bool passes;
        const char* reply;
    };
    const Case cases[] = {
        {true, gkTest, true, "untouched"},
        {true, gkOperation, true, "untouched"},
        {false, gkTest, false, "600\ntest is not allowed"},
        {false, gkOperation, false, "600\noperation is not allowed"},
    };
    for (const auto& c : cases) {
        std::string reply = "untouched";
        EXPECT_EQ(PassGate(c.enabled, c.kind, reply), c.passes);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST(ParamReaderTest, ReadsLinesAsTheHandlersExpect) {
    const std::string params =
        "  host.example \t\n"  // 1
        "70000\n"              // 2: port beyond 16 bits
        "-12\n"                // 3
        "1\n"                  // 4
        "two%0D%0Alines\n"     // 5
        "41 7A20\n"            // 6: hex-escaped "A z"
        " raw payload \r\n"    // 7
        "\n"                   // 8: empty
        "+5";                  // 9: no LF after it
    // ParamLine trims the spaces and tabs around a line; ParamRawLine keeps them and also keeps
    // the CR of a CR LF ending.
    EXPECT_EQ(ParamLine(params, 1), "host.example");
    EXPECT_EQ(ParamRawLine(params, 1), "  host.example \t");
    // A port beyond 16 bits is not refused but wraps, so 70000 is read as 70000 - 65536 = 4464.
    EXPECT_EQ(ParamPort(params, 2), 70000 - 65536);
    EXPECT_EQ(ParamInt(params, 3), -12);
    EXPECT_TRUE(ParamFlag(params, 4));
    EXPECT_FALSE(ParamFlag(params, 3));
    // ParamText decodes percent escapes, so %0D%0A becomes the CR LF pair inside one line.
    EXPECT_EQ(ParamText(params, 5), "two\r\nlines");
    // The expected value has four bytes, one more than the three hex pairs, so the space between
    // the two groups takes part in the result.
    EXPECT_EQ(ParamBinary(params, 6), "A z ");
    EXPECT_EQ(ParamRawLine(params, 7), " raw payload \r");
    EXPECT_EQ(ParamLine(params, 7), "raw payload");
    // A leading plus sign is accepted, and the last line is read even though no LF follows it.
    EXPECT_EQ(ParamInt(params, 9), 5);
    EXPECT_EQ(ParamInt64(params, 3), -12);
    // A line number past the end, or 0, gives an empty string rather than an error.
    EXPECT_EQ(ParamLine(params, 10), "");
    EXPECT_EQ(ParamLine(params, 0), "");

    // An optional trailing line counts only when a LF follows the line before it.
    EXPECT_TRUE(HasParamLine(params, 8));
    EXPECT_FALSE(HasParamLine(params, 9));
}

TEST(ParamReaderTest, MalformedNumbersRaiseConversionErrors) {
    // The lines are: a word, an empty line, digits with a trailing letter, a number beyond 32
    // bits, a hex prefix, and a number padded with spaces.
    const std::string params = "abc\n\n12x\n99999999999\n0x10\n 7 \n";
    for (int line : {1, 2, 3, 4, 5}) {
        EXPECT_THROW(ParamInt(params, line), EConvertError) << line;
        EXPECT_THROW(ParamPort(params, line), EConvertError) << line;
    }
    EXPECT_EQ(ParamInt64(params, 4), 99999999999);
    EXPECT_EQ(ParamInt(params, 6), 7);  // lines are trimmed before conversion
    // Past the end, the line reads as empty and the conversion then throws; ParamLine at the same
    // place just returns "".
    EXPECT_THROW(ParamInt(params, 40), EConvertError);
    try {
        ParamToInt("abc");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "\"abc\" is an invalid integer");
    }
}

// The SNMP target lines of a request, from line k = 3 on.
std::string SnmpRequest(const char* timeout, const char* retries, const char* version) {
    return std::string("first\nsecond\n") + " agent.example \n" + "161\n" + timeout + "\n" +
           retries + "\n" + version + "\n" + "public\n" + "2\n" + "authpw\n" + "3\n" + "privpw\n" +
           "ctx\n" + "1\n" + "0102\n" + "3A41\n" + "own line\n";
}

TEST(SnmpTargetTest, ReadsTheTargetLinesOfEachVersion) {
    struct Case {
        const char* version;
        int32_t lastLine;
        std::string authKey;
        std::string privKey;
    };
    const Case cases[] = {
        {"0", 14, "", ""},
        {"1", 14, "", ""},
        {"3", 16, std::string("\x01\x02", 2),
         "\x3A"
         "A"},
        {"2", 16, std::string("\x01\x02", 2),
         "\x3A"
         "A"},
    };
    for (const auto& c : cases) {
        TSnmpToolRec rec;
        rec.OID = "1.3.6";
        rec.AuthKey = "stale";
        int32_t last = 0;
        std::string error;
        // The 3 is the line where the target starts. Every other field is read the same way for
        // each version, and OID is cleared each time.
        ASSERT_TRUE(ParseSnmpTarget(rec, SnmpRequest("2500", "3", c.version), 3, last, error));
        // last is set to the final line consumed, so a caller can read its own lines from last + 1
        // on, which here is the "own line" text.
        EXPECT_EQ(last, c.lastLine) << c.version;
        EXPECT_EQ(rec.Host, "agent.example");
        EXPECT_EQ(rec.Port, 161);
        EXPECT_EQ(rec.Timeout, 2500);
        EXPECT_EQ(rec.Retries, 3);
        EXPECT_EQ(rec.Community, "public");
        EXPECT_EQ(rec.AuthMode, 2);
        EXPECT_EQ(rec.AuthPassword, "authpw");
        EXPECT_EQ(rec.PrivMode, 3);
        EXPECT_EQ(rec.PrivPassword, "privpw");
        EXPECT_EQ(rec.Context, "ctx");
        EXPECT_TRUE(rec.DecodeOpaque);
        EXPECT_EQ(rec.OID, "");
        EXPECT_EQ(rec.AuthKey, c.authKey) << c.version;
        EXPECT_EQ(rec.PrivKey, c.privKey) << c.version;
        EXPECT_TRUE(error.empty());
    }
}

TEST(SnmpTargetTest, ZeroTimeoutBecomesOneAndNoTriesOrAWaitBeyondTheCeilingIsRefused) {
    TSnmpToolRec rec;
    int32_t last = 0;
    std::string error;
    // A timeout of 0 is raised to 1 instead of being refused.
    ASSERT_TRUE(ParseSnmpTarget(rec, SnmpRequest("0", "1", "1"), 3, last, error));
    EXPECT_EQ(rec.Timeout, 1);

    // Zero tries returns false and puts the 501 text in error; the record is reused across the
    // later calls.
    EXPECT_FALSE(ParseSnmpTarget(rec, SnmpRequest("100", "0", "1"), 3, last, error));
    EXPECT_EQ(error, "501\nWrong parameter");

    // Negative tries are no tries either; a worst-case wait beyond the ceiling is refused
    // (every try waits whole seconds, SNMPv3 adds two discovery exchanges); just within passes.
    const struct {
        const char *timeout, *retries, *version;
        bool ok;
    } bounds[] = {
        {"100", "-1", "1", false},        {"2147483647", "1", "1", false},
        {"1000", "601", "0", false},      {"1000", "600", "0", true},
        {"999", "600", "1", true},        {"-5000", "600", "1", true},
        {"201000", "1", "3", false},      {"200000", "1", "3", true},
        {"100000", "2", "3", true},
    };
    // Traced against the 600-second ceiling these cases show: 1000 ms x 600 tries = 600 s passes,
    // and 601 tries fails. 999 ms still passes with 600 tries, so a part second counts as a whole
    // one, and a negative timeout also passes. For version 3, 200 s x (1 try + 2 discovery
    // exchanges) = 600 s passes, 201 s x 3 = 603 s fails, and 100 s x (2 + 2) = 400 s passes.
    for (const auto& b : bounds) {
        // error is cleared first because a passing call must leave it empty, and it would
        // otherwise still hold the last refusal.
        error.clear();
        const bool ok = ParseSnmpTarget(rec, SnmpRequest(b.timeout, b.retries, b.version), 3, last, error);
        EXPECT_EQ(ok, b.ok) << b.timeout << " ms x " << b.retries << ", version " << b.version;
        EXPECT_EQ(error, b.ok ? "" : "501\nWrong parameter");
    }

    // A non-numeric retry count throws EConvertError rather than returning false with the 501
    // text.
    EXPECT_THROW(ParseSnmpTarget(rec, SnmpRequest("100", "x", "1"), 3, last, error), EConvertError);
}

TEST(SnmpTargetTest, AccountTextsCarryVersionAndCredentials) {
    TSnmpToolRec rec;
    rec.Version = 1;
    rec.Community = "public";
    rec.AuthMode = 2;
    rec.AuthPassword = "secret";
    std::string user, password = "old";
    // The user text is the version digit followed by the community. For version 1 the password is
    // emptied, overwriting "old"; for version 3 it is the auth mode digit followed by the auth
    // password.
    SnmpAccountTexts(rec, user, password);
    EXPECT_EQ(user, "1public");
    EXPECT_EQ(password, "");

    rec.Version = 3;
    rec.Community = "admin";
    SnmpAccountTexts(rec, user, password);
    EXPECT_EQ(user, "3admin");
    EXPECT_EQ(password, "2secret");
}

TEST(SharedOperationsTest, OsErrorTextAndClearedAccounts) {
    // The reply text is the system's message for the errno value.
    EXPECT_EQ(OsErrorReplyText(ENOENT), "No such file or directory");

    std::string user = "u", password = "p";
    ClearConnectAsAccount("line1\nuser\npassword\n", 2, user, password);
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
}

TEST(SharedOperationsTest, ElapsedTimesRoundHalfToEven) {
    const double start = 46000.25;
    // A 12 ms span is added as a fraction of a day on top of an arbitrary date-time value, and
    // ElapsedMs turns it back into 12.
    EXPECT_EQ(ElapsedMs(start, start + 12.0 / kMSecsPerDay), 12);
    EXPECT_EQ(ElapsedMs(start, start), 0);
    // Exact halves (in binary) go to the even neighbour.
    EXPECT_EQ(ElapsedMs(0.0, 2.5 / kMSecsPerDay), 2);
    EXPECT_EQ(ElapsedMs(0.0, 3.5 / kMSecsPerDay), 4);
    // A difference far beyond the integer range returns 0.
    EXPECT_EQ(ElapsedMs(0.0, 1e300), 0);  // nonsense in, no undefined conversion out
}

TEST(CriticalSectionTest, SerialisesConcurrentUpdates) {
    TCriticalSection lock;
    InitLock(lock);
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each add 20000, half through the explicit enter and leave calls and half
        // through the scoped guard. Both paths must lock the same object, and any lost update
        // leaves the total below 4 x 20000 = 80000.
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (i % 2 == 0) {
                    EnterLock(lock);
                    ++counter;
                    LeaveLock(lock);
                } else {
                    TLockGuard guard(lock);
                    ++counter;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // DoneLock runs only after every thread has joined, because the lock is still in use until
    // then.
    DoneLock(lock);
    EXPECT_EQ(counter, 80000);
}

}  // namespace
}  // namespace jov
