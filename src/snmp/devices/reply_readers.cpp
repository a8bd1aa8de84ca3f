/*
 * Helpers the device checks share for turning SNMP replies and walk output into values. The reply
 * readers throw ESnmpCheckError on a missing or unparsable value, which the checks catch into
 * their error text, while ColumnValueOr swallows errors into a fallback. Walk output is text of
 * "OID = value" rows joined by line breaks. TakeTableRow and SplitTableRow consume it row by row;
 * TableRowLines splits it without consuming it. SendMultiGet puts several objects into one GET
 * request, whose reply the readers then take apart.
 */
#include "snmp/devices/reply_readers.h"

#include <algorithm>
#include <utility>

#include "base/text_utils.h"
#include "snmp/snmp_tools.h"

namespace jov {

std::string ColumnValueOr(const TSnmpToolRec& target, const std::string& column, const std::string& index,
                          const std::string& fallback) {
    std::string value, error;
    // Any failure of the get, a missing index included, returns the fallback, and the error text
    // is dropped.
    if (SnmpGetValue(target, column + "." + index, value, error)) return value;
    return fallback;
}

std::string ReadReplyText(const TSNMPSend& sender, const std::string& oid) {
    std::string varOid = oid;
    std::string value;
    std::string errorText;
    int32_t valueType = 0;
    if (!GetReplyValue(sender.Reply, varOid, false, value, valueType, errorText)) {
        throw ESnmpCheckError(errorText + " (" + OidTail(oid) + ")");
    }
    return value;
}

int64_t ReadReplyInt64(const TSNMPSend& sender, const std::string& oid) {
    const std::string text = ReadReplyText(sender, oid);
    int64_t value = 0;
    if (!SnmpTextToInt64(text, value)) throw ESnmpCheckError("\"" + text + "\" is an invalid integer");
    return value;
}

int32_t ReadReplyInt(const TSNMPSend& sender, const std::string& oid) {
    const std::string text = ReadReplyText(sender, oid);
    int64_t value = 0;
    // The value is parsed as 64-bit first, so an out-of-range text such as "4294967295" is
    // rejected rather than wrapped.
    if (!SnmpTextToInt64(text, value) || value < INT32_MIN || value > INT32_MAX)
        throw ESnmpCheckError("\"" + text + "\" is an invalid integer");
    return static_cast<int32_t>(value);
}

std::string TableRowValue(const std::string& row) {
    // A row is "OID = value": the value runs whole to the line end, so a name such as
    // "audf=eq" is read as the device wrote it.
    const size_t separator = row.find(" = ");
    if (separator != std::string::npos) return Trim(std::string_view(row).substr(separator + 3));
    // Without " = ", the first '=' separates the value; with no '=' at all, the value is empty.
    const size_t eq = row.find('=');
    if (eq == std::string::npos) return {};
    return Trim(std::string_view(row).substr(eq + 1));
}

TTableRow ParseTableRow(const std::string& row) {
    TTableRow parsed;
    // The OID is the text before the first '=', or the whole row when there is none. Index is the
    // last dotted component, e.g. "4" from "…1.2.11.1.3.4".
    parsed.Oid = Trim(row.substr(0, std::min(row.find('='), row.size())));
    parsed.Value = TableRowValue(row);
    const size_t dot = parsed.Oid.rfind('.');
    parsed.Index = dot == std::string::npos ? parsed.Oid : parsed.Oid.substr(dot + 1);
    return parsed;
}

std::vector<std::string> TableRowLines(const std::string& rows) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // A trailing "\r\n" adds no empty line, since pos then equals the size. Two line breaks in a
    // row do give an empty line.
    while (pos < rows.size()) {
        size_t end = rows.find("\r\n", pos);
        if (end == std::string::npos) end = rows.size();
        lines.push_back(rows.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

std::string TakeTableRow(std::string& rows) {
    const size_t cr = rows.find('\r');
    std::string row;
    if (cr == std::string::npos) {
        row = rows;
        rows.clear();
    } else {
        row = rows.substr(0, cr);
        // Trimming the rest drops the line feed that follows the carriage return, so the next call
        // starts on the next row.
        rows = Trim(std::string_view(rows).substr(cr + 1));
    }
    return row;
}

void SplitTableRow(std::string& rows, std::string& index, std::string& value) {
    TTableRow row = ParseTableRow(TakeTableRow(rows));
    index = std::move(row.Index);
    value = std::move(row.Value);
}

std::string OidTail(const std::string& oid) {
    return oid.size() > 7 ? oid.substr(oid.size() - 7) : oid;
}

bool SendMultiGet(TSNMPSend& sender, const std::vector<std::string>& oids, std::string& errorText) {
    // Clearing first keeps the varbinds of an earlier request on the same sender out of this one.
    ClearSnmpVarbinds(sender);
    // 0xA0 is the SNMP GetRequest PDU tag. Each object goes in with an empty value and type 5, the
    // ASN.1 NULL that a request carries.
    sender.Query.PDUType = 0xA0;
    for (const std::string& oid : oids) sender.Query.MIBAdd(oid, "", 5);
    // Success means only that SendRequest succeeded. The reply's error status is not looked at
    // here.
    if (!sender.SendRequest()) {
        errorText = sender.LastError;
        return false;
    }
    return true;
}

}  // namespace jov
