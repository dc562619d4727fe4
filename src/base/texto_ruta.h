#pragma once
// Paths travel as UTF-8 text everywhere in the program. std::filesystem reads a plain
// std::string in the narrow code page on Windows, so every conversion between the two
// goes through these: UTF-8 on every platform.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tresol::base {

inline std::filesystem::path ruta_de(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string texto_de(const std::filesystem::path& ruta) {
  const std::u8string u = ruta.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

#ifdef _WIN32
// UTF-8 <-> UTF-16 for the wide Windows calls. Invalid input is replaced, never thrown.
std::wstring ancho(std::string_view utf8);
std::string estrecho(std::wstring_view utf16);

// An environment variable as the system keeps it (UTF-16, names without regard to
// case), as UTF-8; nothing when it is not set. The C runtime's copy is not used: it
// misses what SetEnvironmentVariableW set.
std::optional<std::string> variable_windows(const std::string& nombre);
#endif

}  // namespace tresol::base
