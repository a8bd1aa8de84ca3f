// Walks one column (or any subtree) of an agent's MIB and summarises it: every row as
// text, the rows that pass a row filter, their count and the minimum, maximum, average and
// total of their numeric values. GetBulk where the target allows it, GetNext otherwise; a
// bulk request that times out is asked again with 12 rows, one whose answer the device could
// not fit (tooBig, genErr) with half the rows, down to one; an answer the device still
// refuses, or one with any other error, fails the walk, also after rows were read.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool_rec.h"

namespace jov {

// SkipOp: -1 no filter; a row is skipped when the test holds: 0 value < SkipValue,
// 1 value > SkipValue, 2 equal, 3 not equal, 4 contains, 5 does not contain.
bool SnmpTableCheck(const TSnmpToolRec& target, const std::string& oid, int32_t maxRows,
                    int32_t skipOp, const std::string& skipValue, std::string& foundValue,
                    double& minValue, double& maxValue, double& avgValue, double& totalValue,
                    int32_t& rowCount, std::string& allRows, std::string& selectedRows,
                    std::string& rowFlags, std::string& rowTypes, std::string& errorText,
                    int32_t bulkSize);

// The filter test of one row (true: skip it). `numberOk` tells that SkipValue converted to
// `number`.
bool SnmpRowSkipped(int32_t skipOp, const std::string& value, int32_t valueType,
                    const std::string& skipValue, bool numberOk, double number);

}  // namespace jov
