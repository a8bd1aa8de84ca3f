/*
 * Reads CPU load, running processes, installed software and system details from a host over SNMP,
 * picking the objects by operating-system type. Table reads go through RunSnmpTable and use its Ok
 * flag, row count, average and maximum values and row texts. Direct reads clear a sender's reply
 * and varbinds, set a GetRequest, add NULL-valued varbinds, send, and pick answers out with
 * LookUp. Most routines catch exceptions and turn them into a false or -1 result with the
 * exception text in errorText.
 */
#include <cmath>
#include <exception>
#include <memory>

#include "base/text_utils.h"
#include "snmp/host_checks.h"
#include "snmp/os_ident.h"

namespace jov {

namespace {

// Table roots shared by several routines below.
constexpr const char* kProcessorLoad = "1.3.6.1.2.1.25.3.3.1.2";
constexpr const char* kProcessorFrwID = "1.3.6.1.2.1.25.3.3.1.1";
constexpr const char* kSWRunName = "1.3.6.1.2.1.25.4.2.1.2";
constexpr const char* kSWInstalledName = "1.3.6.1.2.1.25.6.3.1.2";
constexpr const char* kSWInstalledDate = "1.3.6.1.2.1.25.6.3.1.5";

// Returns `def` when the text does not parse as an integer or falls outside 32 bits. For example,
// "4294967295" gives `def`, while "-5" passes through and is left for the caller's range check.
int32_t IntOr(const std::string& text, int32_t def) {
    int64_t v = 0;
    if (!SnmpTextToInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return def;
    return static_cast<int32_t>(v);
}

// Passes a local copy of the OID and a scratch type to GetReplyValue, keeping only its result,
// value and error text.
bool LookUp(const TSNMPRec& reply, const std::string& oid, std::string& value, std::string& error) {
    std::string varOid = oid;
    int32_t type = 0;
    return GetReplyValue(reply, varOid, false, value, type, error);
}

}  // namespace

// Fills `count`, `avgLoad` and `maxLoad` by walking a load table, or by reading one scalar for
// Cisco and Sonic. An unlisted OS type returns false with errorText left empty.
bool SnmpCpuCheck(const TSnmpToolRec& target, int32_t osType, int32_t& count, int32_t& avgLoad,
                  int32_t& maxLoad, std::string& errorText) {
    errorText.clear();
    try {
        TSnmpTableRun run;
        bool table = false;
        switch (osType) {
            case osSNMPUnix:
            case osSnmpWin:
            case osSynology:
                run = RunSnmpTable(target, kProcessorLoad, 1024, -1, "", 16);
                table = true;
                // These OS types need at least one row. The Juniper branch below accepts an empty
                // but successful walk.
                if (!run.Ok || run.RowCount < 1) {
                    errorText = run.ErrorText;
                    return false;
                }
                break;
            case osJuniper:
                run = RunSnmpTable(target, "1.3.6.1.4.1.2636.3.1.13.1.8", 1024, 2, "0", 20);
                table = true;
                if (!run.Ok) {
                    errorText = run.ErrorText;
                    return false;
                }
                break;
            case osCisco:
            case osSonic: {
                auto sender = CreateSnmpSender(target);
                std::string replyOid;
                const std::string text =
                    QuerySnmpText(*sender, osType == osCisco ? "1.3.6.1.4.1.9.2.1.57.0" : "1.3.6.1.4.1.8741.1.3.1.3.0",
                                  PDUGetRequest, replyOid, false, true);
                // Unparseable or negative text becomes -1 and is rejected. This path sets the
                // average equal to the maximum and leaves `count` untouched.
                maxLoad = IntOr(text, -1);
                if (maxLoad < 0) {
                    errorText = "invalid number";
                    return false;
                }
                avgLoad = maxLoad;
                return true;
            }
            default:
                return false;
        }
        if (table) {
            // Only a maximum from 0 to 101 is accepted. Averages are truncated toward zero, so
            // 37.8 becomes 37.
            if (run.MaxValue > 101 || run.MaxValue < 0) {
                errorText = "invalid number";
                return false;
            }
            count = run.RowCount;
            avgLoad = static_cast<int32_t>(std::trunc(run.AvgValue));
            maxLoad = static_cast<int32_t>(std::trunc(run.MaxValue));
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Expects exactly three load rows, which go in order to `load1`, `load5` and `load15`. `cpuCount`
// comes from a second walk whose failure is not an error and only yields 0.
bool GetSnmpCpuList(const TSnmpToolRec& target, int32_t& cpuCount, int32_t& load1, int32_t& load5,
                    int32_t& load15, std::string& errorText) {
    errorText.clear();
    try {
        const TSnmpTableRun loads = RunSnmpTable(target, "1.3.6.1.4.1.2021.10.1.5", 3, -1, "", 3);
        // errorText takes the walk's text even when the walk succeeds.
        errorText = loads.ErrorText;
        if (!loads.Ok) return false;
        // A walk that ran past a missing table into the objects after it ends cleanly: the
        // failure still needs its reason.
        if (loads.RowCount != 3) {
            errorText = "Processor load counters not found";
            return false;
        }
        const TStringList rows = SplitTableRows(loads.AllRows);
        int32_t* outs[3] = {&load1, &load5, &load15};
        // A row that is missing or does not parse as an integer yields -1, which the next check
        // turns into "invalid number".
        for (size_t i = 0; i < 3; ++i) *outs[i] = i < rows.size() ? IntOr(TableRowValue(rows[i]), -1) : -1;
        if (load1 < 0 || load5 < 0 || load15 < 0) {
            errorText = "invalid number";
            return false;
        }
        const TSnmpTableRun cpus = RunSnmpTable(target, kProcessorFrwID, 1024, -1, "", 16);
        cpuCount = cpus.Ok ? cpus.RowCount : 0;
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool GetCiscoCpuInfo(TSNMPSend& sender, int32_t& busy5s, int32_t& busy1m, int32_t& busy5m,
                     std::string& errorText) {
    errorText.clear();
    try {
        const std::string base = "1.3.6.1.4.1.9.9.109.1.1.1.1.";
        sender.Reply.Clear();
        ClearSnmpVarbinds(sender);
        sender.Query.PDUType = PDUGetRequest;
        for (const char* leaf : {"6.1", "7.1", "8.1"}) sender.Query.MIBAdd(base + leaf, "", ASN1_NULL);
        // A device without the revised objects (no answer, noSuchName, noSuchObject or
        // noSuchInstance) still has its older tables read.
        std::string value, unused;
        if (sender.SendRequest() && LookUp(sender.Reply, base + "8.1", value, errorText)) {
            busy5m = SnmpTextToInt32(value);
            if (LookUp(sender.Reply, base + "6.1", value, unused)) busy5s = SnmpTextToInt32(value);
            if (LookUp(sender.Reply, base + "7.1", value, unused)) busy1m = SnmpTextToInt32(value);
            return true;
        }
        sender.Reply.Clear();
        ClearSnmpVarbinds(sender);
        sender.Query.PDUType = PDUGetRequest;
        const std::string old = "1.3.6.1.4.1.9.2.1.";
        // Index 0-2 is the older table entries and 3-5 the old scalars. Within each group the
        // first maps to `busy5s`, the second to `busy1m` and the third to `busy5m`.
        const std::string oids[6] = {base + "3.1", base + "4.1", base + "5.1", old + "56.0", old + "57.0", old + "58.0"};
        for (const auto& oid : oids) sender.Query.MIBAdd(oid, "", ASN1_NULL);
        if (!sender.SendRequest()) {
            errorText = sender.LastError;
            return false;
        }
        // Version 0 is SNMPv1 here (ProbeSnmpV2c switches to 1 for v2c). Error status 2 is
        // SNMPv1's noSuchName.
        const bool v1Refused = sender.Query.Version == 0 && sender.Reply.ErrorStatus == 2;
        for (int table = 0; table < 2; ++table) {
            // SNMPv1 refuses the whole request for one missing object: each table is then
            // asked on its own.
            if (v1Refused) {
                ClearSnmpVarbinds(sender);
                for (int i = 0; i < 3; ++i) sender.Query.MIBAdd(oids[table * 3 + i], "", ASN1_NULL);
                if (!sender.SendRequest()) {
                    errorText = sender.LastError;
                    return false;
                }
            }
            // The group's last object is required. Missing first or second objects yield 0 in this
            // path, unlike the first attempt. If neither group answers, the result is false with
            // the last lookup's error text.
            if (!LookUp(sender.Reply, oids[table * 3 + 2], value, errorText)) continue;
            busy5m = SnmpTextToInt32(value);
            busy1m = LookUp(sender.Reply, oids[table * 3 + 1], value, unused) ? SnmpTextToInt32(value) : 0;
            busy5s = LookUp(sender.Reply, oids[table * 3], value, unused) ? SnmpTextToInt32(value) : 0;
            errorText.clear();
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Returns the row count of the process-name walk made with `name` as its selection text, or -1
// when the walk fails or throws.
int32_t SnmpProcessCheck(const TSnmpToolRec& target, int32_t maxRows, const std::string& name,
                         std::string& errorText, int32_t bulkSize) {
    try {
        const TSnmpTableRun run = RunSnmpTable(target, kSWRunName, maxRows, 3, name, bulkSize);
        errorText = run.ErrorText;
        return run.Ok ? run.RowCount : -1;
    } catch (const std::exception& e) {
        errorText = e.what();
        return -1;
    }
}

// Has no exception handler, so errors from the walk propagate. An empty result returns false even
// when the walk succeeded. A walk that fails after returning rows fills `list` yet returns false.
bool GetSnmpProcessList(const TSnmpToolRec& target, int32_t maxRows, TStringList& list,
                        std::string& errorText, int32_t bulkSize) {
    const TSnmpTableRun run = RunSnmpTable(target, kSWRunName, maxRows, -1, "", bulkSize);
    errorText = run.ErrorText;
    list.clear();
    if (run.RowCount == 0) return false;
    for (const auto& row : SplitTableRows(run.SelectedRows)) list.push_back(TableRowValue(row));
    return run.Ok;
}

bool GetSnmpSoftwareList(const TSnmpToolRec& target, int32_t maxRows, TStringList& list,
                         std::string& errorText, int32_t bulkSize) {
    list.clear();
    // Only the name walk's failure is fatal. A failed date walk still returns true with the names,
    // and errorText then holds the date walk's text.
    const TSnmpTableRun names = RunSnmpTable(target, kSWInstalledName, maxRows, 4, " (KB", bulkSize);
    errorText = names.ErrorText;
    if (!names.Ok) return false;
    // The date walk gets a bulk size at least as large as the name count.
    if (names.RowCount > bulkSize) bulkSize = names.RowCount;
    list = SplitTableRows(names.SelectedRows);
    const TSnmpTableRun dates = RunSnmpTable(target, kSWInstalledDate, maxRows, -1, "", bulkSize);
    TStringList d;
    bool haveDates = false;
    if (dates.Ok) {
        haveDates = true;
        d = SplitTableRows(dates.AllRows);
        std::string flags = names.RowFlags;
        // Drops date rows whose position is flagged '0' or lies past the flags, so dates line up
        // with the selected names. For example, flags "101" with dates d0, d1, d2 leave d0 and d2.
        if (flags.find('0') != std::string::npos) {
            if (flags.size() > d.size()) flags.resize(d.size());
            for (size_t i = d.size(); i-- > 0;)
                if (i >= flags.size() || flags[i] == '0') d.erase(d.begin() + static_cast<std::ptrdiff_t>(i));
        }
    } else {
        errorText = dates.ErrorText;
    }
    for (size_t i = list.size(); i-- > 0;) {
        std::string line = TableRowValue(list[i]);
        // Dates are percent-decoded before formatting and joined to the name by a tab. A name with
        // no matching date keeps only its value.
        if (haveDates && i < d.size()) line += "\t" + SnmpDateAndTimeText(PercentDecode(TableRowValue(d[i])));
        list[i] = line;
    }
    return true;
}

// Asks for the description and uptime objects in one request. A missing uptime is tolerated and
// leaves `upTime` unchanged. A non-integer uptime raises and turns into false. The description is
// required.
bool GetSnmpSysInfo(TSNMPSend& sender, int64_t& upTime, std::string& sysDescr, std::string& errorText) {
    errorText.clear();
    try {
        sender.Reply.Clear();
        ClearSnmpVarbinds(sender);
        sender.Query.PDUType = PDUGetRequest;
        sender.Query.MIBAdd("1.3.6.1.2.1.1.1.0", "", ASN1_NULL);
        sender.Query.MIBAdd("1.3.6.1.2.1.1.3.0", "", ASN1_NULL);
        if (!sender.SendRequest()) {
            errorText = sender.LastError;
            return false;
        }
        std::string value;
        if (LookUp(sender.Reply, "1.3.6.1.2.1.1.3.0", value, errorText)) {
            if (!SnmpTextToInt64(value, upTime)) throw ESnmpCheckError("\"" + value + "\" is an invalid integer");
        }
        if (!LookUp(sender.Reply, "1.3.6.1.2.1.1.1.0", value, errorText)) return false;
        sysDescr = value;
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Works only on a version-0 sender. It switches to version 1 for a single system query, then
// switches back. It succeeds only with a positive uptime and a non-empty description; `upTime`
// starts at 0, so a missing uptime counts as failure.
bool ProbeSnmpV2c(TSNMPSend& sender) {
    if (sender.Query.Version != 0) return false;
    sender.Query.Version = 1;
    int64_t upTime = 0;
    std::string descr, error;
    const bool ok = GetSnmpSysInfo(sender, upTime, descr, error);
    sender.Query.Version = 0;
    return ok && upTime > 0 && !descr.empty();
}

}  // namespace jov
