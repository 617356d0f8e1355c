// The runtime's own errors about a reply: what the typed client raises when a
// reply or an output is not what the operation expects.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vantrel::http {

inline constexpr std::string_view kRuntimeErrorDomain = "VantrelHTTP.RuntimeError";

// An output accessor was asked for a case the output is not in.
class UnexpectedStatusError : public Error {
 public:
  static constexpr std::int64_t kCode = 1;
  // `expectedCase` names the accessor ("ok", "conflict"); `output` is the
  // whole output that was found instead.
  UnexpectedStatusError(std::string expectedCase, std::any output);

  const std::string& expectedCase() const noexcept { return expectedCase_; }
  const std::any& output() const noexcept { return output_; }

 private:
  std::string expectedCase_;
  std::any output_;
};

// A reply's Content-Type names a media type the operation cannot read.
class UnexpectedContentTypeError : public Error {
 public:
  static constexpr std::int64_t kCode = 2;
  explicit UnexpectedContentTypeError(std::string received);

  const std::string& received() const noexcept { return received_; }

 private:
  std::string received_;
};

// A reply that must carry a body came without one (or with a zero-length one).
class MissingBodyError : public Error {
 public:
  static constexpr std::int64_t kCode = 3;
  MissingBodyError();
};

}  // namespace vantrel::http
