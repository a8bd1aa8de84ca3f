/*
 * Interprets one message a link received: its first line, trimmed, is the command word, and
 * everything after the first line feed is handed on as parameters. The word picks one branch. Trap
 * rules and rate settings are applied to the environment. Test, action and service requests are
 * started on worker threads. Management commands run only on the manager link, and numeric peer
 * replies are only logged. Notes go to the link's socket-error or fatal slots, and a non-empty
 * reply is queued once at the end.
 */
#include "link/dispatcher.h"

#include <array>

#include "base/message_codec.h"
#include "base/text_utils.h"

namespace jov {

namespace {

// Exact, case-sensitive match against the fixed list; "quit" or a word with trailing spaces is not
// a management command.
bool IsManagementCommand(std::string_view word) {
    static constexpr std::array<std::string_view, 7> kWords{
        "ReloadCfg",   "ReloadApp",   "QUIT",         "GetSettings",
        "SetSettings", "UpgradeCode", "UpgradeJovCfg"};
    for (auto w : kWords) {
        if (w == word) return true;
    }
    return false;
}

// A command word comes from the peer and can be megabytes long; the log keeps its start and
// says how long it was.
constexpr size_t kLoggedWordBytes = 256;

void LogUnknownCommand(IRequestLink& link, std::string_view word) {
    // Example: a 1000-byte word logs its first 256 bytes percent-encoded, followed by " (1000
    // bytes, first 256 shown)".
    std::string line = "Unknown command received: \"" +
                       PercentEncode(word.substr(0, kLoggedWordBytes), false) + "\"";
    if (word.size() > kLoggedWordBytes) {
        line += " (" + std::to_string(word.size()) + " bytes, first " +
                std::to_string(kLoggedWordBytes) + " shown)";
    }
    link.AppendSocketError(line + "\r\n");
}

// Runs one management command of the console link; returns the reply.
std::string RunManagementCommand(IRequestLink& link, std::string_view word,
                                 const std::string& params, IDispatchEnv& env) {
    if (word == "GetSettings") return env.GetSettings(params);
    if (word == "SetSettings") return env.SetSettings(params);
    if (word == "ReloadCfg") {
        env.ReloadConfig();
        return "200\nOk";
    }
    if (word == "ReloadApp") {
        env.RequestRestart();
        return "200\nOk";
    }
    if (word == "QUIT") {
        env.RequestQuit();
        return "200\nOk";
    }
    // Reached only by the two upgrade words, the last of the list that RunManagementCommand's
    // caller admits.
    return env.AnnounceUpgrade(link, params);
}

}  // namespace

void DispatchRequest(IRequestLink& link, const std::string& request, IDispatchEnv& env) {
    if (request.empty() || !link.IsConnected()) return;

    // Without a line feed, lf is npos, so the whole message is the word and params stay empty;
    // "GetInfo\nx" gives the word "GetInfo" and the params "x".
    const size_t lf = request.find('\n');
    const std::string word = Trim(std::string_view(request).substr(0, lf));
    std::string params = lf == std::string::npos ? std::string() : request.substr(lf + 1);
    std::string reply;
    bool unknown = false;

    if (word == "jovIdle") {
        // The first line of the parameters carries the peer's update stamp, which goes back to the
        // peer in the next login.
        link.SetServerUpdateTime(ParseStamp(GetLine(params, 1, true)));
    } else if (word == "jovManIdle" || word == "DisconnectTime") {
        // Keep-alives of the peer: nothing to do.
    } else if (word == "jovTrapListenerParams") {
        reply = ApplyTrapListenerParams(params, env.TrapRates());
    } else if (word == "TEST-SNMPTraps") {
        bool listRead = false;
        int32_t rulesCut = 0;
        reply = ApplyTrapRuleList(params, env.TrapRules(), listRead, rulesCut);
        if (rulesCut > 0) {
            link.AppendSocketError("Trap rule list cut at " +
                                   std::to_string(TTrapFilterList::kMaxRules) + " rules: " +
                                   std::to_string(rulesCut) + " rules not kept\r\n");
        }
        // The environment reopens or closes the listener only when a list was actually read, not
        // on every message of this word.
        if (listRead) env.TrapRulesChanged();
    } else if (word == "TESTWrap1") {
        TTestRequestHeader header = ParseTestRequest(params);
        TTestHandlerFn handler;
        // A handler is looked up only for non-negative codes; -2 marks an unknown name, and any
        // other negative code leaves the handler empty and is answered as not implemented.
        if (header.Code >= 0) handler = env.FindTestHandler(header);
        if (header.Code == -2) {
            unknown = true;
        } else if (!handler) {
            reply = "jovGenericTestError\n" + std::to_string(header.RequestId) +
                    "\nJov: test not implemented";
            link.AppendSocketError(word + ".. test not implemented\r\n");
        } else {
            // The parameters and handler move to the worker; a non-empty returned string means the
            // start failed.
            const std::string error =
                TTestThread::Start(env.Workers(), header, std::move(params), std::move(handler));
            if (!error.empty()) link.AppendFatal(error + "\r\n");
        }
    } else if (word == "ACTWrap1") {
        TActionRequestHeader header = ParseActionRequest(params);
        TPlainHandlerFn handler;
        if (header.Code >= 0) handler = env.FindActionHandler(header);
        if (header.Code == -2) {
            unknown = true;
        } else if (!handler) {
            // The action result without its "\n\r" ending, which every reply gets below.
            reply = BuildActionResult(header, "501\nAction not implemented");
            reply.resize(reply.size() - 2);
            link.AppendSocketError(word + ".. action not implemented\r\n");
        } else {
            const std::string error =
                TActionThread::Start(env.Workers(), header, std::move(params), std::move(handler));
            if (!error.empty()) link.AppendFatal(error + "\r\n");
        }
    } else if (word == "guisrequest") {
        int32_t id = 0, number = 0;
        // A value that does not parse becomes -1, and a parsed -1 is rejected as well; the error
        // reply echoes the raw second line.
        if (!TryStrToInt32(GetLine(params, 1, true), id)) id = -1;
        if (!TryStrToInt32(GetLine(params, 2, true), number)) number = -1;
        if (id == -1 || number == -1) {
            reply = "GUISReply\n" + GetLine(params, 2, true) + "\n501\ninvalid requestID";
            link.AppendSocketError("Invalid service request\r\n");
        } else {
            DropLines(params, 2);
            const std::string error =
                TServiceThread::Start(env.Workers(), id, number, std::move(params));
            if (!error.empty()) link.AppendFatal(error + "\r\n");
        }
    } else if (word == "GetInfo") {
        reply = env.AgentInfo(params);
    } else if (IsManagementCommand(word)) {
        // The same words on a link that is not the manager get code 600 and a logged note instead
        // of running.
        if (link.IsManager()) {
            reply = RunManagementCommand(link, word, params, env);
        } else {
            reply = "600\nOperation is not allowed";
            link.AppendSocketError("Not allowed management operation\r\n");
        }
    } else if (word == "ConnectJovManager0") {
        env.ConnectManager(link);
    } else if (ReplyCode(word) > 0) {
        link.AppendSocketError(std::string(link.IsManager() ? "Jov Manager" : "Marlvue") +
                               "`s response: " + ReplyText(word) + "\r\n");
    } else if (!word.empty()) {
        // A message starting with a line feed has an empty word and is ignored without a log line.
        unknown = true;
    }

    if (unknown) LogUnknownCommand(link, word);
    // Every reply gets the "\n\r" ending that QueueReply requires of a finished message.
    if (!reply.empty()) link.QueueReply(reply + "\n\r");
}

}  // namespace jov
