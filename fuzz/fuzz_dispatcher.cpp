// The dispatcher and its parsers over arbitrary messages: request headers, trap-rule lists,
// trap listener parameters, and whole messages through DispatchRequest with a stand-in for
// the rest of the program. A service request starts a real worker thread, so the stand-ins
// live for the whole run and each input waits for its workers to end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/dispatcher.h"
#include "snmp/trap_rules.h"
#include "link/workers.h"

namespace {

class Link : public jov::IRequestLink {
public:
    bool IsManager() const override { return Manager; }
    bool IsConnected() override { return true; }
    void QueueReply(std::string text) override { Out += text; }
    void AppendSocketError(std::string_view text) override { Out.append(text); }
    void AppendFatal(std::string_view text) override { Out.append(text); }
    void SetServerUpdateTime(jov::TDateTime) override {}
    bool Manager = false;
    std::string Out;
};

class Workers : public jov::IWorkerHost {
public:
    void QueueResult(std::string) override {}
    void RunService(std::string_view, std::string&, const std::string&) override {}
    void SyncStatus(int32_t, const std::string&) override {}
};

class Env : public jov::IDispatchEnv {
public:
    jov::TTestHandlerFn FindTestHandler(const jov::TTestRequestHeader&) override { return {}; }
    jov::TPlainHandlerFn FindActionHandler(const jov::TActionRequestHeader&) override { return {}; }
    jov::IWorkerHost& Workers() override { return Pool; }
    std::string AgentInfo(const std::string&) override { return "200\n"; }
    std::string GetSettings(const std::string&) override { return "200\n"; }
    std::string SetSettings(const std::string&) override { return "200\n"; }
    void ReloadConfig() override {}
    void RequestRestart() override {}
    void RequestQuit() override {}
    void ConnectManager(const jov::IRequestLink&) override {}
    std::string AnnounceUpgrade(jov::IRequestLink&, const std::string&) override { return "302\n"; }
    jov::TTrapFilterList& TrapRules() override { return Rules; }
    jov::TTrapRateSettings& TrapRates() override { return Rates; }
    void TrapRulesChanged() override {}
    ::Workers Pool;
    jov::TTrapFilterList Rules;
    jov::TTrapRateSettings Rates;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 5) {
        case 0: {
            jov::ParseTestRequest(text);
            break;
        }
        case 1: {
            jov::ParseActionRequest(text);
            break;
        }
        case 2: {
            jov::TTrapFilterList list;
            bool read = false;
            jov::ApplyTrapRuleList(text, list, read);
            for (int32_t i = 0; i < list.Count(); ++i) (void)list.GetFilter(i).FilterID;
            break;
        }
        case 3: {
            jov::TTrapRateSettings settings;
            jov::ApplyTrapListenerParams(text, settings);
            break;
        }
        default: {
            static Env env;
            Link link;
            link.Manager = selector & 0x80;
            try {
                jov::DispatchRequest(link, text, env);
            } catch (const std::exception&) {
                // Bad stamps and the like go back to the link thread as messages.
            }
            if (!jov::WaitForWorkers(std::chrono::seconds(5))) __builtin_trap();
            env.Rules.Clear();
            env.Rates = {};
            break;
        }
    }
    return 0;
}
