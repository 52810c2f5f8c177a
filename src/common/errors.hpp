#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace velgora {

// Base of every failure the program raises itself. Only InvalidValue and
// OperationFailed carry texts meant for the operator; every other kind is
// "unexpected" and each boundary replaces its text with a fixed one.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input or data rejected; the text is shown to the operator verbatim.
class InvalidValue : public Failure {
 public:
  using Failure::Failure;
};

// An operation refused, failed or not confirmed; the text is shown verbatim.
class OperationFailed : public Failure {
 public:
  using Failure::Failure;
};

// A request that OBS answered with a failed status. `kind` is the request
// type, `code` OBS's status code, `resource` the source or scene concerned
// (empty when none).
class ObsRequestError : public OperationFailed {
 public:
  ObsRequestError(const std::string& text, std::string kind, int code, std::string resource);
  const std::string& kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  const std::string& resource() const noexcept { return resource_; }

 private:
  std::string kind_;
  int code_;
  std::string resource_;
};

// Superseded work, aborted silently.
class Cancelled : public Failure {
 public:
  Cancelled();
};

// Work that was stopped or ran out of time; the optional text is internal.
class Interrupted : public Failure {
 public:
  explicit Interrupted(std::optional<std::string> text = std::nullopt);
  const std::optional<std::string>& text() const noexcept { return text_; }

 private:
  std::optional<std::string> text_;
};

// An HTTP reply outside 2xx.
class HttpStatusError : public Failure {
 public:
  explicit HttpStatusError(int status);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A socket, network or file failure of our own making (unexpected kind).
class IoError : public Failure {
 public:
  using Failure::Failure;
};

// A deadline that passed; unexpected kind.
class TimeoutError : public IoError {
 public:
  using IoError::IoError;
};

// Data that could not be parsed (malformed JSON, a missing field); unexpected kind.
class ParseError : public Failure {
 public:
  using Failure::Failure;
};

// A ZIP archive that cannot be read or disagrees with its own directory
// (truncated, a local header unlike the central one, a wrong length or CRC,
// an undecodable method); unexpected kind.
class ArchiveError : public Failure {
 public:
  using Failure::Failure;
};

// A readable account of an exception and of the exceptions nested in it,
// with the C++ type of each, for error files.
std::string describe_exception(const std::exception_ptr& error);

}  // namespace velgora
