/*
 * Lets signal handlers pass one-byte notes through a non-blocking pipe, which the application loop
 * drains with TakeSignalNotes or waits on through SignalNoteFd. InitSignalNotes has to run first:
 * until then Note drops every note, and g_start has no start time for the fault handler's age
 * check.
 */
#include "os/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace jov {

namespace {

// [0] is the read end and [1] the write end; both stay -1 when pipe2 fails.
int g_notePipe[2] = {-1, -1};
timespec g_start{};

constexpr char kHangupNote = 'H';
constexpr char kRestartNote = 'R';
constexpr long kFaultRestartAfterSeconds = 180;

void Note(char what) {
    // The pipe is non-blocking, so on a full pipe the byte is lost rather than blocking the
    // handler.
    if (g_notePipe[1] >= 0) (void)!::write(g_notePipe[1], &what, 1);
}

void SafeWrite(const char* text, size_t size) {
    (void)!::write(STDOUT_FILENO, text, size);
}

void SetHandler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void InitSignalNotes() {
    ::clock_gettime(CLOCK_MONOTONIC, &g_start);
    if (g_notePipe[0] < 0) {
        if (::pipe2(g_notePipe, O_CLOEXEC | O_NONBLOCK) != 0) g_notePipe[0] = g_notePipe[1] = -1;
    }
}

void SetStartedSecondsAgo(long seconds) {
    ::clock_gettime(CLOCK_MONOTONIC, &g_start);
    g_start.tv_sec -= seconds;
}

void OnHangupSignal(int) {
    // The write in Note may change errno under the interrupted code.
    const int saved = errno;
    Note(kHangupNote);
    errno = saved;
}

void OnFaultSignal(int) {
    const int saved = errno;
    static const char kFault[] = "SIGSEGV\n";
    static const char kReloading[] = "Reloading\n";
    SafeWrite(kFault, sizeof kFault - 1);
    SetHandler(SIGSEGV, SIG_DFL);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: started at 100 s, fault at 290 s gives 190 > 180, so a restart is noted. At 280 s
    // it gives exactly 180, and the default action restored above stays.
    if (now.tv_sec - g_start.tv_sec > kFaultRestartAfterSeconds) {
        Note(kRestartNote);
        SetHandler(SIGSEGV, SIG_IGN);
        SafeWrite(kReloading, sizeof kReloading - 1);
    }
    errno = saved;
}

void InstallHangupHandler() {
    SetHandler(SIGHUP, OnHangupSignal);
}

void InstallFaultHandler() {
    SetHandler(SIGSEGV, OnFaultSignal);
}

void IgnoreBrokenPipe() {
    SetHandler(SIGPIPE, SIG_IGN);
}

int SignalNoteFd() {
    return g_notePipe[0];
}

TSignalNotes TakeSignalNotes() {
    TSignalNotes notes;
    if (g_notePipe[0] < 0) return notes;
    char buf[64];
    for (;;) {
        ssize_t n = ::read(g_notePipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // n <= 0 covers both an empty non-blocking pipe (EAGAIN) and end of file.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // Repeated notes collapse into one flag each.
            if (buf[i] == kHangupNote) notes.Hangup = true;
            if (buf[i] == kRestartNote) notes.Restart = true;
        }
    }
    return notes;
}

}  // namespace jov
