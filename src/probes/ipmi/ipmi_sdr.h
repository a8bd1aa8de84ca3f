// Making a BMC's sensor data records available to a sensor test: the session, the
// repository info and either the cache file of that BMC or a fresh walk of its repository.
#pragma once

#include <string>

#include "probes/ipmi/ipmi_client.h"

namespace jov {

inline constexpr uint16_t kSdrCacheVersion = 16;
// Longest host part of a cache file name; longer host texts are cut.
inline constexpr size_t kSdrCacheHostMax = 128;

// "h" + the host in lower case with ",", ":", "\", ".", "/" and control bytes replaced by
// "-", cut to kSdrCacheHostMax, + ".sdr", in `folder` (the program folder when empty).
std::string SdrCacheFileName(const std::string& host, const std::string& folder = "");

// Opens the session and fills the client's records from the cache file or the BMC. Raises
// EIpmiError: the client's error text + " (session)", " (sdr)" or " (sdrlist)".
void PrepareSdr(TIPMIClass& client, const std::string& host, const std::string& cacheFolder = "");

}  // namespace jov
