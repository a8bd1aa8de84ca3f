// BMC peers for the IPMI tests: OpenIPMI's ipmi_sim with a generated lan.conf and emulator
// file, and the scripted Python BMC of tests/peers. Both listen on a free loopback UDP port
// and are stopped by pid when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

// posix_spawn takes the environment as an argument; passing environ gives the child this process's
// environment.
extern char** environ;

namespace jovtest {

// A child process in its own process group, output into a file, ended by pid.
class SpawnedProcess {
public:
    // Owns at most one child; pid_ of -1 means none.
    SpawnedProcess() = default;
    ~SpawnedProcess() { Stop(); }
    // Copying is deleted because two owners would both kill and wait on the same pid.
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    bool Start(const std::vector<std::string>& args, const std::string& outputFile) {
        std::vector<char*> argv;
        // argv points into the strings of args, which must stay alive until posix_spawn returns.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // stdin comes from /dev/null, and stdout goes to outputFile, created or truncated with
        // mode 0644. stderr is duplicated from stdout, so both streams land in one file.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Process group 0 makes the child lead a new group whose id is its pid, so kill(-pid) in
        // Stop reaches the child and anything it started.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // posix_spawn does not search PATH, so argv[0] must be a path; callers pass absolute ones.
        const int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    bool Running() const {
        if (pid_ <= 0) return false;
        int status = 0;
        // waitpid with WNOHANG returns 0 only while the child still runs. Once the child has
        // exited, the call reaps it and returns its pid, so Running is false.
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    void Stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Whether something listens on the UDP port of 127.0.0.1.
inline bool UdpPortBound(uint16_t port) {
    char want[16];
    // /proc/net/udp shows the local port as four uppercase hex digits after a colon; port 623, for
    // example, gives ":026F ". "0100007F" is that column's form of 127.0.0.1.
    std::snprintf(want, sizeof want, ":%04X ", port);
    const std::string table = ReadFile("/proc/net/udp");
    return table.find(std::string("0100007F") + want) != std::string::npos;
}

// One sensor of a generated repository.
struct SimSensor {
    uint8_t Number = 1;
    uint8_t Type = 1;  // sensor type
    std::string Name;
    uint8_t Raw = 0;  // the reading
    int M = 1, B = 0, RExp = 0, BExp = 0;
    uint8_t Readable = 0x3F, Settable = 0x3F;
    uint8_t Thresholds[6] = {0, 0, 0, 0, 0, 0};  // UNR, UC, UNC, LNR, LC, LNC
    uint8_t BaseUnit = 1;
    uint8_t EventType = 1;
};

// A full sensor record (type 1) for the sensor, as a BMC stores it.
inline std::string FullSensorRecord(uint16_t id, const SimSensor& s) {
    std::string body;
    auto put = [&](int v) { body += static_cast<char>(v & 0xFF); };
    // Bytes are emitted in the list's order, and put keeps the low 8 bits of each value.
    for (int v : {0x20, 0, int(s.Number), 7, 1, 0x7F, 0x68, int(s.Type), int(s.EventType), 0, 0,
                  0, 0, int(s.Readable), int(s.Settable), 0, int(s.BaseUnit), 0, 0})
        put(v);
    // M and B are 10-bit values: the low 8 bits go in one byte and bits 8-9 in the top two bits of
    // the next. For example, M = 300 gives 0x2C then 0x40.
    put(s.M & 0xFF);
    put(((s.M >> 8) & 3) << 6);
    put(s.B & 0xFF);
    put(((s.B >> 8) & 3) << 6);
    put(0);
    // Both exponents share one byte, 4 bits each, so RExp of -1 puts 0xF in the upper nibble.
    put(((s.RExp & 15) << 4) | (s.BExp & 15));
    for (int v : {0, 0, 0, 0, 0xFF, 0}) put(v);
    for (uint8_t t : s.Thresholds) put(t);
    for (int i = 0; i < 5; ++i) put(0);
    // 0xC0 is ORed with the name length in one byte.
    put(0xC0 | static_cast<int>(s.Name.size()));
    body += s.Name;
    std::string rec;
    // The 5-byte header is the record id low byte first, two fixed bytes, then the body length.
    rec += static_cast<char>(id & 0xFF);
    rec += static_cast<char>(id >> 8);
    rec += '\x51';
    rec += '\x01';
    rec += static_cast<char>(body.size());
    return rec + body;
}

class IpmiSimPeer {
public:
    std::string User = "admin";
    std::string Password = "secret";

    // Starts ipmi_sim with these sensors; false with Error() when it does not come up.
    bool Start(const std::vector<SimSensor>& sensors) {
        port_ = FreeLoopbackPort(PeerProto::Udp);
        const std::string state = dir_.File("state");
        std::filesystem::create_directories(state);
        std::ostringstream lan;
        // The listener address and port, the allowed authentication types, and the user with User
        // and Password all go into lan.conf.
        lan << "name \"jovtest\"\nset_working_mc 0x20\n"
            << "startlan 1\n  addr 127.0.0.1 " << port_ << "\n  priv_limit admin\n"
            << "  allowed_auths_callback none md5 straight\n"
            << "  allowed_auths_user none md5 straight\n"
            << "  allowed_auths_operator none md5 straight\n"
            << "  allowed_auths_admin none md5 straight\n"
            << "  guid a123456789abcdefa123456789abcdef\nendlan\n"
            << "user 2 true \"" << User << "\" \"" << Password
            << "\" admin 10 none md5 straight\n";
        WriteFile(dir_.File("lan.conf"), lan.str());
        std::ostringstream emu;
        emu << "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\nmc_setbmc 0x20\n"
               "mc_enable 0x20\n";
        // Record ids start at 1 and rise by one per sensor, in the order given.
        uint16_t id = 1;
        char line[256];
        for (const SimSensor& s : sensors) {
            std::snprintf(line, sizeof line, "sensor_add 0x20 0 %d 0x%02x 0x%02x\n", s.Number,
                          s.Type, s.EventType);
            emu << line;
            std::snprintf(line, sizeof line,
                          "sensor_set_threshold 0x20 0 %d settable 111111 %d %d %d %d %d %d\n",
                          s.Number, s.Thresholds[0], s.Thresholds[1], s.Thresholds[2],
                          s.Thresholds[3], s.Thresholds[4], s.Thresholds[5]);
            emu << line;
            emu << "sensor_set_event_support 0x20 0 " << int(s.Number)
                << " enable scanning per-state 000000000000000 000000000000000 "
                   "000000000000000 000000000000000\n";
            emu << "sensor_set_value 0x20 0 " << int(s.Number) << " " << int(s.Raw) << " 0\n";
            emu << "main_sdr_add 0x20";
            // The sensor's record is passed to main_sdr_add as a list of hex bytes.
            for (unsigned char c : FullSensorRecord(id++, s)) {
                std::snprintf(line, sizeof line, " 0x%02x", c);
                emu << line;
            }
            emu << "\n";
        }
        WriteFile(dir_.File("sim.emu"), emu.str());
        // -c, -f and -s pass lan.conf, the emulator commands and the state directory created
        // above.
        if (!proc_.Start({"/usr/bin/ipmi_sim", "-c", dir_.File("lan.conf"), "-f",
                          dir_.File("sim.emu"), "-s", state, "-n"},
                         dir_.File("sim.out"))) {
            error_ = "ipmi_sim could not be started (package openipmi)";
            return false;
        }
        // Waits up to 15000 for the port to be bound or the process to end. The second Running
        // check turns an exit into a failure, with the process output as the error.
        if (!WaitFor([&] { return UdpPortBound(port_) || !proc_.Running(); }, 15000) ||
            !proc_.Running()) {
            error_ = "ipmi_sim did not come up: " + ReadFile(dir_.File("sim.out"));
            return false;
        }
        return true;
    }
    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }

private:
    TempDir dir_;
    // proc_ is declared after dir_, so it is destroyed first and the process is killed before dir_
    // is torn down.
    SpawnedProcess proc_;
    uint16_t port_ = 0;
    std::string error_;
};

// The scripted BMC; `extraJson` holds further members of its config object (sensors,
// faults, offer, ...), written without the surrounding braces.
class PythonBmcPeer {
public:
    bool Start(const std::string& extraJson, const std::string& password = "secret") {
        port_ = FreeLoopbackPort(PeerProto::Udp);
        const std::string ready = dir_.File("ready");
        std::ostringstream cfg;
        // The config is a JSON object with the port, the ready file the peer creates once it
        // listens, the log file, user admin and the password. extraJson is appended after a comma
        // inside the same object.
        cfg << "{\"port\": " << port_ << ", \"ready_file\": \"" << ready << "\", \"log_file\": \""
            << dir_.File("bmc.log") << "\", \"user\": \"admin\", \"password\": \"" << password
            << "\"";
        if (!extraJson.empty()) cfg << ", " << extraJson;
        cfg << "}";
        WriteFile(dir_.File("bmc.json"), cfg.str());
        if (!proc_.Start({"/usr/bin/python3", std::string(JOV_PEER_DIR) + "/ipmi_bmc.py",
                          dir_.File("bmc.json")},
                         dir_.File("bmc.out"))) {
            error_ = "the Python BMC could not be started";
            return false;
        }
        // Readiness is the ready file appearing. As with ipmi_sim, a process that exits ends the
        // wait and counts as a failure.
        if (!WaitFor([&] { return std::filesystem::exists(ready) || !proc_.Running(); }, 15000) ||
            !proc_.Running()) {
            error_ = "the Python BMC did not come up: " + ReadFile(dir_.File("bmc.out"));
            return false;
        }
        return true;
    }
    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }
    std::string Log() const { return ReadFile(dir_.File("bmc.log")); }
    std::string Output() const { return ReadFile(dir_.File("bmc.out")); }

private:
    // As in IpmiSimPeer, proc_ comes after dir_, so the BMC is killed before dir_ is destroyed.
    TempDir dir_;
    SpawnedProcess proc_;
    uint16_t port_ = 0;
    std::string error_;
};

}  // namespace jovtest
