/*
 * Measures total and available memory in bytes for a physical, swap or virtual kind.
 * SnmpMemoryCheck tries the UCD counters in KB first. When those are missing or inconsistent, it
 * scans storage-table descriptions for named rows and computes amounts from their unit, size and
 * used columns. Any 64-bit overflow fails the check with kOutOfRange. GetCiscoMemory reads used
 * and free amounts of two pools in one request, and CiscoMemoryCheck maps pool one to physical
 * memory and pool two to swap.
 */
#include <exception>
#include <memory>

#include "base/text_utils.h"
#include "snmp/host_checks.h"

namespace jov {

namespace {

// Failures propagate as exceptions; UcdMemory uses them to fall back, and GetOrZero turns them
// into 0.
int64_t Get(TSNMPSend& sender, const std::string& oid) {
    std::string replyOid;
    return QuerySnmpInt64(sender, oid, PDUGetRequest, replyOid, false, true);
}

// What a check reports when a device's amounts overflow 64-bit arithmetic.
const char* const kOutOfRange = "Invalid data retrieved (amounts out of range)";

// Used for the optional counters, so a missing one counts as 0 instead of failing the read.
int64_t GetOrZero(TSNMPSend& sender, const std::string& oid) {
    try {
        return Get(sender, oid);
    } catch (const std::exception&) {
        return 0;
    }
}

// The UCD counters (KB); false when the agent lacks them or they do not add up. Amounts
// that overflow raise: they fail the check instead of falling back to the storage table.
bool UcdMemory(TSNMPSend& sender, int32_t kind, int64_t& total, int64_t& available) {
    int64_t real = 0, swap = 0, cached = 0, buffers = 0;
    try {
        switch (kind) {
            case tmcPhysical:
                total = Get(sender, "1.3.6.1.4.1.2021.4.5.0");
                available = Get(sender, "1.3.6.1.4.1.2021.4.6.0");
                cached = GetOrZero(sender, "1.3.6.1.4.1.2021.4.15.0");
                buffers = GetOrZero(sender, "1.3.6.1.4.1.2021.4.14.0");
                break;
            case tmcSwap:
                total = Get(sender, "1.3.6.1.4.1.2021.4.3.0");
                available = Get(sender, "1.3.6.1.4.1.2021.4.4.0");
                break;
            case tmcVirtual:
                real = Get(sender, "1.3.6.1.4.1.2021.4.5.0");
                swap = Get(sender, "1.3.6.1.4.1.2021.4.3.0");
                available = Get(sender, "1.3.6.1.4.1.2021.4.11.0");
                break;
            // An unknown kind leaves total at 0, so the consistency test below rejects it.
            default:
                break;
        }
    } catch (const std::exception&) {
        // A missing required counter makes the caller fall back to the storage table.
        total = available = 0;
        return false;
    }
    // The virtual total is the real plus the swap amount.
    if (kind == tmcVirtual) total = CheckedAdd(real, swap, kOutOfRange);
    if (kind == tmcPhysical) {
        const int64_t withCache = CheckedAdd(available, CheckedAdd(cached, buffers, kOutOfRange), kOutOfRange);
        // Cached and buffer memory count as available only while the sum stays below the total.
        // With total 8000000 KB, available 1000000, cached 2000000 and buffers 500000, available
        // becomes 3500000; a sum at or above the total keeps the plain figure.
        if (withCache < total) available = withCache;
    }
    // Rejects negative availability, a total below 1, and availability above the total.
    if (available < 0 || total < 1 || total < available) {
        total = available = 0;
        return false;
    }
    // The counters are in KB; bytes are 1024 times that, with overflow checked.
    total = CheckedMul(total, 1024, kOutOfRange);
    available = CheckedMul(available, 1024, kOutOfRange);
    return true;
}

}  // namespace

bool SnmpMemoryCheck(const TSnmpToolRec& target, int32_t kind, int64_t& total, int64_t& available,
                     std::string& errorText) {
    errorText.clear();
    total = available = 0;
    try {
        auto sender = CreateSnmpSender(target);
        // The outputs are cleared again because a failed UCD read may leave partial values in
        // them.
        if (UcdMemory(*sender, kind, total, available)) return true;
        total = available = 0;

        const std::string prefix = "1.3.6.1.2.1.25.2.3.1.3.";
        std::string position = prefix + "0";
        std::string physical, real, swap, virt, buffers, cache;
        // At most 255 GetNext steps are taken. The scan stops once a reply leaves the description
        // column or does not move past the previous position.
        for (int i = 0; i < 255; ++i) {
            std::string next;
            const std::string description =
                AsciiLower(QuerySnmpText(*sender, position, PDUGetNextRequest, next, false, false));
            if (next.compare(0, prefix.size(), prefix) != 0 || CompareOids(next, position) <= 0) break;
            position = next;
            const std::string index = position.substr(prefix.size(), 55);
            // Descriptions are compared in lower case, and a later row with the same description
            // overwrites an earlier index.
            if (description == "physical memory") physical = index;
            else if (description == "real memory") real = index;
            else if (description == "swap space") swap = index;
            else if (description == "virtual memory") virt = index;
            else if (description == "memory buffers") buffers = index;
            else if (description == "cached memory") cache = index;
        }
        // A "real memory" row stands in when no "physical memory" row exists.
        if (physical.empty()) physical = real;
        // An unknown kind maps to "x", which reads nothing and raises no message; its zero total
        // then fails as "Invalid data retrieved".
        const std::string needed = kind == tmcPhysical ? physical : kind == tmcSwap ? swap : kind == tmcVirtual ? virt : "x";
        if (needed.empty()) {
            errorText = "Memory counters not found";
        } else if (needed != "x") {
            // The used amount of a row, in bytes, is its used count times its unit from column 4.
            auto usedBytes = [&](const std::string& idx) {
                return CheckedMul(Get(*sender, "1.3.6.1.2.1.25.2.3.1.6." + idx),
                                  Get(*sender, "1.3.6.1.2.1.25.2.3.1.4." + idx), kOutOfRange);
            };
            const int64_t units = Get(*sender, "1.3.6.1.2.1.25.2.3.1.4." + needed);
            total = CheckedMul(Get(*sender, "1.3.6.1.2.1.25.2.3.1.5." + needed), units, kOutOfRange);
            const int64_t used = CheckedMul(Get(*sender, "1.3.6.1.2.1.25.2.3.1.6." + needed), units, kOutOfRange);
            int64_t buffered = 0;
            if (!buffers.empty()) buffered = CheckedAdd(buffered, usedBytes(buffers), kOutOfRange);
            if (!cache.empty()) buffered = CheckedAdd(buffered, usedBytes(cache), kOutOfRange);
            available = CheckedSub(total, used, kOutOfRange);
            // Virtual memory always adds buffered and cached memory to its available amount.
            // Physical memory adds it only while the result stays below the total, and swap never
            // adds it.
            if (kind == tmcVirtual) {
                available = CheckedAdd(available, buffered, kOutOfRange);
            } else if (kind != tmcSwap) {
                const int64_t withBuffers = CheckedAdd(available, buffered, kOutOfRange);
                if (withBuffers < total) available = withBuffers;
            }
        }
        if (!errorText.empty()) return false;
        if (available < 0 || total < 1 || total < available) {
            errorText = "Invalid data retrieved";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// Reads used and free amounts for two pools with one GET and fills each pool's total as used plus
// free. Returns true when pool one is complete; a missing pool two is marked by -1 in total2 and
// free2.
bool GetCiscoMemory(TSNMPSend& sender, int64_t& total1, int64_t& free1, int64_t& total2, int64_t& free2,
                    std::string& errorText) {
    errorText.clear();
    try {
        sender.Reply.Clear();
        ClearSnmpVarbinds(sender);
        sender.Query.PDUType = PDUGetRequest;
        const std::string oids[4] = {"1.3.6.1.4.1.9.9.48.1.1.1.5.1", "1.3.6.1.4.1.9.9.48.1.1.1.6.1",
                                     "1.3.6.1.4.1.9.9.48.1.1.1.5.2", "1.3.6.1.4.1.9.9.48.1.1.1.6.2"};
        for (const auto& oid : oids) sender.Query.MIBAdd(oid, "", ASN1_NULL);
        if (!sender.SendRequest()) {
            errorText = sender.LastError;
            return false;
        }
        // An SNMPv1 agent refuses the whole request when one object is missing: a device
        // without the I/O pool still has its processor pool read on its own.
        if (sender.Query.Version == 0 && sender.Reply.ErrorStatus == 2) {
            sender.Reply.Clear();
            ClearSnmpVarbinds(sender);
            for (const auto& oid : {oids[0], oids[1]}) sender.Query.MIBAdd(oid, "", ASN1_NULL);
            if (!sender.SendRequest()) {
                errorText = sender.LastError;
                return false;
            }
        }
        // A later lookup that succeeds must not wipe the reason an earlier one failed.
        auto lookup = [&](const std::string& oid, int64_t& out) {
            std::string varOid = oid, value, error;
            int32_t type = 0;
            if (!GetReplyValue(sender.Reply, varOid, false, value, type, error)) {
                errorText = error;
                return false;
            }
            if (!SnmpTextToInt64(value, out)) throw ESnmpCheckError("\"" + value + "\" is an invalid integer");
            return true;
        };
        bool found1 = false, found2 = false;
        for (int pool = 0; pool < 2; ++pool) {
            int64_t& total = pool == 0 ? total1 : total2;
            int64_t& free = pool == 0 ? free1 : free2;
            int64_t used = 0;
            // The used amount is stored in total straight away, even when the free amount is
            // missing.
            const bool usedOk = lookup(oids[pool * 2], used);
            if (usedOk) total = used;
            const bool freeOk = lookup(oids[pool * 2 + 1], free);
            // A pool whose used amount is missing has no total: it counts as missing.
            if (freeOk && usedOk) total = CheckedAdd(used, free, kOutOfRange);
            (pool == 0 ? found1 : found2) = freeOk && usedOk;
        }
        // The -1 marker tells CiscoMemoryCheck that pool two is absent while pool one is still
        // reported.
        if (found1 && !found2) total2 = free2 = -1;
        return found1;
    } catch (const std::exception& e) {
        errorText = e.what();
        // A message containing "No such object" is reported as missing memory counters.
        if (errorText.find("No such object") != std::string::npos) errorText = "Memory counters not found";
        return false;
    }
}

// Physical memory maps to pool one and swap to pool two. Any other kind fails with "not
// implemented" even when the read succeeded.
bool CiscoMemoryCheck(const TSnmpToolRec& target, int32_t kind, int64_t& total, int64_t& available,
                      std::string& errorText) {
    total = available = 0;
    try {
        auto sender = CreateSnmpSender(target);
        int64_t t1 = 0, f1 = 0, t2 = 0, f2 = 0;
        if (!GetCiscoMemory(*sender, t1, f1, t2, f2, errorText)) return false;
        if (kind == tmcPhysical) {
            total = t1;
            available = f1;
            return true;
        }
        if (kind == tmcSwap) {
            // Pool two was not found in the reply, so there is no swap figure to report.
            if (t2 == -1) {
                errorText = "Memory counters not found";
                return false;
            }
            total = t2;
            available = f2;
            return true;
        }
        errorText = "not implemented";
        return false;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace jov
