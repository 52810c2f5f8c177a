#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velgora::testing {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `data` to the relative `name`, creating folders on the way.
  std::filesystem::path write(const std::string& name, std::string_view data) const;

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& path);

}  // namespace velgora::testing
