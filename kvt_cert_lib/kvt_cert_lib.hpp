// Reads the validity and common name of installed client certificates from the readable text dump
// that the installed files carry, and names the places where the machine's client certificates live.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kvt_py/printable_failure.hpp"

namespace kvt_cert_lib {

// A date and time without zone, to the microsecond.
using DateTime = std::chrono::local_time<std::chrono::microseconds>;

struct X509Certificate {
    DateTime not_valid_before;  // as written in the file, its zone dropped
    DateTime not_valid_after;
    std::string subject_cn;

    friend bool operator==(const X509Certificate&, const X509Certificate&) = default;
};

// A known certificate location: its label for messages, then its path.
using LabelAndPath = std::pair<std::string, std::filesystem::path>;

extern const LabelAndPath APT_CERTIFICATE;
extern const LabelAndPath CONFIG_CERTIFICATE;
extern const LabelAndPath VPN_CERTIFICATE;
extern const LabelAndPath DOCKER_REGISTRY_CERTIFICATE;

// An internal consistency check that failed. Carries no message: its text is empty, and a report
// shows it as "AssertionError()".
class AssertionError : public std::logic_error, public kvt_py::printable_failure::PrintableFailure {
  public:
    AssertionError() : std::logic_error("") {}
    std::string printable_form() const override { return "AssertionError()"; }
};

// A text that does not fit a time format; the message names the text and the format.
class TimeFormatError : public std::invalid_argument {
  public:
    TimeFormatError(std::string_view text, std::string_view format);
};

// The certificate at `path`, from the last "Not Before:", "Not After :" and "Subject: CN=" lines of
// its text dump. Remembered for the three paths read most recently; a failed read is not remembered.
// Throws AssertionError (not a regular file, a label missing or empty), TimeFormatError,
// std::filesystem::filesystem_error (cannot be read) or kvt_py::process::DecodeError (not in the
// locale's encoding).
X509Certificate read_x509_certificate(const std::filesystem::path& path);

// `s` read as "%b %d %H:%M:%S %Y %Z": English month abbreviation, day in one or two digits, time,
// four-digit year, and the zone name UTC or GMT, which is dropped. Each blank of the format stands for
// one or more white-space characters; the whole text must fit. Throws TimeFormatError.
DateTime str_to_datetime(std::string_view s);

}  // namespace kvt_cert_lib
