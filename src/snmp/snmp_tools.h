// The base of the SNMP checks: a target record becomes a configured sender, a reply
// varbind becomes a value text with its error texts, one-value reads and the bulk walk.
// Boolean routines report failure by false and an error text; SnmpBulkWalk and the
// one-value queries raise ESnmpCheckError with the error text as message.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/snmp_send.h"
#include "snmp/snmp_tool_rec.h"

namespace jov {

class ESnmpCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using TInt64Array = std::vector<int64_t>;

// Value type of an Opaque value decoded as a float or double and rendered as text.
inline constexpr int32_t kSnmpFloatType = 120;

std::unique_ptr<TSNMPSend> CreateSnmpSender(const TSnmpToolRec& target);
void ApplySnmpToolRec(TSNMPSend& sender, const TSnmpToolRec& target);
void ClearSnmpVarbinds(TSNMPSend& sender);

// "SNMP error: Too big" ... "SNMP error: #19".
std::string SnmpErrorStatusText(int32_t status);

bool SnmpValueToText(const TSNMPRec& reply, int32_t index, std::string& varOid, bool decodeOpaque,
                     std::string& value, int32_t& valueType, std::string& errorText, bool exactMode);
bool GetReplyValue(const TSNMPRec& reply, std::string& varOid, bool decodeOpaque, std::string& value,
                   int32_t& valueType, std::string& errorText);
bool GetReplyValueExact(const TSNMPRec& reply, std::string& varOid, bool decodeOpaque,
                        std::string& value, int32_t& valueType, std::string& errorText);
bool DecodeOpaqueFloat(const std::string& value, double& number);
bool IsNumericSnmpType(int32_t valueType);

// Why a walk that had read `rows` stops at a request that failed: the sender's reason, or,
// when the check's time limit ended it after requests had gone out, how far it came.
std::string SnmpWalkFailureText(const TSNMPSend& sender, int64_t rows);

// What a bulk walk does with an answer's error status. None: false, the answer is read. An
// answer the device could not fit into one message (tooBig, or genErr, which net-snmp sends
// under SNMPv3 when the encrypted answer outgrew the size the request announced) while more
// than one row was asked: true, with `maxRepetitions` halved, and the same request is asked
// again. Any other error, or one of these once a single row was asked, raises
// ESnmpCheckError with the device's error, also after rows were read: the device could not
// read a row of the table, and the rows before it are not the whole table (the command-line
// walk tools report an error there too).
bool AskAgainWithFewerRows(const TSNMPRec& reply, int32_t& maxRepetitions);

// Walks the subtree under `baseOid` (plain text prefix) with GetBulk and appends value
// texts to `list`. Ends at the subtree's end, at endOfMibView, noSuchObject or
// noSuchInstance after the first row, at MaxRows, at an empty answer or at an answer that
// does not advance. Raises the first row's error text, and the device's error for an answer
// with an error status wherever it comes; an answer too big to send is asked again with
// fewer rows first (AskAgainWithFewerRows).
int32_t SnmpBulkWalk(TSNMPSend& sender, const std::string& baseOid, int32_t maxRows,
                     std::vector<std::string>& list, bool decodeOpaque);

bool SnmpGetValue(const TSnmpToolRec& target, const std::string& oid, std::string& value,
                  std::string& errorText);
bool SnmpGetInteger(const TSnmpToolRec& target, const std::string& oid, int32_t& value,
                    std::string& errorText);
bool SnmpGetInt64(const TSnmpToolRec& target, const std::string& oid, int64_t& value,
                  std::string& errorText);

// The one-value query of the checks: PDU 160 or 161 for `oid`. The value is looked up
// under the asked OID when `askedOid` is set and the PDU is a GetRequest, otherwise under
// the first varbind, whose OID then goes into replyOid (a GetNext walk's next position).
std::string QuerySnmpText(TSNMPSend& sender, const std::string& oid, int32_t pduType,
                          std::string& replyOid, bool decodeOpaque, bool askedOid);
// As QuerySnmpText, converted: strictly for a GetRequest ("\"x\" is an invalid integer"),
// leniently for a GetNextRequest (not a number counts as 0).
int64_t QuerySnmpInt64(TSNMPSend& sender, const std::string& oid, int32_t pduType,
                       std::string& replyOid, bool decodeOpaque, bool askedOid);

// Compares two dotted OIDs arc by arc as numbers: -1, 0 or 1; a proper prefix sorts first.
// Walkers end at the first answer that does not sort after the OID they asked with (an
// agent that repeats its rows would otherwise be walked until the row limit).
int CompareOids(std::string_view a, std::string_view b);

// Strict decimal conversions of value texts.
bool SnmpTextToInt64(const std::string& text, int64_t& value);
// The text's number, `fallback` when it is not one.
int64_t SnmpTextToInt64Or(const std::string& text, int64_t fallback);
// The text's number; ESnmpCheckError naming the text when it is not a 32-bit one.
int32_t SnmpTextToInt32(const std::string& text);

}  // namespace jov
