#include "config/console_io.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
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
    termios saved{};
    const bool hide = !echo && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hide) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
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
    if (hide) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

}  // namespace jov
