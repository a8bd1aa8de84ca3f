// A probe tells the request it serves what its target did, while the request runs: whether
// it answered what the probe waited for, was merely reached (a connect the kernel accepted,
// a datagram sent with nothing to wait for), or let a wait run out. The worker pool installs
// the receiver and judges the service by these notes: a service that accepts connections and
// then never answers holds a thread as long as one that sends nothing at all. Without a
// receiver the notes do nothing.
#pragma once

#include <cstdint>

namespace jov {

enum class TPeerEvent : uint8_t {
    Answered,  // a reply of the target has been accepted (or it refused at once)
    Reached,   // the target was reached, which is no answer to anything
    TimedOut,  // a wait for the target ended at its limit
};

using TPeerAnswerHook = void (*)(TPeerEvent);

// Called by the thread of a request when a reply of its target has been accepted.
void NotePeerAnswered();
// Called when a wait for the target (a reply, a connect, room to send) ran out its limit.
void NoteWaitTimedOut();
// Called when the target was reached but nothing came back, and nothing was waited for.
void NotePeerReached();
// A connect's outcome (0 or the system error), given back, and the note made: accepted, the
// target was reached; refused, it answered (a refusal is its reset); timed out, a time-out.
int NoteConnectOutcome(int error);
// Installs the receiver (process-wide, once, before any request runs).
void SetPeerAnswerHook(TPeerAnswerHook hook);

}  // namespace jov
