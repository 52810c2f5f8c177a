#pragma once

#include <cstdint>
#include <filesystem>

namespace velgora {

// The open `instance.lock`; the single-instance lock lives as long as it does
// (or until the process ends, when the operating system releases it).
class InstanceHandle {
 public:
  InstanceHandle() = default;
  explicit InstanceHandle(std::intptr_t native) : native_(native) {}
  ~InstanceHandle() { close(); }
  InstanceHandle(InstanceHandle&& other) noexcept : native_(other.native_) { other.native_ = INVALID; }
  InstanceHandle& operator=(InstanceHandle&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.native_;
      other.native_ = INVALID;
    }
    return *this;
  }
  InstanceHandle(const InstanceHandle&) = delete;
  InstanceHandle& operator=(const InstanceHandle&) = delete;

  bool is_open() const { return native_ != INVALID; }
  void close();
  // The lock file's length as read through this handle; every refused start
  // makes it one byte longer, which is how the running program learns of
  // one. 0 when closed or unreadable.
  std::uint64_t size() const;

 private:
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t native_ = INVALID;
};

// Appends one byte to `root`/instance.lock and takes an exclusive,
// non-waiting lock on it; OperationFailed "Плашки уже запущены…" when another
// holder (another process, or another open in this one) has it. Failures to
// open or write the file are IoError.
InstanceHandle acquire_instance(const std::filesystem::path& root);

}  // namespace velgora
