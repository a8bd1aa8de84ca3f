#include "snmp/devices/reply_readers.h"

#include <gtest/gtest.h>

#include "snmp/snmp_tools.h"

namespace jov {
namespace {

TEST(ReplyReaders, ReadValuesAndNameTheOidTailOnFailure) {
    TSNMPSend sender;
    sender.Reply.MIBAdd("1.3.6.1.4.1.789.1.2.4.1.0", "7", ASN1_INT);
    sender.Reply.MIBAdd("1.3.6.1.4.1.789.1.2.4.2.0", "x1", ASN1_OCTSTR);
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
    EXPECT_THROW(ReadReplyInt(sender, "1.3.6.1.4.1.789.1.2.4.2.0"), ESnmpCheckError);
    EXPECT_THROW(ReadReplyInt(sender, "1.3.6.1.4.1.789.1.2.4.3.0"), ESnmpCheckError);
}

TEST(ReplyReaders, SplitTableRowTakesRowsInOrder) {
    std::string rows =
        "1.3.6.1.4.1.24681.1.2.11.1.7.3 = 41 C\r\n1.3.6.1.4.1.24681.1.2.11.1.7.12 = a=b\r\n";
    std::string index, value;
    SplitTableRow(rows, index, value);
    EXPECT_EQ(index, "3");
    EXPECT_EQ(value, "41 C");
    SplitTableRow(rows, index, value);
    EXPECT_EQ(index, "12");
    EXPECT_EQ(value, "a=b");  // a value runs whole after the row's " = "
    EXPECT_EQ(rows, "");
}

}  // namespace
}  // namespace jov
