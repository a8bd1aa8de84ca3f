// A probe tells the request it serves what its target did, while the request runs: whether
// it completed one of the request's exchanges (the reply the probe waited for came), sent
// part of what the request waits for (a banner, a reply to HELO, some bytes of a TCP
// answer), was merely reached (a connect the kernel accepted, a datagram sent with nothing to
// wait for), let a wait run out, or whether a router on the path answered in its place. The
// worker pool installs the receiver and judges the service by these notes: a service that
// greets and then hangs holds a thread as long as one that sends nothing at all, and a
// router's time-exceeded is no answer of a dead target. Without a receiver the notes do
// nothing.
#pragma once

#include <cstdint>

namespace jov {

enum class TPeerEvent : uint8_t {
    Answered,  // a reply completed one of the request's exchanges (or the target refused)
    Reached,   // the target was reached, which is no answer to anything
    TimedOut,  // a wait for the target ended at its limit
    Partial,   // the target sent something, but not yet what the exchange waits for
    Relayed,   // a router on the path answered for the target: the path lives, not the target
};

using TPeerAnswerHook = void (*)(TPeerEvent);

// Called by the thread of a request when a reply completed one of its exchanges with its
// target: what the probe waited for came (on any try).
void NotePeerAnswered();
// Called when a wait for the target (a reply, a connect, room to send) ran out its limit.
void NoteWaitTimedOut();
// Called when the target was reached but nothing came back, and nothing was waited for.
void NotePeerReached();
// Called when bytes of the target arrived that do not complete an exchange by themselves.
void NotePeerSentPart();
// Called when a router, not the target, answered a probe (an ICMP error from a hop).
void NoteHopAnswered();
// A connect's outcome (0 or the system error), given back, and the note made: accepted, the
// target was reached; refused, it answered (a refusal is its reset); timed out, a time-out.
int NoteConnectOutcome(int error);
// Installs the receiver (process-wide, once, before any request runs).
void SetPeerAnswerHook(TPeerAnswerHook hook);

}  // namespace jov
