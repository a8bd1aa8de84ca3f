// Value rendering, target configuration, row filters and OS identification, on records
// built in the test (no network).
#include <gtest/gtest.h>

#include <cstring>

#include "snmp/os_ident.h"
#include "snmp/snmp_table.h"
#include "snmp/snmp_tools.h"

namespace jov {
namespace {

// One row of the rendering table: the OID, raw value bytes and ASN.1 type put into the record,
// whether opaque values are decoded, and the expected success flag, text and reported type.
struct RenderCase {
    const char* oid;
    // A std::string so that embedded zero bytes survive into the record.
    std::string value;
    int32_t type;
    bool decodeOpaque;
    bool ok;
    // For the undecoded opaque row this holds raw bytes with zeros inside, so its expected length
    // is fixed below rather than measured.
    const char* text;
    int32_t typeOut;
};

// The rows show that a trailing zero byte is dropped ("ab\0" gives "ab"), that a value with
// another control byte turns entirely into %XX hex, that the two OIDs ending in .2.2.1.6.1 and
// .31.1.4.1.1.2 are rendered in hex even when printable, and that under 1.3.6.1.2.1.1.1.0 line
// breaks are escaped in place while the other text is kept.
TEST(SnmpValueText, RendersEachKindOfValue) {
    const RenderCase cases[] = {
        {"1.3.6.1.2.1.1.5.0", std::string("ab\0", 3), ASN1_OCTSTR, false, true, "ab", ASN1_OCTSTR},
        {"1.3.6.1.2.1.1.5.0", std::string("a\x01" "b\0", 4), ASN1_OCTSTR, false, true, "%61%01%62%00", ASN1_OCTSTR},
        {"1.3.6.1.2.1.2.2.1.6.1", "abcdef", ASN1_OCTSTR, false, true, "%61%62%63%64%65%66", ASN1_OCTSTR},
        {"1.3.6.1.2.1.31.1.4.1.1.2", "ab", ASN1_OCTSTR, false, true, "%61%62", ASN1_OCTSTR},
        {"1.3.6.1.2.1.1.1.0", "line1\nline2\rx", ASN1_OCTSTR, false, true, "line1%0Aline2%0Dx", ASN1_OCTSTR},
        {"1.3.6.1.4.1.1.0", std::string("\x9f\x78\x04\x3f\xc0\x00\x00", 7), ASN1_OPAQUE, true, true, "1.50", kSnmpFloatType},
        {"1.3.6.1.4.1.1.0", std::string("\x9f\x79\x08\x40\x09\x21\xfb\x54\x44\x2d\x18", 11), ASN1_OPAQUE, true, true, "3.14", kSnmpFloatType},
        {"1.3.6.1.4.1.1.0", std::string("\x9f\x78\x04\x3f\xc0\x00\x00", 7), ASN1_OPAQUE, false, true, "\x9f\x78\x04\x3f\xc0\x00\x00", ASN1_OPAQUE},
        {"1.3.6.1.4.1.1.0", "", ASN1_NOSUCHOBJECT, false, false, "", ASN1_NOSUCHOBJECT},
        {"1.3.6.1.4.1.1.0", "", ASN1_NOSUCHINSTANCE, false, false, "", ASN1_NOSUCHINSTANCE},
        {"1.3.6.1.4.1.1.0", "4294967295", ASN1_COUNTER, false, true, "4294967295", ASN1_COUNTER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        TSNMPRec r;
        // Each row builds a record with a single varbind, so index 0 below selects it.
        r.MIBAdd(c.oid, c.value, c.type);
        std::string oid, value, error;
        int32_t type = 0;
        EXPECT_EQ(SnmpValueToText(r, 0, oid, c.decodeOpaque, value, type, error, false), c.ok);
        // strlen would stop at the first zero byte of the undecoded opaque value (its sixth byte),
        // so that row compares all 7 bytes; failing rows must leave the value empty.
        EXPECT_EQ(value, c.ok ? std::string(c.text, c.type == ASN1_OPAQUE && !c.decodeOpaque ? 7 : std::strlen(c.text)) : "");
        EXPECT_EQ(type, c.typeOut);
        // The two failing rows are the exception types, and each maps to its own error text.
        if (!c.ok) {
            EXPECT_EQ(error, c.type == ASN1_NOSUCHOBJECT ? "SNMP error: No such object"
                                                         : "SNMP error: No such instance");
        }
    }
}

// With ErrorStatus 2 the plain lookup fails with the status text even though the varbind is
// present, while the exact lookup still returns its value "x".
TEST(SnmpValueText, ErrorStatusesReportsAndExactLookups) {
    TSNMPRec r;
    r.ErrorStatus = 2;
    r.MIBAdd("1.3.6.1.2.1.1.1.0", "x", ASN1_OCTSTR);
    std::string oid = "1.3.6.1.2.1.1.1.0", value, error;
    int32_t type = 0;
    EXPECT_FALSE(GetReplyValue(r, oid, false, value, type, error));
    EXPECT_EQ(error, "SNMP error: No such name");
    EXPECT_TRUE(GetReplyValueExact(r, oid, false, value, type, error));
    EXPECT_EQ(value, "x");
    // A status without a name is shown as "#" followed by its number; 18 still has a name.
    EXPECT_EQ(SnmpErrorStatusText(19), "SNMP error: #19");
    EXPECT_EQ(SnmpErrorStatusText(18), "SNMP error: Inconsistent name");

    // A version 3 reply whose varbind is 1.3.6.1.6.3.15.1.1.2.0 makes the lookup of a different
    // OID fail with the report's error text instead of "no such name".
    TSNMPRec report;
    report.Version = 3;
    report.MIBAdd("1.3.6.1.6.3.15.1.1.2.0", "7", ASN1_COUNTER);
    oid = "1.3.6.1.2.1.1.1.0";
    EXPECT_FALSE(GetReplyValue(report, oid, false, value, type, error));
    EXPECT_EQ(error, "SNMP error: Not in time packet");
    // No varbinds and an empty OID give the generic "no value returned" error.
    TSNMPRec empty;
    oid.clear();
    EXPECT_FALSE(GetReplyValue(empty, oid, false, value, type, error));
    EXPECT_EQ(error, "SNMP error: no value returned");
}

// For version 1 only the community is copied: the password stays empty and the flags stay
// NoAuthNoPriv although AuthMode and AuthPassword are set; the reportable flag is set and the port
// copied.
TEST(SnmpTarget, VersionDecidesWhatIsCopied) {
    TSnmpToolRec t;
    t.Host = "127.0.0.1";
    t.Port = 1161;
    t.Timeout = 2500;
    t.Retries = 2;
    t.Version = 1;
    t.Community = "comm";
    t.AuthMode = 2;
    t.AuthPassword = "secret";
    auto s = CreateSnmpSender(t);
    EXPECT_EQ(s->Query.Community, "comm");
    EXPECT_TRUE(s->Query.Password.empty());
    EXPECT_EQ(s->Query.Flags, NoAuthNoPriv);
    EXPECT_TRUE(s->Query.FlagReportable);
    EXPECT_EQ(s->TargetPort, 1161);

    // For version 3, AuthMode 0 keeps NoAuthNoPriv even with PrivMode 3.
    t.Version = 3;
    t.AuthMode = 0;
    t.PrivMode = 3;
    EXPECT_EQ(CreateSnmpSender(t)->Query.Flags, NoAuthNoPriv);
    // AuthMode 2 with PrivMode 3 yields AuthPriv, AuthSHA1 and PrivAES, and the Community text
    // becomes the user name.
    t.AuthMode = 2;
    auto v3 = CreateSnmpSender(t);
    EXPECT_EQ(v3->Query.Flags, AuthPriv);
    EXPECT_EQ(v3->Query.PrivMode, PrivAES);
    EXPECT_EQ(v3->Query.AuthMode, AuthSHA1);
    EXPECT_EQ(v3->Query.UserName, "comm");
}

// Arguments are the comparison code, the row value, its type, the filter text, whether the filter
// is numeric, and its number; each case passes or fails on those alone.
TEST(SnmpTableFilter, NumericAndTextForms) {
    // Code 2 against "0": the row "0" is skipped, the row "5" is kept.
    EXPECT_TRUE(SnmpRowSkipped(2, "0", ASN1_INT, "0", true, 0));
    EXPECT_FALSE(SnmpRowSkipped(2, "5", ASN1_INT, "0", true, 0));
    // An OCTET STRING compares as text: "7" sorts after "10", so "< 10" does not hold.
    EXPECT_FALSE(SnmpRowSkipped(0, "7", ASN1_OCTSTR, "10", true, 10));
    // The same "7" and "10" as an INTEGER compare as numbers, so the result flips.
    EXPECT_TRUE(SnmpRowSkipped(0, "7", ASN1_INT, "10", true, 10));
    // A non-numeric filter text with the numeric flag off leaves an INTEGER row kept.
    EXPECT_FALSE(SnmpRowSkipped(2, "5", ASN1_INT, "abc", false, 0));
    EXPECT_TRUE(SnmpRowSkipped(4, "nginx (KB", ASN1_OCTSTR, " (KB", false, 0));
    EXPECT_TRUE(SnmpRowSkipped(5, "nginx", ASN1_OCTSTR, "sshd", false, 0));
    // Bytes compare unsigned, so 0xFF sorts above 'a'; a signed char comparison would put it
    // below.
    EXPECT_TRUE(SnmpRowSkipped(1, "\xff", ASN1_OCTSTR, "a", false, 0));  // unsigned bytes
}

// Port 9 with one retry and a one-second timeout stands as the target.
TEST(SnmpTableCheckArgs, BadFilterFailsBeforeSending) {
    TSnmpToolRec t;
    t.Host = "127.0.0.1";
    t.Port = 9;
    t.Retries = 1;
    t.Timeout = 1000;
    std::string found, all, selected, flags, types, error;
    double mn, mx, avg, total;
    int32_t rows;
    // These arguments are refused: the call returns false with the generic parameter error, and
    // the output variables are not checked.
    EXPECT_FALSE(SnmpTableCheck(t, "1.3.6.1", 10, 6, "", found, mn, mx, avg, total, rows, all,
                                selected, flags, types, error, 20));
    EXPECT_EQ(error, "Invalid parameter specified");
}

// Expected outputs show the rules: Linux keeps its third word, Windows and AIX take the text after
// "Version"/"version:", Cisco stops at the comma, VMware joins name and version with no space,
// Darwin becomes MacOS, unknown text passes through, and a lone trailing quote is dropped while a
// balanced pair stays.
TEST(OsIdentification, SysDescrRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"Linux web01 6.1.0-9-amd64 #1 SMP Debian", "Linux 6.1.0-9-amd64"},
        {"Hardware: Intel64 - Software: Windows Version 6.3 (Build 9600 Multiprocessor Free)", "Windows 6.3"},
        {"Cisco IOS Software, C3750 Software (C3750-IPSERVICESK9-M), Version 12.2(55)SE7, RELEASE", "Cisco 12.2(55)SE7"},
        {"VMware ESXi 6.7.0 build-8169922 VMware, Inc. x86_64", "VMware ESXi6.7.0"},
        {"Switch by Cisco systems", "Switch by Cisco systems"},
        {"\"quoted text\"", "\"quoted text\""},
        {"text with end\"", "text with end"},
        {"Darwin mac 22.1.0 Darwin Kernel", "MacOS 22.1.0"},
        {"SunOS host 5.11 11.4.0.15.0 i86pc", "SunOS 5.11"},
        {"HP-UX hpux01 B.11.31 U ia64 3944624351 unlimited-user license", "HP-UX B.11.31"},
        {"IBM PowerPC CHRP Computer Base Operating System Runtime AIX version: 07.02.0005.0000", "AIX 07.02.0005.0000"},
        {"FreeBSD fw1 13.2-RELEASE-p4 FreeBSD 13.2-RELEASE-p4 GENERIC amd64", "FreeBSD 13.2-RELEASE-p4"},
        // "-RELEASE" at position 7: the field is read from the first character on.
        {"x 12.4-RELEASE FreeBSD", "FreeBSD 12.4-RELEASE"},
        {"Microsoft Windows(R) 2012 Server", "Windows 2012"},
    };
    // Streaming the input labels any failure with the description that produced it.
    for (const auto& [in, out] : cases) EXPECT_EQ(OSFromSysDescr(in), out) << in;
}

// CompareOids returns -1, 0 or 1 by comparing arc by arc as numbers.
TEST(SnmpOidOrder, ArcsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.3.6.1.2.1.2.2.1.10", "1.3.6.1.2.1.2.2.1.9", 1},  // text order would say less
        {"1.3.6.1.4.1.99999.9.1.1.1", "1.3.6.1.4.1.99999.9.1.2", -1},
        {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.1.0", 0},
        {"1.3.6.1.2.1.1", "1.3.6.1.2.1.1.1.0", -1},  // a proper prefix sorts first
        {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1", 1},
        {"1.3.6.1.4.1.4294967296.1", "1.3.6.1.4.1.4294967295.9", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(CompareOids(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(SnmpValueText, DecodedFloatsAreNumbers) {
    // IsNumericSnmpType decides whether the row filter above compares a type as a number or as
    // text.
    EXPECT_TRUE(IsNumericSnmpType(kSnmpFloatType));
    EXPECT_TRUE(IsNumericSnmpType(0x31));  // mapped to Counter32
    EXPECT_FALSE(IsNumericSnmpType(ASN1_OCTSTR));
    // A float row is compared as a number: 1.50 < 2, 12.50 is not (as text it would be).
    EXPECT_TRUE(SnmpRowSkipped(0, "1.50", kSnmpFloatType, "2", true, 2.0));
    EXPECT_FALSE(SnmpRowSkipped(0, "12.50", kSnmpFloatType, "2", true, 2.0));
}

TEST(OsIdentification, DateAndTime) {
    // An 8-byte and an 11-byte value give the same text, which stops at the minutes.
    EXPECT_EQ(SnmpDateAndTimeText(std::string("\x07\xe7\x07\x1e\x0e\x05\x1e\x00", 8)), "2023-07-30 14:05");
    EXPECT_EQ(SnmpDateAndTimeText(std::string("\x07\xe7\x07\x1e\x0e\x05\x1e\x00\x2b\x02\x00", 11)), "2023-07-30 14:05");
    // A 9-byte value is refused and gives empty text.
    EXPECT_EQ(SnmpDateAndTimeText(std::string("\x07\xe7\x07\x1e\x0e\x05\x1e\x00\x00", 9)), "");
    // Changing only the first two bytes also gives empty text.
    EXPECT_EQ(SnmpDateAndTimeText(std::string("\x00\x01\x07\x1e\x0e\x05\x1e\x00", 8)), "");
    // A default-constructed SnmpAccList starts with TimeStamp 0.
    EXPECT_EQ(SnmpAccList().TimeStamp, 0);
}

}  // namespace
}  // namespace jov
