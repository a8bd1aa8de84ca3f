// Readers shared by the vendor health checks: one value of a sender's last reply, and the
// first row of a table walk's row texts. The readers raise ESnmpCheckError so a check can
// read a whole reply in a row and turn the first failure into its error text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/snmp_send.h"
#include "snmp/snmp_tool_rec.h"

namespace jov {

// A table cell read on its own (column.index), `fallback` when it cannot be read.
std::string ColumnValueOr(const TSnmpToolRec& target, const std::string& column, const std::string& index,
                          const std::string& fallback);

// The value of exactly `oid` in the sender's last reply (Opaque not decoded). A missing or
// error-flagged value raises "<lookup error> (<last seven characters of the OID>)"; the
// integer readers raise "\"x\" is an invalid integer" for a value that is not one.
std::string ReadReplyText(const TSNMPSend& sender, const std::string& oid);
int32_t ReadReplyInt(const TSNMPSend& sender, const std::string& oid);
int64_t ReadReplyInt64(const TSNMPSend& sender, const std::string& oid);

// One "OID = value" row of a table walk: the OID (the trimmed text before the first '='),
// its index (the text after the OID's last '.', the whole OID when it has none) and the
// value (TableRowValue).
struct TTableRow {
    std::string Oid;
    std::string Index;
    std::string Value;
};
TTableRow ParseTableRow(const std::string& row);

// The rows of a walk's row texts, split at each CR LF only: a value may hold a bare LF,
// which stays in its row. No row for an empty text or after a final CR LF.
std::vector<std::string> TableRowLines(const std::string& rows);

// Takes the first CR-ended row off `rows` (the rest trimmed of blanks and control bytes).
std::string TakeTableRow(std::string& rows);

// Takes the first CR-ended row off `rows` (as TakeTableRow) and gives its index and value
// (as ParseTableRow).
void SplitTableRow(std::string& rows, std::string& index, std::string& value);

// The last seven characters of an OID (the whole OID when shorter): enough to tell which
// object an error speaks of without the long common prefix.
std::string OidTail(const std::string& oid);

// The value of an "OID = value" row: the text after its first " = " (after its first '='
// when it has no such separator), whole and trimmed ("" when none).
std::string TableRowValue(const std::string& row);

// Sends one GetRequest for all `oids` (NULL values) on a cleared query. False with the
// sender's LastError when no answer came.
bool SendMultiGet(TSNMPSend& sender, const std::vector<std::string>& oids, std::string& errorText);

}  // namespace jov
