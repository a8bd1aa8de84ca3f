/*
 * Checks the request registry that maps request names to handlers. Each row from RequestRows must
 * be well formed for its kind and be gated by switches the agent shows. Name lookups must give one
 * code per name, the runner must refuse switched-off requests before any handler runs, and every
 * row must be built. Tests change the global agent config through SetConfig, and the fixture's
 * TearDown puts the defaults back.
 */
#include "requests/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "config/config.h"

using namespace jov;

// Switches back to their defaults whatever a test changed.
class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override { SetConfig(TAgentConfig{}); }
};

TEST_F(RegistryTest, EveryRowIsComplete) {
    std::map<TRequestKind, std::set<std::string_view>> names;
    std::map<TRequestKind, size_t> count;
    for (const auto& row : RequestRows()) {
        // insert().second is false for a second row with the same name and kind; the same name
        // under two kinds is not caught.
        EXPECT_TRUE(names[row.Kind].insert(row.Name).second) << row.Name;
        ++count[row.Kind];
        // Test rows run through TestHandler and must have a caption for their code. Action rows
        // have a non-negative code and no TestHandler. Service rows have code -1 and at most one
        // of the two handlers.
        switch (row.Kind) {
            case TRequestKind::Test:
                EXPECT_TRUE(row.Name.starts_with("TEST-") || row.Name.starts_with("TEST_"))
                    << row.Name;
                EXPECT_FALSE(TestCodeCaption(row.Code).empty()) << row.Name;
                EXPECT_EQ(row.Handler, nullptr) << row.Name;
                break;
            case TRequestKind::Action:
                EXPECT_TRUE(row.Name.starts_with("ACT-")) << row.Name;
                EXPECT_GE(row.Code, 0) << row.Name;
                EXPECT_EQ(row.TestHandler, nullptr) << row.Name;
                break;
            case TRequestKind::Service:
                EXPECT_EQ(row.Code, -1) << row.Name;
                EXPECT_FALSE(row.TestHandler && row.Handler) << row.Name;
                break;
        }
        // Every gating switch is one the agent information shows and SetSettings sets.
        for (uint8_t i = 0; i < row.Gate.Count; ++i) {
            const TSwitchRef s = row.Gate.Switches[i];
            const std::string_view display =
                s.IsAction ? SwitchRow(static_cast<ActionSwitch>(s.Index)).Display
                           : SwitchRow(static_cast<TestSwitch>(s.Index)).Display;
            EXPECT_FALSE(display.empty()) << row.Name;
            EXPECT_LT(s.Index, s.IsAction ? kActionSwitchCount : kTestSwitchCount) << row.Name;
        }
        // GetInfo is the one row allowed to have no gate.
        EXPECT_TRUE(row.Gate.Count > 0 || row.Name == "GetInfo") << row.Name << " is not gated";
    }
    // The server's vocabulary, built or not.
    EXPECT_EQ(count[TRequestKind::Test], 40u);
    EXPECT_EQ(count[TRequestKind::Action], 5u);
    EXPECT_EQ(count[TRequestKind::Service], 12u);
}

// A well-formed but unknown name gives -1, and a name with a malformed prefix gives -2.
// FindRequest returns null for both. "TEST_CISCO" shows that an underscore prefix is valid for
// some names, while "TEST_Ping" is not.
TEST_F(RegistryTest, LookupsGiveOneAnswerPerName) {
    struct Case {
        TRequestKind kind;
        const char* name;
        int32_t code;
    } const cases[] = {
        {TRequestKind::Test, "TEST-Ping", 0},     {TRequestKind::Test, "TEST_CISCO", 74},
        {TRequestKind::Test, "TEST-TextLog3", 37}, {TRequestKind::Test, "TEST-DiskSpaceS", 166},
        {TRequestKind::Test, "TEST-NoSuchTest", -1}, {TRequestKind::Test, "TEST_Ping", -2},
        {TRequestKind::Test, "test-Ping", -2},    {TRequestKind::Test, "", -2},
        {TRequestKind::Action, "ACT-Syslog", 15}, {TRequestKind::Action, "ACT-Unknown", -1},
        {TRequestKind::Action, "ACTION", -2},
    };
    for (const auto& c : cases) {
        const int32_t code =
            c.kind == TRequestKind::Test ? TestCodeOfName(c.name) : ActionCodeOfName(c.name);
        EXPECT_EQ(code, c.code) << c.name;
        const TRequestRow* row = FindRequest(c.kind, c.name);
        EXPECT_EQ(row != nullptr, c.code >= 0) << c.name;
        if (row) {
            EXPECT_EQ(row->Code, c.code) << c.name;
        }
    }
    // The stale text shows that a false return for an unknown name also clears the reply.
    std::string reply = "stale";
    TTestHostRec rec;
    EXPECT_FALSE(RunTestHandler("TEST-NoSuchTest", reply, "", rec));
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(RunActionHandler("ACT-Unknown", reply, ""));
    EXPECT_FALSE(RunServiceHandler("NoSuchWord", reply, ""));
    // GetInfo has no gate, so it answers even under the default switches.
    EXPECT_TRUE(RunServiceHandler("GetInfo", reply, ""));
    EXPECT_TRUE(reply.starts_with("200\nAgentName = ")) << reply;
}

// With three switches off, FolderSize is refused as a test, while TextLog2 and the process list
// are refused as operations. The untouched rec.Host shows that the handler never ran.
TEST_F(RegistryTest, TheRunnerGatesBeforeTheHandler) {
    TAgentConfig config;
    config.EnabledTests[static_cast<size_t>(TestSwitch::FolderSize)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::TextLog)] = false;
    config.EnabledTests[static_cast<size_t>(TestSwitch::Process)] = false;
    SetConfig(config);
    std::string reply;
    TTestHostRec rec;
    rec.Host = "untouched";
    ASSERT_TRUE(RunTestHandler("TEST-FolderSize", reply, "/", rec));
    EXPECT_EQ(reply, "600\ntest is not allowed");
    EXPECT_EQ(rec.Host, "untouched");
    ASSERT_TRUE(RunTestHandler("TEST-TextLog2", reply, "", rec));
    EXPECT_EQ(reply, "600\noperation is not allowed");
    ASSERT_TRUE(RunServiceHandler("GetProcessesList", reply, ""));
    EXPECT_EQ(reply, "600\noperation is not allowed");
}

// Every request of the server's vocabulary has its handler.
TEST_F(RegistryTest, EveryRowIsBuilt) {
    // Built() must hold for every row of the registry.
    for (const auto& row : RequestRows()) EXPECT_TRUE(row.Built()) << row.Name;
}
