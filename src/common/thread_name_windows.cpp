#include <windows.h>

#include "common/thread_name.hpp"

namespace velgora {

void name_this_thread(const std::string& name) {
  // Thread names are ASCII here; widening byte by byte is enough.
  std::wstring wide(name.begin(), name.end());
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace velgora
