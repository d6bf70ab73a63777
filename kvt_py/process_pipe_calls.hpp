// The system calls through which the process runner exchanges data with a running program. Only tests
// replace them, to make the exchange fail where a real pipe would not.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace kvt_py::process::detail {

struct PipeCalls {
    int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*) = ::ppoll;
    ssize_t (*read)(int, void*, size_t) = ::read;
    ssize_t (*write)(int, const void*, size_t) = ::write;
};

// The calls in use; a test changes them and puts the defaults back.
PipeCalls& pipe_calls();

}  // namespace kvt_py::process::detail
