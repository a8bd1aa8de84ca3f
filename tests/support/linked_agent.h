// The real agent program logged in to the Python link peer as its server, the way every
// end-to-end request test needs it: a jov.ini in a scratch folder, the agent started on it,
// the peer's login awaited, and requests sent and their replies read back decoded.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/cipher_helpers.h"
#include "support/agent_process.h"
#include "support/link_peer_process.h"
#include "support/test_support.h"

namespace jovtest {

// A test reply without the "201" line of the target's address.
inline std::string WithoutTargetLine(std::string reply) {
    if (reply.rfind("201\n", 0) == 0) reply.erase(0, reply.find('\n', 4) + 1);
    return reply;
}

// The distinct replies of the peer's "results" answer ("OK N REPLY", tab-separated) with how
// many ids got each; empty when the answer is not "OK".
inline std::vector<std::pair<int, std::string>> ResultTally(const std::string& answer) {
    std::vector<std::pair<int, std::string>> tally;
    if (answer.rfind("OK ", 0) != 0) return tally;
    std::istringstream entries(answer.substr(3));
    for (std::string entry; std::getline(entries, entry, '\t');) {
        const size_t blank = entry.find(' ');
        if (blank == std::string::npos) continue;
        tally.emplace_back(std::stoi(entry.substr(0, blank)), Unescape(entry.substr(blank + 1)));
    }
    return tally;
}

class LinkedAgent {
public:
    struct Options {
        std::string NamePrefix = "e2e";  // of the agent name, which also names its lock file
        std::string Password = "linked agent";
        std::string ExtraIni = {};  // appended after [Vevazo_Basic] and [Vevazo_Logging]
        bool PrivateLock = false;
        std::string HostsFile = {};  // with PrivateLock: the agent's /etc/hosts
        int TimeoutMs = kLinkTimeoutMs;
        // Starts the agent process when it needs more than Start(PrivateLock), e.g. fewer rights.
        std::function<void(AgentProcess&)> Launch = {};
    };

    // Starts the peer and the agent; throws when the agent does not log in, with its output.
    explicit LinkedAgent(const Options& options) {
        server_ = std::make_unique<PeerProcess>("server", options.Password);
        agent_ = std::make_unique<AgentProcess>(JOV_AGENT_BIN, dir_.File("jov.ini"),
                                                dir_.File("stdout.txt"),
                                                UniqueAgentName(options.NamePrefix));
        std::ofstream(dir_.File("jov.ini"))
            << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << server_->Port()
            << "\nTimeout=" << options.TimeoutMs << "\nagentName=" << agent_->Name()
            << "\nData2=" << jov::EncodeStoredPassword(options.Password)
            << "\nFullAccess=0\n[Vevazo_Logging]\nLogSuccess=0\nLogFails=0\n"
            << options.ExtraIni;
        if (options.Launch) {
            options.Launch(*agent_);
        } else {
            agent_->Start(options.PrivateLock, options.HostsFile);
        }
        const std::string login = server_->Cmd("login " + std::to_string(kEventDeadlineSeconds));
        if (login.rfind("OK", 0) != 0) {
            throw std::runtime_error("the agent did not log in: " + login + "\n" +
                                     agent_->Output());
        }
        loginKey_ = PeerProcess::Field(login, "key");
    }
    ~LinkedAgent() {
        agent_.reset();
        // Ends the peer's command loop first, so that it does not answer into a closed pipe.
        if (server_) server_->Cmd("quit", 5000);
    }
    LinkedAgent(const LinkedAgent&) = delete;
    LinkedAgent& operator=(const LinkedAgent&) = delete;

    PeerProcess& Server() { return *server_; }
    AgentProcess& Agent() { return *agent_; }
    const TempDir& Dir() const { return dir_; }
    // The key of the login, in hex: with it the peer builds frames of the test's own making.
    const std::string& LoginKey() const { return loginKey_; }

    // A test request and the reply of its result message.
    std::string Test(const std::string& name, const std::string& params,
                     int seconds = kEventDeadlineSeconds) {
        return Result(Send(name, params), seconds);
    }
    // Sends a test request and returns its id, for requests that are answered out of order.
    int Send(const std::string& name, const std::string& params) {
        const int id = ++lastId_;
        EXPECT_EQ(server_->Cmd("test " + std::to_string(id) + " 0 " + name + " " + Escape(params)),
                  "OK")
            << name;
        return id;
    }
    // The reply of the result message of test request `id`.
    std::string Result(int id, int seconds = kEventDeadlineSeconds) {
        return Answer("result " + std::to_string(id) + " " + std::to_string(seconds),
                      (seconds + 10) * 1000);
    }
    // An action request and the reply part of its result message.
    std::string Action(const std::string& label, const std::string& name,
                       const std::string& params) {
        EXPECT_EQ(server_->Cmd("action 1 2 3 0 " + label + " " + name + " " + Escape(params)),
                  "OK")
            << name;
        const std::string head = "jovcActionRes\n0\n1\n2\n3\n" + label + "\n";
        const std::string message = Answer("expect " + std::to_string(kEventDeadlineSeconds) +
                                           " ^jovcActionRes\\n0\\n1\\n2\\n3\\n" + label);
        EXPECT_THAT(message, ::testing::StartsWith(head));
        return Body(message, head);
    }
    // A service request (the console's number `number`) and the reply part of its answer.
    std::string Service(const std::string& word, const std::string& params, int number = 0) {
        const std::string id = std::to_string(++lastId_);
        EXPECT_EQ(server_->Cmd("service " + id + " " + std::to_string(number) + " " + word +
                               " " + Escape(params)),
                  "OK")
            << word;
        const std::string head = "GUISReply\n" + id + "\n" + std::to_string(number) + "\n";
        return Body(Answer("expect " + std::to_string(kEventDeadlineSeconds) + " ^GUISReply\\n" +
                           id + "\\n"),
                    head);
    }

    // The decoded text of an "OK <escaped>" answer of the peer.
    std::string Answer(const std::string& command, int timeoutMs = 2 * kEventDeadlineMs) {
        const std::string answer = server_->Cmd(command, timeoutMs);
        EXPECT_THAT(answer, ::testing::StartsWith("OK ")) << command;
        return answer.size() > 3 ? Unescape(answer.substr(3)) : std::string();
    }

private:
    // A message without its head and its closing "\n\r".
    static std::string Body(const std::string& message, const std::string& head) {
        if (message.size() < head.size() + 2 || message.compare(0, head.size(), head) != 0) {
            return message;
        }
        return message.substr(head.size(), message.size() - head.size() - 2);
    }

    TempDir dir_;
    std::unique_ptr<PeerProcess> server_;
    std::unique_ptr<AgentProcess> agent_;
    std::string loginKey_;
    int lastId_ = 0;
};

// A linked agent that does not throw: for a test suite that shares one agent, made in
// SetUpTestSuite, and for tests that check the login themselves.
class AgentSession {
public:
    AgentSession(const std::string& namePrefix, const std::string& extraIni) {
        try {
            agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{
                .NamePrefix = namePrefix, .ExtraIni = extraIni, .PrivateLock = true});
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    bool LoggedIn() const { return agent_ != nullptr; }
    const std::string& Diagnostics() const { return error_; }

    // The reply of a test request, without the "201" line of the target's address.
    std::string Test(const std::string& name, const std::string& params) {
        return WithoutTargetLine(agent_->Test(name, params));
    }
    std::string Service(const std::string& word, const std::string& params) {
        return agent_->Service(word, params, 3);
    }

private:
    std::string error_;
    std::unique_ptr<LinkedAgent> agent_;
};

// A test suite whose tests share one agent session and one scratch folder, both made once.
// `Suite` names the agent: `static constexpr const char* kAgentName`.
template <class Suite, class Scratch>
class SharedAgentSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new Scratch();
        session_ = new AgentSession(Suite::kAgentName, "");
    }
    static void TearDownTestSuite() {
        delete session_;
        delete dir_;
        session_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(session_->LoggedIn()) << session_->Diagnostics(); }

    inline static Scratch* dir_ = nullptr;
    inline static AgentSession* session_ = nullptr;
};

}  // namespace jovtest
