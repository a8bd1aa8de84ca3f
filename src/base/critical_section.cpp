#include "base/critical_section.h"

namespace jov {

// std::mutex needs no set-up or tear-down; the two calls stay so that every user keeps
// the same life cycle whatever lock lies underneath.
void InitLock(TCriticalSection& /*lock*/) {}

void DoneLock(TCriticalSection& /*lock*/) {}

void EnterLock(TCriticalSection& lock) {
    lock.Mutex.lock();
}

void LeaveLock(TCriticalSection& lock) {
    lock.Mutex.unlock();
}

}  // namespace jov
