/*
 * Converts text between UTF-8 and UTF-16 with the Win32 calls, run once for the length and once to
 * fill a string of exactly that size, and reads environment variables through both conversions.
 */
#include "base/texto_ruta.h"

#include <windows.h>

namespace tresol::base {

std::wstring ancho(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring r(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), r.data(), n);
  return r;
}

std::string estrecho(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string r(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), r.data(), n, nullptr,
                      nullptr);
  return r;
}

std::optional<std::string> variable_windows(const std::string& nombre) {
  const std::wstring n = ancho(nombre);
  std::wstring valor(256, L'\0');
  // Another thread may lengthen the value between two calls, so the loop runs until it fits.
  for (;;) {
    // An empty value also returns 0, so a stale ERROR_ENVVAR_NOT_FOUND would make a set variable
    // look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD r = GetEnvironmentVariableW(n.c_str(), valor.data(), static_cast<DWORD>(valor.size()));
    if (r == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (r < valor.size()) return estrecho(std::wstring_view(valor.data(), r));
    valor.resize(r);  // r counts the terminating zero here
  }
}

}  // namespace tresol::base
