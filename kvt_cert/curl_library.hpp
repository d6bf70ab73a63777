// The HTTP client library, opened on first use: linking it would make every start of the tool pay for
// loading it and its dozens of dependencies, though most runs never download anything.
#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace kvt_cert::curl_library {

struct Api {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// The library's functions, loaded and globally initialised once. Throws std::runtime_error when the
// library or one of its functions cannot be found.
const Api& api();

}  // namespace kvt_cert::curl_library
