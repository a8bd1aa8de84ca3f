/*
 * Reads interface, traffic and TCP connection data from SNMP agents, and holds shared helpers:
 * interface-count capping, overflow-checked 64-bit arithmetic, table-row splitting, number
 * formatting and strict unsigned parsing. Several checks choose between bulk or table walks, used
 * when the agent version is not 0 and at least three interfaces are announced, and step-by-step
 * GetNext or per-index GET requests. The first three SnmpTrafficCheck modes and interface speeds
 * switch to the 64-bit columns when HasHighCounters finds them. GetSnmpInterfaces packs its answer
 * into one flat list that callers index by position. Table walks go through SnmpTableCheck, whose
 * selected rows are split and then summed or parsed.
 */
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>

#include "base/text_utils.h"
#include "config/logs.h"
#include "snmp/host_checks.h"
#include "snmp/snmp_table.h"

namespace jov {

namespace {

constexpr const char* kSysUpTime = "1.3.6.1.2.1.1.3.0";
constexpr const char* kIfSpeed = "1.3.6.1.2.1.2.2.1.5";
constexpr const char* kIfAdmin = "1.3.6.1.2.1.2.2.1.7";
constexpr const char* kIfOper = "1.3.6.1.2.1.2.2.1.8";
constexpr const char* kIfHCIn = "1.3.6.1.2.1.31.1.1.1.6";
constexpr const char* kIfHCOut = "1.3.6.1.2.1.31.1.1.1.10";
constexpr const char* kIfHighSpeed = "1.3.6.1.2.1.31.1.1.1.15";
constexpr const char* kTcpConnState = "1.3.6.1.2.1.6.13.1.1";

// A GetRequest read of a counter: unsigned, strict.
uint64_t GetCounter(TSNMPSend& sender, const std::string& oid) {
    std::string replyOid;
    // Any text that is not a plain unsigned number, negatives included, throws with the text
    // quoted in the message.
    const std::string text = QuerySnmpText(sender, oid, PDUGetRequest, replyOid, false, true);
    uint64_t value = 0;
    if (!SnmpTextToUInt64(text, value)) throw ESnmpCheckError("\"" + text + "\" is an invalid integer");
    return value;
}

// Exact sum of the numeric rows a table check selected (doubles lose the low digits of
// large octet counters).
uint64_t SumRows(const std::string& rows) {
    uint64_t sum = 0;
    for (const auto& row : SplitTableRows(rows)) {
        uint64_t v = 0;
        // Rows whose value fails the strict unsigned parse are skipped and add nothing.
        if (SnmpTextToUInt64(TableRowValue(row), v)) sum += v;
    }
    return sum;
}

// Sums one column over every interface with a table walk of `bulk` rows per request.
uint64_t WalkColumnTotal(const TSnmpToolRec& target, const std::string& column, int32_t bulk) {
    std::string found, all, selected, flags, types, error;
    double mn = 0, mx = 0, avg = 0, total = 0;
    int32_t rows = 0;
    // At most 4096 rows are read, and skip operation -1 with an empty skip value is passed to
    // SnmpTableCheck; only the selected rows are summed. Any table failure throws its error text.
    if (!SnmpTableCheck(target, column, 4096, -1, "", found, mn, mx, avg, total, rows, all, selected,
                        flags, types, error, bulk))
        throw ESnmpCheckError(error);
    return SumRows(selected);
}

// Whether the agent has the 64-bit counters: a GetNext of ifHCInOctets lands on a row of
// that column. An exception value (noSuchObject, noSuchInstance, endOfMibView: a view that
// hides the table) echoes the asked OID and means it has none; so does any failure.
bool HasHighCounters(TSNMPSend& sender) {
    try {
        std::string next;
        QuerySnmpText(sender, kIfHCIn, PDUGetNextRequest, next, false, false);
        const TSNMPMib* row = sender.Reply.MIBByIndex(0);
        return row != nullptr && row->ValueType != ASN1_ENDOFMIBVIEW && next.starts_with(std::string(kIfHCIn) + ".");
    } catch (const std::exception&) {
        return false;
    }
}

// WarningLine("wrong IfNumber", "12", "Linux") gives "Warning: wrong IfNumber 12 (system Linux)".
std::string WarningLine(const std::string& error, const std::string& announced, const std::string& old) {
    return "Warning: " + error + " " + announced + " (system " + old + ")";
}

}  // namespace

// Counts at or below kMaxInterfaceRows, negatives included, come back unchanged. Larger counts are
// cut to the limit, and a log line names the host and both numbers.
int64_t InterfaceRowLimit(int64_t ifNumber, const std::string& host) {
    if (ifNumber <= kMaxInterfaceRows) return ifNumber;
    WriteLogLine("SNMP", "Interfaces: " + host + " announces " + std::to_string(ifNumber) +
                             " interfaces; only the first " + std::to_string(kMaxInterfaceRows) + " are read",
                 kLogFatal);
    return kMaxInterfaceRows;
}

// CheckedAdd, CheckedSub and CheckedMul throw ESnmpCheckError carrying the caller's reason instead
// of wrapping. For example, CheckedAdd(INT64_MAX, 1, reason) throws.
int64_t CheckedAdd(int64_t a, int64_t b, const std::string& reason) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) throw ESnmpCheckError(reason);
    return r;
}

int64_t CheckedSub(int64_t a, int64_t b, const std::string& reason) {
    int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) throw ESnmpCheckError(reason);
    return r;
}

int64_t CheckedMul(int64_t a, int64_t b, const std::string& reason) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) throw ESnmpCheckError(reason);
    return r;
}

// Bundles the outputs of SnmpTableCheck into one record; Ok is its result, and its found text is
// dropped.
TSnmpTableRun RunSnmpTable(const TSnmpToolRec& target, const std::string& oid, int32_t maxRows,
                           int32_t skipOp, const std::string& skipValue, int32_t bulkSize) {
    TSnmpTableRun r;
    std::string found;
    r.Ok = SnmpTableCheck(target, oid, maxRows, skipOp, skipValue, found, r.MinValue, r.MaxValue, r.AvgValue,
                          r.TotalValue, r.RowCount, r.AllRows, r.SelectedRows, r.RowFlags, r.RowTypes,
                          r.ErrorText, bulkSize);
    return r;
}

// Splits on "\n" and strips one trailing "\r" per line. "a\r\n\nb\n" gives "a", "", "b": inner
// blank lines stay, but no empty row follows a final newline, and an empty text gives no rows.
TStringList SplitTableRows(const std::string& rows) {
    TStringList out;
    size_t start = 0;
    while (start < rows.size()) {
        size_t end = rows.find('\n', start);
        if (end == std::string::npos) end = rows.size();
        std::string line = rows.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

std::string GroupDigits(int64_t value) {
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN representable: its magnitude
    // 9223372036854775808 fits in uint64_t but not in int64_t.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that starts a group of three counted from the right. For
        // 1234567, commas come before the digits at i=1 and i=4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

int64_t RoundHalfEven(double value) {
    // The default floating-point environment rounds to nearest, halves to even.
    const double r = std::nearbyint(value);
    // Results outside the int64 range clamp to INT64_MIN or INT64_MAX. A NaN fails both
    // comparisons and is not below zero, so it becomes INT64_MAX. For example, 2.5 rounds to 2 and
    // 3.5 to 4.
    if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) return r < 0 ? INT64_MIN : INT64_MAX;
    return static_cast<int64_t>(r);
}

bool SnmpTextToUInt64(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    // A single leading '+' is skipped because from_chars does not accept it.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(begin, end, value);
    // All of the text must parse. "+" alone, "-1", "12a" and values above UINT64_MAX are all
    // rejected.
    return ec == std::errc() && p == end && begin != end;
}

// Turns a speed into display text. Empty, unparsable or negative input throws, and 0 gives "0".
std::string FormatInterfaceSpeed(const std::string& speed, bool inMbit) {
    int64_t v = -1;
    if (!SnmpTextToInt64(speed, v)) v = -1;
    if (v < 0) throw ESnmpCheckError("Interface speed: invalid number " + speed);
    if (v == 0) return "0";
    if (inMbit) {
        // With inMbit the value is in Mbit, and decimal multiples are tested first: 10000 gives
        // "10 Gbit", 2000000 gives "2 Tbit", and 2048 falls to the 1024 test and gives "2 Gbit".
        // Anything else stays in Mbit.
        if (v % 1000000 == 0) return std::to_string(v / 1000000) + " Tbit";
        if (v % 1000 == 0) return std::to_string(v / 1000) + " Gbit";
        if (v % 1048576 == 0) return std::to_string(v / 1048576) + " Tbit";
        if (v % 1024 == 0) return std::to_string(v / 1024) + " Gbit";
        return std::to_string(v) + " Mbit";
    }
    // Without inMbit the value is in bits: 10000000000 gives "10 Gbit", while 100000000 is not a
    // whole Gbit and comes back grouped as "100,000,000".
    if (v % 1000000000 == 0) return std::to_string(v / 1000000000) + " Gbit";
    if (v % 1073741824 == 0) return std::to_string(v / 1073741824) + " Gbit";
    return GroupDigits(v);
}

std::string IfStatusText(const std::string& status) {
    static const char* const kTexts[] = {"UP",      "DOWN",        "Testing",         "Unknown",
                                         "Dormant", "Not present", "Lower layer down"};
    // Only a single character from '1' to '7' is translated, so "1" gives "UP" and "7" gives
    // "Lower layer down". Any other text, such as "12", is returned unchanged.
    if (status.size() == 1 && status[0] >= '1' && status[0] <= '7') return kTexts[status[0] - '1'];
    return status;
}

// Sums one counter column, or two for modes 0 and 3, either for one interface (index other than
// -1) or over all interfaces. It also reads the uptime, and it succeeds only if every required
// read succeeds.
bool SnmpTrafficCheck(const TSnmpToolRec& target, int32_t mode, int32_t index, uint64_t& counter,
                      uint64_t& upTime, std::string& errorText) {
    errorText.clear();
    counter = 0;
    try {
        auto sender = CreateSnmpSender(target);
        static const char* const kFirst[] = {"1.3.6.1.2.1.2.2.1.10", "1.3.6.1.2.1.2.2.1.10",
                                             "1.3.6.1.2.1.2.2.1.16", "1.3.6.1.2.1.2.2.1.13",
                                             "1.3.6.1.2.1.2.2.1.14", "1.3.6.1.2.1.2.2.1.19",
                                             "1.3.6.1.2.1.2.2.1.20", "1.3.6.1.2.1.2.2.1.21"};
        // The mode is checked before kFirst is indexed, so a value outside 0..7 never reads past
        // the table.
        if (mode < 0 || mode > 7) throw ESnmpCheckError("Unknown check");
        std::string first = kFirst[mode], second;
        if (mode == 0) second = "1.3.6.1.2.1.2.2.1.16";
        if (mode == 3) second = "1.3.6.1.2.1.2.2.1.15";
        // Only modes 0 to 2 switch to the 64-bit columns, and only on agents whose version is not
        // 0 that pass the HasHighCounters probe.
        if (target.Version != 0 && mode < 3 && HasHighCounters(*sender)) {
            if (mode == 0 || mode == 1) first = kIfHCIn;
            if (mode == 0) second = kIfHCOut;
            if (mode == 2) first = kIfHCOut;
        }
        if (index != -1) {
            const std::string suffix = "." + std::to_string(index);
            // For one interface each column is a single strict GET of column.index; a non-numeric
            // answer throws.
            counter = GetCounter(*sender, first + suffix);
            if (!second.empty()) counter += GetCounter(*sender, second + suffix);
        } else {
            std::string replyOid;
            const int64_t n =
                InterfaceRowLimit(QuerySnmpInt64(*sender, kIfNumber, PDUGetRequest, replyOid, false, true), target.Host);
            // Agents with version 0, and tables announcing fewer than three interfaces, are walked
            // with GetNext for up to n rows per column. Rows that are not numeric are skipped
            // rather than failing the check.
            if (target.Version == 0 || n < 3) {
                for (const std::string& column : {first, second}) {
                    if (column.empty()) continue;
                    const std::string prefix = column + ".";
                    std::string position = column;
                    for (int64_t i = 0; i < n; ++i) {
                        std::string next;
                        const std::string text = QuerySnmpText(*sender, position, PDUGetNextRequest, next, false, false);
                        // The walk stops once a reply leaves the column or fails to move past the
                        // previous OID.
                        if (!next.starts_with(prefix) || CompareOids(next, position) <= 0) break;
                        uint64_t v = 0;
                        if (SnmpTextToUInt64(text, v)) counter += v;
                        position = next;
                    }
                }
            } else {
                // The bulk row count is limited to 4096 to match the table read in
                // WalkColumnTotal.
                const int32_t bulk = n > 4096 ? 4096 : static_cast<int32_t>(n);
                counter = WalkColumnTotal(target, first, bulk);
                if (!second.empty()) counter += WalkColumnTotal(target, second, bulk);
            }
        }
        // The uptime is read last, so a failure here fails the whole check even when the counters
        // were read.
        upTime = GetCounter(*sender, kSysUpTime);
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// On success the list holds, in order: the system description, a "1" or "0" 64-bit flag, the
// interface count, and then count-long blocks of indexes, descriptions, speeds, operational
// statuses and admin statuses. A short index table turns list[0] into a warning line and leaves
// "wrong IfNumber" in errorText while still returning true.
bool GetSnmpInterfaces(const TSnmpToolRec& target, TStringList& list, std::string& errorText) {
    errorText.clear();
    list.clear();
    try {
        auto sender = CreateSnmpSender(target);
        std::string replyOid;
        list.push_back(QuerySnmpText(*sender, kSysDescr, PDUGetRequest, replyOid, false, true));
        const bool inMbit = HasHighCounters(*sender);
        list.push_back(inMbit ? "1" : "0");
        const std::string speedColumn = inMbit ? kIfHighSpeed : kIfSpeed;
        const std::string numberText = QuerySnmpText(*sender, kIfNumber, PDUGetRequest, replyOid, false, true);
        int64_t n = 0;
        if (!SnmpTextToInt64(numberText, n) || n < INT32_MIN || n > INT32_MAX)
            throw ESnmpCheckError("Interfaces: invalid number");
        // The count as announced is stored before capping; it is replaced below by the number of
        // rows actually read.
        list.push_back(numberText);

        n = InterfaceRowLimit(n, target.Host);
        if (target.Version != 0 && n >= 3) {
            const int32_t rows = static_cast<int32_t>(n);
            // SnmpBulkWalk appends the rows it reads to list and returns how many it read.
            const int32_t k = SnmpBulkWalk(*sender, kIfIndex, rows, list, false);
            if (k < rows) {
                errorText = "wrong IfNumber";
                list[0] = WarningLine(errorText, list[2], list[0]);
            }
            const int32_t count = k;
            list[2] = std::to_string(count);
            for (int32_t i = 0; i < count; ++i) {
                int64_t idx = 0;
                // Only the count entries just appended, the indexes, are checked.
                if (!SnmpTextToInt64(list[list.size() - count + i], idx))
                    throw ESnmpCheckError("Interface index: invalid number");
            }
            struct Column {
                const std::string oid;
                const char* mismatch;
                int kind;  // 0 as read, 1 speed, 2 status
            };
            const Column columns[] = {{kIfDescr, "Descriptions list mismatch", 0},
                                      {speedColumn, "Speed list mismatch", 1},
                                      {kIfOper, "Oper status list mismatch", 2},
                                      {kIfAdmin, "Admin status list mismatch", 2}};
            // Each column is appended after the previous one, so the blocks follow the declared
            // order. A column must return exactly count rows, and only those new entries are
            // formatted in place.
            for (const auto& c : columns) {
                // With no rows there is nothing to walk, and got is set to 0 so the check passes.
                const int32_t got = count > 0 ? SnmpBulkWalk(*sender, c.oid, count, list, false) : 0;
                if (got != count) throw ESnmpCheckError(c.mismatch);
                for (size_t i = list.size() - count; i < list.size(); ++i) {
                    if (c.kind == 1) list[i] = FormatInterfaceSpeed(list[i], inMbit);
                    if (c.kind == 2) list[i] = IfStatusText(list[i]);
                }
            }
            return true;
        }

        std::string position = kIfIndex;
        TStringList indexes;
        for (int64_t i = 1; i <= n; ++i) {
            std::string next;
            const std::string text = QuerySnmpText(*sender, position, PDUGetNextRequest, next, false, false);
            // An answer that does not move on ends the walk like the end of the column.
            const bool advanced = CompareOids(next, position) > 0;
            position = next;
            // When the column ends before n steps, the announced count is kept in the warning line
            // and list[2] becomes the number of indexes actually read.
            if (position.substr(0, 19) != kIfIndex || !advanced) {
                errorText = "wrong IfNumber";
                list[0] = WarningLine(errorText, list[2], list[0]);
                list[2] = std::to_string(i - 1);
                break;
            }
            int64_t idx = 0;
            if (!SnmpTextToInt64(text, idx)) throw ESnmpCheckError("Interface index: invalid number");
            indexes.push_back(text);
        }
        // An empty interface table is an answer like any other (the description, the count
        // and the flag), on the walk path as on the bulk path.
        if (indexes.empty()) return true;
        const size_t count = indexes.size();
        list.insert(list.end(), indexes.begin(), indexes.end());
        const size_t base = list.size();
        // The value blocks are filled column by column. With count 2 the order after the indexes
        // is descr0, descr1, speed0, speed1, oper0, oper1, admin0, admin1, so field f of interface
        // c lands at base + c + f * count, the same layout the bulk path produces.
        list.resize(base + 4 * count);
        for (size_t c = 0; c < count; ++c) {
            const std::string& idx = indexes[c];
            ClearSnmpVarbinds(*sender);
            sender->Query.PDUType = PDUGetRequest;
            const std::string oids[4] = {std::string(kIfDescr) + "." + idx, speedColumn + "." + idx,
                                         std::string(kIfOper) + "." + idx, std::string(kIfAdmin) + "." + idx};
            for (const auto& oid : oids) sender->Query.MIBAdd(oid, "", ASN1_NULL);
            // Each interface is read with one four-varbind GET, and any send failure aborts the
            // whole read.
            if (!sender->SendRequest()) throw ESnmpCheckError(sender->LastError);
            static const char* const kMissed[] = {"Description missed ", "Speed counter missed ",
                                                  "Oper status missed ", "Admin status missed "};
            for (int f = 0; f < 4; ++f) {
                std::string oid = oids[f], value, error;
                int32_t type = 0;
                if (!GetReplyValue(sender->Reply, oid, false, value, type, error))
                    throw ESnmpCheckError(kMissed[f] + idx + " (" + error + ")");
                if (f == 1) value = FormatInterfaceSpeed(value, inMbit);
                if (f >= 2) value = IfStatusText(value);
                list[base + c + f * count] = value;
            }
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Reads the uptime and then the 64-bit in and out octet columns by bulk walk, one array entry per
// returned row. A count of 0 returns false with no error text after the uptime has been read.
bool GetSnmpTrafficData(const TSnmpToolRec& target, int32_t count, uint64_t& upTime,
                        TUInt64Array& inOctets, TUInt64Array& outOctets, std::string& errorText) {
    errorText.clear();
    try {
        auto sender = CreateSnmpSender(target);
        upTime = GetCounter(*sender, kSysUpTime);
        if (count == 0) {
            inOctets.clear();
            outOctets.clear();
            return false;
        }
        // This check needs the 64-bit columns, which the code does not read from agents with
        // version 0.
        if (target.Version == 0) throw ESnmpCheckError("SNMPv2 or SNMPv3c is required for correct traffic data");
        for (int pass = 0; pass < 2; ++pass) {
            TStringList rows;
            // A negative count asks SnmpBulkWalk for 1 and accepts any number of rows; a
            // non-negative count must be matched exactly.
            const int32_t k = SnmpBulkWalk(*sender, pass == 0 ? kIfHCIn : kIfHCOut, count < 0 ? 1 : count, rows, false);
            if (count >= 0 && k != count)
                throw ESnmpCheckError("unexpected number of input rows received (" + std::to_string(count) + "<>" +
                                      std::to_string(k) + ")");
            TUInt64Array& out = pass == 0 ? inOctets : outOctets;
            out.assign(rows.size(), 0);
            for (size_t i = 0; i < rows.size(); ++i) {
                uint64_t v = 0;
                // Rows that fail the strict parse are stored as UINT64_MAX, so the arrays keep one
                // entry per row.
                out[i] = SnmpTextToUInt64(rows[i], v) ? v : UINT64_MAX;
            }
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Walks the TCP connection state column and turns each row into
// "local/localPort/remote/remotePort/state". The result is SnmpTableCheck's result; list is
// rebuilt from whatever rows were selected, even on failure.
bool GetSnmpTcpConnections(const TSnmpToolRec& target, int32_t maxRows, TStringList& list,
                           std::string& errorText, int32_t bulkSize) {
    std::string found, all, selected, flags, types;
    double mn = 0, mx = 0, avg = 0, total = 0;
    int32_t rows = 0;
    const bool ok = SnmpTableCheck(target, kTcpConnState, maxRows, -1, "", found, mn, mx, avg, total, rows, all,
                                   selected, flags, types, errorText, bulkSize);
    list.clear();
    for (const std::string& row : SplitTableRows(selected)) {
        // The 20-character column OID must start the row; the character after it is a separator
        // and is skipped.
        if (row.substr(0, 20) != kTcpConnState || row.size() < 21) continue;
        // local a.b.c.d.port.remote a.b.c.d.port = state
        std::string rest = row.substr(21);
        const size_t eq = rest.find(" = ");
        // Without " = " the state stays empty, and the check after the split drops the row.
        const std::string state = Trim(eq == std::string::npos ? "" : rest.substr(eq + 3));
        std::vector<std::string> parts;
        size_t start = 0;
        const std::string key = Trim(rest.substr(0, eq));
        while (start <= key.size()) {
            size_t dot = key.find('.', start);
            if (dot == std::string::npos) dot = key.size();
            parts.push_back(key.substr(start, dot - start));
            start = dot + 1;
        }
        // Rows need at least ten dotted parts after the column OID, plus a " = " separator.
        if (parts.size() < 10 || eq == std::string::npos) continue;
        const std::string local = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
        const std::string remote = parts[5] + "." + parts[6] + "." + parts[7] + "." + parts[8];
        // State "2" is always reported with remote port "0", whatever the row holds.
        const std::string remotePort = state == "2" ? "0" : parts[9];
        list.push_back(local + "/" + parts[4] + "/" + remote + "/" + remotePort + "/" + state);
    }
    return ok;
}

}  // namespace jov
