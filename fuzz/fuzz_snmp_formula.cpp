// SNMP get formulas from the fuzzer: the first line is the formula, the rest the value each
// of its OIDs answers with. The formula is checked as the get check does, then evaluated
// against a reply that carries those values, so fuzzed brackets, OIDs and values meet the
// evaluator exactly as a server's formula and an agent's answer would.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "snmp/host_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string formula = input.substr(0, cut);
    const std::string value = cut == std::string::npos ? std::string("7") : input.substr(cut + 1);
    try {
        jov::TSNMPRec query;
        std::string error;
        const bool isFormula = jov::PrepareSnmpExpression(formula, &query, error);
        jov::TSNMPRec reply;
        for (int32_t i = 0; i < query.MIBCount(); ++i)
            reply.MIBAdd(query.MIBByIndex(i)->OID, value, i % 2 == 0 ? jov::ASN1_COUNTER : jov::ASN1_OCTSTR);
        std::string result;
        int32_t type = 0;
        jov::EvalSnmpExpression(isFormula, false, formula, reply, result, type, error);
    } catch (const std::exception&) {
        // Malformed OIDs and empty replies raise by contract.
    }
    return 0;
}
