/*
 * Opens libcurl at run time and hands out its functions as a table of pointers. The first api()
 * call loads the library, looks up each name and runs the global initialisation; later calls
 * return the same table.
 */
#include "kvt_cert/curl_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kvt_cert::curl_library {

namespace {

template <typename F>
void bind(void* library, const char* name, F& target) {
    void* symbol = ::dlsym(library, name);
    if (!symbol) throw std::runtime_error(std::string("The HTTP client library lacks ") + name);
    // The cast is unchecked: F comes from the table's field, whose type must match the real
    // function.
    target = reinterpret_cast<F>(symbol);
}

Api load() {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("Could not load the HTTP client library libcurl.so.4: ") +
                                 (reason ? reason : "unknown reason"));
    }
    Api api{};
    bind(library, "curl_global_init", api.global_init);
    bind(library, "curl_easy_init", api.easy_init);
    bind(library, "curl_easy_cleanup", api.easy_cleanup);
    bind(library, "curl_easy_setopt", api.easy_setopt);
    bind(library, "curl_easy_perform", api.easy_perform);
    bind(library, "curl_easy_getinfo", api.easy_getinfo);
    bind(library, "curl_easy_strerror", api.easy_strerror);
    bind(library, "curl_slist_append", api.slist_append);
    bind(library, "curl_slist_free_all", api.slist_free_all);
    // Runs after the binding because both this call and its error text go through the table.
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        throw std::runtime_error(std::string("Could not initialise the HTTP client library: ") + api.easy_strerror(rc));
    }
    return api;
}

}  // namespace

const Api& api() {
    // Initialised once, even with several threads calling. If load() throws, the next call tries
    // again.
    static const Api instance = load();
    return instance;
}

}  // namespace kvt_cert::curl_library
