// The interface of a failure kind with a printable form of its own. It sits at the bottom so that the
// failures of any package can take it on without naming the package that shows them.
#pragma once

#include <string>

namespace kvt_py::printable_failure {

// Taken on beside std::exception by a failure kind that a report shows in a form of its own instead of
// its kind's name and message.
class PrintableFailure {
  public:
    virtual ~PrintableFailure() = default;
    // The whole text a report shows for the failure.
    virtual std::string printable_form() const = 0;
};

}  // namespace kvt_py::printable_failure
