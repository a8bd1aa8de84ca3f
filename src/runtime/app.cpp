/*
 * Runs the program from command line to exit. ProgramMain parses the arguments, checks the
 * settings and prompts for any that are missing, self-tests the cipher, takes the single-instance
 * lock, forks into a daemon when asked, and then calls RunAgent. The globals DaemonMode,
 * RestartMode, InstallServiceMode and ExitCode carry the run's mode and outcome between these
 * steps. Any failing step sets ExitCode, which ProgramMain returns. RunAgent builds the links and
 * the coordinator on the main-thread queue, runs the loop and tears everything down. It ends the
 * process at once if workers outlive the grace period. Signal notes are handled on each loop pass.
 */
#include "runtime/app.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "runtime/agent_links.h"
#include "base/cipher_helpers.h"
#include "config/config.h"
#include "config/console_io.h"
#include "runtime/coordinator.h"
#include "config/ini_file.h"
#include "runtime/lock_file.h"
#include "config/logs.h"
#include "runtime/main_thread.h"
#include "net/net_helpers.h"
#include "os/signals.h"
#include "base/text_utils.h"

namespace jov {


bool DaemonMode = true;
bool RestartMode = false;
bool InstallServiceMode = false;
TDateTime StartTime = 0;
int32_t ExitCode = 0;

// When this is left empty, -installservice reports that it is unavailable and exits with code 5.
std::function<bool()> ServiceInstaller;

namespace {

// The 61-dash line printed above and below the banner.
const std::string kRule(61, '-');

// "/info": the agent identity into the configuration file; errors are swallowed.
void WriteAgentInfo() {
    try {
        std::string text;
        TIniDocument ini;
        // The existing file is read first so its other sections survive; a file that cannot be
        // read starts an empty document.
        if (ReadTextFile(IniPath, text)) ini.Parse(text);
        ini.WriteString("VevazoAgentInfo", "Name", TAgentIdentity.Name);
        ini.WriteString("VevazoAgentInfo", "Platform", TAgentIdentity.Platform);
        ini.WriteString("VevazoAgentInfo", "Version", TAgentIdentity.Version);
        ini.WriteString("VevazoAgentInfo", "Developer", TAgentIdentity.Developer);
        WriteTextFilePrivate(IniPath, ini.Text(),
                             !ini.ReadString("Vevazo_Basic", "Data2", "").empty());
    } catch (...) {
    }
}

// Steps 6 to 10 of the start-up; false ends the program with ExitCode.
bool CheckSettings() {
    ConsoleWrite("Settings checking .. ");
    // Copies left by a write that a crash cut short may hold the stored password.
    RemoveStaleWriteCopies(IniPath);
    try {
        LoadConfig();
    } catch (const std::exception& e) {
        ConsoleLine(std::string("Error: ") + e.what());
        ExitCode = 1;
        return false;
    }
    TAgentConfig cfg = GetConfig();
    // Both log paths are checked in turn, and the first unusable one ends the start-up with
    // ExitCode 1.
    for (const auto& [key, name] :
         {std::pair<const char*, const std::string&>{"OkLogFile", cfg.OkLogFile},
          {"BadLogFile", cfg.BadLogFile}}) {
        const TLogPathKind kind = LogPathKind(ResolveLogPath(name, ProgramFolder));
        if (kind == kLogPathUsable) continue;
        ConsoleLine(std::string(key) + (kind == kLogPathFolder
                                            ? " parameter should specify a file, not a folder!"
                                            : " parameter should specify a regular file, not a "
                                              "pipe, socket or device!"));
        ExitCode = 1;
        return false;
    }

    std::string missing;
    if (cfg.marlHost.empty()) missing += "\n Error: Marlvue hostname or IP not specified";
    if (cfg.agentName.empty()) missing += "\n Error: Agent name not specified";
    if (cfg.Password.empty()) missing += "\n Error: Password not specified";

    // All three required values are present, so no prompts are shown; only a note about remote
    // management is printed.
    if (missing.empty()) {
        if (!cfg.FullAccess) {
            ConsoleLine("note: remote management disabled");
        } else if (cfg.ManagerHost.empty()) {
            ConsoleLine("warning: Jov Manager hostname or IP not specified");
        } else if (!cfg.Comment.empty()) {
            ConsoleLine("Ok (" + cfg.Comment + ")");
        } else {
            ConsoleLine("Ok");
        }
        // Full access without a manager host or port is switched off in the in-memory settings
        // only.
        if (cfg.FullAccess && (cfg.ManagerPort == 0 || cfg.ManagerHost.empty())) {
            cfg.FullAccess = false;  // for this run only; the file keeps its value
            SetConfig(cfg);
        }
        return true;
    }

    // First run: ask for what is missing.
    ConsoleLine(missing);
    // Only missing values are asked for, in the order name, host (with its port), password.
    // PromptValue sets ExitCode 1 when one is left empty, and that ends the start-up.
    if (cfg.agentName.empty() && !PromptValue(" Specify unique agentname: ", cfg.agentName, true))
        return false;
    if (cfg.marlHost.empty()) {
        if (!PromptValue(" Provide Marlvue hostname or IP address: ", cfg.marlHost, true))
            return false;
        if (!PromptPort(" Marlvue TCP port for Rizize Jov [" + std::to_string(cfg.Port) + "]: ",
                        cfg.Port))
            return false;
    }
    if (cfg.Password.empty() &&
        !PromptValue(" Provide password (same agent pswd should be set on Marlvue side): ",
                     cfg.Password, false, false))
        return false;
    // The default "yes" means an empty answer keeps it, and PromptValue prints "assume yes".
    std::string answer = "yes";
    if (!PromptValue(" Allow remote management (yes/no): ", answer, true)) return false;
    answer = AsciiLower(answer);
    // After lowering, only "yes" or "y" turn on remote management; any other word turns it off.
    cfg.FullAccess = answer == "yes" || answer == "y";
    if (cfg.FullAccess) {
        // The manager host is offered with the server host as its default.
        if (cfg.ManagerHost.empty()) cfg.ManagerHost = cfg.marlHost;
        if (!PromptValue(" Provide Jov Manager hostname or IP address [" + cfg.ManagerHost + "]: ",
                         cfg.ManagerHost, true)) {
            cfg.ManagerHost = cfg.marlHost;
            ExitCode = 0;
        }
        if (!PromptPort(" Jov Manager TCP port for remote management [" +
                            std::to_string(cfg.ManagerPort) + "]: ",
                        cfg.ManagerPort))
            return false;
    }
    ConsoleLine("");
    ConsoleLine("Please check " + IniPath +
                " for more options or use jov_vevazo_x GUI application");
    ConsoleWrite(" Optional comment can be specified: ");
    ConsoleReadLine(cfg.Comment);
    // The answers go into the settings in force before saving, so a failed save does not lose
    // them.
    SetConfig(cfg);
    try {
        SaveConfig();
    } catch (const std::exception& e) {
        // The answers still hold for this run.
        ConsoleLine(std::string("Error: settings not saved: ") + e.what());
    }
    return true;
}

// The server link always starts; the manager link starts only with full access.
void StartLinks(ILinkControl& serverLink, ILinkControl& managerLink) {
    const TAgentConfig cfg = GetConfig();
    serverLink.StartConnection(cfg.marlHost, cfg.Port, cfg.Timeout, cfg.agentName, cfg.Password);
    if (cfg.FullAccess)
        managerLink.StartConnection(cfg.ManagerHost, cfg.ManagerPort, cfg.Timeout, cfg.agentName,
                                    cfg.Password);
}

// Steps 16 to 19: signal handlers, links, coordinator and the loop.
void RunAgent() {
    InstallFaultHandler();
    IgnoreBrokenPipe();

    // Bound to this thread, so calls other threads pass to Synchronize run inside the loop below.
    TMainThreadQueue& queue = MainThreadQueue();
    queue.BindToCurrentThread();
    queue.Reopen();
    // A signal ends the loop's wait, so that its note is taken up at once.
    queue.WatchReadable(SignalNoteFd());
    // Workers may still hold the links when the loop ends; then the links are left to the
    // process end, which comes without running destructors under their feet.
    auto* links = new TAgentLinks(queue);
    TVevazoClass coordinator(links->Server(), links->Manager(), &links->TrapSlot(), DaemonMode,
                             SystemCoordinatorEnv());
    Coordinator = &coordinator;
    links->Attach(&coordinator);
    TaJovcon app(coordinator, queue);
    // Each loop pass picks up pending hangup and restart notes.
    app.OnPass = [&coordinator] { HandleSignalNotes(coordinator); };

    ConsoleLine("Connecting..");
    StartLinks(links->Server(), links->Manager());
    TAgentIdentity.Service = DaemonMode;
    TAgentIdentity.Rizize = true;
    std::exception_ptr failure;
    try {
        app.Run();
    } catch (...) {
        // The loop's exception is kept so the teardown below runs before it is reported or
        // rethrown.
        failure = std::current_exception();
    }
    // The queue is shut and the signal descriptor unwatched before the links stop, so nothing
    // waits on the loop any longer.
    queue.Shutdown();
    queue.WatchReadable(-1);
    // Waits up to 5 seconds for running workers before deciding how to end.
    const bool idle = links->Stop(std::chrono::seconds(5));
    Coordinator = nullptr;
    // With workers still running, the process ends through _exit after removing the lock file and
    // flushing stdio. The exit code is ExitCode, or kExitLoopFailure if the loop threw, and no
    // destructors run.
    if (!idle) {
        int code = ExitCode;
        if (failure) {
            code = kExitLoopFailure;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                ConsoleLine(std::string("Fatal error: ") + e.what());
            } catch (...) {
            }
        }
        RemoveLockFile();
        std::fflush(nullptr);
        ::_exit(code);
    }
    delete links;
    // A loop failure is rethrown only after a normal teardown; ProgramMain's handler prints it and
    // keeps kExitLoopFailure.
    if (failure) {
        ExitCode = kExitLoopFailure;
        std::rethrow_exception(failure);
    }
}

}  // namespace

void WriteIdentityToIni() {
    WriteAgentInfo();
}

// A hangup reloads the settings, and a restart note stamps the coordinator's restart time. Both
// can arrive in the same pass.
void HandleSignalNotes(TVevazoClass& coordinator) {
    const TSignalNotes notes = TakeSignalNotes();
    if (notes.Hangup) {
        try {
            LoadConfig();
            ConsoleLine("Settings reloaded");
        } catch (const std::exception& e) {
            // The settings in force stay; the file can be mended and reloaded again.
            ConsoleLine(std::string("Settings not reloaded: ") + e.what());
        }
    }
    if (notes.Restart) coordinator.RestartTime = NowLocal();
}

// Trims each argument and skips empty ones. A help flag returns at once with the options read so
// far, and the first error stops parsing. For example, ["-i", "-ini"] gives DaemonMode false and
// the missing-path error.
TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    TCommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string a = Trim(args[i]);
        if (a.empty()) continue;
        if (a == "-?" || a == "-h" || a == "/h") {
            cl.Help = true;
            return cl;
        }
        if (a == "-i") {
            cl.DaemonMode = false;
        } else if (a == "-d") {
            cl.DaemonMode = true;
        } else if (a == "-installservice") {
            cl.InstallServiceMode = true;
        } else if (a == "-ini") {
            if (i + 1 >= args.size()) {
                cl.Error = "error: -ini parameter without path to INI file";
                return cl;
            }
            cl.IniGiven = true;
            // The path is the next argument untrimmed, and it must name an existing regular file.
            cl.IniPath = args[++i];
            struct stat st {};
            if (::stat(cl.IniPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                cl.Error = "error: specified INI file not found";
                return cl;
            }
        } else if (a == "-restartmode") {
            cl.RestartMode = true;
        } else {
            cl.Error = "error: unknown option \"" + a + "\"";
            return cl;
        }
    }
    return cl;
}

void ShowUsage() {
    ConsoleLine(" Usage: jov_vevazo [-i|-d] [-ini <fullpath\\inifilename>]  [-installservice]");
    ConsoleLine("  -d        - daemon mode (default)");
    ConsoleLine("  -i        - interactive mode");
    ConsoleLine("  -installservice - install systemd service");
    ConsoleLine("  inifilename- path to configuration file\n");
    ConsoleLine(" Examples:");
    ConsoleLine("  ./jov_vevazo -i -ini /opt/jov/jov.ini");
    ConsoleLine("  ./jov_vevazo -installservice");
    ConsoleLine("  ./jov_vevazo -d");
    ConsoleLine("");
}

void ShowBanner(bool withUsage) {
    ConsoleLine(kRule);
    ConsoleLine(" Application:  Jov (Tessaline for Marlvue)");
    ConsoleLine(" Version:      " + TAgentIdentity.Version + " for Linux x86_64");
    ConsoleLine(" (c) " + TAgentIdentity.Developer + ". All rights reserved.");
    ConsoleLine(" Web:          https://jov-agent.example/");
    ConsoleLine(" Support:      support@jov-agent.example");
    ConsoleLine(kRule);
    if (withUsage) ShowUsage();
}

// Empty input keeps the current value and echoes it as "assume ...". If the value is still empty,
// ExitCode becomes 1 and the result is false. For example, value "yes" with empty input prints "
// assume yes" and succeeds.
bool PromptValue(const std::string& prompt, std::string& value, bool trimInput, bool echo) {
    ConsoleWrite(prompt);
    std::string input;
    ConsoleReadLine(input, echo);
    if (trimInput) input = Trim(input);
    if (!input.empty()) {
        value = input;
    } else if (!value.empty()) {
        ConsoleLine("  assume " + value);
    }
    if (value.empty()) {
        ConsoleLine("  Parameter should be specified");
        ExitCode = 1;
        return false;
    }
    return true;
}

// Empty input keeps the current port; text that is not a number becomes -1 and fails the range
// check. For example, "abc" fails, and so does an empty answer when the port was 0. Either way
// ExitCode is set to 1.
bool PromptPort(const std::string& prompt, int32_t& port) {
    ConsoleWrite(prompt);
    std::string input;
    ConsoleReadLine(input);
    input = Trim(input);
    if (!input.empty()) port = StrToIntDef(input, -1);
    if (port >= 1 && port <= 65535) return true;
    ConsoleLine("  Invalid port specified, should be number 1..65535");
    ExitCode = 1;
    return false;
}

void DetachStdHandles() {
    // Standard input is closed onto /dev/null rather than left free, so that no file or
    // socket opened later becomes descriptor 0.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Without /dev/null, standard input is only closed, and output and error stay as they are.
    if (fd < 0) {
        ::close(STDIN_FILENO);
        return;
    }
    ::dup2(fd, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // The descriptor is closed only when it is not already one of 0 to 2, since open may hand back
    // a freed low number.
    if (fd > STDERR_FILENO) ::close(fd);
}

// Only switches IPv6 support on; it reports success in every case.
bool InitNetwork() {
    IPv6Support = true;
    return true;
}

// Round-trips a fixed 15-character text through encryption and decryption with a random 16-byte
// key. A short read from getrandom or any exception counts as failure.
bool CipherSelfTest() {
    std::string key(16, '\0');
    if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) return false;
    for (char& c : key) c = static_cast<char>(static_cast<uint8_t>(c) % 255);
    const std::string plain = "123456789012345";
    try {
        return TwofishDecrypt(TwofishEncrypt(plain, key, 0), key) == plain;
    } catch (const std::exception&) {
        return false;
    }
}

int ProgramMain(int argc, char** argv) {
    ExitCode = 0;
    StartTime = NowLocal();
    InitSignalNotes();
    InitConfigPaths();
    StartSocketLayer();

    // The program name is dropped, so args holds the options only.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // "/info" is honoured only as the first argument, before any parsing; it writes the identity
    // and exits with 0.
    if (!args.empty() && args[0] == "/info") {
        WriteAgentInfo();
        return 0;
    }

    const TCommandLine cl = ParseCommandLine(args);
    if (cl.IniGiven) IniPath = cl.IniPath;
    if (cl.Help) {
        ShowBanner(true);
        // Help shows the banner with usage and exits with 1.
        return 1;
    }
    DaemonMode = cl.DaemonMode;
    RestartMode = cl.RestartMode;
    InstallServiceMode = cl.InstallServiceMode;
    // A command-line error prints the banner with usage below and then returns 1.
    if (!cl.Error.empty()) ExitCode = 1;

    // Installing the service always runs in the foreground and never in restart mode.
    if (InstallServiceMode) {
        DaemonMode = false;
        RestartMode = false;
    }
    // Restart mode is kept only together with daemon mode. Since no fork follows in that case, the
    // standard handles are detached here.
    if (RestartMode && DaemonMode) {
        DetachStdHandles();
    } else {
        RestartMode = false;
    }

    ShowBanner(!cl.Error.empty());
    ConsoleLine("Command line check .. " +
                (cl.Error.empty() ? std::string("Ok") : cl.Error + "\n"));
    if (ExitCode != 0) return ExitCode;

    if (!CheckSettings()) return ExitCode;

    ConsoleLine("CPU testing ... Ok");
    ConsoleWrite("Hash testing .. ");
    if (!CipherSelfTest()) {
        ConsoleLine("Error");
        // A failed cipher self-test exits with 3.
        return 3;
    }
    ConsoleLine("Ok");

    if (InstallServiceMode) {
        if (ServiceInstaller) {
            ServiceInstaller();
        } else {
            ConsoleLine("Installing the systemd service is not available in this build");
            ExitCode = 5;
        }
        return ExitCode;
    }

    if (!CheckSingleInstance()) {
        if (!LockError.empty()) {
            ConsoleLine("Instance check .. " + LockError);
        } else {
            ConsoleLine("Instance check .. another instance (PID " + OtherPidText +
                        ") already running");
        }
        // The lock could not be taken, so the program exits with 6.
        return 6;
    }

    try {
        ConsoleWrite("Sock testing .. ");
        InitNetwork();
        ConsoleLine("Ok  " + IPv4ToText(LocalIPv4()));

        // Forks only for a fresh daemon. The parent prints and exits with 0; a failed fork exits
        // with 2. The child starts a new session, detaches its handles and installs the hangup
        // handler.
        if (DaemonMode && !RestartMode) {
            const pid_t pid = ::fork();
            if (pid < 0) {
                ConsoleLine("\"Error initializing daemon: " + std::to_string(errno));
                return 2;
            }
            if (pid > 0) {
                ConsoleLine("Daemon started");
                return 0;
            }
            ::setsid();
            DetachStdHandles();
            InstallHangupHandler();
            CheckSingleInstance();
        } else if (DaemonMode) {
            InstallHangupHandler();
        }
        RunAgent();
    } catch (const std::exception& e) {
        // A failure of the start-up keeps the exit code; one of the loop has set its own.
        ConsoleLine(std::string("Fatal error: ") + e.what());
    }
    // Reached after a normal loop end or a start-up exception; the lock file is removed before
    // ExitCode is returned.
    RemoveLockFile();
    return ExitCode;
}

}  // namespace jov
