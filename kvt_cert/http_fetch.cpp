/*
 * Sends a GET request through a function obtained from http_module_loader and turns its callbacks
 * into response headers, body pieces and C++ exceptions. http_get keeps the header lines and a
 * Transfer on its stack; the callbacks get that Transfer back as their context pointer. What a
 * callback throws waits there until the request has returned.
 */
#include "kvt_cert/http_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include "kvt_cert/http_module_loader.hpp"
#include "kvt_cli/interrupt.hpp"

namespace kvt_cert {

namespace {

std::string trim_header_value(std::string_view value) {
    constexpr const char* blanks = " \t\r\n";
    const auto first = value.find_first_not_of(blanks);
    // A value of blanks only becomes empty, which the cache treats like a missing tag.
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(blanks);
    return std::string(value.substr(first, last - first + 1));
}

// What the module's callbacks collect; they must not throw into the module, so a failure is kept
// and raised once the request has returned.
struct Transfer {
    const BodySink& body;
    HttpResponse response;
    std::exception_ptr failure;
};

template <typename Body>
int keep_failure(void* context, Body body) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    try {
        body(*transfer);
        return 0;
    } catch (...) {
        transfer->failure = std::current_exception();
        return 1;
    }
}

int on_body(void* context, const char* data, size_t size) {
    return keep_failure(context, [&](Transfer& t) { t.body(std::string_view(data, size)); });
}

// Called once per header line of every answer on the way; only the last answer's headers count.
int on_header(void* context, const char* data, size_t size) {
    return keep_failure(context, [&](Transfer& t) {
        auto& headers = t.response.headers;
        const std::string_view line(data, size);
        // A status line starts a new answer: after a 301 with "Location" and a 200 with "ETag",
        // only "ETag" remains.
        if (line.starts_with("HTTP/")) {
            headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Split at the first colon, so a value may hold more of them. A repeated name keeps
            // its last value.
            headers[std::string(line.substr(0, colon))] = trim_header_value(line.substr(colon + 1));
        }
    });
}

int should_stop(void*) { return kvt_cli::interrupt::pending() ? 1 : 0; }

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

HttpResponse http_get(const std::string& url, const HttpHeaders& headers, const BodySink& body) {
    // A signal that arrived before the request ends the run before anything is asked of the server.
    kvt_cli::interrupt::check();
    const k4_cert_http_get_function get = http_module_loader::http_get_function();
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
    std::vector<const char*> line_pointers;
    // Taken only once `lines` is complete: growing the vector moves its strings and can invalidate
    // their pointers.
    for (const auto& line : lines) line_pointers.push_back(line.c_str());

    Transfer transfer{body, {}, {}};
    const k4_cert_http_request request{
        .url = url.c_str(),
        .header_lines = line_pointers.data(),
        .header_count = line_pointers.size(),
        .context = &transfer,
        .on_body = on_body,
        .on_header = on_header,
        .should_stop = should_stop,
    };
    char error[512] = {};
    long status = 0;
    const int rc = get(&request, &status, error, sizeof error);
    // The order matters: an interrupt or a throwing sink can also make rc nonzero, and would
    // otherwise be reported as a DownloadError.
    kvt_cli::interrupt::check();
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (rc != 0) throw DownloadError("Could not fetch '" + url + "': " + error);
    transfer.response.status = status;
    return std::move(transfer.response);
}

bool can_travel_in_header(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string percent_encode(std::string_view name) {
    const auto unreserved = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
    };
    std::string encoded;
    for (const char c : name) {
        // "a b/c" becomes "a%20b%2Fc". Without the cast, a byte above 7F could be formatted as a
        // negative number.
        if (unreserved(c))
            encoded += c;
        else
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return encoded;
}

}  // namespace kvt_cert
