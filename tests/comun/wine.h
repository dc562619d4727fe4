#pragma once
// Wine runs the Windows test programs here; where it does not behave as Windows does,
// a test says so and is skipped only under Wine.
#ifdef _WIN32
#include <windows.h>
#endif

namespace tresol::pruebas {

inline bool bajo_wine() {
#ifdef _WIN32
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
#else
  return false;
#endif
}

}  // namespace tresol::pruebas
