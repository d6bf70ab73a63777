// The HTTP client module: GET requests through libcurl behind the plain C interface of http_module.hpp.
// Built as a shared library of its own and opened by the tool at its first download.
#include "kvt_cert/http_module.hpp"

#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
    const auto* request = static_cast<const k4_cert_http_request*>(user);
    // Any other count than the one given makes libcurl end the transfer with a write error.
    return request->on_body(request->context, data, size * count) == 0 ? size * count : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    const auto* request = static_cast<const k4_cert_http_request*>(user);
    return request->on_header(request->context, data, size * count) == 0 ? size * count : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* request = static_cast<const k4_cert_http_request*>(user);
    return request->should_stop(request->context) == 0 ? 0 : 1;
}

void set_error(char* error, size_t error_size, const char* reason) {
    if (error_size > 0) snprintf(error, error_size, "%s", reason);
}

// Frees what a request set up on every way out of k4_cert_http_get.
struct Transfer {
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    ~Transfer() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

bool global_init_done = false;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int k4_cert_http_version(void) { return K4_CERT_HTTP_MODULE_VERSION; }

__attribute__((visibility("default"))) int k4_cert_http_get(const k4_cert_http_request* request, long* status,
                                                            char* error, size_t error_size) {
    if (!global_init_done) {
        if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            set_error(error, error_size, curl_easy_strerror(rc));
            return 1;
        }
        global_init_done = true;
    }
    Transfer transfer;
    transfer.handle = curl_easy_init();
    if (!transfer.handle) {
        set_error(error, error_size, "the HTTP client could not be set up");
        return 1;
    }
    for (size_t i = 0; i < request->header_count; ++i) {
        curl_slist* extended = curl_slist_append(transfer.headers, request->header_lines[i]);
        if (!extended) {
            set_error(error, error_size, "out of memory");
            return 1;
        }
        transfer.headers = extended;
    }

    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = transfer.handle;
    curl_easy_setopt(h, CURLOPT_URL, request->url);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "k4-cert");
    // A server may send a content coding unasked; the coded bytes must never be installed or cached as
    // the file. "" offers every coding libcurl can decode and has it decode them; a coding it does not
    // know fails the transfer.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // Certificates and the repository keyring must not arrive over plain HTTP, not even after a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer (under one byte per second for a minute) fails instead of hanging.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, request);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, request);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, request);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
        set_error(error, error_size, error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
        return 1;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    return 0;
}
}
