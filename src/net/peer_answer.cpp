/*
 * Forwards each probe note to one process-wide receiver kept in an atomic function pointer; every
 * Note call does nothing until SetPeerAnswerHook stores one.
 */
#include "net/peer_answer.h"

#include <atomic>
#include <cerrno>

namespace jov {

namespace {
std::atomic<TPeerAnswerHook> gHook{nullptr};

void Note(TPeerEvent event) {
    if (const TPeerAnswerHook hook = gHook.load(std::memory_order_acquire)) hook(event);
}
}  // namespace

void NotePeerAnswered() {
    Note(TPeerEvent::Answered);
}

void NoteWaitTimedOut() {
    Note(TPeerEvent::TimedOut);
}

void NotePeerReached() {
    Note(TPeerEvent::Reached);
}

void NotePeerSentPart() {
    Note(TPeerEvent::Partial);
}

void NoteHopAnswered() {
    Note(TPeerEvent::Relayed);
}

// Errors other than refusal and time-out make no note; the error is returned unchanged so a caller
// can return this call directly.
int NoteConnectOutcome(int error) {
    if (error == 0) {
        NotePeerReached();
    } else if (error == ECONNREFUSED) {
        NotePeerAnswered();
    } else if (error == ETIMEDOUT) {
        NoteWaitTimedOut();
    }
    return error;
}

void SetPeerAnswerHook(TPeerAnswerHook hook) {
    gHook.store(hook, std::memory_order_release);
}

}  // namespace jov
