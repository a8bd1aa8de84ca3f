/*
 * Checks the reply readers against a hand-filled `TSNMPSend` reply, and the row-text helpers
 * against literal walk output. `ReadReplyInt`, `ReadReplyText` and `ReadReplyInt64` each look up
 * one OID in `sender.Reply`. A missing OID, a text that is no number, or a figure past 32 bits
 * throws `ESnmpCheckError`, whose text ends with the OID's last four arcs. `SplitTableRow` eats
 * rows from the front of one shared string. `TableRowLines` splits at CR LF, and `ParseTableRow`
 * splits one row at its first "=" and trims both sides.
 */
#include "snmp/devices/reply_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp/snmp_tools.h"

namespace jov {
namespace {

TEST(ReplyReaders, ReadValuesAndNameTheOidTailOnFailure) {
    TSNMPSend sender;
    sender.Reply.MIBAdd("1.3.6.1.4.1.789.1.2.4.1.0", "7", ASN1_INT);
    sender.Reply.MIBAdd("1.3.6.1.4.1.789.1.2.4.2.0", "x1", ASN1_OCTSTR);
    // 4294967296 is one past the largest unsigned 32-bit value: `ReadReplyInt64` returns it whole,
    // while `ReadReplyInt` must throw on it below.
    sender.Reply.MIBAdd("1.3.6.1.4.1.789.1.2.4.3.0", "4294967296", ASN1_INT);
    EXPECT_EQ(ReadReplyInt(sender, "1.3.6.1.4.1.789.1.2.4.1.0"), 7);
    EXPECT_EQ(ReadReplyText(sender, "1.3.6.1.4.1.789.1.2.4.2.0"), "x1");
    EXPECT_EQ(ReadReplyInt64(sender, "1.3.6.1.4.1.789.1.2.4.3.0"), 4294967296LL);
    try {
        ReadReplyInt(sender, "1.3.6.1.4.1.789.1.2.4.9.0");
        FAIL();
    } catch (const ESnmpCheckError& e) {
        EXPECT_EQ(std::string(e.what()), "SNMP error: no value returned (2.4.9.0)");
    }
    // "x1" is stored as text, so reading it as a number throws rather than giving 0.
    EXPECT_THROW(ReadReplyInt(sender, "1.3.6.1.4.1.789.1.2.4.2.0"), ESnmpCheckError);
    EXPECT_THROW(ReadReplyInt(sender, "1.3.6.1.4.1.789.1.2.4.3.0"), ESnmpCheckError);
}

TEST(ReplyReaders, SplitTableRowTakesRowsInOrder) {
    std::string rows =
        "1.3.6.1.4.1.24681.1.2.11.1.7.3 = 41 C\r\n1.3.6.1.4.1.24681.1.2.11.1.7.12 = a=b\r\n";
    std::string index, value;
    // Each call takes the first row and removes it and its CR LF from `rows`, so the second call
    // sees row 12.
    SplitTableRow(rows, index, value);
    EXPECT_EQ(index, "3");
    EXPECT_EQ(value, "41 C");
    SplitTableRow(rows, index, value);
    EXPECT_EQ(index, "12");
    EXPECT_EQ(value, "a=b");  // a value runs whole after the row's " = "
    EXPECT_EQ(rows, "");
}

// A walk's row texts end each row with CR LF; a value may hold a bare LF (only CR is escaped
// in the row texts), which must not cut its row in two.
TEST(ReplyReaders, TableRowLinesSplitAtCrLfOnly) {
    struct Case {
        std::string rows;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"1.3.6.1.2.1.1.5.0 = host\r\n", {"1.3.6.1.2.1.1.5.0 = host"}},
        {"1.3.6.1.2.1.1.1.0 = two\nlines\r\n1.3.6.1.2.1.1.5.0 = host",
         {"1.3.6.1.2.1.1.1.0 = two\nlines", "1.3.6.1.2.1.1.5.0 = host"}},
        {"a = 1\r\n\r\nb = 2\r\n", {"a = 1", "", "b = 2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(TableRowLines(c.rows), c.lines) << c.rows;
}

TEST(ReplyReaders, ParseTableRowGivesOidIndexAndValue) {
    struct Case {
        std::string row, oid, index, value;
    } cases[] = {
        {"1.3.6.1.4.1.9.9.13.1.3.1.3.1004 = CPU inlet", "1.3.6.1.4.1.9.9.13.1.3.1.3.1004", "1004", "CPU inlet"},
        {" 1.3.6.1.4.1.9.9.13.1.3.1.3.7 =  a = b ", "1.3.6.1.4.1.9.9.13.1.3.1.3.7", "7", "a = b"},
        {"sysName=host", "sysName", "sysName", "host"},
        {"no separator", "no separator", "no separator", ""},
    };
    for (const Case& c : cases) {
        // With no dot the whole name is also the index, and with no "=" the whole row is OID and
        // index and the value is empty.
        const TTableRow row = ParseTableRow(c.row);
        EXPECT_EQ(row.Oid, c.oid) << c.row;
        EXPECT_EQ(row.Index, c.index) << c.row;
        EXPECT_EQ(row.Value, c.value) << c.row;
    }
}

}  // namespace
}  // namespace jov
