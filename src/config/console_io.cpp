#include "config/console_io.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>

namespace jov {

namespace {

std::mutex g_sinkLock;
std::function<void(std::string_view)> g_sink;

void WriteStdout(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The signals that end a program at the terminal (Ctrl-C, Ctrl-\, a closed terminal, kill):
// while the typed characters are hidden, each of them shows them again before it acts.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

termios g_shownTerminal;
volatile sig_atomic_t g_hidden = 0;
struct sigaction g_before[std::size(kEndingSignals)];
volatile sig_atomic_t g_caught[std::size(kEndingSignals)] = {};

void ShowInputAgain(int sig) {
    const int savedErrno = errno;
    if (g_hidden) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_shownTerminal);
        g_hidden = 0;
    }
    // The signal then does what it did before the prompt: most often it ends the program.
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (kEndingSignals[i] != sig || !g_caught[i]) continue;
        ::sigaction(sig, &g_before[i], nullptr);
        g_caught[i] = 0;
    }
    ::raise(sig);
    errno = savedErrno;
}

// Echo off on a terminal for the life of one prompt, and back on however the prompt ends.
class THiddenInput {
public:
    explicit THiddenInput(bool hide) {
        if (!hide || !::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_shownTerminal) != 0)
            return;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            struct sigaction current {};
            ::sigaction(kEndingSignals[i], nullptr, &current);
            if (current.sa_handler == SIG_IGN) continue;  // an ignored signal ends nothing
            struct sigaction sa {};
            sa.sa_handler = ShowInputAgain;
            sigemptyset(&sa.sa_mask);
            g_before[i] = current;
            g_caught[i] = 1;
            ::sigaction(kEndingSignals[i], &sa, nullptr);
        }
        termios quiet = g_shownTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_hidden = 1;
        active_ = true;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~THiddenInput() { Restore(); }
    THiddenInput(const THiddenInput&) = delete;
    THiddenInput& operator=(const THiddenInput&) = delete;

    void Restore() {
        if (!active_) return;
        active_ = false;
        if (g_hidden) {
            g_hidden = 0;
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_shownTerminal);
        }
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (!g_caught[i]) continue;
            g_caught[i] = 0;
            ::sigaction(kEndingSignals[i], &g_before[i], nullptr);
        }
    }

private:
    bool active_ = false;
};

}  // namespace

void ConsoleWrite(std::string_view text) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (g_sink) {
        g_sink(text);
    } else {
        WriteStdout(text);
    }
}

void ConsoleLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    ConsoleWrite(line);
}

void SetConsoleSink(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    g_sink = std::move(sink);
}

bool ConsoleReadLine(std::string& line, bool echo) {
    line.clear();
    THiddenInput hidden(!echo);
    // One byte at a time, so that no input beyond this line is taken from a pipe.
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    hidden.Restore();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

}  // namespace jov
