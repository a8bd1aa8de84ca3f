// Turns the free-text target of a test (a name, a dotted address, a name with a port, a
// UNC-style "\\name", an IPv6 address, or nothing for this machine) into the one IPv4
// address the test result reports. Stateless; safe in any thread.
//
// Addresses are in host order: for 10.1.2.3 the most significant byte holds 10.
// -1 means the name did not resolve; 0 means there is no IPv4 address to report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace jov {

// Where the lookups go. The defaults are the system's; tests point them elsewhere.
struct TResolverSettings {
    std::string HostsFile = "/etc/hosts";
    // When set, DNS questions go to this name server (IPv4 text) and port instead of the
    // servers of the system resolver configuration; the search list and options of that
    // configuration still apply.
    std::string NameServer;
    uint16_t NameServerPort = 53;
    // This machine's name and IPv4 address (network order, 0 when none). Empty functions
    // ask the system.
    std::function<std::string()> LocalHostName;
    std::function<uint32_t()> LocalIPv4;
};

// Normalises the target text in place and returns its IPv4 address (host order), -1 or 0:
// two leading backslashes go; empty or "localhost" is this machine (the text becomes the
// local host name); everything from "::ipv" on goes; more than one colon is IPv6 (0);
// one colon cuts a port; a dotted IPv4 address is taken as it is; otherwise the hosts
// file is asked first (a hit empties the text), then DNS. A name with only IPv6 addresses
// (hosts file or DNS) gives 0, like an IPv6 address: it is known, with no IPv4 to report.
int32_t NormalizeTargetHost(std::string& host);
int32_t NormalizeTargetHost(std::string& host, const TResolverSettings& settings);

// Address of the first hosts-file entry whose name or alias equals the name (ASCII case
// ignored); -1 when none. Causes no DNS traffic.
int32_t ResolveHostAddr(std::string_view name);
int32_t ResolveHostAddr(std::string_view name, const TResolverSettings& settings);

// First IPv4 address that DNS gives for the name (resolver configuration's servers,
// search list and ndots honoured); -1 when resolution fails. No other name service.
int32_t ResolveHostToInt(std::string_view name);
int32_t ResolveHostToInt(std::string_view name, const TResolverSettings& settings);

// The first IPv4 address (host order) of the answer section of a DNS response; -1 when
// it holds none or is malformed.
int32_t FirstAddressOfDnsAnswer(std::string_view message);

}  // namespace jov
