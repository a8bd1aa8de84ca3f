/*
 * Answers the GetSysInfo service requests with a host page gathered over SNMP. SnmpHostInfo reads
 * an SNMP flag, the target lines through ParseHostInfoTarget and a string of collect flags. It
 * then runs each asked section in order: system, interfaces, TCP connections, software, memory,
 * storage and processor load. Each section appends either its values or an escaped error line, and
 * a 16-character result flag string records which sections succeeded. A successful system section
 * is required by every later one, and a failed one also turns SNMP off for the rest. Both service
 * handlers need the SNMP and the WMI switches on, and the second variant answers only the head and
 * an all-zero flag line.
 */
#include "requests/snmp/host_info.h"

#include <array>
#include <exception>
#include <memory>

#include "base/message_codec.h"
#include "base/text_utils.h"
#include "base/vocabulary.h"
#include "config/config.h"
#include "requests/handler_contract.h"
#include "snmp/host_checks.h"
#include "snmp/os_ident.h"
#include "snmp/snmp_tools.h"

namespace jov {

namespace {

// Every reply built here starts with this head; the flag line and the lines after it carry the
// real results.
constexpr const char* kNotSupportedHead = "200\n1\nnot supported\n";
constexpr size_t kCollectFlags = 15;
constexpr size_t kResultFlags = 16;

// Result flag positions (0-based).
enum : size_t {
    rfSystem = 0,
    rfInterfaces = 1,
    rfTcp = 2,
    rfSoftware = 3,
    rfMemory = 4,
    rfStorage = 5,
    rfCpu = 6,
    rfCiscoMemory = 8,
    rfAnswersV2c = 9,
};

// The list lines, each ended by LF, as one escaped reply line.
std::string EscapedList(const TStringList& list) {
    // Each line gets its LF, the last one included, and the whole text is then escaped so that the
    // list fills one reply line.
    std::string text;
    for (const std::string& line : list) {
        text += line;
        text += '\n';
    }
    return EscapeLineBreaks(text);
}

struct TMemoryPair {
    // A memory kind's total and available amounts; a kind that was not read stays 0 and 0.
    int64_t Total = 0, Available = 0;
};

}  // namespace

int32_t ParseHostInfoTarget(TSnmpToolRec& target, const std::string& params, int32_t line) {
    // The record is reset first, so fields that a version 0 or 1 target does not read are left at
    // their defaults.
    target = TSnmpToolRec{};
    target.Host = ParamLine(params, line);
    target.Port = ParamPort(params, line + 1);
    target.Timeout = ParamInt(params, line + 2);
    // A negative timeout becomes 1000 and negative retries become 1, while zero is kept as given.
    if (target.Timeout < 0) target.Timeout = 1000;
    target.Retries = ParamInt(params, line + 3);
    if (target.Retries < 0) target.Retries = 1;
    target.Version = static_cast<uint8_t>(ParamInt(params, line + 4));
    target.Community = ParamLine(params, line + 5);
    if (target.Version < 2) return line + 6;
    target.AuthMode = static_cast<uint8_t>(ParamInt(params, line + 6));
    target.AuthPassword = ParamLine(params, line + 7);
    target.PrivMode = static_cast<uint8_t>(ParamInt(params, line + 8));
    target.PrivPassword = ParamLine(params, line + 9);
    target.Context = ParamLine(params, line + 10);
    target.AuthKey = ParamBinary(params, line + 11);
    target.PrivKey = ParamBinary(params, line + 12);
    return line + 13;
}

void SnmpHostInfo(std::string& reply, const std::string& params) {
    TSnmpToolRec target;
    bool snmp = false;
    std::string collect;
    try {
        snmp = ParamFlag(params, 1);
        // Without SNMP only the host name line follows, which nothing uses.
        const int32_t rest = snmp ? ParseHostInfoTarget(target, params, 2) : 3;
        // Lines rest .. rest+3 are the server's own texts for the page; this agent has no use
        // for them.
        collect = ParamLine(params, rest + 4);
    } catch (const std::exception& e) {
        // A parse failure answers "501" with the exception text, unlike the wrong-parameter reply
        // of the wait check below.
        reply = "501\n" + EscapeLineBreaks(e.what());
        return;
    }
    if (snmp && !WithinWaitCeiling(SnmpRequestWaitMs(target))) {
        reply.assign(kWrongParameter);
        return;
    }
    // A shorter collect string is padded with '0', so asked can read positions 1 to 15 without
    // running past its end.
    if (collect.size() < kCollectFlags) collect.resize(kCollectFlags, '0');
    const auto asked = [&](size_t position) { return collect[position - 1] == '1'; };

    try {
        std::string flags(kResultFlags, '0');
        std::string text, errorText, osWord;
        TStringList list;
        std::unique_ptr<TSNMPSend> sender;
        // The sender exists only with SNMP; every later *sender use sits behind a successful
        // system section, which needs SNMP.
        if (snmp) sender = CreateSnmpSender(target);

        if (asked(1)) {
            int64_t upTime = 0;
            std::string descr;
            const bool ok = snmp && GetSnmpSysInfo(*sender, upTime, descr, errorText);
            if (ok) {
                flags[rfSystem] = '1';
                if (ProbeSnmpV2c(*sender)) flags[rfAnswersV2c] = '1';
                // The uptime is integer-divided by 100, so 123456 is written as 1234.
                text += std::to_string(upTime / 100) + "\n" + EscapeLineBreaks(descr) + "\n";
            } else {
                // A failed system query switches SNMP off, so the list, storage and processor
                // sections below only write their error lines.
                snmp = false;
                text += EscapeLineBreaks(errorText) + "\n";
            }
            if (!descr.empty()) {
                // The first space-separated word of the identified OS, lowercased, is later
                // compared with "cisco" to pick the memory fallback.
                osWord = AsciiLower(GetField(OSFromSysDescr(descr), 1, ' '));
            }
        }
        const bool system = flags[rfSystem] == '1';

        // Interfaces, TCP connections and software: one pattern.
        struct TListSection {
            size_t Collect, Result;
            bool (*Run)(const TSnmpToolRec&, TStringList&, std::string&);
        };
        const TListSection listSections[] = {
            {2, rfInterfaces,
             [](const TSnmpToolRec& t, TStringList& l, std::string& e) {
                 return GetSnmpInterfaces(t, l, e);
             }},
            {3, rfTcp,
             [](const TSnmpToolRec& t, TStringList& l, std::string& e) {
                 return GetSnmpTcpConnections(t, 500, l, e, 20);
             }},
            {4, rfSoftware,
             [](const TSnmpToolRec& t, TStringList& l, std::string& e) {
                 return GetSnmpSoftwareList(t, 300, l, e, 40);
             }},
        };
        // Each list section always appends one line: the escaped list on success, otherwise the
        // error text, which was cleared and so stays empty when the section was not asked.
        for (const TListSection& section : listSections) {
            errorText.clear();
            list.clear();
            if (snmp && asked(section.Collect) && system &&
                section.Run(target, list, errorText)) {
                flags[section.Result] = '1';
                if (section.Result == rfInterfaces && !list.empty()) {
                    // The first interface line is cut at its first "%0D", dropping that text and
                    // everything after it.
                    const size_t cr = list.front().find("%0D");
                    if (cr != std::string::npos) list.front().resize(cr);
                }
                text += EscapedList(list) + "\n";
            } else {
                text += EscapeLineBreaks(errorText) + "\n";
            }
        }

        // Memory: physical, swap and virtual; a Cisco device answers from its memory pools.
        const bool memoryAsked = (asked(5) || asked(6)) && system;
        if (memoryAsked) {
            std::array<TMemoryPair, 3> pairs{};
            const TMemoryCheck kinds[] = {tmcPhysical, tmcSwap, tmcVirtual};
            int successes = 0;
            errorText.clear();
            for (const TMemoryCheck kind : kinds) {
                TMemoryPair pair;
                if (SnmpMemoryCheck(target, kind, pair.Total, pair.Available, errorText)) {
                    // A total of zero, or an available amount above the total, is discarded with
                    // "invalid results", and the loop goes on to the next kind.
                    if (pair.Available > pair.Total || pair.Total == 0) {
                        errorText = "invalid results";
                        continue;
                    }
                    // The pairs are indexed by the TMemoryCheck value itself.
                    pairs[kind] = pair;
                    errorText.clear();
                    ++successes;
                    continue;
                }
                // The Cisco pools are tried only after a kind failed on a device whose OS word is
                // "cisco". Success fills physical and swap, marks 'c' and ends the loop, so the
                // virtual pair stays as read or zero.
                if (osWord != "cisco") continue;
                int64_t total1 = 0, free1 = 0, total2 = 0, free2 = 0;
                if (GetCiscoMemory(*sender, total1, free1, total2, free2, errorText)) {
                    pairs[tmcPhysical] = {total1, free1};
                    pairs[tmcSwap] = {total2, free2};
                    flags[rfCiscoMemory] = 'c';
                    errorText.clear();
                    successes = 2;
                    break;
                }
            }
            // Two of the three kinds are enough. All three pairs are still written, six lines in
            // all, with an unread kind as 0 and 0.
            if (successes >= 2) {
                flags[rfMemory] = '1';
                for (const TMemoryPair& pair : pairs) {
                    text += std::to_string(pair.Total) + "\n" + std::to_string(pair.Available) +
                            "\n";
                }
            } else {
                text += EscapeLineBreaks(errorText) + "\n";
            }
        } else {
            // A section that was not asked still takes one empty line, so each later section keeps
            // its place in the reply.
            text += "\n";
        }

        // Storage: the first five real storages.
        if (memoryAsked) {
            errorText.clear();
            list.clear();
            if (snmp &&
                GetSnmpStorageList(target, 5, list, errorText, false, 10, osSNMPUnix)) {
                // The storage list is trimmed to five lines.
                if (list.size() > 5) list.resize(5);
                flags[rfStorage] = '1';
                text += EscapedList(list) + "\n";
            } else {
                text += EscapeLineBreaks(errorText) + "\n";
            }
        } else {
            text += "\n";
        }

        // Processor load: from the Cisco CPU table when the memory came from a Cisco device.
        if (snmp && asked(5) && system) {
            errorText.clear();
            // The 'c' mark left by the Cisco memory fallback selects the Cisco CPU table. That
            // answer writes the 5 s, 1 min and 5 min busy figures and then 1 where other devices
            // give their processor count.
            if (flags[rfCiscoMemory] == 'c') {
                int32_t busy5s = 0, busy1m = 0, busy5m = 0;
                if (GetCiscoCpuInfo(*sender, busy5s, busy1m, busy5m, errorText)) {
                    flags[rfCpu] = '1';
                    text += std::to_string(busy5s) + "\n" + std::to_string(busy1m) + "\n" +
                            std::to_string(busy5m) + "\n1\n";
                } else {
                    text += EscapeLineBreaks(errorText) + "\n";
                }
            } else {
                int32_t count = 0, load1 = 0, load5 = 0, load15 = 0;
                if (GetSnmpCpuList(target, count, load1, load5, load15, errorText)) {
                    flags[rfCpu] = '1';
                    text += std::to_string(load1) + "\n" + std::to_string(load5) + "\n" +
                            std::to_string(load15) + "\n" + std::to_string(count) + "\n";
                } else {
                    text += EscapeLineBreaks(errorText) + "\n";
                }
            }
        } else {
            text += "\n";
        }
        // A final empty line ends the text after the processor section.
        text += "\n";
        reply = kNotSupportedHead + flags + "\n" + text;
    } catch (const std::exception& e) {
        // A failure while collecting replaces the whole reply, so no partial page is sent.
        reply = FailureReply(e.what());
    }
}

void SnmpHostInfo2(std::string& reply, const std::string&) {
    // The parameters are ignored, and no section is reported as collected.
    reply = kNotSupportedHead + std::string(kResultFlags, '0') + "\n";
}

namespace {

bool PassSysInfoGate(std::string& reply) {
    // Both the SNMP and the WMI switches must be on, and a closed gate is refused as an operation.
    return PassGate(IsTestEnabled(TestSwitch::SNMP) && IsTestEnabled(TestSwitch::WMI),
                    gkOperation, reply);
}

}  // namespace

void HandleServiceGetSysInfo1(std::string& reply, const std::string& params) {
    if (!PassSysInfoGate(reply)) return;
    SnmpHostInfo(reply, params);
}

void HandleServiceGetSysInfo2(std::string& reply, const std::string& params) {
    if (!PassSysInfoGate(reply)) return;
    SnmpHostInfo2(reply, params);
}

}  // namespace jov
