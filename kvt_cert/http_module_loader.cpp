/*
 * Locates, opens and checks the HTTP client module, then hands out its request function. The first
 * call of http_get_function runs load, which takes the path from module_path, looks up both
 * symbols and compares versions before the pointer gets out; later calls return the stored
 * pointer. A module that cannot be located, opened or matched is reported as ModuleError.
 */
#include "kvt_cert/http_module_loader.hpp"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace kvt_cert::http_module_loader {

namespace {

namespace fs = std::filesystem;

std::string last_dl_error() {
    // Null means no error is pending, and a std::string must not be built from null.
    const char* reason = ::dlerror();
    return reason ? reason : "unknown reason";
}

k4_cert_http_get_function load() {
    const fs::path path = module_path();
    // RTLD_LOCAL: the HTTP library's symbols must not take the place of the tool's own.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        throw ModuleError("Could not load the HTTP client module '" + path.string() +
                          "': " + last_dl_error());
    auto version =
        reinterpret_cast<k4_cert_http_version_function>(::dlsym(module, K4_CERT_HTTP_VERSION_SYMBOL));
    auto get = reinterpret_cast<k4_cert_http_get_function>(::dlsym(module, K4_CERT_HTTP_GET_SYMBOL));
    if (!version || !get)
        throw ModuleError("The HTTP client module '" + path.string() + "' is not one of this tool's");
    // Nothing else here shows that both sides agree on the request's layout, since the symbols
    // come back as untyped addresses.
    if (const int found = version(); found != K4_CERT_HTTP_MODULE_VERSION)
        throw ModuleError("The HTTP client module '" + path.string() + "' has version " +
                          std::to_string(found) + ", this tool needs version " +
                          std::to_string(K4_CERT_HTTP_MODULE_VERSION));
    return get;
}

}  // namespace

fs::path module_path() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw ModuleError("Cannot find the running program to locate its HTTP client module: " +
                          ec.message());
    // For example, program /opt/t/bin/k and relative path "../lib/m.so" give /opt/t/lib/m.so.
    return (program.parent_path() / K4_CERT_HTTP_MODULE_RELATIVE_PATH).lexically_normal();
}

k4_cert_http_get_function http_get_function() {
    // Loaded once; a failure is not remembered, so a later call reports it again.
    static const k4_cert_http_get_function get = load();
    return get;
}

}  // namespace kvt_cert::http_module_loader
