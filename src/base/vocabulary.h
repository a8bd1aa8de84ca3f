// The vocabulary the agent shares with the Marlvue server: enumerations whose ordinal
// numbers travel in requests and replies (so their order must never change), the caption
// tables of host states and test kinds, the test-kind capability bits, two container
// types of the checks, and value helpers for time stamps, values with unit suffixes and
// the host of a URL or UNC path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/stamp.h"

namespace jov {

enum THostStatus : uint8_t {
    hsNotTested,
    hsAlive,
    hsDead,
    hsUnknown,
    hsNotResolved,
    hsChecking,
    hsResolving,
    hsOk,
    hsBad,
    hsDisabled,
    hsBadContents,
    hsWaitForMaster,
    hsOutOfSchedule,
    hsPaused,
    hsWarning,
    hsNormal
};

enum TStatusType : uint8_t {
    stGood,
    stBadNew,
    stBadAck,
    stUnknNew,
    stUnknAck,
    stWaitForMaster,
    stOutOfSchedule,
    stNotTested,
    stDisabled,
    stWarnNew,
    stWarnAck
};

// The generic trap numbers 0 to 6.
enum TTrapType : uint8_t {
    ttColdStart,
    ttWarmStart,
    ttLinkDown,
    ttLinkUp,
    ttAuthFailure,
    ttEGPLoss,
    ttSpecific
};

enum TTrapCheckMode : uint8_t { tcmAny, tcmAnyFromList, tcmExceptList };

enum TMemoryCheck : uint8_t { tmcPhysical, tmcSwap, tmcVirtual, tcmF5memSwap };

enum TcpuOSType : uint8_t {
    osAutoDetect,
    osWinNT,
    osNetware,
    osUNIXJov,
    osSNMPUnix,
    osSnmpWin,
    osCisco,
    osJuniper,
    osNetApp,
    osQNAP,
    osSynology,
    osBigIP,
    osNetscaler,
    osSonic
};

enum TF5Metric : uint8_t {
    f5FailoverStatusSummary,
    f5CurrConnections,
    f5ClientCurConns,
    f5ServerCurConns,
    f5ClientSSLCurConns,
    f5ServerSSLCurConns,
    f5PvaClientCurConns,
    f5PvaServerCurConns,
    f5Connections_sec,
    f5ClientConns_sec,
    f5ServerConns_sec,
    f5SSLConns_sec,
    f5SSlConns_ratio,
    f5SSLCertInvalid_ratio,
    f5SSLHandShakeErr_ratio,
    f5PvaConn_sec,
    f5PvaConn_ratio,
    f5TotalTraffic,
    f5ClientTraffic,
    f5ServerTraffic,
    f5DroppedPackets_sec,
    f5DroppedPacketsRatio,
    f5HttpRequests_sec,
    f5Http3xxErrors_ratio,
    f5Http4xxErrors_ratio,
    f5Http5xxErrors_ratio,
    f5HttpTotErrors_ratio,
    f5HttpCompressionRate,
    f5HttpCacheHitsRatio,
    f5HttpCacheCachebleHitsRatio,
    f5DNSRequests_sec,
    f5FTPLogins_sec,
    f5FTPDownloads_sec
};

enum TNetscalerMetric : uint8_t {
    nsCurrConnections,
    nsClientCurConns,
    nsServerCurConns,
    nsSSLCurSessions,
    nsConnections_sec,
    nsClientConns_sec,
    nsServerConns_sec,
    nsSSLConns_sec,
    nsSSlConns_ratio,
    nsSSLCacheHitRatio,
    nssslCurQueueSize,
    nsTotalTraffic,
    nsHttpRequests_sec,
    nsHttp5xxErrors_ratio,
    nsHttpCompressionRate,
    nsCacheHitRatio,
    nsCacheMemUsage,
    nsDNSRequests_sec
};

// One line filter of the text-log test.
struct TTextLogFilter {
    std::string FilterText;
    // 0: the line contains FilterText; 1: boolean filter of quoted substrings;
    // 2: a condition in which "%data%" stands for the line.
    uint8_t SearchMode = 0;
    bool CaseSensitive = false;
    bool WholeWord = false;
};

// One sensor reading of the Cisco environment checks.
struct TCiscoTempRec {
    std::string Description;
    int32_t Value = 0;         // degrees Celsius, or millivolts
    int32_t Threshold = 0;     // the (high) threshold
    int32_t LowThreshold = 0;  // voltage sensors only
    uint8_t State = 0;         // CISCO-ENVMON-MIB state
};
using TCiscoTempArray = std::vector<TCiscoTempRec>;

// Number of entries of the test-method caption table (codes 0 to 114).
inline constexpr int32_t kTestCaptionCount = 115;

// Caption of a host status ordinal; empty outside the table.
std::string HostStatusCaption(int32_t status);
// Caption of a test-kind code; empty outside 0 to 114.
std::string TestCaption(int32_t code);
// The bit by which the server knows the kind of a test; 0 for codes without one.
uint32_t TestKindCapability(int32_t code);

// Folder of the running program file, ending in "/".
const std::string& RunningProgramFolder();

// Dotted IPv4 text to a number whose most significant byte is the first octet; 0 when
// the text is no IPv4 address (exactly four decimal octets 0-255).
uint32_t IPTextToInt(std::string_view text);

// Factor of a unit suffix (case-sensitive; callers lower-case first): -1 when unknown,
// 0 for the empty text.
double UnitMultiplier(std::string_view unit);
// A number with an optional unit word, a base-2 literal, or with ipAllowed a dotted IPv4
// address (first octet least significant). False on any error or a magnitude above 1e36.
bool ParseValueWithUnit(std::string_view text, double& value, bool ipAllowed);

// True when the text begins with ftp://, ftps://, sftp://, http:// or https:/ in any case.
bool IsUrlScheme(std::string_view text);
// Host of a URL, the \\server part of a UNC path, else "localhost".
std::string UrlOrUncHost(std::string_view text);
// The host part of SplitUrl.
std::string UrlHostPart(std::string_view url);
// Splits scheme://user:password@host:port/path. The port defaults from the scheme
// (ftp 21, gopher 70, http 80, https 443, sftp 22, ftps 990; otherwise 80).
void SplitUrl(std::string_view url, std::string& host, std::string& user, std::string& password,
              std::string& path, int32_t& port);

// n random decimal digits from a per-thread generator seeded by the kernel.
std::string RandomDigits(int32_t n);

}  // namespace jov
