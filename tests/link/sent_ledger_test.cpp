#include "link/sent_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jov::AcknowledgedWhole;
using jov::TSentLedger;

struct AckCase {
    const char* Name;
    std::vector<uint64_t> Ends;  // where each message ends in the stream
    uint64_t Handed;
    int64_t Unacknowledged;
    size_t Whole;  // messages acknowledged whole
};

// The login frame or a keep-alive may come before, between or after the messages: the ends
// are positions in the whole stream, and the unacknowledged bytes always its last ones.
TEST(AcknowledgedWhole, MessagesWithAnyUnacknowledgedByteAreNotWhole) {
    const AckCase cases[] = {
        {"all acknowledged", {100, 250, 400}, 400, 0, 3},
        {"nothing acknowledged", {100, 250, 400}, 400, 400, 0},
        {"the last byte of the last message missing", {100, 250, 400}, 400, 1, 2},
        {"a boundary: the last message wholly missing", {100, 250, 400}, 400, 150, 2},
        {"one byte past a boundary", {100, 250, 400}, 400, 151, 1},
        {"the first message's last byte missing", {100, 250, 400}, 400, 301, 0},
        {"a send that failed half-way, all it handed over acknowledged", {100, 250, 400}, 300, 0, 2},
        {"a send that failed inside the first message", {100, 250, 400}, 60, 0, 0},
        {"a keep-alive after the messages is what is missing", {100, 250}, 290, 40, 2},
        {"a keep-alive and the last message missing", {100, 250}, 290, 41, 1},
        {"messages after the login frame", {180, 230}, 230, 0, 2},
        {"more unacknowledged than handed (never from a kernel)", {100, 250}, 250, 900, 0},
        {"unknown count: what was handed over whole", {100, 250, 400}, 300, -1, 2},
        {"no messages", {}, 500, 20, 0},
    };
    for (const AckCase& c : cases) {
        EXPECT_EQ(AcknowledgedWhole(c.Ends, c.Handed, c.Unacknowledged), c.Whole) << c.Name;
    }
}

TEST(SentLedger, ConfirmsAsAcknowledgementsComeAndHandsBackTheRestInOrder) {
    TSentLedger ledger;
    ledger.Add("a", 100);
    ledger.Add("b", 200);
    ledger.Add("c", 300);
    ledger.Confirm(300, 250);  // 50 bytes acknowledged: nothing whole yet
    EXPECT_EQ(ledger.Count(), 3u);
    ledger.Confirm(300, 200);
    EXPECT_EQ(ledger.Count(), 2u);
    ledger.Add("d", 420);
    ledger.Confirm(450, 160);  // acknowledged up to 290: b, not c
    EXPECT_EQ(ledger.Count(), 2u);
    EXPECT_EQ(ledger.TakeUnacknowledged(450, 160), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(ledger.Empty());

    ledger.Add("e", 10);
    EXPECT_TRUE(ledger.TakeUnacknowledged(10, 0).empty());
    EXPECT_TRUE(ledger.Empty());
}

}  // namespace
