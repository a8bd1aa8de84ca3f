// Packets from the fuzzer as anyone on the network could send to the raw ICMP socket.
// Input: one byte choosing the family (even: IPv4 with its IP header, odd: ICMPv6), then
// the packet. Every packet accepted as an answer must be handed to that same request.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "probes/icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const int family = (data[0] & 1) != 0 ? AF_INET6 : AF_INET;
    const std::span<const uint8_t> packet(data + 1, size - 1);
    uint16_t id = 0, seq = 0;
    const bool routed = jov::EchoAnswerIds(packet, family, id, seq);

    jov::TEchoRequestKey key;
    key.Family = family;
    key.EchoType = family == AF_INET6 ? 128 : 8;
    key.Id = id;
    key.Seq = seq;
    static const jov::TSockAddr targets[2] = {[] {
                                                  jov::TSockAddr a;
                                                  jov::ResolveToSockAddr("10.0.0.1", a, AF_INET);
                                                  return a;
                                              }(),
                                              [] {
                                                  jov::TSockAddr a;
                                                  jov::ResolveToSockAddr("fd00::1", a, AF_INET6);
                                                  return a;
                                              }()};
    const jov::TSockAddr& target = targets[family == AF_INET6 ? 1 : 0];
    key.Target = target;
    uint8_t type = 0, code = 0;
    if (jov::MatchEchoAnswer(packet, target, key, type, code) && !routed) abort();
    return 0;
}
