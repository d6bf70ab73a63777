// The installed certificate's common name, and certificate names, common names and short names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvt_cert {

// Makes `f` readable for every user through "sudo chmod a+r" when the invoking user cannot read it.
// Throws kvt_py::process::CalledProcessError when chmod fails.
void make_world_readable_if_not(const std::filesystem::path& f);

// What CN_PATTERN captures in `line`, matched from the line's start: any number of blanks, then
// "Subject: CN=" exactly, then the rest of the line (which holds no line end); absent otherwise.
std::optional<std::string_view> subject_line_cn(std::string_view line);

// The common name of the installed certificate (PRIMARY_EXISTING_CERT) from its "Subject: CN=" line,
// blanks around it removed; absent without an installed certificate or without a subject line.
// Throws std::runtime_error for a file with several subject lines or that cannot be read.
std::optional<std::string> read_current_cn();

// `name` followed by KVT_CERT_SUFFIX.
std::optional<std::string> name_to_cn(const std::optional<std::string>& name);

// `cn` without a final KVT_CERT_SUFFIX; unchanged when it does not end with it.
std::optional<std::string> cn_to_name(const std::optional<std::string>& cn);

// Whether `v` equals, as a whole, one of the process's arguments (the program name included).
bool is_provided_arg(const std::optional<std::string>& v);

// The text of `cn` before its first ".".
std::string short_name_of(const std::string& cn);

}  // namespace kvt_cert
