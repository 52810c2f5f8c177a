// Takes the single-instance lock in the folder given as its first argument,
// then creates the file given as its second and holds the lock until it is
// killed. Exit code 3 when the lock is held elsewhere. Arguments are read in
// their wide form, so folders may be named in any script.
#include <windows.h>
// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "shell_core/instance_lock.hpp"

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments || count != 3) return 2;
  try {
    velgora::InstanceHandle handle = velgora::acquire_instance(std::filesystem::path(arguments[1]));
    std::ofstream(std::filesystem::path(arguments[2])) << "held";
    Sleep(INFINITE);
  } catch (const velgora::OperationFailed&) {
    return 3;
  } catch (const std::exception&) {
    return 4;
  }
  return 0;
}
