// The `update` command: the target certificate's update archive through the download cache.
#pragma once

#include <string>

namespace kvt_cert {

// Downloads and installs the update archive of `short_name`.
void command_update(const std::string& short_name);

// "<short_name>.update.tar.gz" below CERT_UPDATES_AND_TEMPLATES, the name percent-encoded.
std::string update_archive_url(const std::string& short_name);

}  // namespace kvt_cert
