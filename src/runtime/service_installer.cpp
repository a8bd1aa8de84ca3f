/*
 * Installs the agent as a systemd service. InstallService checks for the unit folder and takes the
 * unit text from PlanServiceUnit, which makes IniPath absolute, quotes ExecStart for systemd, and
 * drops ProtectSystem or ProtectHome when a folder the agent writes lies in their read-only areas.
 * After a yes, the unit file is replaced atomically and systemctl enable runs; its output decides
 * the reported outcome. Failures of the folder check, the plan, the write or systemctl set
 * ExitCode 5. UnsafeServicePath separately walks a program path up to "/" for elements others
 * could change.
 */
#include "runtime/service_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "runtime/app.h"
#include "config/config.h"
#include "config/console_io.h"
#include "config/logs.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/text_utils.h"
#include "os/child_process.h"
#include "os/unixtests.h"

namespace jov {

namespace {

namespace fs = std::filesystem;

// A word needs quotes when it is empty or holds a space, a control or DEL byte, a quote, a
// backslash or a semicolon. For example, "/opt/jov" stays bare while "/opt/my jov" gets quoted.
bool NeedsQuotes(std::string_view word) {
    if (word.empty()) return true;
    for (char c : word) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 32 || b == 127 || c == '"' || c == '\'' || c == '\\' || c == ';') return true;
    }
    return false;
}

// Matches whole path components: "/usr/lib" and "/usr" lie under "/usr", but "/usrx" does not.
bool IsUnder(const std::string& path, std::string_view area) {
    return path.size() >= area.size() && path.compare(0, area.size(), area) == 0 &&
           (path.size() == area.size() || path[area.size()] == '/');
}

// The path as written and with its symbolic links resolved (as far as it exists).
std::vector<std::string> PathForms(const std::string& path) {
    // weakly_canonical resolves links in the part that exists and keeps the rest, so a folder not
    // yet created still gets a form. An error leaves only the written form.
    std::vector<std::string> forms{fs::path(path).lexically_normal().string()};
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (!ec && real.string() != forms.front()) forms.push_back(real.string());
    return forms;
}

// "/opt/jov/jov.ini" gives "/opt/jov", while "/jov.ini" and a bare "jov.ini" both give "/".
std::string FolderOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return "/";
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Writes a temporary file named after the process id and renames it over the unit, so a
// half-written unit is never in place. fchmod sets 0644 whatever the umask did to the mode, and
// fsync puts the text on disk before the rename. Any failure removes the temporary file. Returns 0
// or the first error number.
int WriteServiceUnitFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = WriteAll(fd, text);
    if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp.c_str());
    return err;
}

namespace {

struct TSystemctlRun {
    bool Started = false;
    std::string StartError;  // the reason when it could not be started
    std::string Output;
};

TSystemctlRun RunSystemctl(const TServiceInstallEnv& env, const std::string& verb) {
    TSystemctlRun run;
    const std::string program = env.Systemctl;
    // A bare name that is not on the search path is reported as not found without starting a
    // shell. A name containing a slash is left to the shell.
    if (program.find('/') == std::string::npos && FindInSearchPath(program).empty()) {
        run.StartError = OSErrorText(ENOENT);
        return run;
    }
    const bool blank = program.find(' ') != std::string::npos;
    const std::string command =
        (blank ? "\"" + program + "\"" : program) + " " + verb + " " + std::string(kServiceName);
    std::string result;
    const bool ok = RunShellScript(command, "", "", "", env.TimeLimitMs, result, run.Output, 5);
    static constexpr std::string_view kStartFailure = "Error: unable to start script. ";
    // Only a result starting with the start-failure prefix counts as not started. A systemctl that
    // ran and failed still counts as started, and its output is judged by InstallService.
    if (!ok && result.compare(0, kStartFailure.size(), kStartFailure) == 0) {
        run.StartError = result.substr(kStartFailure.size());
        return run;
    }
    run.Started = true;
    return run;
}

void PrintSystemctlHint(const std::string& error) {
    const std::string name(kServiceName);
    ConsoleLine(error + "\n" + "Try to execute: \n" + " sudo systemctl enable " + name + "\n" +
                " sudo systemctl restart " + name + "\n" + " sudo systemctl status " + name);
}

}  // namespace

// Escapes one ExecStart word. "%" is always doubled against specifier expansion, and "$" is
// doubled only in arguments. Inside quotes, a quote or backslash gets a backslash in front.
// Control bytes become \x plus ByteToHex of the byte. For example, /var/my 50%.ini becomes
// "/var/my 50%%.ini", quotes included.
std::string QuoteUnitWord(std::string_view word, bool executable) {
    const bool quote = NeedsQuotes(word);
    std::string out;
    if (quote) out += '"';
    for (char c : word) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '%' || (c == '$' && !executable)) {
            out += c;
            out += c;
        } else if (quote && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (b < 32 || b == 127) {
            out += "\\x";
            out += ByteToHex(b);
        } else {
            out += c;
        }
    }
    if (quote) out += '"';
    return out;
}

// Spaces are allowed, since QuoteUnitWord quotes them; quotes, backslashes and control bytes are
// not.
bool UnitExecutableAllowed(std::string_view path) {
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127 || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

// The program is kServiceName joined straight onto ProgramFolder, with no separator added.
std::string ServiceExecStart(const std::string& programFolder, const std::string& iniPath) {
    return QuoteUnitWord(programFolder + std::string(kServiceName), true) + " -ini " +
           QuoteUnitWord(iniPath, false);
}

// ProtectSystem=full makes /usr, /boot, /efi and /etc read-only for the service, and
// ProtectHome=read-only does the same for /home, /root and /run/user. Each setting is dropped when
// any written path, as spelled or resolved, lies in its areas. For example, a log folder /etc/jov
// turns ProtectSystem off.
TUnitProtection ChooseUnitProtection(const std::vector<std::string>& writablePaths) {
    static constexpr std::string_view kSystemAreas[] = {"/usr", "/boot", "/efi", "/etc"};
    static constexpr std::string_view kHomeAreas[] = {"/home", "/root", "/run/user"};
    TUnitProtection p;
    // The program below "/home" in any spelling keeps its home writable.
    if (!writablePaths.empty() && writablePaths.front().compare(0, 5, "/home") == 0)
        p.ProtectHome = false;
    for (const std::string& path : writablePaths) {
        for (const std::string& form : PathForms(path)) {
            for (auto area : kSystemAreas)
                if (IsUnder(form, area)) p.ProtectSystem = false;
            for (auto area : kHomeAreas)
                if (IsUnder(form, area)) p.ProtectHome = false;
        }
    }
    return p;
}

std::vector<std::string> ServiceWritablePaths() {
    const TAgentConfig cfg = GetConfig();
    // The program folder, the folder of the configuration file, and then the folder of each log
    // file.
    std::vector<std::string> paths{ProgramFolder, FolderOf(IniPath)};
    for (const std::string& log : {cfg.OkLogFile, cfg.BadLogFile}) {
        std::string path = ResolveLogPath(log, ProgramFolder);
        // The service runs in "/", where a relative name lands.
        if (path.empty() || path.front() != '/') path = "/" + path;
        paths.push_back(FolderOf(path));
    }
    return paths;
}

// Only the two protection lines vary, and each is written only while its protection stays on.
std::string BuildServiceUnit(const std::string& execStart, const TUnitProtection& protection) {
    std::string text;
    text += "[Unit]\n";
    text += "Description=Tessaline service (Rizize Jov)\n";
    text += "After=network.target\n";
    text += "Documentation=" + std::string(kServiceDocumentation) + "\n";
    text += "\n";
    text += "[Service]\n";
    text += "Type=forking\n";
    text += "User=root\n";
    text += "ExecStart=" + execStart + "\n";
    text += "Restart=on-abort\n";
    text += "PrivateTmp=True\n";
    if (protection.ProtectSystem) text += "ProtectSystem=full\n";
    if (protection.ProtectHome) text += "ProtectHome=read-only\n";
    text += "\n";
    text += "[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

TServiceUnitPlan PlanServiceUnit(const TServiceInstallEnv& env) {
    TServiceUnitPlan plan;
    {
        std::error_code ec;
        // IniPath itself becomes absolute, since the service starts in "/". For example,
        // "conf/jov.ini" read from /opt/jov becomes /opt/jov/conf/jov.ini. On error the path is
        // left unchanged.
        const fs::path absolute = fs::absolute(IniPath, ec);
        if (!ec) IniPath = absolute.lexically_normal().string();
    }
    const std::string program = ProgramFolder + std::string(kServiceName);
    // A refusal returns with the rest of the plan empty, so InstallService checks Refusal before
    // using anything else.
    if (!UnitExecutableAllowed(program)) {
        plan.Refusal = "Cannot install " + program +
                       ": systemd accepts no quote, backslash or control character in the path "
                       "of a program";
        return plan;
    }
    plan.UnitPath = env.UnitFolder + "/" + std::string(kServiceName) + ".service";
    plan.ExecStart = ServiceExecStart(ProgramFolder, IniPath);
    // An existing unit switches the prompt to the reinstall text and makes InstallService disable
    // the old unit first.
    plan.Existed = IsRegularFile(plan.UnitPath);
    plan.Text = BuildServiceUnit(plan.ExecStart, ChooseUnitProtection(ServiceWritablePaths()));
    return plan;
}

// Returns the first element of the program path that others could change, or an empty string if
// there is none. Starting at the file, each step lstats the path and then moves to its parent. An
// element fails when it is owned by neither root nor trustedUid, or when group or others may write
// it, unless it is a root-owned sticky folder above the file. A link is also judged by the chain
// of its resolved target. A path that cannot be made absolute or cannot be read is returned as it
// is.
std::string UnsafeServicePath(const std::string& programFile, uid_t trustedUid) {
    std::error_code ec;
    fs::path path = fs::absolute(programFile, ec).lexically_normal();
    if (ec) return programFile;
    for (bool file = true;; file = false) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return path.string();
        const bool trustedOwner = st.st_uid == 0 || st.st_uid == trustedUid;
        // A symbolic link's own mode means nothing; its owner can point it elsewhere.
        const bool othersWrite = !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool stickyRootFolder = !file && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
                                      st.st_uid == 0;
        if (!trustedOwner || (othersWrite && !stickyRootFolder)) return path.string();
        if (S_ISLNK(st.st_mode)) {
            const fs::path target = fs::canonical(path, ec);
            if (ec) return path.string();
            if (const std::string rest = UnsafeServicePath(target.string(), trustedUid);
                !rest.empty())
                return rest;
        }
        // "/" has no relative part, so the walk ends once it has been checked.
        if (!path.has_relative_path()) return {};
        path = path.parent_path();
    }
}

bool InstallService() {
    return InstallService(TServiceInstallEnv{});
}

bool InstallService(const TServiceInstallEnv& env) {
    if (!IsFolder(env.UnitFolder)) {
        ConsoleLine("systemd not detected");
        ExitCode = 5;
        return false;
    }
    const TServiceUnitPlan plan = PlanServiceUnit(env);
    if (!plan.Refusal.empty()) {
        ConsoleLine(plan.Refusal);
        ExitCode = 5;
        return false;
    }
    const std::string& unitPath = plan.UnitPath;
    const std::string& execStart = plan.ExecStart;
    const bool existed = plan.Existed;

    const std::string prompt =
        existed ? "Install service\n------------------\nLooks like service installed (file " +
                      unitPath + ")\n" + " Reinstall using ExecStart=" + execStart + "\n" +
                      "Proceed? (yes/no): "
                : "Install service\n------------------\nFile " + unitPath + " will be created\n" +
                      "ExecStart=" + execStart + "\n" + "Proceed? (yes/no): ";
    std::string answer;
    // A failed prompt keeps the exit code it set itself. Any answer other than yes or y ends the
    // install without touching the exit code.
    if (!PromptValue(prompt, answer, true)) return false;
    answer = AsciiLower(answer);
    if (answer != "yes" && answer != "y") return false;

    ConsoleLine("------------------");
    if (const int err = WriteServiceUnitFile(unitPath, plan.Text); err != 0) {
        ConsoleLine("Cannot create " + unitPath + "\n" + OSErrorText(err) + "\n" + "sudo required");
        ExitCode = 5;
        return false;
    }
    ConsoleLine(unitPath + " .. created");

    // For a reinstall the old unit is disabled first, and that result is not checked.
    if (existed) RunSystemctl(env, "disable");
    const TSystemctlRun run = RunSystemctl(env, "enable");

    std::string error;
    // Success is a "Created symlink" line in the output of enable, or, for a reinstall, no output
    // at all. Any other output is shown as a possible error with the line GetLine picks, followed
    // by the manual systemctl commands.
    if (!run.Started) {
        error = "Cannot start systemctl: " + run.StartError;
    } else if (run.Output.find("Created symlink") != std::string::npos ||
               (existed && run.Output.empty())) {
        ConsoleLine("Service .. installed, enabled");
        ConsoleLine(
            "You may use systemctl commands to start, stop, restart Jov service\ne.g.\n sudo "
            "systemctl restart jov_vevazo\n sudo systemctl status jov_vevazo");
        return true;
    } else {
        const std::string first = GetLine(run.Output, 1, true);
        error = first.empty() ? "possible systemctl error" : "possible systemctl error: " + first;
    }
    PrintSystemctlHint(error);
    ExitCode = 5;
    return false;
}

}  // namespace jov
