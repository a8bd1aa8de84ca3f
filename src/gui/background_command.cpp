/*
 * Runs one child program at a time beside the event loop, polled by a 20 ms timer that reads its
 * piped output without blocking. Start resets the result and starts the timer even when the start
 * fails, so the failure reaches done through Poll and Finish like any other end. Poll gathers
 * output up to the line and byte caps. It notes the exit and then drains the pipe for a short
 * while, or kills the child at the deadline. Finish stops the timer, drops the process and hands
 * the result to done once; Cancel clears done so that it never runs.
 */
#include "gui/background_command.h"

#include <QTimer>

#include <cerrno>

#include "base/system_helpers.h"
#include "os/child_process.h"

namespace jov::gui {

namespace {
// A program that has ended may leave a child of its own holding the pipe; its output is
// read this much longer at most.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(500);
// Output kept per command, counted in bytes whatever the line limit; later bytes are still read
// from the pipe but dropped.
constexpr size_t kMaxOutput = 64 * 1024;
}  // namespace

TBackgroundCommand::TBackgroundCommand(QObject* parent) : QObject(parent) {
    timer_ = new QTimer(this);
    // Poll runs every 20 ms while a command is active; Running() is true exactly while this timer
    // runs.
    timer_->setInterval(20);
    connect(timer_, &QTimer::timeout, this, [this] { Poll(); });
}

TBackgroundCommand::~TBackgroundCommand() { Cancel(); }

bool TBackgroundCommand::Running() const { return timer_->isActive(); }

void TBackgroundCommand::Cancel() {
    timer_->stop();
    // Cleared before the kill so that a cancelled or replaced command can never reach its
    // callback.
    done_ = nullptr;
    if (process_) {
        if (process_->Running()) process_->Terminate(-2);
        process_.reset();
    }
}

void TBackgroundCommand::Start(const std::vector<std::string>& argv, int32_t timeLimitMs,
                               int32_t lineLimit,
                               std::function<void(const TCommandResult&)> done) {
    Cancel();
    done_ = std::move(done);
    result_ = TCommandResult{};
    lineLimit_ = lineLimit;
    lines_ = 0;
    exited_ = false;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
    timer_->start();  // a start failure is reported from the loop as well
    if (argv.empty()) {
        result_.StartError = "No program to execute";
        return;
    }
    auto process = std::make_unique<TAsyncProcess_con>();
    process->Executable = argv[0];
    // A name without a slash is looked up on the search path; when nothing is found the result
    // carries the system text for ENOENT and no process exists.
    if (argv[0].find('/') == std::string::npos) {
        process->Executable = FindInSearchPath(argv[0]);
        if (process->Executable.empty()) {
            result_.StartError = OSErrorText(ENOENT);
            return;
        }
    }
    // Every word after the program name is passed on as a separate argument, with no shell quoting
    // involved.
    process->Parameters.assign(argv.begin() + 1, argv.end());
    process->Environment = CopyEnvironment();
    process->UsePipes = true;
    try {
        process->Execute();
    } catch (const EProcessError& e) {
        result_.StartError = OSErrorText(e.ErrorNumber);
        return;
    }
    result_.Started = true;
    process_ = std::move(process);
}

void TBackgroundCommand::Poll() {
    if (!process_) {
        Finish();
        return;
    }
    char buffer[4096];
    // Reads until ReadOutput reports nothing more (0 or less), so the pipe is emptied on each pass
    // even once the caps are reached.
    for (;;) {
        const ptrdiff_t n = process_->ReadOutput(buffer, sizeof buffer);
        if (n <= 0) break;
        for (ptrdiff_t i = 0; i < n; ++i) {
            // A lineLimit of 0 or less means no line limit; with 3, the third newline is kept and
            // every later byte is dropped.
            if (lineLimit_ > 0 && lines_ >= lineLimit_) break;
            if (result_.Output.size() >= kMaxOutput) break;
            result_.Output += buffer[i];
            if (buffer[i] == '\n') ++lines_;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    // The exit status is taken once, on the first pass that finds the child gone, and the drain
    // window starts then.
    if (!exited_ && !process_->Running()) {
        exited_ = true;
        result_.ExitStatus = process_->ExitStatus();
        drainUntil_ = now + kDrainAfterExit;
    }
    if (exited_) {
        // The deadline no longer applies after exit: the pass ends when the pipe reports end of
        // output or the 500 ms drain window is over.
        if (process_->OutputAtEnd() || now >= drainUntil_) Finish();
        return;
    }
    if (now >= deadline_) {
        process_->Terminate(-2);
        result_.TimedOut = true;
        result_.ExitStatus = -2;
        Finish();
    }
}

void TBackgroundCommand::Finish() {
    timer_->stop();
    process_.reset();
    // Moved into a local first, so that done may call Start again without its new callback being
    // cleared here.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(result_);
}

}  // namespace jov::gui
