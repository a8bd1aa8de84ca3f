// Small pieces shared by the SNMP host information and the login: the OS name from an
// agent's sysDescr, DateAndTime values as text, and the (always empty) SNMP access list
// whose time stamp the login reports.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace jov {

// "Linux 6.1.0-9-amd64", "Windows 6.3", "Cisco 12.2(55)SE7", ...; the whole text when no
// rule knows it.
std::string OSFromSysDescr(const std::string& sysDescr);
// "2023-07-30 14:05" from an 8- or 11-octet DateAndTime; empty for anything else.
std::string SnmpDateAndTimeText(const std::string& octets);

struct TSnmpAccRec {
    std::string Host;
    std::string Community;
};

class TSnmpAccList {
public:
    TSnmpAccList() = default;
    ~TSnmpAccList() { Clear(); }
    void Delete(size_t index) {
        if (index < Items.size()) Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(index));
    }
    void Clear() {
        while (!Items.empty()) Items.pop_back();
    }

    double TimeStamp = 0;  // date-time in days; nothing in the agent changes it
    std::vector<std::unique_ptr<TSnmpAccRec>> Items;
};

// The process-wide instance.
TSnmpAccList& SnmpAccList();

}  // namespace jov
