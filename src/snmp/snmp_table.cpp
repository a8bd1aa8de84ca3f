/*
 * Runs one table check: SnmpTableCheck walks the subtree under an OID and passes each row that
 * stays inside it and moves forward to its processRow lambda. It uses GetBulk when the version is
 * not 0 and the bulk size is at least 2, and GetNext otherwise. The lambda collects the texts and
 * statistics in the output references. SnmpRowSkipped decides per row whether the filter drops it.
 * It compares numbers when both texts convert and compares bytes or substrings otherwise. Failures
 * from the sender, the reply or a row are thrown inside the walk and caught once at its end into
 * errorText.
 */
#include "snmp/snmp_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "snmp/snmp_tools.h"

namespace jov {

namespace {

// Decimal text with '.' as separator, nothing else around it.
bool DotTextToFloat(const std::string& text, double& value) {
    // strtod skips leading whitespace and stops at the first bad character, so whitespace anywhere
    // fails and the end pointer must reach the text's end. isfinite rejects inf and nan. For
    // example, "5.0" gives 5, while "5 " and "5kg" fail.
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

// Byte-wise comparison as unsigned bytes; a proper prefix sorts first.
int CompareBytes(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// The numeric test runs only for ops 0 to 3, and only when the filter value converted, the row
// type is numeric and the row's text converts. Example with op 0, value "5" and filter "10":
// numerically 5 < 10, so the row is skipped. As bytes, "5" sorts after "10" and the row would be
// kept. Equality allows a difference below 0.000001. Ops 4 and 5 always compare text, and any
// other op skips nothing.
bool SnmpRowSkipped(int32_t skipOp, const std::string& value, int32_t valueType,
                    const std::string& skipValue, bool numberOk, double number) {
    double v = 0;
    if (skipOp >= 0 && skipOp <= 3 && numberOk && IsNumericSnmpType(valueType) && DotTextToFloat(value, v)) {
        switch (skipOp) {
            case 0: return v < number;
            case 1: return v > number;
            case 2: return std::fabs(v - number) < 0.000001;
            default: return std::fabs(v - number) >= 0.000001;
        }
    }
    switch (skipOp) {
        case 0: return CompareBytes(value, skipValue) < 0;
        case 1: return CompareBytes(value, skipValue) > 0;
        case 2: return value == skipValue;
        case 3: return value != skipValue;
        case 4: return value.find(skipValue) != std::string::npos;
        case 5: return value.find(skipValue) == std::string::npos;
        default: return false;
    }
}

bool SnmpTableCheck(const TSnmpToolRec& target, const std::string& oid, int32_t maxRows,
                    int32_t skipOp, const std::string& skipValue, std::string& foundValue,
                    double& minValue, double& maxValue, double& avgValue, double& totalValue,
                    int32_t& rowCount, std::string& allRows, std::string& selectedRows,
                    std::string& rowFlags, std::string& rowTypes, std::string& errorText,
                    int32_t bulkSize) {
    // Every output is reset, so on failure the outputs hold only what the walk gathered before the
    // error.
    foundValue.clear();
    minValue = maxValue = avgValue = totalValue = 0;
    rowCount = 0;
    allRows.clear();
    selectedRows.clear();
    rowFlags.clear();
    rowTypes.clear();
    errorText.clear();
    if (skipOp < -1 || skipOp > 5) {
        errorText = "Invalid parameter specified";
        return false;
    }
    double skipNumber = 0;
    // The number is only worked out when a filter is set. A filter value that does not convert
    // leaves every comparison to text.
    const bool skipNumberOk = skipOp != -1 && DotTextToFloat(skipValue, skipNumber);
    int32_t rowsRead = 0;
    bool anyNumber = false;

    // Every row read lands in allRows and rowTypes. rowFlags gets '1' for a selected row and '0'
    // for a skipped one, so flag n matches the n-th four-digit type group. CR becomes "%0D" before
    // the filter sees the value, so each row stays one CRLF-ended line.
    auto processRow = [&](std::string value, int32_t type, const std::string& rowOid) {
        for (size_t at = value.find('\r'); at != std::string::npos; at = value.find('\r', at))
            value.replace(at, 1, "%0D");
        const std::string line = rowOid + " = " + value + "\r\n";
        allRows += line;
        char hex[16];
        // Keeps the low 16 bits as four uppercase hex digits; type 65 gives "0041".
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(type) & 0xFFFF);
        rowTypes += hex;
        if (skipOp != -1 && SnmpRowSkipped(skipOp, value, type, skipValue, skipNumberOk, skipNumber)) {
            rowFlags += "0";
            return;
        }
        ++rowCount;
        rowFlags += "1";
        selectedRows += line;
        if (IsNumericSnmpType(type)) {
            double v = 0;
            // A selected numeric row whose text does not convert throws and fails the whole check.
            if (!DotTextToFloat(value, v))
                throw ESnmpCheckError("'" + value + "' is not a valid floating point value");
            // The first number seeds min and max, so the zero they were reset to never counts.
            if (!anyNumber) {
                minValue = maxValue = v;
                anyNumber = true;
            } else {
                if (v > maxValue) maxValue = v;
                if (v < minValue) minValue = v;
            }
            totalValue += v;
        }
    };

    try {
        auto sender = CreateSnmpSender(target);
        std::string current = oid;
        if (target.Version != 0 && bulkSize >= 2) {
            bool done = false;
            while (!done) {
                ClearSnmpVarbinds(*sender);
                sender->Query.MIBAdd(current, "", ASN1_NULL);
                sender->Query.PDUType = PDUGetBulkRequest;
                sender->Query.NonRepeaters() = 0;
                sender->Query.MaxRepetitions() = bulkSize;
                if (!sender->SendRequest()) {
                    // A time-out with more than 12 rows asked repeats the same request with 12
                    // rows and at most 2 retries. A time-out at 12 or fewer rows fails the walk.
                    if (sender->LastError == "Timeout" && bulkSize > 12) {
                        bulkSize = 12;
                        if (sender->Retries > 2) sender->Retries = 2;
                        continue;
                    }
                    throw ESnmpCheckError(SnmpWalkFailureText(*sender, rowsRead));
                }
                // The smaller size stays for the rest of the walk, as after a time-out.
                if (AskAgainWithFewerRows(sender->Reply, bulkSize)) continue;
                const int32_t n = sender->Reply.MIBCount();
                // An answer without varbinds (and without an error) ends the walk.
                bool advanced = false;
                for (int32_t i = 0; i < n && !done; ++i) {
                    std::string value, error;
                    int32_t type = 0;
                    const std::string previous = current;
                    if (!SnmpValueToText(sender->Reply, i, current, target.DecodeOpaque, value, type, error,
                                         false)) {
                        if (rowsRead == 0) throw ESnmpCheckError(error);
                        done = true;
                        break;
                    }
                    if (!current.starts_with(oid)) {
                        done = true;
                        break;
                    }
                    // Getting the base OID itself back before any row fails the check; after rows
                    // it only ends the walk.
                    if (current == oid) {
                        if (rowsRead == 0) throw ESnmpCheckError("No data(XP)");
                        done = true;
                        break;
                    }
                    // The end of the agent's MIB, or an answer that does not move on (an
                    // OID not after the one before, as snmpbulkwalk's "OID not increasing").
                    if (type == ASN1_ENDOFMIBVIEW || CompareOids(current, previous) <= 0) {
                        done = true;
                        break;
                    }
                    // rowsRead counts rows before filtering, so maxRows limits rows read, not rows
                    // selected. The row past the limit is never processed.
                    ++rowsRead;
                    if (rowsRead > maxRows) {
                        done = true;
                        break;
                    }
                    advanced = true;
                    processRow(value, type, current);
                }
                // An answer from which no row was taken, including an empty one, ends the walk.
                if (!advanced) done = true;
            }
        } else {
            for (;;) {
                ClearSnmpVarbinds(*sender);
                sender->Query.PDUType = PDUGetNextRequest;
                sender->Query.MIBAdd(current, "", ASN1_NULL);
                if (!sender->SendRequest()) throw ESnmpCheckError(SnmpWalkFailureText(*sender, rowsRead));
                const std::string previous = current;
                // Cleared so that GetReplyValue takes the first varbind and writes its OID back.
                current.clear();
                std::string value, error;
                int32_t type = 0;
                if (!GetReplyValue(sender->Reply, current, target.DecodeOpaque, value, type, error)) {
                    // SNMPv1 ends a MIB with noSuchName; a walk that read rows is complete.
                    // noSuchObject / noSuchInstance after rows end it too.
                    const bool endOfMib = sender->Reply.ErrorStatus == 2 ||
                                          error == "SNMP error: No such object" ||
                                          error == "SNMP error: No such instance";
                    // The end-of-MIB cases count only after at least one row; as the first answer
                    // they fail with their error.
                    if (rowsRead > 0 && endOfMib) break;
                    throw ESnmpCheckError(error);
                }
                if (!current.starts_with(oid)) break;
                if (type == ASN1_ENDOFMIBVIEW || CompareOids(current, previous) <= 0) break;
                ++rowsRead;
                if (rowsRead > maxRows) break;
                processRow(value, type, current);
            }
        }
        // The total is divided by rowCount, the number of selected rows; the average stays 0 when
        // none was selected.
        if (rowCount > 0) avgValue = totalValue / rowCount;
        return true;
    } catch (const std::exception& e) {
        // Any exception from sender creation, a request or processRow becomes errorText here.
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
