// The SNMP table test: walks one column of an agent's MIB and answers every row, the
// selected rows and their count, minimum, maximum, average and total.
#pragma once

#include <string>

#include "requests/handler_contract.h"

namespace jov {

// TEST-SNMPTable: the SNMP target lines from line 1 (L the last of them), then L+1 unused,
// L+2 base OID, L+3 MaxRows (above 0), L+4 SkipOp, L+5 SkipValue.
// "200\n" elapsed ms, found value (empty), row count, min, max, average, total, all rows,
// selected rows, row flags, row types; or "301\n" the error and "0".
void HandleTestSNMPTable(std::string& reply, const std::string& params, TTestHostRec& rec);

}  // namespace jov
