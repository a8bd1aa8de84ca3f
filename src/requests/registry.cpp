/*
 * Builds the joined request table once and answers lookups and runs from it. JoinFamilies copies
 * each family's rows, in a fixed order, into one vector that RequestRows keeps in a function-local
 * static: the first call builds it and every later call returns the same span. FindRequest scans
 * that span, and the code lookups and the Run*Handler functions go through it. RunRequest checks
 * the gate unless the handler gates itself, then calls the handler inside a request deadline
 * scope.
 */
#include "requests/registry.h"

#include <vector>

#include "base/vocabulary.h"
#include "config/config.h"
#include "net/request_deadline.h"

namespace jov {

namespace {

// The order of the add calls is the order of RequestRows, and FindRequest returns the first match,
// so on a duplicate name the earlier family wins.
std::vector<TRequestRow> JoinFamilies() {
    std::vector<TRequestRow> rows;
    // A name declared twice is caught by the registry's table test, not dropped here.
    auto add = [&rows](std::span<const TRequestRow> family) {
        rows.insert(rows.end(), family.begin(), family.end());
    };
    add(InfoRequestRows());
    add(HostRequestRows());
    add(FileListRequestRows());
    add(NetRequestRows());
    add(ServiceProbeRequestRows());
    add(SnmpRequestRows());
    add(DnsDhcpDicomRequestRows());
    add(IpmiRequestRows());
    add(IcmpRequestRows());
    add(VendorRequestRows());
    add(CiscoRequestRows());
    add(NasLbRequestRows());
    add(UpsRequestRows());
    add(SnmpHostRequestRows());
    add(HostInfoRequestRows());
    return rows;
}

bool SwitchOn(TSwitchRef s) {
    // The stored index is cast back to the enum its kind names, and the matching config check
    // decides.
    return s.IsAction ? IsActionEnabled(static_cast<ActionSwitch>(s.Index))
                      : IsTestEnabled(static_cast<TestSwitch>(s.Index));
}

}  // namespace

std::span<const TRequestRow> RequestRows() {
    // A function-local static: it is built on the first call, and the standard makes that
    // initialisation happen once even with concurrent callers.
    static const std::vector<TRequestRow> rows = JoinFamilies();
    return rows;
}

const TRequestRow* FindRequest(TRequestKind kind, std::string_view name) {
    // This is a linear scan that matches both kind and exact name, so lookups are case-sensitive.
    for (const auto& row : RequestRows()) {
        if (row.Kind == kind && row.Name == name) return &row;
    }
    return nullptr;
}

int32_t TestCodeOfName(std::string_view name) {
    if (const auto* row = FindRequest(TRequestKind::Test, name)) return row->Code;
    // An unknown "TEST-Foo" gives -1 and "Foo" gives -2.
    return name.starts_with("TEST-") ? -1 : -2;
}

int32_t ActionCodeOfName(std::string_view name) {
    if (const auto* row = FindRequest(TRequestKind::Action, name)) return row->Code;
    return name.starts_with("ACT-") ? -1 : -2;
}

std::string TestCodeCaption(int32_t code) {
    // Three codes get fixed captions here; any other code falls through to TestCaption.
    switch (code) {
        case 164:
            return "Process (SNMP)";
        case 165:
            return "CPU usage (SNMP)";
        case 166:
            return "Drive space (SNMP)";
        default:
            return TestCaption(code);
    }
}

bool GateOpen(const TRequestGate& gate) {
    // A gate that lists no switch, such as kUngated, is always open.
    if (gate.Count == 0) return true;
    for (uint8_t i = 0; i < gate.Count; ++i) {
        if (SwitchOn(gate.Switches[i])) return true;
    }
    return false;
}

void RunRequest(const TRequestRow& row, std::string& reply, const std::string& params,
                TTestHostRec& rec) {
    reply.clear();
    // A row gated in its handler skips this check. Otherwise a closed gate goes to PassGate with
    // the row's refusal kind and the reply, and the handler never runs.
    if (!row.Gate.InHandler && !PassGate(GateOpen(row.Gate), row.Gate.Refusal, reply)) return;
    // Every network wait inside the request ends by this deadline, which counts from the
    // request's arrival when the worker noted it. Local checks never read it; programs and
    // scripts are not started once it has passed, and a started one keeps its own limit.
    const TRequestDeadline deadline = StartRequestDeadline();
    // The scope lives until this function returns, so the whole handler call runs inside it.
    const TRequestDeadlineScope scope(deadline);
    // A row with a test handler gets the caller's record. A row with neither handler runs nothing
    // and leaves the cleared reply empty.
    if (row.TestHandler) {
        row.TestHandler(reply, params, rec);
    } else if (row.Handler) {
        row.Handler(reply, params);
    }
}

void RunRequest(const TRequestRow& row, std::string& reply, const std::string& params) {
    // A local record that nothing reads after the call.
    TTestHostRec unused;
    RunRequest(row, reply, params, unused);
}

bool RunTestHandler(std::string_view name, std::string& reply, const std::string& params,
                    TTestHostRec& rec) {
    reply.clear();
    const auto* row = FindRequest(TRequestKind::Test, name);
    // An unknown name and a row without a handler both return false, with the reply already
    // cleared.
    if (!row || !row->Built()) return false;
    RunRequest(*row, reply, params, rec);
    return true;
}

bool RunActionHandler(std::string_view name, std::string& reply, const std::string& params) {
    reply.clear();
    const auto* row = FindRequest(TRequestKind::Action, name);
    if (!row || !row->Built()) return false;
    RunRequest(*row, reply, params);
    return true;
}

bool RunServiceHandler(std::string_view word, std::string& reply, const std::string& params) {
    reply.clear();
    const auto* row = FindRequest(TRequestKind::Service, word);
    if (!row || !row->Built()) return false;
    RunRequest(*row, reply, params);
    return true;
}

}  // namespace jov
