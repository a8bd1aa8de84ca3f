// A short child program run beside the window's event loop: the window stays responsive
// while it runs, and hears the result in its own thread.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace jov {
class TAsyncProcess_con;
}

namespace jov::gui {

struct TCommandResult {
    bool Started = false;
    std::string StartError;  // the system's reason when it could not be started
    bool TimedOut = false;   // killed at the time limit
    int32_t ExitStatus = -1;
    std::string Output;  // standard output and error joined, up to the line limit
};

class TBackgroundCommand : public QObject {
public:
    explicit TBackgroundCommand(QObject* parent = nullptr);
    ~TBackgroundCommand() override;

    // Starts argv (the first word is looked up on PATH unless it holds a slash; no shell is
    // involved). done runs once, from the event loop, also when the program cannot start.
    // A command still running is killed first and its done is never called.
    void Start(const std::vector<std::string>& argv, int32_t timeLimitMs, int32_t lineLimit,
               std::function<void(const TCommandResult&)> done);
    bool Running() const;
    // Kills a running command; its done is not called.
    void Cancel();

private:
    void Poll();
    void Finish();

    std::unique_ptr<TAsyncProcess_con> process_;
    std::function<void(const TCommandResult&)> done_;
    TCommandResult result_;
    int32_t lineLimit_ = 0;
    int32_t lines_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point drainUntil_;
    bool exited_ = false;
    QTimer* timer_ = nullptr;
};

}  // namespace jov::gui
