// A probe tells the request it serves that its target has answered, before the request
// ends: a long series (a ping run of many packets) then counts as a live target from its
// first reply on, not only once it is over. The worker pool installs the receiver; without
// one the note does nothing.
#pragma once

namespace jov {

using TPeerAnswerHook = void (*)();

// Called by the thread of a request when a reply of its target has been accepted.
void NotePeerAnswered();
// A connect's outcome (0 or the system error), given back: accepted or refused, the target
// answered (a refusal is its reset), and the note is made.
int NoteConnectOutcome(int error);
// Installs the receiver (process-wide, once, before any request runs).
void SetPeerAnswerHook(TPeerAnswerHook hook);

}  // namespace jov
