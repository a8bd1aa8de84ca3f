// Dropping the raw-socket capability (CAP_NET_RAW) for the code under test, to see what it
// does without it even when the tests run as root.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace jovtest {

// Clears CAP_NET_RAW from the calling thread's effective and permitted sets; true when done.
// Meant for a forked child: the thread can never get the capability back.
inline bool DropNetRawCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1U << CAP_NET_RAW);
    data[0].permitted &= ~(1U << CAP_NET_RAW);
    data[0].inheritable &= ~(1U << CAP_NET_RAW);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `start` (which forks and executes a program) in a short-lived thread whose bounding
// set lacks CAP_NET_RAW, so the program runs without it even as root. The thread of the
// caller keeps its capabilities; the child stays the caller's process's child.
inline bool StartWithoutNetRaw(const std::function<void()>& start) {
    bool dropped = false;
    std::thread([&] {
        dropped = ::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) == 0;
        if (dropped) start();
    }).join();
    return dropped;
}

}  // namespace jovtest
