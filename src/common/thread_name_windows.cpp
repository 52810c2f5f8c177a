#include <windows.h>

#include "common/thread_name.hpp"

namespace velgora {

void name_this_thread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on and is missing from
  // older SDK headers: it is looked up at run time, and naming is skipped
  // where it is absent.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  // Thread names are ASCII here; widening byte by byte is enough.
  const std::wstring wide(name.begin(), name.end());
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace velgora
