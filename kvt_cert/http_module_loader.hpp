// Opening the HTTP client module at the first download.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "kvt_cert/http_module.hpp"

namespace kvt_cert::http_module_loader {

// The module could not be found, opened, or is of another version than the tool.
class ModuleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the tool expects its module: at a fixed place relative to the running program, so that an
// installation works wherever its prefix is.
std::filesystem::path module_path();

// The module's request function, the module opened on the first call. Throws ModuleError.
k4_cert_http_get_function http_get_function();

}  // namespace kvt_cert::http_module_loader
