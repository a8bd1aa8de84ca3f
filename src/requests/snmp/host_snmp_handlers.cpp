/*
 * Serves the SNMP host checks, the interface and process services, and the SNMP Set action. Each
 * handler reads its request lines into a TSnmpToolRec, either line by line or through
 * ParseSnmpTarget, which reports its last line so the handler's own lines can follow it. A line
 * that fails to parse is answered with kWrongParameter before any traffic is sent. Several
 * handlers also refuse a target whose worst-case wait exceeds the ceiling. One check then runs,
 * and its outputs become a "200" reply or a FailureReply. The test handlers end by filling the
 * TTestHostRec through FinishSnmpTest.
 */
#include "requests/snmp/host_snmp_handlers.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "base/text_utils.h"
#include "base/vocabulary.h"
#include "net/sync_socket.h"
#include "snmp/host_checks.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/bigip_checks.h"
#include "snmp/devices/juniper_checks.h"
#include "snmp/devices/netapp_checks.h"
#include "snmp/devices/netscaler_checks.h"
#include "snmp/devices/qnap_checks.h"

namespace jov {

namespace {

// The reply for families that have no CPU or memory check; it uses the same 301 code as the other
// failures.
constexpr const char* kNotImplemented = "301\nnot implemented";

// The common ending of the SNMP tests: who was asked, with which account, and the verdict.
void FinishSnmpTest(TTestHostRec& rec, const TSnmpToolRec& target, bool alive) {
    // The target must already carry its host. The raw mode of HandleTestSNMP3 never fills it while
    // parsing, so it copies the host in just before this call.
    SnmpAccountTexts(target, rec.ConnUser, rec.ConnPassword);
    SetTestTarget(rec, target.Host);
    rec.Alive = alive;
}

// The v3 part of the traffic and interface-list layouts: auth and privacy from `line`, the
// cached keys after them for a version above 1.
void ReadSecurityLines(TSnmpToolRec& t, const std::string& params, int32_t line) {
    if (t.Version == 0) return;
    t.AuthMode = static_cast<uint8_t>(ParamInt(params, line));
    t.AuthPassword = ParamLine(params, line + 1);
    t.PrivMode = static_cast<uint8_t>(ParamInt(params, line + 2));
    t.PrivPassword = ParamLine(params, line + 3);
    t.Context = ParamLine(params, line + 4);
    if (t.Version > 1) {
        t.AuthKey = ParamBinary(params, line + 5);
        t.PrivKey = ParamBinary(params, line + 6);
    }
}

// Least significant byte first: 0x0102 becomes 02 01 followed by six zero bytes.
std::string LittleEndian64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

void HandleTestSNMP3(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TSnmpToolRec target;
    std::string host, packet;
    uint16_t port = 0;
    int32_t seconds = 0, tries = 0, replyLimit = 0;
    bool raw = false;
    try {
        host = ParamLine(params, 1);
        port = ParamPort(params, 2);
        // Whole seconds, at least one, in both modes: a limit below zero waits a second a
        // try, never none at all.
        seconds = std::max(ParamInt(params, 3) / 1000, 1);
        // Zero or negative tries are refused; they bound the raw retry loop and become the
        // target's Retries.
        tries = ParamInt(params, 4);
        if (tries <= 0) {
            reply = std::string(kWrongParameter);
            return;
        }
        replyLimit = ParamInt(params, 5);
        // Capped at the size of the 8192-byte buffer that the raw answer is received into.
        if (replyLimit > 8192) replyLimit = 8192;
        raw = ParamFlag(params, 6);
        target.Version = static_cast<uint8_t>(ParamInt(params, 7));
        target.Community = ParamLine(params, 8);
        if (raw) {
            // An empty packet, whether the line is blank or unescapes to nothing, is refused.
            packet = HexUnescape(ParamRawLine(params, 9));
            if (packet.empty()) {
                reply = std::string(kWrongParameter);
                return;
            }
        } else {
            target.Host = host;
            target.Port = port;
            // Rounded down to whole seconds: a limit of 2500 gives 2 seconds and a Timeout of
            // 2000.
            target.Timeout = seconds * 1000;
            target.Retries = tries;
            target.AuthMode = static_cast<uint8_t>(ParamInt(params, 9));
            target.AuthPassword = ParamLine(params, 10);
            target.PrivMode = static_cast<uint8_t>(ParamInt(params, 11));
            // Without authentication, privacy is switched off. This also makes the last field of
            // the success reply 0.
            if (target.AuthMode == 0) target.PrivMode = 0;
            target.PrivPassword = ParamLine(params, 12);
            target.Context = ParamLine(params, 13);
            target.OID = ParamLine(params, 14);
            target.DecodeOpaque = ParamFlag(params, 15);
            if (target.Version > 1) {
                target.AuthKey = ParamBinary(params, 16);
                target.PrivKey = ParamBinary(params, 17);
            }
        }
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    // Raw mode bounds its wait by tries, seconds and 1000, while the get mode uses the target's
    // own figure. Either way, a request over the ceiling is refused before anything is sent.
    const int64_t worstWaitMs =
        raw ? WaitProductMs({tries, seconds, 1000}) : SnmpRequestWaitMs(target);
    if (!WithinWaitCeiling(worstWaitMs)) {
        reply = std::string(kWrongParameter);
        return;
    }

    bool alive = false;
    if (raw) {
        std::string answer(8192, '\0'), error;
        int32_t n = 0;
        TDateTime start = NowLocal();
        // Bounded by the request's tries; each try waits at most its time limit.
        while (tries > 0) {
            // Reset on every try, so the reported time covers only the last exchange.
            start = NowLocal();
            n = UdpExchange(host, port, seconds, packet.data(), answer.data(), static_cast<int32_t>(packet.size()),
                            replyLimit, error, 0);
            if (n >= 1 || n == -1 || n == -2 || n == -3) break;
            --tries;
        }
        const int64_t elapsed = ElapsedMs(start, NowLocal());
        alive = n > 0;
        if (n >= 1) {
            // The reply is the elapsed milliseconds and then the hex of the first n answer bytes.
            // The data line is empty when the reply limit is below 1.
            reply = "200\n" + std::to_string(elapsed) + "\n" +
                    (replyLimit < 1 ? std::string() : HexEscape(std::string_view(answer).substr(0, n)));
        } else {
            // The final exchange result follows the failure text, so the caller sees which of the
            // stopping codes, or the last retry result, ended the loop.
            reply = FailureReply(error) + "\n" + std::to_string(n);
        }
        target.Host = host;
    } else {
        std::string value, error, bytes;
        int32_t type = 0;
        const TDateTime start = NowLocal();
        alive = SnmpGetCheck(target, value, type, error, bytes, true);
        const int64_t elapsed = ElapsedMs(start, NowLocal());
        if (alive) {
            // The reply is the elapsed time, the hex of the raw answer bytes and the privacy mode.
            // That mode is 0 whenever authentication is off.
            reply = "200\n" + std::to_string(elapsed) + "\n" + HexEscape(bytes) + "\n" + std::to_string(target.PrivMode);
            // The server decodes privacy-protected answers itself with these.
            if (target.PrivMode > 0)
                reply += "\n" + std::to_string(target.AuthMode) + "\n" + EscapeLineBreaks(target.PrivPassword);
        } else {
            // The trailing 0 stands in the privacy-mode field of the success layout.
            reply = FailureReply(error) + "\n0";
        }
    }
    FinishSnmpTest(rec, target, alive);
}

void HandleTestTraffic(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TSnmpToolRec target;
    int32_t index = 0, mode = 0;
    try {
        target.Host = ParamLine(params, 1);
        target.Port = ParamPort(params, 2);
        target.Community = ParamLine(params, 3);
        target.Timeout = ParamInt(params, 4);
        target.Retries = ParamInt(params, 5);
        index = ParamInt(params, 6);
        // Only the low byte is kept, so -1 becomes 255 and is refused by the check below, while
        // 263 becomes 7 and is accepted.
        mode = ParamInt(params, 7) & 0xFF;
        if (target.Timeout <= 0 || target.Retries <= 0 || mode > 7) {
            reply = std::string(kWrongParameter);
            return;
        }
        target.Version = static_cast<uint8_t>(ParamInt(params, 8));
        ReadSecurityLines(target, params, 9);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    // Checked only after every line has parsed, so a bad line is reported as a wrong parameter,
    // not as an excessive wait.
    if (!WithinWaitCeiling(SnmpRequestWaitMs(target))) {
        reply = std::string(kWrongParameter);
        return;
    }
    uint64_t counter = 0, upTime = 0;
    std::string error;
    const bool ok = SnmpTrafficCheck(target, mode, index, counter, upTime, error);
    reply = ok ? "200\n" + std::to_string(counter) + "\n" + std::to_string(upTime) : FailureReply(error);
    FinishSnmpTest(rec, target, ok);
}

// In find mode the handler looks up the listed interfaces and also returns their indexes and
// descriptions. Otherwise it only checks their admin and operational status.
void HandleTestNIS(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TSnmpToolRec target;
    bool findMode = false;
    std::string interfaces;
    try {
        int32_t last = 0;
        // A false result means ParseSnmpTarget has already written its own reply, which is kept.
        if (!ParseSnmpTarget(target, params, 1, last, reply)) return;
        findMode = ParamFlag(params, last + 1);
        interfaces = ParamText(params, last + 2);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    std::string indexes, descriptions, admin, oper, error;
    bool ok = false;
    if (findMode) {
        ok = FindSnmpInterfaces(target, interfaces, indexes, descriptions, admin, oper, error);
        if (ok)
            reply = "200\n" + PeerLine(admin) + "\n" + PeerLine(oper) + "\n1\n" + EscapeLineBreaks(indexes) + "\n" + EscapeLineBreaks(descriptions);
    } else {
        ok = SnmpInterfaceStatusCheck(target, interfaces, admin, oper, error);
        if (ok) reply = "200\n" + PeerLine(admin) + "\n" + PeerLine(oper);
    }
    if (!ok) reply = FailureReply(error) + "\n0";
    FinishSnmpTest(rec, target, ok);
}

// No test record is filled. The reply reorders the list: entry 0 first, then entries from index 2
// on, and entry 1 last, each line ended by a line break. For the list a, b, c, d the reply is a,
// c, d, b. An empty list gives two empty lines.
void HandleServiceGetNetworkInterfaces(std::string& reply, const std::string& params) {
    TSnmpToolRec target;
    try {
        target.Host = ParamLine(params, 1);
        target.Port = ParamPort(params, 2);
        target.Community = ParamLine(params, 3);
        target.Timeout = ParamInt(params, 4);
        target.Retries = ParamInt(params, 5);
        if (target.Timeout <= 0 || target.Retries <= 0) {
            reply = std::string(kWrongParameter);
            return;
        }
        target.Version = static_cast<uint8_t>(ParamInt(params, 6));
        ReadSecurityLines(target, params, 7);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    if (!WithinWaitCeiling(SnmpRequestWaitMs(target))) {
        reply = std::string(kWrongParameter);
        return;
    }
    try {
        TStringList list;
        std::string error;
        if (!GetSnmpInterfaces(target, list, error)) {
            reply = FailureReply(error);
            return;
        }
        reply = "200\n" + EscapeLineBreaks(list.empty() ? "" : list[0]) + "\n";
        for (size_t i = 2; i < list.size(); ++i) reply += EscapeLineBreaks(list[i]) + "\n";
        reply += EscapeLineBreaks(list.size() > 1 ? list[1] : "") + "\n";
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
}

void HandleServiceGetInterfacesTraffic(std::string& reply, const std::string& params) {
    TSnmpToolRec target;
    int32_t count = 0;
    try {
        count = ParamInt(params, 1);
        int32_t last = 0;
        if (!ParseSnmpTarget(target, params, 2, last, reply)) return;
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    try {
        uint64_t upTime = 0;
        TUInt64Array in, out;
        std::string error;
        if (!GetSnmpTrafficData(target, count, upTime, in, out, error)) {
            reply = FailureReply(error);
            return;
        }
        const size_t n = in.size();
        // Both arrays must be non-empty and of equal length, because the reply states a single
        // count for both.
        if (n == 0 || out.size() != n) {
            reply = "301\ninvalid data retrieved by snmpGetTrafficData";
            return;
        }
        // Raw counters: the frame carries these bytes as they are, never escaped.
        reply = "200\n" + std::to_string(upTime) + "\n" + std::to_string(n) + "\n";
        // Each interface adds 16 bytes: 8 for its in counter and 8 for its out counter.
        reply.reserve(reply.size() + 16 * n);
        // The in counters come first as a block, then the out counters, with no interleaving. Two
        // interfaces give in0 in1 out0 out1, 32 bytes in all.
        for (uint64_t v : in) reply += LittleEndian64(v);
        for (uint64_t v : out) reply += LittleEndian64(v);
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
}

void HandleTestDiskSpaceS(std::string& reply, const std::string& params, TTestHostRec& rec) {
    try {
        TSnmpToolRec target;
        const int32_t family = ParamInt(params, 1);
        int32_t last = 0;
        if (!ParseSnmpTarget(target, params, 2, last, reply)) return;
        const bool percent = ParamFlag(params, last + 1);
        const bool fixed = ParamFlag(params, last + 2);
        const bool removable = ParamFlag(params, last + 3);
        const bool network = ParamFlag(params, last + 4);
        const bool useNames = ParamFlag(params, last + 5);
        const std::string names = ParamLine(params, last + 6);
        std::string name, descr, error;
        int64_t value = 0, freePercent = 0, freeKB = 0;
        // A filer reports its volumes; its description stays empty.
        const bool ok = family == osNetApp
                            ? NetAppSpaceCheck(target, fixed, removable, useNames, names, percent, name, value,
                                               freePercent, freeKB, error, 16)
                            : SnmpDiskSpaceCheck(target, fixed, removable, network, useNames, names, percent, name,
                                                 descr, value, freePercent, freeKB, error, 42);
        if (ok)
            reply = "200\n" + std::to_string(value) + "\n" + (percent ? "1" : "0") + "\n" + PeerLine(name) + "\n" +
                    PeerLine(descr) + "\n" + std::to_string(freeKB) + "\n" + std::to_string(freePercent);
        else
            reply = FailureReply(error);
        FinishSnmpTest(rec, target, ok);
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
}

// The line after the target names the process, and an empty name gets a 501 reply. The test counts
// as alive only when the count is zero or more. An exception leaves n at -1, so such a run is
// recorded as a failure.
void HandleTestProcSNMP(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TSnmpToolRec target;
    std::string name;
    // A malformed target line is answered, never left without a result.
    try {
        int32_t last = 0;
        if (!ParseSnmpTarget(target, params, 1, last, reply)) return;
        name = ParamLine(params, last + 1);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    if (name.empty()) {
        reply = "501\nName of the process is not specified";
        return;
    }
    int32_t n = -1;
    try {
        std::string error;
        n = SnmpProcessCheck(target, 1024, name, error, 40);
        if (n >= 0) reply = "200\n" + std::to_string(n);
        else reply = FailureReply(error.empty() ? std::string("Cannot retrieve information") : error);
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
    FinishSnmpTest(rec, target, n >= 0);
}

void HandleServiceGetProcListSNMP(std::string& reply, const std::string& params) {
    TSnmpToolRec target;
    int32_t bulk = 20;
    try {
        int32_t last = 0;
        if (!ParseSnmpTarget(target, params, 1, last, reply)) return;
        // A line that is not a number falls back to 20, and the result is then clamped. For
        // example "0" becomes 2, "abc" becomes 20 and "1000" becomes 512.
        bulk = StrToIntDef(ParamLine(params, last + 1), 20);
        bulk = std::clamp(bulk, 2, 512);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    try {
        TStringList list;
        std::string error;
        if (GetSnmpProcessList(target, 1024, list, error, bulk)) {
            reply = "200\n";
            for (const auto& line : list) reply += EscapeLineBreaks(line) + "\n";
        } else {
            // Unlike FailureReply, this reply puts a CRLF before the peer line. It says "empty
            // list" when the check gave no error text.
            reply = "301\nCannot retrieve information\r\n" + PeerLine(error.empty() ? std::string("empty list") : error);
        }
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
}

// The OS family is the low byte of the line after the target, and the next line is the mode. The
// generic families reply with the maximum load when the mode is 1 and the average otherwise.
// Juniper gets the mode's low byte, BIG-IP gets the mode as read, and NetScaler gets only whether
// the mode is 1.
void HandleTestCPUs(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TSnmpToolRec target;
    int32_t family = 0, mode = 0;
    try {
        int32_t last = 0;
        if (!ParseSnmpTarget(target, params, 1, last, reply)) return;
        family = ParamInt(params, last + 1) & 0xFF;
        mode = ParamInt(params, last + 2);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    bool ok = false;
    switch (family) {
        case osSNMPUnix:
        case osSnmpWin:
        case osCisco:
        case osSynology:
        case osSonic: {
            int32_t count = 0, avg = 0, max = 0;
            std::string error;
            try {
                ok = SnmpCpuCheck(target, family, count, avg, max, error);
                reply = ok ? "200\n" + FloatToDotText(mode == 1 ? max : avg) : FailureReply(error);
            } catch (const std::exception& e) {
                reply = FailureReply(e.what());
            }
            break;
        }
        case osJuniper:
        case osNetApp: {
            int32_t load = 0;
            std::string error;
            try {
                ok = family == osJuniper ? JuniperCpuCheck(target, mode & 0xFF, load, error)
                                         : NetAppCpuCheck(target, load, error);
                reply = ok ? "200\n" + FloatToDotText(load) : FailureReply(error);
            } catch (const std::exception& e) {
                reply = FailureReply(e.what());
            }
            break;
        }
        case osQNAP: {
            int32_t load = 0;
            std::string error;
            try {
                ok = QnapCpuCheck(target, load, error);
                reply = ok ? "200\n" + FloatToDotText(load) : FailureReply(error);
            } catch (const std::exception& e) {
                reply = FailureReply(e.what());
            }
            break;
        }
        case osBigIP:
        case osNetscaler: {
            int32_t f5Load = 0;
            int64_t load = 0;  // the packet engine's load is an unsigned 32-bit figure
            std::string error;
            try {
                if (family == osBigIP) {
                    ok = F5CpuCheck(target, mode, f5Load, error);
                    load = f5Load;
                } else {
                    ok = NetScalerCpuCheck(target, mode == 1, load, error);
                }
                // Widened to int64 so that both the F5 figure and the NetScaler figure are
                // formatted the same way.
                reply = ok ? "200\n" + FloatToDotText(static_cast<double>(load)) : FailureReply(error);
            } catch (const std::exception& e) {
                reply = FailureReply(e.what());
            }
            break;
        }
        default:
            // Families without a check here, and the vendor checks still to come.
            reply = kNotImplemented;
            break;
    }
    // Reached for every family, so an unimplemented family is still recorded, as not alive.
    FinishSnmpTest(rec, target, ok);
}

void HandleTestMemory(std::string& reply, const std::string& params, TTestHostRec& rec) {
    try {
        const int32_t family = ParamInt(params, 1) & 0xFF;
        const int32_t kind = ParamInt(params, 2);
        if (family == osWinNT) {
            reply = "301\nWindows(WMI) option not supported by UNIX Jov";
            // This return comes before the target is parsed, so the test record is left untouched.
            return;
        }
        TSnmpToolRec target;
        int32_t last = 0;
        if (!ParseSnmpTarget(target, params, 3, last, reply)) return;
        int64_t total = 0, available = 0;
        std::string error;
        bool ok = false;
        bool checked = true;
        switch (family) {
            case osAutoDetect:
            case osNetware:
            case osUNIXJov:
            case osSNMPUnix:
            case osSnmpWin:
            case osSynology:
                ok = SnmpMemoryCheck(target, kind, total, available, error);
                break;
            case osCisco:
                ok = CiscoMemoryCheck(target, kind, total, available, error);
                break;
            case osJuniper:
                ok = JuniperMemoryCheck(target, kind, total, available, error);
                break;
            case osQNAP:
                ok = QnapMemoryCheck(target, total, available, error);
                break;
            case osBigIP:
                ok = F5MemoryCheck(target, kind, total, available, error);
                break;
            case osNetscaler:
                ok = NetScalerMemoryCheck(target, total, available, error);
                break;
            default:
                checked = false;
                break;
        }
        // An unimplemented family still reaches FinishSnmpTest below, with ok left false.
        if (!checked) reply = kNotImplemented;
        else reply = ok ? "200\n" + std::to_string(total) + "\n" + std::to_string(available) : FailureReply(error);
        FinishSnmpTest(rec, target, ok);
        // Set after FinishSnmpTest on every path that ran a check, including the unimplemented
        // families.
        rec.TestCaps = 128;
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
    }
}

// The action makes two exchanges with one sender. A Get learns the type of the OID, then a Set
// writes the value with that type. The query and the target host are reset before each exchange.
void HandleActionSNMPSet(std::string& reply, const std::string& params) {
    std::string host, community, oid, value;
    try {
        host = ParamLine(params, 1);
        community = ParamLine(params, 2);
        oid = ParamLine(params, 3);
        value = ParamText(params, 4);
        ParamInt(params, 5);
        ParamInt(params, 6);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }
    try {
        auto sender = std::make_unique<TSNMPSend>();
        sender->TargetHost = host;
        sender->Query.Clear();
        sender->Query.PDUType = PDUGetRequest;
        sender->Query.Community = community;
        // The Get carries an empty value tagged as ASN.1 NULL, because only the agent's answer
        // type is needed.
        sender->Query.MIBAdd(oid, "", ASN1_NULL);
        if (!sender->DoIt()) {
            reply = FailureReply(sender->LastError);
            return;
        }
        // An SNMPv1 agent echoes a missing OID with noSuchName: it is not available either.
        const int32_t at = sender->Reply.ErrorStatus == 0 ? sender->Reply.MIBIndexOf(oid) : -1;
        const TSNMPMib* mib = at >= 0 ? sender->Reply.MIBByIndex(at) : nullptr;
        if (mib == nullptr || mib->ValueType == ASN1_NOSUCHOBJECT || mib->ValueType == ASN1_NOSUCHINSTANCE ||
            mib->ValueType == ASN1_ENDOFMIBVIEW) {
            reply = "301\nOID is not available";
            return;
        }
        const int32_t type = mib->ValueType;
        sender->TargetHost = host;
        sender->Query.Clear();
        sender->Query.PDUType = PDUSetRequest;
        sender->Query.Community = community;
        sender->Query.MIBAdd(oid, value, type);
        if (!sender->DoIt()) {
            reply = FailureReply(sender->LastError);
            return;
        }
        // A refused Set (read-only, wrong value ...) is a failure, not a sent request.
        if (sender->Reply.ErrorStatus != 0) {
            reply = "301\n" + SnmpErrorStatusText(sender->Reply.ErrorStatus);
            return;
        }
        // Reached only when the agent answered the Set with error status 0.
        reply = "200\nSNMP Set request has been sent";
    } catch (const std::exception& e) {
        reply = FailureReply(e.what());
    }
}

}  // namespace jov
