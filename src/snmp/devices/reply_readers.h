// Readers shared by the vendor health checks: one value of a sender's last reply, and the
// first row of a table walk's row texts. The readers raise ESnmpCheckError so a check can
// read a whole reply in a row and turn the first failure into its error text.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_send.h"

namespace jov {

// The value of exactly `oid` in the sender's last reply (Opaque not decoded). A missing or
// error-flagged value raises "<lookup error> (<last seven characters of the OID>)"; the
// integer readers raise "\"x\" is an invalid integer" for a value that is not one.
std::string ReadReplyText(const TSNMPSend& sender, const std::string& oid);
int32_t ReadReplyInt(const TSNMPSend& sender, const std::string& oid);
int64_t ReadReplyInt64(const TSNMPSend& sender, const std::string& oid);

// Takes the first CR-ended row off `rows` (the rest trimmed of blanks and control bytes).
// `value` is the trimmed text after the row's " = " separator (TableRowValue); `index` is
// the text after the last '.' of the row's OID (the trimmed text before the '=').
void SplitTableRow(std::string& rows, std::string& index, std::string& value);

// The value of an "OID = value" row: the text after its first " = " (after its first '='
// when it has no such separator), whole and trimmed ("" when none).
std::string TableRowValue(const std::string& row);

// Sends one GetRequest for all `oids` (NULL values) on a cleared query. False with the
// sender's LastError when no answer came.
bool SendMultiGet(TSNMPSend& sender, const std::vector<std::string>& oids, std::string& errorText);

}  // namespace jov
