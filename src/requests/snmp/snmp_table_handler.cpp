/*
 * Parses a TEST-SNMPTable request, times one SnmpTableCheck call against the agent, and turns its
 * outputs into the numbered reply lines the header lists. Whether the check succeeds or fails, the
 * host record then gets the target's credentials, its host and the alive flag.
 */
#include "requests/snmp/snmp_table_handler.h"

#include <exception>

#include "base/message_codec.h"
#include "base/stamp.h"
#include "snmp/snmp_table.h"

namespace jov {

void HandleTestSNMPTable(std::string& reply, const std::string& params, TTestHostRec& rec) {
    TSnmpToolRec target;
    std::string baseOid, skipValue;
    int32_t maxRows = 0, skipOp = 0;
    try {
        int32_t last = 0;
        if (!ParseSnmpTarget(target, params, 1, last, reply)) return;
        baseOid = ParamLine(params, last + 2);
        maxRows = ParamInt(params, last + 3);
        // A row limit of zero or less is turned down before any network traffic.
        if (maxRows <= 0) {
            reply = std::string(kWrongParameter);
            return;
        }
        skipOp = ParamInt(params, last + 4);
        skipValue = ParamLine(params, last + 5);
    } catch (const std::exception&) {
        reply = std::string(kWrongParameter);
        return;
    }

    std::string found, allRows, selectedRows, rowFlags, rowTypes, errorText;
    double minValue = 0, maxValue = 0, avgValue = 0, totalValue = 0;
    int32_t rowCount = 0;
    const TDateTime start = NowLocal();
    const bool ok = SnmpTableCheck(target, baseOid, maxRows, skipOp, skipValue, found, minValue,
                                   maxValue, avgValue, totalValue, rowCount, allRows, selectedRows,
                                   rowFlags, rowTypes, errorText, 20);
    // Only the check itself is timed, not parsing or building the reply.
    const int64_t elapsed = ElapsedMs(start, NowLocal());
    if (ok) {
        reply = "200\n" + std::to_string(elapsed) + "\n" + PeerLine(found) + "\n" +
                std::to_string(rowCount) + "\n" + FloatToDotText(minValue) + "\n" +
                FloatToDotText(maxValue) + "\n" + FloatToDotText(avgValue) + "\n" +
                FloatToDotText(totalValue) + "\n" + PeerLine(allRows) + "\n" +
                PeerLine(selectedRows) + "\n" + rowFlags + "\n" + rowTypes;
    } else {
        reply = FailureReply(errorText) + "\n0";
    }
    // This runs on both branches, so a failed check still records the target and marks the host
    // not alive.
    SnmpAccountTexts(target, rec.ConnUser, rec.ConnPassword);
    SetTestTarget(rec, target.Host);
    rec.Alive = ok;
}

}  // namespace jov
