// Real and scripted peers for the DNS, DHCP and DICOM tests, each started by the test and
// ended by its pid (through DaemonPeer):
//   DnsmasqDns    dnsmasq answering from host records on a free loopback port, UDP and TCP
//   DhcpNetns     two network namespaces joined by a veth pair, dnsmasq leasing on one side
//   DicomNode     dcmtk's storescp (answers every echo, or refuses) or dcmqrscp with an
//                 AE-title table; echoscu as the reference client
//   ScriptPeer    tests/peers/probe_peer.py in one of its modes (see the script)
// A peer that cannot start makes the test fail with the reason in Error().
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_peer.h"
#include "support/test_support.h"

namespace jovtest {

// Runs a shell command; true when it exits with 0. Its output goes to `output`.
inline bool Shell(const std::string& command, std::string* output = nullptr) {
    TempDir dir;
    const std::string file = dir.File("out.txt");
    const int status = std::system((command + " >" + file + " 2>&1").c_str());
    if (output) *output = ReadFile(file);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scripted peer of tests/peers/probe_peer.py on a loopback port it chose.
class ScriptPeer {
public:
    bool Start(const std::string& mode) {
        return peer_.Start({"/usr/bin/python3", std::string(JOV_PEER_DIR) + "/probe_peer.py", mode}) &&
               peer_.WaitLog("PORT ");
    }
    uint16_t Port() const { return peer_.AnnouncedPort(); }
    std::string Error() const { return peer_.Error(); }

private:
    DaemonPeer peer_;
};

// dnsmasq answering DNS on a free loopback port over UDP and TCP from its host records
// only ("name,address" each); every other name under .test is unknown (NXDOMAIN).
class DnsmasqDns {
public:
    bool Start(const std::vector<std::string>& hostRecords) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLoopbackPort(PeerProto::Tcp);
            std::vector<std::string> args{"/usr/sbin/dnsmasq", "--keep-in-foreground",
                                          "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                          "--no-poll", "--listen-address=127.0.0.1",
                                          "--bind-interfaces", "--port=" + std::to_string(port_),
                                          "--local=/test/", "--pid-file=", "--user=root",
                                          "--log-facility=-"};
            for (const auto& r : hostRecords) args.push_back("--host-record=" + r);
            if (peer_.Start(args) && peer_.WaitPort(PeerProto::Tcp, port_) &&
                peer_.WaitPort(PeerProto::Udp, port_)) {
                return true;
            }
        }
        return false;
    }
    uint16_t Port() const { return port_; }
    std::string Error() const { return peer_.Error(); }

private:
    DaemonPeer peer_;
    uint16_t port_ = 0;
};

// A DICOM node of dcmtk on a free loopback port.
class DicomNode {
public:
    // storescp, which answers every echo; with `refuse` it rejects every association,
    // giving no reason.
    bool StartStorescp(bool refuse = false) {
        port_ = FreeLoopbackPort(PeerProto::Tcp);
        std::vector<std::string> args{"/usr/bin/storescp", "--aetitle", "STORESCP",
                                      "--output-directory", dir_.Path().string()};
        if (refuse) args.push_back("--refuse");
        args.push_back(std::to_string(port_));
        return peer_.Start(args) && peer_.WaitPort(PeerProto::Tcp, port_);
    }
    // dcmqrscp knowing one AE title, ARCHIVE, that only the peer ALLOWED may call. (It
    // forks for each association: in one process it does not survive the first.)
    bool StartDcmqrscp() {
        port_ = FreeLoopbackPort(PeerProto::Tcp);
        WriteFile(dir_.File("dcmqrscp.cfg"),
                  "NetworkTCPPort = " + std::to_string(port_) +
                      "\nMaxPDUSize = 16384\nMaxAssociations = 4\n"
                      "HostTable BEGIN\nallowed = (ALLOWED, localhost, 104)\nHostTable END\n"
                      "VendorTable BEGIN\nVendorTable END\n"
                      "AETable BEGIN\nARCHIVE " + dir_.Path().string() +
                      " RW (10, 10mb) allowed\nAETable END\n");
        return peer_.Start({"/usr/bin/dcmqrscp", "--config", dir_.File("dcmqrscp.cfg"),
                            std::to_string(port_)}) &&
               peer_.WaitPort(PeerProto::Tcp, port_);
    }
    uint16_t Port() const { return port_; }
    std::string Error() const { return peer_.Error(); }

    // echoscu's verdict on the same association: its output; `exit` 0 when it succeeded.
    std::string Echoscu(const std::string& called, const std::string& calling, int* exit) const {
        std::string out;
        const bool ok = Shell("/usr/bin/echoscu -to 5 -ta 5 -td 5 -aet " + calling + " -aec " +
                                  called + " 127.0.0.1 " + std::to_string(port_),
                              &out);
        *exit = ok ? 0 : 1;
        return out;
    }

private:
    TempDir dir_;
    DaemonPeer peer_;
    uint16_t port_ = 0;
};

// The calling thread in another network namespace while the object lives; what it starts
// meanwhile (children, sockets) stays there.
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& name) {
        saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~ScopedNetns() {
        if (ok_) ::setns(saved_, CLONE_NEWNET);
        if (saved_ >= 0) ::close(saved_);
    }
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;
    bool Ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// Network namespaces joined by veth pairs: on the server side 10.77.0.1/24 with dnsmasq
// leasing 10.77.0.50 to 10.77.0.99, on the client side 10.77.0.2/24. The client side is a
// host as it is found: a MAC of its own (not the one the DHCP probe sends) and no address but
// its own, so that an answer unicast to an address it asked for never reaches it.
// More segments add a server namespace each, segment k on 10.(77+k).0.0/24 and the client's
// interface jv<k>. The client's default route runs through the first server, or is missing,
// or leaves by a management interface (mg0, 192.168.77.2/24, its router in a namespace of its
// own) that no server is on.
class DhcpNetns {
public:
    static constexpr const char* kServer = "10.77.0.1";
    static constexpr const char* kClient = "10.77.0.2";

    enum class Route { ViaServer, None, Elsewhere };
    struct Layout {
        int Segments = 1;
        Route DefaultRoute = Route::ViaServer;
    };

    ~DhcpNetns() {
        for (auto& d : dnsmasq_) d->Stop();
        for (const auto& ns : servers_) Shell("ip netns del " + ns);
        if (!client_.empty()) Shell("ip netns del " + client_);
        if (!router_.empty()) Shell("ip netns del " + router_);
    }

    // A `scriptMode` of probe_peer.py takes dnsmasq's place.
    bool Start(const std::string& scriptMode = "") { return Start({}, false, scriptMode, {}); }
    bool Start(const Layout& layout) { return Start({}, false, "", layout); }
    // A client side bent to the probe: the MAC the probe sends, and `clientAddresses` added
    // (the requested ones, so that answers unicast to them arrive).
    bool StartWithProbeMac(const std::vector<std::string>& clientAddresses) {
        return Start(clientAddresses, true, "", {});
    }

    // The addresses of segment k's server and of the client on it.
    static std::string ServerOf(int k) { return "10." + std::to_string(77 + k) + ".0.1"; }
    static std::string ClientOf(int k) { return "10." + std::to_string(77 + k) + ".0.2"; }

private:
    bool Start(const std::vector<std::string>& clientAddresses, bool probeMac,
               const std::string& scriptMode, const Layout& layout) {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const std::string client = "jovdc-" + tag;
        std::string out;
        if (!Shell("ip netns add " + client, &out)) return Fail("ip netns add: " + out);
        client_ = client;
        std::vector<std::string> steps = {"ip -n " + client + " link set lo up"};
        for (int k = 0; k < layout.Segments; ++k) {
            const std::string server = "jovds-" + tag + "-" + std::to_string(k);
            if (!Shell("ip netns add " + server, &out)) return Fail("ip netns add: " + out);
            servers_.push_back(server);
            const std::string link = "jv" + std::to_string(k);
            for (const auto& step : std::vector<std::string>{
                     "ip link add " + link + " netns " + server + " type veth peer name " + link +
                         " netns " + client,
                     "ip -n " + server + " link set lo up",
                     "ip -n " + server + " addr add " + ServerOf(k) + "/24 dev " + link,
                     "ip -n " + server + " link set " + link + " up",
                     "ip -n " + client + " addr add " + ClientOf(k) + "/24 dev " + link,
                     "ip -n " + client + " link set " + link + " up"}) {
                steps.push_back(step);
            }
        }
        switch (layout.DefaultRoute) {
            case Route::ViaServer:
                steps.push_back("ip -n " + client + " route add default via 10.77.0.1");
                break;
            case Route::None:
                break;
            case Route::Elsewhere: {
                // The management segment's router lives in a namespace of its own.
                const std::string router = "jovdm-" + tag;
                if (!Shell("ip netns add " + router, &out)) return Fail("ip netns add: " + out);
                router_ = router;
                for (const auto& step : std::vector<std::string>{
                         "ip link add mg0 netns " + router + " type veth peer name mg0 netns " + client,
                         "ip -n " + router + " link set lo up",
                         "ip -n " + router + " addr add 192.168.77.1/24 dev mg0",
                         "ip -n " + router + " link set mg0 up",
                         "ip -n " + client + " addr add 192.168.77.2/24 dev mg0",
                         "ip -n " + client + " link set mg0 up",
                         "ip -n " + client + " route add default via 192.168.77.1"}) {
                    steps.push_back(step);
                }
                break;
            }
        }
        if (probeMac) steps.push_back("ip -n " + client + " link set jv0 address 00:0c:6e:8c:d4:61");
        for (const auto& a : clientAddresses) {
            steps.push_back("ip -n " + client + " addr add " + a + "/32 dev jv0");
        }
        for (const auto& step : steps) {
            if (!Shell(step, &out)) return Fail(step + ": " + out);
        }
        for (int k = 0; k < layout.Segments; ++k) {
            auto& peer = *dnsmasq_.emplace_back(std::make_unique<DaemonPeer>());
            const std::string& server = servers_[static_cast<size_t>(k)];
            if (!scriptMode.empty()) {
                const bool script =
                    peer.Start({"/usr/sbin/ip", "netns", "exec", server, "/usr/bin/python3",
                                std::string(JOV_PEER_DIR) + "/probe_peer.py", scriptMode,
                                ServerOf(k)}) &&
                    peer.WaitLog("PORT ");
                if (!script) return Fail(peer.Error());
                continue;
            }
            const std::string net = "10." + std::to_string(77 + k) + ".0.";
            const bool started =
                peer.Start({"/usr/sbin/ip", "netns", "exec", server, "/usr/sbin/dnsmasq",
                            "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                            "--interface=jv" + std::to_string(k), "--bind-interfaces",
                            "--dhcp-range=" + net + "50," + net + "99,255.255.255.0,1h",
                            "--dhcp-authoritative",
                            "--dhcp-leasefile=" + dir_.File("leases" + std::to_string(k)),
                            "--pid-file=", "--user=root", "--log-dhcp", "--log-facility=-"}) &&
                peer.WaitLog("DHCP, IP range");
            if (!started) return Fail(peer.Error());
        }
        return true;
    }

public:
    const std::string& ServerNs() const { return servers_.front(); }
    const std::string& ClientNs() const { return client_; }
    const std::string& Error() const { return error_; }
    // What the server of segment k has logged.
    std::string Log(int k = 0) const {
        return static_cast<size_t>(k) < dnsmasq_.size() ? dnsmasq_[static_cast<size_t>(k)]->Log()
                                                        : std::string();
    }
    // Waits (bounded) until the server of segment k has logged the text.
    bool LogShows(const std::string& text, int k = 0) {
        return WaitFor([&] { return Log(k).find(text) != std::string::npos; }, 10000);
    }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }

    TempDir dir_;
    std::vector<std::unique_ptr<DaemonPeer>> dnsmasq_;
    std::vector<std::string> servers_;
    std::string client_, router_, error_;
};

}  // namespace jovtest
