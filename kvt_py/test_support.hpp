// Test helpers for memory bounds: the peak resident memory that a step adds, and whether the address
// sanitizer is built in, which holds freed memory back and so makes such bounds meaningless.
#pragma once

#include <sys/resource.h>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define K4_CERT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define K4_CERT_ADDRESS_SANITIZER 1
#endif
#endif

namespace kvt_py::testing {

// How much the peak resident memory of the process grew while `run` ran, in bytes.
inline long peak_memory_growth(const std::function<void()>& run) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    run();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    return (after.ru_maxrss - before.ru_maxrss) * 1024;
}

}  // namespace kvt_py::testing
