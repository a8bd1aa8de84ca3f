// net-snmp's snmpd in a network namespace the test creates: one veth pair links the test's
// namespace (10.252.N.1) to the agent's (10.252.N.2), two more pairs live inside it, so the
// agent reports a real interface table with its counters, a TCP listener, the host's memory
// and storage, and a process table of its own that holds still (see Start()). Community
// "public" reads, "private" also writes the `override -rw` objects; the SNMPv3 users are
// those of SnmpdPeer. Everything the peer made (namespace, links, processes) goes away in
// Stop().
//
//   SnmpdNetnsPeer snmpd;
//   ASSERT_TRUE(snmpd.Start()) << snmpd.Error();
//   ... snmpd.Address() : 161 ...
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/snmp_peers.h"

namespace jov::test_support {

// Output of a shell command (stderr folded in).
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

class SnmpdNetnsPeer : public UdpPeerProcess {
public:
    ~SnmpdNetnsPeer() { StopAll(); }

    // The processes snmpd reports besides itself: this many named "sleep", and before them
    // kLongNamed whose names are 15 characters long, the longest a process name can be, at
    // PIDs of five digits as on a host that has run a while. Forty such rows make an answer
    // that does not fit the 1472 bytes a request of the agent announces under SNMPv3.
    static constexpr int kSleepers = 45;
    static constexpr int kLongNamed = 60;
    static std::string LongName(int i) {
        char name[16];
        std::snprintf(name, sizeof name, "worker-pool-%03d", i);
        return name;
    }
    // hrSWRunName in the agent's order.
    static std::vector<std::string> ProcessNames() {
        std::vector<std::string> names = {"snmpd"};
        for (int i = 0; i < kLongNamed; ++i) names.push_back(LongName(i));
        names.insert(names.end(), kSleepers, "sleep");
        return names;
    }

    const std::string& Address() const { return agentAddress_; }
    const std::string& Namespace() const { return ns_; }
    uint16_t TcpPort() const { return 1161; }

    // Writable objects for the Set action.
    static std::vector<std::string> WritableObjects() {
        return {"-rw .1.3.6.1.4.1.99999.5.1.0 integer 5", "-rw .1.3.6.1.4.1.99999.5.2.0 unsigned 1",
                "-rw .1.3.6.1.4.1.99999.5.3.0 octet_str start"};
    }

    bool Start(const std::vector<std::string>& overrides = WritableObjects()) {
        StopAll();
        if (::geteuid() != 0) {
            error_ = "network namespaces need root";
            return false;
        }
        // Test programs run side by side: one at a time picks a free subnet and claims it.
        const int lock = ::open("/tmp/jov_snmp_netns.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        struct Unlock {
            int fd;
            ~Unlock() {
                if (fd >= 0) ::close(fd);
            }
        } unlock{lock};
        static int serial = 0;
        const int tag = (static_cast<int>(::getpid()) * 7 + ++serial) % 250 + 1;
        for (int attempt = 0; attempt < 250 && ns_.empty(); ++attempt) {
            const int n = (tag + attempt) % 250 + 1;
            const std::string net = "10.252." + std::to_string(n) + ".";
            if (CommandOutput("ip -o addr show").find(net) != std::string::npos) continue;
            const std::string ns = "jovsnmp" + std::to_string(::getpid()) + "_" + std::to_string(n);
            const std::string host = "jsh" + std::to_string(::getpid() % 100000) + "_" + std::to_string(n % 100);
            const std::string cmds =
                "ip netns add " + ns + " && ip -n " + ns + " link set lo up && " +
                "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && " +
                "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && " +
                "ip link add " + host + " type veth peer name jn0 netns " + ns + " && " +
                "ip addr add " + net + "1/30 dev " + host + " && ip link set " + host + " up && " +
                "ip -n " + ns + " addr add " + net + "2/30 dev jn0 && ip -n " + ns + " link set jn0 up && " +
                "ip -n " + ns + " link add ja1 type veth peer name jb1 && " +
                "ip -n " + ns + " link add ja2 type veth peer name jb2 && " +
                "ip -n " + ns + " link set ja1 up && ip -n " + ns + " link set jb1 up && " +
                "ip -n " + ns + " link set ja2 up && ip -n " + ns + " link set jb2 down";
            const std::string out = CommandOutput(cmds);
            if (CommandOutput("ip netns list").find(ns) == std::string::npos ||
                CommandOutput("ip -o link show " + host).find(host) == std::string::npos) {
                CommandOutput("ip link del " + host + "; ip netns del " + ns);
                error_ = "cannot build the namespace: " + out;
                continue;
            }
            ns_ = ns;
            hostLink_ = host;
            agentAddress_ = net + "2";
            testAddress_ = net + "1";
        }
        if (ns_.empty()) return false;
        std::string conf = "agentAddress udp:" + agentAddress_ + ":161,tcp:" + agentAddress_ + ":1161\n" +
                           "rocommunity public " + testAddress_ + "\nrwcommunity private " + testAddress_ + "\n";
        for (const auto& u : SnmpdPeer::Users()) {
            conf += "createUser " + u.Name;
            if (!u.Auth.empty()) conf += " " + u.Auth + " \"" + u.AuthPassword + "\"";
            if (!u.Priv.empty()) conf += " " + u.Priv + " \"" + u.PrivPassword + "\"";
            conf += "\nrouser " + u.Name + " " + (u.Priv.empty() ? (u.Auth.empty() ? "noauth" : "auth") : "priv") + "\n";
        }
        for (const auto& o : overrides) conf += "override " + o + "\n";
        WriteText("snmpd.conf", conf);
        // snmpd reads its process table from /proc. The host's table changes under a parallel
        // build and its kernel workers rename themselves after the work they last did, so the
        // same SNMPv3 walk could fit the agent's message size one time and not the next. In a
        // PID namespace of its own the table is snmpd (PID 1) and the sleepers started here.
        // A process's name is the name it was started under: links to sleep name them.
        std::string longNamed;
        for (int i = 0; i < kLongNamed; ++i) {
            const std::string link = dir_ + "/" + LongName(i);
            std::error_code ec;
            std::filesystem::create_symlink("/bin/sleep", link, ec);
            longNamed += link + " infinity & ";
        }
        const std::string sleepers = "echo 20000 > /proc/sys/kernel/ns_last_pid && " + longNamed +
                                     "i=0; while [ $i -lt " + std::to_string(kSleepers) +
                                     " ]; do sleep infinity & i=$((i+1)); done; exec \"$@\"";
        if (!Spawn({"ip", "netns", "exec", ns_, "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh",
                    "-c", sleepers, "sh", "snmpd", "-f", "-C", "-c", dir_ + "/snmpd.conf", "-Lf", dir_ + "/peer.log",
                    "-p", dir_ + "/snmpd.pid", "-M", dir_ + "/nomibs"},
                   {"SNMP_PERSISTENT_DIR=" + dir_ + "/persist", "MIBS="})) {
            StopAll();
            return false;
        }
        // The agent's sockets show in its own namespace's table.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "snmpd ended: " + Log();
                StopAll();
                return false;
            }
            const std::string udp = jovtest::ReadFile("/proc/" + std::to_string(pid_) + "/net/udp");
            // The port opens before the agent has loaded its tables: ready once it answers.
            if (udp.find(":00A1 ") != std::string::npos &&
                CommandOutput("snmpget -v2c -c public -On -t 1 -r 0 " + agentAddress_ + " .1.3.6.1.2.1.1.3.0")
                        .find(".1.3.6.1.2.1.1.3.0 = ") != std::string::npos) {
                port_ = 161;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ = "snmpd did not open its port in time: " + Log();
        StopAll();
        return false;
    }

    // Runs a net-snmp tool against the agent: "snmpget -v2c -c public" + " OID ...".
    std::string Tool(const std::string& toolAndOptions, const std::string& oids) const {
        return CommandOutput(toolAndOptions + " -On -t 3 -r 1 " + agentAddress_ + " " + oids);
    }
    // Numeric value texts of snmpbulkwalk -Oqv (or one snmpget).
    std::vector<std::string> Values(const std::string& toolAndOptions, const std::string& oids) const {
        std::vector<std::string> values;
        std::istringstream in(CommandOutput(toolAndOptions + " -On -Oqv -Oe -t 3 -r 1 " + agentAddress_ + " " + oids));
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
            values.push_back(line);
        }
        return values;
    }

    // One value by snmpget over v2c with the community "public"; empty when none came.
    std::string Get(const std::string& oid) const {
        const auto v = Values("snmpget -v2c -c public", oid);
        return v.empty() ? std::string() : v[0];
    }

    void StopAll() {
        Stop();
        if (!hostLink_.empty()) CommandOutput("ip link del " + hostLink_);
        if (!ns_.empty()) CommandOutput("ip netns del " + ns_);
        hostLink_.clear();
        ns_.clear();
    }

private:
    std::string ns_, hostLink_, agentAddress_, testAddress_;
};

}  // namespace jov::test_support
