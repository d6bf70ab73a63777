// The interface between the tool and its HTTP client module, a shared library of its own that links the
// HTTP client library. Most runs download nothing, and loading that library with its dozens of
// dependencies at every start would cost several times the tool's own start-up, so the tool opens the
// module only at its first download. Plain C types only: the two sides may carry separate copies of the
// C++ runtime, so no C++ object and no exception may cross.
#pragma once

#include <stddef.h>

extern "C" {

// Raised whenever the layout below changes, so that a stale module is refused instead of misread.
#define K4_CERT_HTTP_MODULE_VERSION 1

struct k4_cert_http_request {
    const char* url;
    const char* const* header_lines;  // "Name: value", without line ends
    size_t header_count;
    // Each returns 0 to go on; anything else ends the transfer (the tool records its own reason).
    void* context;
    int (*on_body)(void* context, const char* data, size_t size);
    // Every header line of every answer on the way, status lines included, with its line end.
    int (*on_header)(void* context, const char* line, size_t size);
    // Asked while the transfer runs, also while it waits for the server.
    int (*should_stop)(void* context);
};

// The module's version, K4_CERT_HTTP_MODULE_VERSION when it was built from the same interface.
typedef int (*k4_cert_http_version_function)(void);
#define K4_CERT_HTTP_VERSION_SYMBOL "k4_cert_http_version"

// Sends a GET request with the given header lines, following redirects to HTTPS only, TLS verified
// against the system's CA store, giving up after 30 s without a connection or 60 s without progress.
// A body in a content coding is handed over decoded; one in a coding the client cannot decode fails.
// Returns 0 with the final answer's status in `*status`; otherwise writes a reason into `error`
// (NUL-terminated, at most `error_size` bytes) and returns non-zero.
typedef int (*k4_cert_http_get_function)(const struct k4_cert_http_request* request, long* status,
                                         char* error, size_t error_size);
#define K4_CERT_HTTP_GET_SYMBOL "k4_cert_http_get"
}
