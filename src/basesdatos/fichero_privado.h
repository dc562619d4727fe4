#pragma once
// Files that only this user may read: the option files with a password, and
// dumps of whole databases while they wait to be stored.
#include <filesystem>
#include <string_view>

namespace tresol::basesdatos {

// Creates a new empty file in `carpeta` named prefijo + random characters +
// extension, exclusively (never an existing file or link), readable and
// writable by the current user only: mode 0600 on POSIX, on Windows a
// protected access list that names the current user alone.
std::filesystem::path crear_fichero_privado(const std::filesystem::path& carpeta, std::string_view prefijo,
                                            std::string_view extension);

// Writes `texto` over the existing file made by crear_fichero_privado, never
// through a link, keeping its rights.
void escribir_fichero_privado(const std::filesystem::path& ruta, std::string_view texto);

}  // namespace tresol::basesdatos
