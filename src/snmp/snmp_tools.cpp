/*
 * Connects the checks to the SNMP sender. CreateSnmpSender and ApplySnmpToolRec copy a target
 * record into a sender's query. ClearSnmpVarbinds empties both varbind lists before a reused
 * sender's next request. SnmpValueToText turns one reply varbind into text and maps error
 * statuses, report PDUs and exception values to error texts. The one-value readers and the walkers
 * build on it. The walkers also use CompareOids to stop at answers that do not move forward and
 * AskAgainWithFewerRows to shrink a bulk request. SnmpGetValue and its integer wrappers catch and
 * return false with a text, while the query and walk routines let ESnmpCheckError propagate.
 */
#include "snmp/snmp_tools.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/text_utils.h"

namespace jov {

namespace {

// Control means below 32 except LF (10) and CR (13). A tab therefore counts, and a value
// containing one is percent-encoded.
bool IsControl(unsigned char c) { return c < 32 && c != 10 && c != 13; }

bool HasControl(std::string_view s) {
    for (unsigned char c : s)
        if (IsControl(c)) return true;
    return false;
}

// Searching resumes after the inserted text, so a replacement containing `from` is not replaced
// again; "a\nb" with "\n" to "%0A" gives "a%0Ab".
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

struct ReportRow {
    const char* oid;
    const char* text;
};
// A single-varbind answer whose OID text equals one of these gets that row's text instead of "no
// value returned".
constexpr ReportRow kReports[] = {
    {"1.3.6.1.6.3.15.1.1.1.0", "SNMP error: Unsupported security level"},
    {"1.3.6.1.6.3.15.1.1.2.0", "SNMP error: Not in time packet"},
    {"1.3.6.1.6.3.15.1.1.3.0", "SNMP error: Unknown user name"},
    {"1.3.6.1.6.3.15.1.1.4.0", "SNMP error: Unknown engine ID"},
    {"1.3.6.1.6.3.15.1.1.5.0", "SNMP error: Wrong digest"},
    {"1.3.6.1.6.3.15.1.1.6.0", "SNMP error: Descryption error"},
};

}  // namespace

// A fresh sender configured from the target, owned by the caller through the unique_ptr.
std::unique_ptr<TSNMPSend> CreateSnmpSender(const TSnmpToolRec& target) {
    auto sender = std::make_unique<TSNMPSend>();
    ApplySnmpToolRec(*sender, target);
    return sender;
}

// Query and reply are cleared first so nothing of an earlier request stays. Below version 2 only
// the community is set; from 2 up, Community becomes the user name. A privacy mode counts only
// together with authentication, so AuthMode 0 with PrivMode 3 stays NoAuthNoPriv. The priv
// password, context and cached keys are copied in every version-2-and-up case.
void ApplySnmpToolRec(TSNMPSend& sender, const TSnmpToolRec& target) {
    sender.Query.Clear();
    sender.Reply.Clear();
    sender.TargetHost = target.Host;
    sender.Retries = target.Retries;
    sender.TargetPort = target.Port;
    sender.Timeout = target.Timeout;
    TSNMPRec& q = sender.Query;
    q.FlagReportable = true;
    q.Version = target.Version;
    if (target.Version < 2) {
        q.Community = target.Community;
        return;
    }
    q.UserName = target.Community;
    if (target.AuthMode == 0) {
        q.Flags = NoAuthNoPriv;
    } else {
        q.Password = target.AuthPassword;
        q.Flags = AuthNoPriv;
    }
    if (target.AuthMode == 1) q.AuthMode = AuthMD5;
    if (target.AuthMode == 2) q.AuthMode = AuthSHA1;
    if (target.AuthMode != 0 && target.PrivMode != 0) {
        q.Flags = AuthPriv;
        if (target.PrivMode == 1) q.PrivMode = PrivDES;
        if (target.PrivMode == 2) q.PrivMode = Priv3DES;
        if (target.PrivMode == 3) q.PrivMode = PrivAES;
    }
    q.PrivPassword = target.PrivPassword;
    q.ContextName = target.Context;
    q.AuthPassKey = target.AuthKey;
    q.PrivPassKey = target.PrivKey;
}

// Both lists are emptied so a reused sender neither sends earlier varbinds again nor reads a
// previous answer's rows.
void ClearSnmpVarbinds(TSNMPSend& sender) {
    sender.Reply.MibList.clear();
    sender.Query.MibList.clear();
}

std::string SnmpErrorStatusText(int32_t status) {
    static const char* const kTexts[] = {
        "Too big",        "No such name",          "Bad value",          "Read only",
        "General error",  "No access",             "Wrong type",         "Wrong length",
        "Wrong encoding", "Wrong value",           "No creation",        "Inconsistent value",
        "Resource unavailable", "Commit failed",   "Undo failed",        "Authorization error",
        "Not writable",   "Inconsistent name"};
    // Status 5 gives "SNMP error: General error"; 0, negatives and 19 and above give "SNMP error:
    // #" with the number.
    if (status >= 1 && status <= 18) return std::string("SNMP error: ") + kTexts[status - 1];
    return "SNMP error: #" + std::to_string(status);
}

// index -1 stands for no varbind. In normal mode any nonzero error status fails with its text. In
// exact mode the status fails only when no index was found, so the asked varbind is still read. On
// success varOid, value and valueType come from the varbind.
bool SnmpValueToText(const TSNMPRec& reply, int32_t index, std::string& varOid, bool decodeOpaque,
                     std::string& value, int32_t& valueType, std::string& errorText, bool exactMode) {
    value.clear();
    errorText.clear();
    // A report of the security layer carries its counter, never a value of the request.
    if (reply.PDUType == PDUReport) index = -1;
    if (reply.ErrorStatus != 0 && (!exactMode || index < 0)) {
        errorText = SnmpErrorStatusText(reply.ErrorStatus);
        return false;
    }
    const TSNMPMib* mib = reply.MIBByIndex(index);
    // A missing varbind fails with "no value returned". The exception is a version-2-and-up reply
    // with exactly one varbind whose OID is listed in kReports, which gets that entry's text.
    if (index < 0 || mib == nullptr) {
        valueType = ASN1_NULL;
        errorText = "SNMP error: no value returned";
        if (reply.Version >= 2 && reply.MIBCount() == 1) {
            for (const auto& row : kReports)
                if (reply.MIBByIndex(0)->OID == row.oid) errorText = row.text;
        }
        return false;
    }
    varOid = mib->OID;
    value = mib->Value;
    valueType = mib->ValueType;
    if (valueType == ASN1_OCTSTR) {
        // A trailing NUL is dropped only when the string is longer than one byte and the rest has
        // no control character. "ab\0" becomes "ab" and "\0" stays; "a\tb\0" keeps its NUL and is
        // then percent-encoded.
        if (value.size() > 1 && value.back() == '\0' &&
            !HasControl(std::string_view(value).substr(0, value.size() - 1)))
            value.pop_back();
        const std::string_view o(varOid);
        // Values under these OID prefixes are percent-encoded whatever their bytes; each
        // substr-then-starts_with amounts to a plain prefix test.
        const bool hardware =
            o.substr(0, 20).starts_with("1.3.6.1.2.1.2.2.1.6.") || o.substr(0, 20).starts_with("1.3.6.1.2.1.3.1.1.2.") ||
            o.substr(0, 21).starts_with("1.3.6.1.2.1.4.22.1.2.") ||
            o.substr(0, 21).starts_with("1.3.6.1.2.1.12.3.1.2.") ||
            o.substr(0, 21).starts_with("1.3.6.1.3.1.1.23.1.2.") ||
            o.substr(0, 21).starts_with("1.3.6.1.3.1.1.24.1.3.") ||
            o.substr(0, 23).starts_with("1.3.6.1.2.1.31.1.4.1.1.");
        if (HasControl(value) || hardware) {
            value = PercentEncode(value, true);
        } else if (value.find_first_of("\r\n") != std::string::npos) {
            value = ReplaceAll(ReplaceAll(value, "\n", "%0A"), "\r", "%0D");
        }
    } else if (valueType == ASN1_OPAQUE && decodeOpaque) {
        double number = 0;
        // A decoded Opaque becomes "%4.2f" text, so 3.14159 gives "3.14", with type
        // kSnmpFloatType. An undecodable one keeps its raw bytes and type.
        if (DecodeOpaqueFloat(value, number)) {
            char text[64];
            std::snprintf(text, sizeof text, "%4.2f", number);
            value = text;
            valueType = kSnmpFloatType;
        }
    } else if (valueType == ASN1_NOSUCHOBJECT || valueType == ASN1_NOSUCHINSTANCE) {
        // Exception values fail with their own text; the GetNext walk of the table check treats
        // them after rows as the end.
        value.clear();
        errorText = valueType == ASN1_NOSUCHOBJECT ? "SNMP error: No such object"
                                                   : "SNMP error: No such instance";
        return false;
    }
    return true;
}

bool GetReplyValue(const TSNMPRec& reply, std::string& varOid, bool decodeOpaque, std::string& value,
                   int32_t& valueType, std::string& errorText) {
    int32_t index = -1;
    // A nonzero error status leaves index at -1, so SnmpValueToText reports the status text. A
    // given varOid is looked up, and an absent one gives "no value returned". An empty varOid
    // takes the first varbind and is filled with its OID.
    if (reply.ErrorStatus == 0) {
        if (!varOid.empty()) {
            index = reply.MIBIndexOf(varOid);
        } else if (reply.MIBCount() > 0) {
            index = 0;
            varOid = reply.MIBByIndex(0)->OID;
        }
    }
    return SnmpValueToText(reply, index, varOid, decodeOpaque, value, valueType, errorText, false);
}

bool GetReplyValueExact(const TSNMPRec& reply, std::string& varOid, bool decodeOpaque,
                        std::string& value, int32_t& valueType, std::string& errorText) {
    // The index is looked up even when the reply carries an error status; exact mode then reads
    // that varbind and reports the status only when the OID is absent.
    const int32_t index = reply.MIBIndexOf(varOid);
    return SnmpValueToText(reply, index, varOid, decodeOpaque, value, valueType, errorText, true);
}

// Two fixed layouts are accepted. In the 7-byte one, the 4 bytes after a 3-byte prefix are read
// big-endian as a float's bits; in the 11-byte one, the 8 bytes after the prefix are read as a
// double's bits. Any other length or prefix returns false and leaves `number` as it was.
bool DecodeOpaqueFloat(const std::string& value, double& number) {
    bool ok = false;
    const auto* b = reinterpret_cast<const unsigned char*>(value.data());
    if (value.size() == 7 && b[0] == 0x9F && b[1] == 0x78 && b[2] == 0x04) {
        uint32_t bits = (uint32_t(b[3]) << 24) | (uint32_t(b[4]) << 16) | (uint32_t(b[5]) << 8) | b[6];
        float f;
        std::memcpy(&f, &bits, sizeof f);
        number = f;
        ok = true;
    }
    if (value.size() == 11 && b[0] == 0x9F && b[1] == 0x79 && b[2] == 0x08) {
        uint64_t bits = 0;
        for (int i = 3; i < 11; ++i) bits = (bits << 8) | b[i];
        double d;
        std::memcpy(&d, &bits, sizeof d);
        number = d;
        ok = true;
    }
    return ok;
}

bool IsNumericSnmpType(int32_t valueType) {
    // The decoded float has both bits set too; mapped, it would read as 0x48 and never
    // count as a number.
    if (valueType == kSnmpFloatType) return true;
    // Both bits set maps, for example, 0x71 (113) to 0x41 (65), which counts as numeric. Without
    // both bits the type is tested as it is.
    if ((valueType & 0x10) && (valueType & 0x20)) valueType = (valueType - 0x30) | 0x40;
    switch (valueType) {
        case 2: case 65: case 66: case 67: case 70: case 71: case kSnmpFloatType:
            return true;
        default:
            return false;
    }
}

std::string SnmpWalkFailureText(const TSNMPSend& sender, int64_t rows) {
    // The deadline text is used only when at least one request went out; otherwise the sender's
    // own LastError is returned.
    if (sender.DeadlineEnded() && sender.RequestsSent > 0)
        return SnmpWalkDeadlineEndedText(sender.RequestsSent, rows);
    return sender.LastError;
}

bool AskAgainWithFewerRows(const TSNMPRec& reply, int32_t& maxRepetitions) {
    constexpr int32_t kTooBig = 1, kGenErr = 5;
    if (reply.ErrorStatus == 0) return false;
    // Integer halving runs 25, 12, 6, 3, 1; at 1 the next tooBig or genErr throws.
    if ((reply.ErrorStatus == kTooBig || reply.ErrorStatus == kGenErr) && maxRepetitions > 1) {
        maxRepetitions /= 2;
        return true;
    }
    throw ESnmpCheckError(SnmpErrorStatusText(reply.ErrorStatus));
}

int32_t SnmpBulkWalk(TSNMPSend& sender, const std::string& baseOid, int32_t maxRows,
                     std::vector<std::string>& list, bool decodeOpaque) {
    int32_t count = 0;
    std::string current = baseOid;
    // At most this many rows a request once an answer did not fit.
    int32_t fits = maxRows;
    // Bounded by MaxRows: every request adds a row, ends the walk, or halves `fits`.
    while (count < maxRows) {
        // Example: maxRows 100, count 40, fits 100 asks 60 rows. After a tooBig, repetitions and
        // fits become 30, and the next request asks min(60, 30) = 30.
        int32_t repetitions = std::min(maxRows - count, fits);
        ClearSnmpVarbinds(sender);
        sender.Query.MIBAdd(current, "", ASN1_NULL);
        sender.Query.PDUType = PDUGetBulkRequest;
        sender.Query.NonRepeaters() = 0;
        sender.Query.MaxRepetitions() = repetitions;
        if (!sender.SendRequest()) throw ESnmpCheckError(SnmpWalkFailureText(sender, count));
        if (AskAgainWithFewerRows(sender.Reply, repetitions)) {
            fits = repetitions;
            continue;
        }
        const int32_t n = sender.Reply.MIBCount();
        bool advanced = false;
        for (int32_t i = 0; i < n; ++i) {
            std::string value, error;
            int32_t type = 0;
            const std::string previous = current;
            // A varbind that does not convert raises its error on the first row and just ends the
            // walk after rows.
            if (!SnmpValueToText(sender.Reply, i, current, decodeOpaque, value, type, error, false)) {
                if (count == 0) throw ESnmpCheckError(error);
                return count;
            }
            // Leaving the prefix, endOfMibView or an OID not after the one asked with ends the
            // walk without adding that row.
            if (!current.starts_with(baseOid) || type == ASN1_ENDOFMIBVIEW || CompareOids(current, previous) <= 0)
                return count;
            advanced = true;
            ++count;
            list.push_back(value);
            if (count >= maxRows) return count;
        }
        // An answer that added nothing, including one with no varbinds, ends the walk.
        if (!advanced) return count;
    }
    return count;
}

int CompareOids(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        size_t ei = a.find('.', i), ej = b.find('.', j);
        if (ei == std::string_view::npos) ei = a.size();
        if (ej == std::string_view::npos) ej = b.size();
        const std::string_view x = a.substr(i, ei - i), y = b.substr(j, ej - j);
        uint64_t vx = 0, vy = 0;
        const auto rx = std::from_chars(x.data(), x.data() + x.size(), vx);
        const auto ry = std::from_chars(y.data(), y.data() + y.size(), vy);
        const bool numbers = rx.ec == std::errc() && rx.ptr == x.data() + x.size() && ry.ec == std::errc() &&
                             ry.ptr == y.data() + y.size();
        // Arcs that both parse fully are compared as numbers, so "1.10" sorts after "1.9".
        // Otherwise the arc texts are compared, so "1.a" sorts before "1.b".
        if (numbers ? vx != vy : x != y) return (numbers ? vx < vy : x < y) ? -1 : 1;
        i = ei + 1;
        j = ej + 1;
    }
    // When one side ran out first it is a proper prefix: "1.3" against "1.3.6" gives -1. Two equal
    // OIDs, or two empty ones, give 0.
    const bool aLeft = i < a.size(), bLeft = j < b.size();
    return aLeft == bLeft ? 0 : aLeft ? 1 : -1;
}

bool SnmpTextToInt64(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    // One leading '+' is allowed; "+42" gives 42. Empty text, spaces or trailing characters fail,
    // since the parse must reach the end.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && p == end;
}

int64_t SnmpTextToInt64Or(const std::string& text, int64_t fallback) {
    int64_t value = 0;
    return SnmpTextToInt64(text, value) ? value : fallback;
}

int32_t SnmpTextToInt32(const std::string& text) {
    int64_t value = 0;
    // Anything outside the 32-bit range throws; "2147483648" fails although it converts to 64
    // bits.
    if (!SnmpTextToInt64(text, value) || value < INT32_MIN || value > INT32_MAX)
        throw ESnmpCheckError("\"" + text + "\" is an invalid integer");
    return static_cast<int32_t>(value);
}

bool SnmpGetValue(const TSnmpToolRec& target, const std::string& oid, std::string& value,
                  std::string& errorText) {
    errorText.clear();
    try {
        // The request is a GetRequest on a fresh sender. varOid starts as the asked OID, so the
        // value is read under that OID, and `value` changes only on success.
        auto sender = CreateSnmpSender(target);
        sender->Query.PDUType = PDUGetRequest;
        sender->Query.MIBAdd(oid, "", ASN1_NULL);
        if (!sender->SendRequest()) {
            errorText = sender->LastError;
            return false;
        }
        std::string varOid = oid, text;
        int32_t type = 0;
        if (!GetReplyValue(sender->Reply, varOid, false, text, type, errorText)) return false;
        value = text;
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool SnmpGetInteger(const TSnmpToolRec& target, const std::string& oid, int32_t& value,
                    std::string& errorText) {
    std::string text;
    if (!SnmpGetValue(target, oid, text, errorText)) return false;
    int64_t wide = 0;
    // Values that convert but lie outside the 32-bit range get the same "not a number" text as
    // non-numbers.
    if (!SnmpTextToInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) {
        errorText = "\"" + text + "\" not a number";
        return false;
    }
    value = static_cast<int32_t>(wide);
    return true;
}

bool SnmpGetInt64(const TSnmpToolRec& target, const std::string& oid, int64_t& value,
                  std::string& errorText) {
    std::string text;
    if (!SnmpGetValue(target, oid, text, errorText)) return false;
    if (!SnmpTextToInt64(text, value)) {
        errorText = "\"" + text + "\" not a number";
        return false;
    }
    return true;
}

std::string QuerySnmpText(TSNMPSend& sender, const std::string& oid, int32_t pduType,
                          std::string& replyOid, bool decodeOpaque, bool askedOid) {
    ClearSnmpVarbinds(sender);
    sender.Query.PDUType = pduType;
    sender.Query.MIBAdd(oid, "", ASN1_NULL);
    if (!sender.SendRequest()) throw ESnmpCheckError(sender.LastError);
    // An empty replyOid makes GetReplyValue take the first varbind and write its OID back.
    replyOid = (askedOid && pduType == PDUGetRequest) ? oid : std::string();
    std::string value, error;
    int32_t type = 0;
    if (!GetReplyValue(sender.Reply, replyOid, decodeOpaque, value, type, error))
        throw ESnmpCheckError(error);
    return value;
}

int64_t QuerySnmpInt64(TSNMPSend& sender, const std::string& oid, int32_t pduType,
                       std::string& replyOid, bool decodeOpaque, bool askedOid) {
    const std::string text = QuerySnmpText(sender, oid, pduType, replyOid, decodeOpaque, askedOid);
    int64_t value = 0;
    if (SnmpTextToInt64(text, value)) return value;
    // Only a GetRequest fails on a non-number; any other PDU type yields 0.
    if (pduType == PDUGetRequest) throw ESnmpCheckError("\"" + text + "\" is an invalid integer");
    return 0;
}

}  // namespace jov
