/*
 * Gives the inert link its state changes: a start records the settings and unstops it, but never
 * connects.
 */
#include "link/link_control.h"

namespace jov {

void TInertLink::StartConnection(const std::string& host, int32_t port, int32_t timeout,
                                 const std::string& agentName, const std::string& password) {
    stopped_ = false;
    settings_ = TLinkSettings{host, port, timeout, agentName, password};
}

void TInertLink::ScheduleReconnect(uint16_t seconds) {
    // A nonzero delay leaves the state as it is; only 0 stops the link.
    if (seconds == 0) stopped_ = true;
}

}  // namespace jov
