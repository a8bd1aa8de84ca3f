// Test helpers: the Python link peer (tests/peers/linkpeer.py) as a child process driven by its
// line commands, and the escapes of its texts. The peer shares no code with the agent: every
// encryption the tests check is done on the Python side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace jovtest {

inline std::string PeerScript() {
    return std::string(JOV_PEER_DIR) + "/linkpeer.py";
}

// Reads one line from fd within the time limit; false at the end of input or on time-out.
inline bool ReadLine(int fd, std::string& buffer, std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t lf = buffer.find('\n');
        if (lf != std::string::npos) {
            line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// The peer's backslash escapes (\n \r \t \\ \xHH) of a text.
inline std::string Escape(const std::string& data) {
    std::string out;
    char buf[8];
    for (unsigned char c : data) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

inline std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char n = text[++i];
        if (n == 'n') {
            out += '\n';
        } else if (n == 'r') {
            out += '\r';
        } else if (n == 't') {
            out += '\t';
        } else if (n == '0') {
            out += '\0';
        } else if (n == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += n;
        }
    }
    return out;
}

// One peer process: a link end (role "server" or "console") on a loopback port of its
// choosing, or the offline tool that only encrypts, decrypts and parses.
class PeerProcess {
public:
    PeerProcess(const std::string& role, const std::string& password,
                const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--role", role};
        args.insert(args.end(), extra.begin(), extra.end());
        Spawn(args, password);
        std::string line;
        if (!ReadLine(out_, buffer_, line, 20000)) {
            Stop();
            throw std::runtime_error("peer did not start");
        }
        port_ = std::stoi(line);
    }

    struct Tool {};
    explicit PeerProcess(Tool) { Spawn({"tool"}, ""); }

    ~PeerProcess() { Stop(); }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int Port() const { return port_; }

    // Sends one command line and returns the peer's answer line ("OK ..." or "ERR ...").
    // The default outlasts every deadline a command gives the peer (kEventDeadlineSeconds).
    std::string Cmd(const std::string& command, int timeoutMs = 2 * kEventDeadlineMs) {
        const std::string line = command + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "ERR write failed";
        }
        std::string answer;
        if (!ReadLine(out_, buffer_, answer, timeoutMs)) return "ERR no answer to " + command;
        return answer;
    }

    // The text after "OK "; throws when the answer was not OK.
    std::string Ok(const std::string& command, int timeoutMs = 2 * kEventDeadlineMs) {
        const std::string answer = Cmd(command, timeoutMs);
        if (answer.rfind("OK", 0) != 0) throw std::runtime_error(command + ": " + answer);
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }

    // One data frame of `text` under the session key that follows from the login key
    // `keyHex`, encrypted by the peer.
    std::string Frame(const std::string& keyHex, const std::string& text) {
        const std::string session = Ok("key " + keyHex);
        const std::string blob = Unhex(Ok("encrypt " + session + " " + Hex(text)));
        std::string frame;
        for (int shift = 0; shift < 32; shift += 8) {  // the length, little-endian
            frame += static_cast<char>((blob.size() >> shift) & 0xFF);
        }
        return frame + blob;
    }

    // One field "name=value" of an answer, "OK " taken off or not; the init text runs to the
    // end of the line.
    static std::string Field(const std::string& answer, const std::string& name) {
        const std::string key = name + "=";
        size_t at = answer.find(key);
        while (at != std::string::npos && at > 0 && answer[at - 1] != ' ') {
            at = answer.find(key, at + 1);
        }
        if (at == std::string::npos) return {};
        const size_t start = at + key.size();
        const size_t end = name == "init" ? std::string::npos : answer.find(' ', start);
        return answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

private:
    void Spawn(const std::vector<std::string>& extra, const std::string& password) {
        ::signal(SIGPIPE, SIG_IGN);
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> args{"/usr/bin/python3", PeerScript()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            // In the environment the password stays out of the process list.
            ::setenv("JOV_PEER_PASSWORD", password.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (pid_ < 0) {
            Stop();
            throw std::runtime_error("fork");
        }
    }

    // Asks the peer to quit and reaps it, bounded. Its answer pipe stays open until it has
    // ended, so that it never writes into a closed pipe; what it still answers is read and
    // dropped, so that a full pipe cannot hold it up either.
    void Stop() {
        if (in_ >= 0) {
            const std::string quit = "quit\n";
            (void)!::write(in_, quit.data(), quit.size());
            ::close(in_);
            in_ = -1;
        }
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            bool reaped = false;
            while (!(reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_) &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd p{out_, POLLIN, 0};
                char dropped[4096];
                if (::poll(&p, 1, 10) == 1 && ::read(out_, dropped, sizeof dropped) <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!reaped) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string buffer_;
};

}  // namespace jovtest
