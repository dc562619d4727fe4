#include "comun/comun.h"

// The portable part; the platform's own is in comun_posix.cpp and comun_windows.cpp,
// the data folder in datos.cpp.

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tresol::pruebas {

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  // Tests may leave read-only folders behind: give rights back first.
  for (auto it = fs::recursive_directory_iterator(ruta_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
#ifdef _WIN32
    // A read-only file cannot be deleted on Windows.
    else
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
#endif
  }
  fs::remove_all(ruta_, ec);
}

fs::path escribir(const fs::path& ruta, const std::string& contenido) {
  if (ruta.has_parent_path()) fs::create_directories(ruta.parent_path());
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
  return ruta;
}

std::string leer(const fs::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool en_ci() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

// The build wrote these as Unix paths (a cross build too).
fs::path carpeta_peers() { return ruta_de_unix(TRESOL_PRUEBAS_PEERS); }
fs::path carpeta_npm() { return ruta_de_unix(TRESOL_PRUEBAS_NPM); }
fs::path carpeta_stubs() { return ruta_de_unix(TRESOL_PRUEBAS_STUBS); }

}  // namespace tresol::pruebas
