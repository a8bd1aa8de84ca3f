// SNMP test peers on free loopback ports, started from generated configs and stopped by pid:
// net-snmp's snmpd, snmpsim's snmpsimd (data from .snmprec texts the test writes) and the
// scripted agent of tests/peers/snmp_agent.py. Start fails with the reason when the peer
// cannot run; it never skips.
//
//   SnmpdPeer snmpd;
//   ASSERT_TRUE(snmpd.Start()) << snmpd.Error();
//   ... 127.0.0.1 : snmpd.Port(), community "public", users of SnmpdPeer::Users() ...
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/test_support.h"

extern char** environ;

namespace jov::test_support {

// One SNMPv3 user of the generated snmpd config.
struct SnmpUser {
    std::string Name;
    std::string Auth;  // "MD5", "SHA" or empty
    std::string AuthPassword;
    std::string Priv;  // "DES", "AES" or empty
    std::string PrivPassword;
};

// The time limit of one SNMP request to a test peer: the simulators are Python processes that
// a loaded machine can hold off for well over a second, and a live peer must not read as silent.
constexpr int kSnmpPeerTimeLimitMs = 4000;

// The SNMP target lines of a request to a loopback peer: host, port, the time limit, one try,
// the version (0 v1, 1 v2c), the community and empty SNMPv3 fields.
inline std::string SnmpTargetLines(int port, const std::string& community, int version = 1) {
    return "127.0.0.1\n" + std::to_string(port) + "\n" + std::to_string(kSnmpPeerTimeLimitMs) + "\n1\n" +
           std::to_string(version) + "\n" + community + "\n0\n\n0\n\n\n0\n";
}

// A child process in its own process group with its output in a log file, a scratch folder
// of its own, and a UDP port it must open.
class UdpPeerProcess {
public:
    UdpPeerProcess() {
        char dirTemplate[] = "/tmp/jov_snmppeer_XXXXXX";
        if (::mkdtemp(dirTemplate) != nullptr) dir_ = dirTemplate;
        ::chmod(dir_.c_str(), 0777);  // snmpsimd drops to an unprivileged user
    }
    ~UdpPeerProcess() {
        Stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    UdpPeerProcess(const UdpPeerProcess&) = delete;
    UdpPeerProcess& operator=(const UdpPeerProcess&) = delete;

    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }
    const std::string& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }
    std::string Log() const { return jovtest::ReadFile(dir_ + "/peer.log"); }

    void Stop() {
        jovtest::StopProcessGroup(pid_, 300);
        port_ = 0;
    }

protected:
    bool Spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = dir_ + "/peer.log";
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            error_ = "cannot start " + args[0] + " (is its package installed? see scripts/setup.sh)";
            return false;
        }
        pid_ = pid;
        return true;
    }

    // Waits until a UDP socket on the port shows in /proc/net/udp (bounded).
    bool WaitUdpPort(uint16_t port, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "peer ended: " + Log();
                return false;
            }
            if (UdpPortOpen(port)) {
                port_ = port;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ = "peer did not open its port in time: " + Log();
        return false;
    }

    static bool UdpPortOpen(uint16_t port) {
        std::ifstream in("/proc/net/udp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos && std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                return true;
        }
        return false;
    }

    void WriteText(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }

    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// net-snmp's agent with community "public" (read-only), the users of Users(), and
// `override` lines for crafted values ("OID TYPE VALUE", for example
// ".1.3.6.1.4.1.99999.1.1.0 octet_str hello").
class SnmpdPeer : public UdpPeerProcess {
public:
    static std::vector<SnmpUser> Users() {
        return {
            {"md5des", "MD5", "md5authpass", "DES", "md5privpass"},
            {"shaaes", "SHA", "shaauthpass", "AES", "shaprivpass"},
            {"md5aes", "MD5", "md5authpass", "AES", "md5privpass"},
            {"shades", "SHA", "shaauthpass", "DES", "shaprivpass"},
            {"md5auth", "MD5", "md5authpass", "", ""},
            {"noauth", "", "", "", ""},
        };
    }

    bool Start(const std::vector<std::string>& overrides = {}) {
        Stop();
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint16_t port = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
            std::string conf = "agentAddress udp:127.0.0.1:" + std::to_string(port) + "\n" +
                               "rocommunity public 127.0.0.1\n";
            for (const auto& u : Users()) {
                conf += "createUser " + u.Name;
                if (!u.Auth.empty()) conf += " " + u.Auth + " \"" + u.AuthPassword + "\"";
                if (!u.Priv.empty()) conf += " " + u.Priv + " \"" + u.PrivPassword + "\"";
                conf += "\nrouser " + u.Name + " " +
                        (u.Priv.empty() ? (u.Auth.empty() ? "noauth" : "auth") : "priv") + "\n";
            }
            for (const auto& o : overrides) conf += "override " + o + "\n";
            WriteText("snmpd.conf", conf);
            if (!Spawn({"snmpd", "-f", "-C", "-c", dir_ + "/snmpd.conf", "-Lf", dir_ + "/peer.log",
                        "-p", dir_ + "/snmpd.pid", "-M", dir_ + "/nomibs"},
                       {"SNMP_PERSISTENT_DIR=" + dir_ + "/persist", "MIBS="}))
                return false;
            if (WaitUdpPort(port, 10000)) return true;
            Stop();
        }
        return false;
    }
};

// snmpsim's simulator. Data files: community (or context) name -> .snmprec text
// ("OID|TAG|VALUE" lines in OID order; TAG "68x" takes hex). One SNMPv3 user may be set.
class SnmpsimPeer : public UdpPeerProcess {
public:
    bool Start(const std::map<std::string, std::string>& data, const SnmpUser& user = {},
               const std::vector<std::string>& extraArgs = {}) {
        Stop();
        std::filesystem::create_directories(dir_ + "/data");
        std::filesystem::create_directories(dir_ + "/cache");
        for (const auto& [name, text] : data) WriteText("data/" + name + ".snmprec", text);
        for (const char* sub : {"/data", "/cache"}) ::chmod((dir_ + sub).c_str(), 0777);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint16_t port = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
            std::vector<std::string> args = {"snmpsimd", "--data-dir=" + dir_ + "/data",
                                             "--cache-dir=" + dir_ + "/cache",
                                             "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port),
                                             "--process-user=nobody", "--process-group=nogroup",
                                             "--logging-method=stderr"};
            if (!user.Name.empty()) {
                args.push_back("--v3-user=" + user.Name);
                if (!user.Auth.empty()) {
                    args.push_back("--v3-auth-key=" + user.AuthPassword);
                    args.push_back("--v3-auth-proto=" + user.Auth);
                }
                if (!user.Priv.empty()) {
                    args.push_back("--v3-priv-key=" + user.PrivPassword);
                    args.push_back("--v3-priv-proto=" + user.Priv);
                }
            }
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            if (!Spawn(args)) return false;
            // The simulator binds its port first and only then indexes its data files and sets
            // up its engine, which takes seconds on a loaded machine: until then a test's
            // request would wait out its time limit. It is ready once it answers.
            if (!WaitUdpPort(port, 30000)) {
                Stop();
                continue;
            }
            if (WaitAnswer(data.empty() ? "public" : data.begin()->first)) return true;
            const bool ended = pid_ < 0;  // the port was someone else's after all
            Stop();
            if (!ended) return false;
        }
        return false;
    }

private:
    // Asks net-snmp's snmpget (bounded) until the simulator answers on that community.
    bool WaitAnswer(const std::string& community) {
        const std::vector<std::string> args = {"-v2c", "-c", community, "-On", "-t", "1", "-r", "0",
                                               "127.0.0.1:" + std::to_string(port_), ".1.3.6.1.2.1.1.1.0"};
        jov::testing::RunOptions options;
        options.Env = {"MIBS="};
        std::string last;
        const bool answered = jovtest::WaitFor([&] {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            last = jov::testing::RunProgram("/usr/bin/snmpget", args, options).Out;
            return last.find(".1.3.6.1.2.1.1.1.0 = ") != std::string::npos;
        });
        if (pid_ < 0) {
            error_ = "peer ended: " + Log();
            return false;
        }
        if (!answered) error_ = "peer did not answer in time (snmpget: " + last + "): " + Log();
        return answered;
    }
};

// The scripted agent of tests/peers/snmp_agent.py in one of its modes, on a free loopback
// port or the one given (a fixed port only inside a namespace of the test's own).
class ScriptedSnmpAgent : public UdpPeerProcess {
public:
    bool Start(const std::string& mode, uint16_t port = 0, const std::vector<std::string>& env = {}) {
        Stop();
        const std::string portFile = dir_ + "/port";
        std::remove(portFile.c_str());
        if (!Spawn({"/usr/bin/python3", std::string(JOV_PEER_DIR) + "/snmp_agent.py", "serve", mode,
                    portFile, std::to_string(port)},
                   env))
            return false;
        const bool ready = jovtest::WaitFor(
            [&] { return !jovtest::ReadFile(portFile).empty() || ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
            15000);
        const std::string text = jovtest::ReadFile(portFile);
        if (!ready || text.empty()) {
            error_ = "scripted agent did not start: " + Log();
            return false;
        }
        port_ = static_cast<uint16_t>(std::atoi(text.c_str()));
        return true;
    }
};

// net-snmp's snmptrapd printing every trap it receives (numeric OIDs) into traps.log.
class SnmptrapdPeer : public UdpPeerProcess {
public:
    bool Start() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint16_t port = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
            WriteText("snmptrapd.conf", "disableAuthorization yes\n");
            if (!Spawn({"snmptrapd", "-f", "-On", "-C", "-c", Dir() + "/snmptrapd.conf", "-Lf",
                        Dir() + "/traps.log", "-M", Dir() + "/nomibs", "udp:127.0.0.1:" + std::to_string(port)},
                       {"SNMP_PERSISTENT_DIR=" + Dir() + "/persist", "MIBS="}))
                return false;
            if (WaitUdpPort(port, 10000)) return true;
            Stop();
        }
        return false;
    }
    std::string Traps() const { return jovtest::ReadFile(Dir() + "/traps.log"); }
};

}  // namespace jov::test_support
