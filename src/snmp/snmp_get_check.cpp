/*
 * Runs SNMP GET checks against one target. It reads the interface table into newline-separated
 * indexes, descriptions and one-digit admin and operational statuses, and it reads either a single
 * OID or a formula built from bracketed OIDs. FindSnmpInterfaces collects indexes and
 * descriptions, by bulk walk when the agent version is not 0 and at least three interfaces are
 * announced, and by GetNext steps otherwise. It then hands the indexes to
 * SnmpInterfaceStatusCheck. SnmpGetCheck lets PrepareSnmpExpression decide whether the OID text is
 * a formula, validate it and queue its OIDs, then sends one request and passes the reply to
 * EvalSnmpExpression. FindSnmpInterfaces, SnmpInterfaceStatusCheck and SnmpGetCheck report
 * exceptions as a false result with errorText.
 */
#include <array>
#include <cstdio>
#include <exception>

#include "base/text_utils.h"
#include "expr/condition_eval.h"
#include "snmp/host_checks.h"
#include "snmp/trap_filter.h"

namespace jov {

namespace {


std::string TrimAll(const std::string& text) { return Trim(text); }

// Only text that SnmpTextToInt64 accepts counts as an index; the parsed value itself is dropped.
bool IsInteger(const std::string& text) {
    int64_t v = 0;
    return SnmpTextToInt64(text, v);
}

// The token that stands for bound value `slot` in a formula handed to the evaluator. The
// server's formula cannot hold the control byte, so the token never collides with it.
std::string SlotToken(size_t slot) { return "'\x01" + std::to_string(slot) + "'"; }

}  // namespace

// Fills indexes and descriptions as parallel newline-separated lists, then delegates the status
// strings to SnmpInterfaceStatusCheck. A failure while reading indexes or descriptions returns
// false before any status is asked for.
bool FindSnmpInterfaces(const TSnmpToolRec& target, const std::string& excludedList, std::string& indexes,
                        std::string& descriptions, std::string& adminStatus, std::string& operStatus,
                        std::string& errorText) {
    indexes.clear();
    descriptions.clear();
    adminStatus.clear();
    operStatus.clear();
    errorText.clear();
    // The list is wrapped in commas so that only whole entries match. With "3,11" the text becomes
    // ",3,11,"; index "11" is excluded, but index "1" is not, because ",1," does not occur.
    const std::string excluded = excludedList.empty() ? std::string() : "," + excludedList + ",";
    auto isExcluded = [&](const std::string& idx) {
        return !excluded.empty() && excluded.find("," + idx + ",") != std::string::npos;
    };
    try {
        auto sender = CreateSnmpSender(target);
        std::string replyOid;
        const std::string numberText = QuerySnmpText(*sender, kIfNumber, PDUGetRequest, replyOid, false, true);
        int64_t n = 0;
        // Keeping n inside the int32 range makes the casts passed to SnmpBulkWalk below exact.
        if (!SnmpTextToInt64(numberText, n) || n > INT32_MAX || n < INT32_MIN)
            throw ESnmpCheckError("Interfaces: invalid number");
        n = InterfaceRowLimit(n, target.Host);
        if (target.Version != 0 && n >= 3) {
            // The system description is read here and its answer is dropped.
            QuerySnmpText(*sender, kSysDescr, PDUGetRequest, replyOid, false, true);
            TStringList idx, descr;
            SnmpBulkWalk(*sender, kIfIndex, static_cast<int32_t>(n), idx, true);
            SnmpBulkWalk(*sender, kIfDescr, static_cast<int32_t>(n), descr, true);
            // Indexes and descriptions are paired by position, so the two walks must return the
            // same number of rows.
            if (idx.size() != descr.size()) throw ESnmpCheckError("Interface index: descriptions mismatch");
            for (size_t i = 0; i < idx.size(); ++i) {
                // Exclusion is tested before the integer check, so an excluded entry that is not a
                // number does not fail the read.
                if (isExcluded(idx[i])) continue;
                if (!IsInteger(idx[i])) throw ESnmpCheckError("Interface index: invalid number");
                indexes += idx[i] + "\n";
                descriptions += descr[i] + "\n";
            }
            indexes = TrimAll(indexes);
            descriptions = TrimAll(descriptions);
        } else {
            std::string position = kIfIndex;
            // The walk takes at most n GetNext steps, even if the column holds more rows.
            for (int64_t i = 0; i < n; ++i) {
                std::string next;
                const std::string idx = QuerySnmpText(*sender, position, PDUGetNextRequest, next, false, false);
                // The walk stops once the reply OID leaves the kIfIndex column or fails to move
                // past the previous position. Without the second test, an agent that repeats an
                // OID would yield duplicate rows until n was reached.
                if (next.substr(0, 19) != kIfIndex || CompareOids(next, position) <= 0) break;
                // The position moves on before the exclusion test, so excluded rows are still
                // stepped over.
                position = next;
                if (isExcluded(idx)) continue;
                if (!IsInteger(idx)) throw ESnmpCheckError("Interface index: invalid number");
                indexes += idx + "\n";
            }
            indexes = TrimAll(indexes);
            QuerySnmpText(*sender, kSysDescr, PDUGetRequest, replyOid, false, true);
            // With no interface left there is nothing to describe (nor to ask for).
            if (!indexes.empty()) {
                size_t start = 0;
                // The `<=` test also takes the last entry, which has no newline after it. Each
                // description is a separate GET of kIfDescr plus "." plus the index, so
                // descriptions keep the order of indexes.
                while (start <= indexes.size()) {
                    size_t end = indexes.find('\n', start);
                    if (end == std::string::npos) end = indexes.size();
                    descriptions += QuerySnmpText(*sender, std::string(kIfDescr) + "." + indexes.substr(start, end - start),
                                                  PDUGetRequest, replyOid, false, true) +
                                    "\n";
                    start = end + 1;
                }
            }
            descriptions = TrimAll(descriptions);
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    // The status check opens its own sender and clears the three status outputs before filling
    // them.
    return SnmpInterfaceStatusCheck(target, indexes, adminStatus, operStatus, errorText);
}

// Builds adminStatus and operStatus as strings with one character per listed interface, in list
// order, from columns 7 and 8 of the interface table. It returns true only when every request was
// sent and answered.
bool SnmpInterfaceStatusCheck(const TSnmpToolRec& target, const std::string& indexes, std::string& adminStatus,
                              std::string& operStatus, std::string& errorText) {
    adminStatus.clear();
    operStatus.clear();
    errorText.clear();
    try {
        TStringList list;
        size_t start = 0;
        // Each line is trimmed; blank lines become empty entries that are skipped below. An empty
        // indexes text yields a single empty entry, so nothing is sent and the result is true with
        // empty statuses.
        while (start <= indexes.size()) {
            size_t end = indexes.find('\n', start);
            if (end == std::string::npos) end = indexes.size();
            list.push_back(Trim(indexes.substr(start, end - start)));
            start = end + 1;
        }
        auto sender = CreateSnmpSender(target);
        // Each group of three list entries becomes one request with up to six varbinds. For
        // "1\n2\n5\n9" that means two requests: 1, 2 and 5, then 9.
        for (size_t g = 0; g < list.size(); g += 3) {
            const size_t last = std::min(list.size(), g + 3);
            TStringList group;
            // Varbinds from the previous group must go first, or they would be asked again and mix
            // into this reply.
            ClearSnmpVarbinds(*sender);
            sender->Query.PDUType = PDUGetRequest;
            for (size_t i = g; i < last; ++i) {
                if (list[i].empty()) continue;
                group.push_back(list[i]);
                sender->Query.MIBAdd("1.3.6.1.2.1.2.2.1.7." + list[i], "", ASN1_NULL);
                sender->Query.MIBAdd("1.3.6.1.2.1.2.2.1.8." + list[i], "", ASN1_NULL);
            }
            // No interface left to ask about: nothing to send.
            if (group.empty()) continue;
            // A send failure stops further groups; statuses from earlier groups stay in the
            // outputs, and the non-empty errorText makes the result false.
            if (!sender->SendRequest()) {
                errorText = sender->LastError;
                break;
            }
            // The error text names the group by its first and third list entries, for example
            // "Interface missed 1..5"; a short last group shows an empty third.
            const std::string third = g + 2 < list.size() ? list[g + 2] : std::string();
            for (const auto& idx : group) {
                for (int column = 7; column <= 8; ++column) {
                    std::string oid = "1.3.6.1.2.1.2.2.1." + std::to_string(column) + "." + idx, value, error;
                    int32_t type = 0;
                    // A value that is not exactly one character is recorded as "4". This keeps one
                    // character per interface, so position i of each status string stays aligned
                    // with line i of indexes.
                    if (!GetReplyValue(sender->Reply, oid, false, value, type, error))
                        throw ESnmpCheckError("Interface missed " + list[g] + ".." + third + " (" + error + ")");
                    (column == 7 ? adminStatus : operStatus) += value.size() == 1 ? value : std::string("4");
                }
            }
        }
        // Reaching here with a non-empty errorText means the loop broke on a send failure.
        return errorText.empty();
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Returns false when the text holds no bracket, which means it is a plain OID. Otherwise it
// returns true and leaves any syntax error in errorText. Each bracketed OID is queued on query
// when query is not null, so a null query only validates.
bool PrepareSnmpExpression(const std::string& formula, TSNMPRec* query, std::string& errorText) {
    errorText.clear();
    if (formula.find_first_of("[]") == std::string::npos) return false;
    std::string oid, test;
    bool inside = false;
    // Characters inside brackets build the current OID; characters outside build a test copy of
    // the expression.
    for (char c : formula) {
        if (c == '[') {
            if (inside) {
                errorText = "Missed ]";
                // A second '[' before a ']' means brackets are nested, which is reported as an
                // unclosed bracket.
                return true;
            }
            inside = true;
        } else if (c == ']') {
            if (!inside) {
                errorText = "Missed [";
                return true;
            }
            if (oid.empty()) {
                errorText = "Missed OID in []";
                return true;
            }
            std::array<int32_t, 128> arcs{};
            // Each OID is parsed before it is queued; any exception this raises propagates to the
            // caller.
            ParseOIDText(oid, arcs);
            if (query != nullptr) query->MIBAdd(oid, "", ASN1_NULL);
            oid.clear();
            inside = false;
            // Each bracketed OID stands as 1 in the test copy, so "[a]*100/[b]" is checked as
            // "1*100/1".
            test += "1";
        } else if (inside) {
            oid += c;
        } else {
            test += c;
        }
    }
    if (inside) {
        errorText = "Missed ]";
        return true;
    }
    std::string result, error;
    CalcExpression(result, test, error);
    if (error != "Division by zero") errorText = error;
    return true;
}

// A plain OID, or a reply carrying an error status, is read as one varbind with the formula text
// used as the OID. A formula is rewritten so that each bracketed OID becomes a slot token, then
// converted to postfix and evaluated with the reply values bound to the slots.
bool EvalSnmpExpression(bool isFormula, bool decodeOpaque, const std::string& formula, const TSNMPRec& reply,
                        std::string& value, int32_t& valueType, std::string& errorText) {
    if (!isFormula || reply.ErrorStatus != 0) {
        std::string oid = formula;
        return GetReplyValue(reply, oid, decodeOpaque, value, valueType, errorText);
    }
    // This throws rather than returning false; SnmpGetCheck catches it.
    if (reply.MIBCount() == 0) throw ESnmpCheckError("Empty variable list");
    // Rejecting the control byte means no text in the formula can pose as a slot token.
    if (formula.find('\x01') != std::string::npos) {
        errorText = "Invalid expression";
        return false;
    }
    // Operand texts of the varbinds, in reply order.
    std::vector<std::string> operands;
    for (int32_t i = 0; i < reply.MIBCount(); ++i) {
        const TSNMPMib* mib = reply.MIBByIndex(i);
        double number = 0;
        // An opaque float is decoded only when decodeOpaque is set and decoding succeeds. It is
        // printed with two decimals, so 3.14159 becomes "3.14"; otherwise the raw value is used.
        if (mib->ValueType == ASN1_OPAQUE && decodeOpaque && DecodeOpaqueFloat(mib->Value, number)) {
            char text[64];
            std::snprintf(text, sizeof text, "%4.2f", number);
            operands.push_back(text);
        } else if (mib->ValueType == ASN1_NULL) {
            operands.push_back("0");
        } else {
            operands.push_back(mib->Value);
        }
    }
    // Each "[OID]" becomes a placeholder bound to the first varbind of that OID; the
    // values never become part of the formula's text.
    std::string expression;
    std::vector<std::string> bound;
    size_t pos = 0;
    // Text outside brackets is copied as it is. An OID missing from the reply keeps its "[OID]"
    // text for the evaluator to reject. A '[' with no ']' after it copies the rest of the formula
    // unchanged.
    while (pos < formula.size()) {
        const size_t open = formula.find('[', pos);
        const size_t close = open == std::string::npos ? std::string::npos : formula.find(']', open);
        if (close == std::string::npos) {
            expression += formula.substr(pos);
            break;
        }
        expression += formula.substr(pos, open - pos);
        const std::string oid = formula.substr(open + 1, close - open - 1);
        // MIBIndexOf gives the first matching varbind. "[A]+[A]" therefore gets tokens for slots 0
        // and 1, both bound to the same value.
        const int32_t at = reply.MIBIndexOf(oid);
        if (at < 0) {
            expression += formula.substr(open, close - open + 1);
        } else if (!operands[at].empty()) {
            expression += SlotToken(bound.size());
            bound.push_back(operands[at]);
        }
        // An operand without a value leaves a gap, as pasting it would: the evaluator
        // answers "missed operand". A value is only ever bound, never pasted.
        pos = close + 1;
    }
    // The resolver maps a token back to its slot number and returns -1 for anything else.
    auto resolver = [count = bound.size()](std::string_view token) -> int32_t {
        for (size_t i = 0; i < count; ++i)
            if (token == SlotToken(i)) return static_cast<int32_t>(i);
        return -1;
    };
    // The views point into bound, so bound must not change until CalcPostfix has finished.
    std::vector<std::string_view> views(bound.begin(), bound.end());
    TPostfix postfix;
    std::string result;
    errorText.clear();
    // A message left in errorText fails the evaluation even when both steps return true.
    if (!ConvertToPostfix(expression, postfix, CalcOperators, errorText, resolver) ||
        !CalcPostfix(postfix, result, errorText, views) || !errorText.empty())
        return false;
    value = result;
    int64_t i64 = 0;
    double f = 0;
    // A whole-number result gets type 70, another number gets 120, and any other text gets 4.
    valueType = TryStrToInt64(value, i64) ? 70 : TryStrToFloat(value, f) ? 120 : 4;
    return true;
}

// Sends one GET built from target.OID, either the plain OID or every bracketed OID of a formula,
// and evaluates the reply unless rawOnly is set.
bool SnmpGetCheck(const TSnmpToolRec& target, std::string& value, int32_t& valueType, std::string& errorText,
                  std::string& replyBytes, bool rawOnly) {
    value.clear();
    errorText.clear();
    try {
        auto sender = CreateSnmpSender(target);
        sender->Query.PDUType = PDUGetRequest;
        // A formula that fails validation returns false before anything is sent.
        const bool isFormula = PrepareSnmpExpression(target.OID, &sender->Query, errorText);
        if (!isFormula) sender->Query.MIBAdd(target.OID, "", ASN1_NULL);
        if (isFormula && !errorText.empty()) return false;
        if (!sender->SendRequest()) {
            errorText = sender->LastError;
            return false;
        }
        // The raw reply bytes are copied before evaluation, so rawOnly callers get them and
        // evaluating callers get them too.
        replyBytes = sender->Buffer;
        if (rawOnly) return true;
        return EvalSnmpExpression(isFormula, target.DecodeOpaque, target.OID, sender->Reply, value, valueType,
                                  errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
