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
