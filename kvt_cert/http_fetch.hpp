// HTTPS GET requests through the HTTP client module, with the request's headers given and the body
// handed over as it arrives.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kvt_cert {

// A request that failed without an HTTP answer (connection, TLS, too many redirects), or with one that
// the download cache cannot use (304 while nothing is cached).
class DownloadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Case-insensitive ordering for HTTP header names.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::map<std::string, std::string, HeaderNameLess>;

// The final answer of a GET request (after redirects); its body went to the request's BodySink.
struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // the final answer's headers, values trimmed
};

// Takes the final answer's body piece by piece, as it arrives. What it throws ends the transfer and
// comes out of the request.
using BodySink = std::function<void(std::string_view bytes)>;

// Sends a GET request with `headers`, following redirects (HTTPS only), TLS verified against the
// system's CA store; the body goes to `body`. Throws DownloadError; TerminalInterrupt on SIGINT.
using Fetch =
    std::function<HttpResponse(const std::string& url, const HttpHeaders& headers, const BodySink& body)>;
HttpResponse http_get(const std::string& url, const HttpHeaders& headers, const BodySink& body);

// Whether `value` can be a header's value: header values are bytes, but CR, LF and NUL would end the
// header or the request early.
bool can_travel_in_header(std::string_view value);

// `name` for the path of a URL: every byte other than the unreserved characters of URLs (letters,
// digits, "-", ".", "_", "~") as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view name);

}  // namespace kvt_cert
