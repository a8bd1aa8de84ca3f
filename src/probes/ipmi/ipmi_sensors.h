// The two sensor tests of a BMC (numeric values against thresholds, discrete states against
// a mask) and the per-host lock that keeps two tests from preparing one BMC's records at
// the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace jov {

// The connection settings of one sensor test.
struct TIPMIHostRec {
    std::string Host;
    std::string UserName;
    std::string Password;
    int32_t Port = 623;
    int32_t Timeout = 5000;  // ms
    int32_t Retries = 3;
    uint8_t PrivLevel = 4;
    uint8_t AuthAlg = 1;
    uint8_t IntegAlg = 1;
    uint8_t ConfAlg = 1;
};

// Where a test keeps its cache files and how long it waits for another test of the same
// BMC. Defaults: the program folder and 60 s.
struct TIpmiTestEnv {
    std::string CacheFolder;
    int32_t LockTimeoutMs = 60000;
};

// Status numbers of the replies.
inline constexpr uint8_t kIpmiStatusUnknown = 3;
inline constexpr uint8_t kIpmiStatusOk = 7;
inline constexpr uint8_t kIpmiStatusBad = 8;
inline constexpr uint8_t kIpmiStatusWarning = 14;

void IpmiSensorValueTest(const TIPMIHostRec& host, uint8_t sensorType, const std::string& namePart,
                         bool warn, bool maximum, uint8_t& status, std::string& text,
                         const TIpmiTestEnv& env = {});
void IpmiSensorStateTest(const TIPMIHostRec& host, uint8_t sensorType, const std::string& namePart,
                         int32_t stateMask, uint8_t& status, std::string& text,
                         const TIpmiTestEnv& env = {});

// "%2.2f" below 20 in magnitude, the value rounded half to even from 20 up; '.' always.
std::string FormatSensorValue(double value);

// ---- per-host lock ----
// Waiting happens on the host's own condition, never while the table is held, so a slow
// BMC delays only the tests of that BMC. After the time limit the caller goes on anyway.
struct THostLockEntry;
using THostLockToken = std::shared_ptr<THostLockEntry>;
THostLockToken CreateAndWaitMutex(const std::string& name, int32_t timeoutMs);
void ReleaseNamedLock(THostLockToken& token);
// Hosts with an entry in the table (tests check that entries do not pile up).
size_t HostLockTableSize();

// Releases on every path out of a scope, exceptions included.
class THostLockGuard {
public:
    THostLockGuard(const std::string& name, int32_t timeoutMs)
        : token_(CreateAndWaitMutex(name, timeoutMs)) {}
    ~THostLockGuard() { Release(); }
    void Release() { ReleaseNamedLock(token_); }
    THostLockGuard(const THostLockGuard&) = delete;
    THostLockGuard& operator=(const THostLockGuard&) = delete;

private:
    THostLockToken token_;
};

}  // namespace jov
