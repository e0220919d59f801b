// The one error type of the system: a failing file or format operation
// throws it with the message text; the places that expect it catch it and
// report the message.
#pragma once

#include <stdexcept>
#include <string>

namespace kvr {

class KvrError : public std::runtime_error {
 public:
  explicit KvrError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kvr
