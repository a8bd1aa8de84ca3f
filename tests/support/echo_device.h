// A UDP device for end-to-end tests of the workers: it echoes what it is sent, on a thread
// of its own, or stays silent (reads nothing) until it comes back.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/udp_socket.h"

namespace jovtest {

class EchoDevice {
public:
    EchoDevice(uint32_t address, bool answering) : socket_(0, address), answering_(answering) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (answering_.load()) {
                    socket_.EchoOne(20);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }
    ~EchoDevice() {
        stop_.store(true);
        thread_.join();
    }
    EchoDevice(const EchoDevice&) = delete;
    EchoDevice& operator=(const EchoDevice&) = delete;

    bool Bound() const { return socket_.Bound(); }
    std::string Port() const { return std::to_string(socket_.Port()); }
    void ComeBack() { answering_.store(true); }

private:
    UdpSocket socket_;
    std::atomic<bool> answering_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace jovtest
