// SNMP checks of a remote host's resources: interfaces and their traffic, TCP
// connections, memory, processors and processes, installed software, storage and disk
// space, interface status and the SNMP get check with its formulas. Each check takes a
// target record, makes one sender for its run, and returns true with its outputs or false
// with an error text; no exception leaves a check unless its comment says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/vocabulary.h"
#include "snmp/snmp_send.h"
#include "snmp/snmp_tools.h"
#include "snmp/devices/reply_readers.h"  // TableRowValue

namespace jov {

using TStringList = std::vector<std::string>;
using TUInt64Array = std::vector<uint64_t>;

// ---- Interfaces, traffic and TCP connections --------------------------------------------

// Mode 0..7 picks the counter (in+out octets, in, out, in discards+unknown protocols, in
// errors, out discards, out errors, out queue length); index -1 sums every interface.
// Octet counters are unsigned 64-bit and sum modulo 2^64 like the counters themselves.
bool SnmpTrafficCheck(const TSnmpToolRec& target, int32_t mode, int32_t index, uint64_t& counter,
                      uint64_t& upTime, std::string& errorText);
// Line 0 sysDescr (or the wrong-ifNumber warning), 1 the 64-bit flag, 2 the count N, then
// N indexes, descriptions, speeds, oper and admin status texts.
bool GetSnmpInterfaces(const TSnmpToolRec& target, TStringList& list, std::string& errorText);
// Count < 0: no row-count check and one row per walk.
bool GetSnmpTrafficData(const TSnmpToolRec& target, int32_t count, uint64_t& upTime,
                        TUInt64Array& inOctets, TUInt64Array& outOctets, std::string& errorText);
// "local address/local port/remote address/remote port/state" per connection.
bool GetSnmpTcpConnections(const TSnmpToolRec& target, int32_t maxRows, TStringList& list,
                           std::string& errorText, int32_t bulkSize);
// Raises ESnmpCheckError for a text that is not a non-negative number.
std::string FormatInterfaceSpeed(const std::string& speed, bool inMbit);
std::string IfStatusText(const std::string& status);

// ---- Memory -----------------------------------------------------------------------------


bool SnmpMemoryCheck(const TSnmpToolRec& target, int32_t kind, int64_t& total, int64_t& available,
                     std::string& errorText);
bool GetCiscoMemory(TSNMPSend& sender, int64_t& total1, int64_t& free1, int64_t& total2,
                    int64_t& free2, std::string& errorText);
bool CiscoMemoryCheck(const TSnmpToolRec& target, int32_t kind, int64_t& total, int64_t& available,
                      std::string& errorText);

// ---- CPU, processes, software and system information -----------------------------------


bool SnmpCpuCheck(const TSnmpToolRec& target, int32_t osType, int32_t& count, int32_t& avgLoad,
                  int32_t& maxLoad, std::string& errorText);
bool GetSnmpCpuList(const TSnmpToolRec& target, int32_t& cpuCount, int32_t& load1, int32_t& load5,
                    int32_t& load15, std::string& errorText);
bool GetCiscoCpuInfo(TSNMPSend& sender, int32_t& busy5s, int32_t& busy1m, int32_t& busy5m,
                     std::string& errorText);
// Running processes named exactly `name`; -1 on failure.
int32_t SnmpProcessCheck(const TSnmpToolRec& target, int32_t maxRows, const std::string& name,
                         std::string& errorText, int32_t bulkSize);
bool GetSnmpProcessList(const TSnmpToolRec& target, int32_t maxRows, TStringList& list,
                        std::string& errorText, int32_t bulkSize);
// "name" or "name\tdate" per installed program.
bool GetSnmpSoftwareList(const TSnmpToolRec& target, int32_t maxRows, TStringList& list,
                         std::string& errorText, int32_t bulkSize);
bool GetSnmpSysInfo(TSNMPSend& sender, int64_t& upTime, std::string& sysDescr, std::string& errorText);
bool ProbeSnmpV2c(TSNMPSend& sender);

// ---- Storage and disk space -------------------------------------------------------------

// "description\tsize KB\tused KB" per real storage, at most maxCount rows.
bool GetSnmpStorageList(const TSnmpToolRec& target, int32_t maxCount, TStringList& list,
                        std::string& errorText, bool includeAll, int32_t bulkSize, int32_t osType);
bool SnmpDiskSpaceCheck(const TSnmpToolRec& target, bool fixed, bool removable, bool network,
                        bool useNames, const std::string& names, bool percent, std::string& diskName,
                        std::string& diskDescr, int64_t& value, int64_t& freePercent, int64_t& freeKB,
                        std::string& errorText, int32_t bulkSize);

// ---- Interface status, formulas and the get check --------------------------------------

bool FindSnmpInterfaces(const TSnmpToolRec& target, const std::string& excluded, std::string& indexes,
                        std::string& descriptions, std::string& adminStatus, std::string& operStatus,
                        std::string& errorText);
bool SnmpInterfaceStatusCheck(const TSnmpToolRec& target, const std::string& indexes,
                              std::string& adminStatus, std::string& operStatus, std::string& errorText);
// True when the text is a formula (holds "[" or "]"); its OIDs are added to `query` (when
// given) and errorText tells whether it is well formed. An operand that is no OID raises.
bool PrepareSnmpExpression(const std::string& formula, TSNMPRec* query, std::string& errorText);
// Raises for a formula reply without varbinds.
bool EvalSnmpExpression(bool isFormula, bool decodeOpaque, const std::string& formula,
                        const TSNMPRec& reply, std::string& value, int32_t& valueType,
                        std::string& errorText);
bool SnmpGetCheck(const TSnmpToolRec& target, std::string& value, int32_t& valueType,
                  std::string& errorText, std::string& replyBytes, bool rawOnly);

// ---- Small shared pieces ----------------------------------------------------------------

// The outputs of one SnmpTableCheck run.
struct TSnmpTableRun {
    bool Ok = false;
    std::string AllRows, SelectedRows, RowFlags, RowTypes, ErrorText;
    double MinValue = 0, MaxValue = 0, AvgValue = 0, TotalValue = 0;
    int32_t RowCount = 0;
};
TSnmpTableRun RunSnmpTable(const TSnmpToolRec& target, const std::string& oid, int32_t maxRows,
                           int32_t skipOp, const std::string& skipValue, int32_t bulkSize);

// The most interfaces a check reads, whatever ifNumber a device announces: a device that
// claims 2^31 interfaces and never ends its index column would otherwise be walked (and
// its rows kept) for ever. The limit is logged when it cuts a device's count.
inline constexpr int64_t kMaxInterfaceRows = 65536;
int64_t InterfaceRowLimit(int64_t ifNumber, const std::string& host);

// Amounts from a device in checked 64-bit arithmetic: a device's figures must not overflow
// (undefined behaviour, and nonsense in the reply); an overflow raises ESnmpCheckError with
// `reason`, which fails the check.
int64_t CheckedAdd(int64_t a, int64_t b, const std::string& reason);
int64_t CheckedSub(int64_t a, int64_t b, const std::string& reason);
int64_t CheckedMul(int64_t a, int64_t b, const std::string& reason);

// Rows of a table check's row text ("OID = value" lines ended by CR LF).
TStringList SplitTableRows(const std::string& rows);
// Groups of three digits separated by ',' whatever the process locale.
std::string GroupDigits(int64_t value);
// MIB-II objects that more than one check reads.
inline constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr const char* kIfNumber = "1.3.6.1.2.1.2.1.0";
inline constexpr const char* kIfIndex = "1.3.6.1.2.1.2.2.1.1";
inline constexpr const char* kIfDescr = "1.3.6.1.2.1.2.2.1.2";

// Nearest integer, halves to even.
int64_t RoundHalfEven(double value);
// Decimal unsigned 64-bit text; false for anything else.
bool SnmpTextToUInt64(const std::string& text, uint64_t& value);

}  // namespace jov
