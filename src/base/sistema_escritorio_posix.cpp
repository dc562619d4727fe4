// Computer name, the user's folders, administrator rights, and opening
// folders and addresses on the desktop.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/sistema.h"
#include "base/sistema_interno.h"

namespace tresol::base {

namespace {

namespace fs = std::filesystem;

std::string variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? v : "";
}

fs::path carpeta_personal() {
  const std::string casa = variable("HOME");
  if (!casa.empty()) return casa;
  struct passwd pw {};
  struct passwd* resultado = nullptr;
  std::vector<char> memoria(16384);
  if (::getpwuid_r(::getuid(), &pw, memoria.data(), memoria.size(), &resultado) == 0 && resultado &&
      resultado->pw_dir)
    return resultado->pw_dir;
  return {};
}

struct CarpetaConocida {
  const char* clave;
  const char* xdg;          // XDG_<xdg>_DIR in user-dirs.dirs
  const char* por_defecto;  // under the home folder when the file does not say
};

constexpr CarpetaConocida CARPETAS[] = {
    {"Escritorio", "DESKTOP", "Desktop"}, {"Documentos", "DOCUMENTS", "Documents"},
    {"Imágenes", "PICTURES", "Pictures"}, {"Música", "MUSIC", "Music"},
    {"Vídeos", "VIDEOS", "Videos"},       {"Descargas", "DOWNLOAD", "Downloads"},
};

// The value of a line XDG_X_DIR="…": "$HOME/…" or an absolute path, in
// double quotes with backslash escapes. Anything else is not a folder.
std::optional<fs::path> valor_xdg(const std::string& crudo, const fs::path& casa) {
  if (crudo.size() < 2 || crudo.front() != '"' || crudo.back() != '"') return std::nullopt;
  std::string v;
  for (std::size_t i = 1; i + 1 < crudo.size(); ++i) {
    if (crudo[i] == '\\' && i + 2 < crudo.size()) ++i;
    v += crudo[i];
  }
  if (v == "$HOME") return casa;
  if (v.rfind("$HOME/", 0) == 0) return casa / v.substr(6);
  if (!v.empty() && v[0] == '/') return fs::path(v);
  return std::nullopt;
}

fs::path sin_barra_final(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string nombre_equipo() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return nombre_equipo_de(variable("COMPUTERNAME"), host);
}

Json carpetas_usuario_en(const fs::path& casa, const fs::path& config) {
  std::map<std::string, std::string> lineas;
  if (const auto texto = interno::leer_texto(config / "user-dirs.dirs")) {
    std::istringstream s(*texto);
    std::string linea;
    while (std::getline(s, linea)) {
      linea = interno::recortar(linea);
      if (linea.empty() || linea[0] == '#') continue;
      const auto igual = linea.find('=');
      if (igual == std::string::npos) continue;
      lineas[interno::recortar(linea.substr(0, igual))] = interno::recortar(linea.substr(igual + 1));
    }
  }
  Json r = Json::object();
  if (casa.empty()) return r;
  const fs::path casa_normal = sin_barra_final(casa);
  for (const auto& c : CARPETAS) {
    std::optional<fs::path> ruta;
    const auto it = lineas.find(std::string("XDG_") + c.xdg + "_DIR");
    if (it != lineas.end())
      ruta = valor_xdg(it->second, casa_normal);
    else
      ruta = casa_normal / c.por_defecto;
    if (!ruta) continue;
    const fs::path p = sin_barra_final(*ruta);
    // A folder set to the home folder itself is how the user turns it off.
    if (p == casa_normal) continue;
    std::error_code ec;
    if (fs::is_directory(p, ec)) r[c.clave] = p.string();
  }
  return r;
}

Json carpetas_usuario() {
  const fs::path casa = carpeta_personal();
  fs::path config = variable("XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) config = casa / ".config";
  return carpetas_usuario_en(casa, config);
}

bool proceso_elevado() { return ::geteuid() == 0; }

void abrir_explorador(const fs::path& ruta) {
  if (ruta.empty()) return;
  std::error_code ec;
  // Folders only: handing a file to the desktop's default action would run
  // whatever program the file names.
  if (!fs::is_directory(ruta, ec)) return;
  fs::path absoluta = fs::absolute(ruta, ec);
  if (ec) return;
  const int r = interno::lanzar({"xdg-open", sin_barra_final(absoluta).string()});
  if (r == ENOENT)
    throw ErrorSO(tipo_de_errno(r), r, "No se ha podido abrir la carpeta: falta el programa xdg-open.",
                  ruta.string());
  if (r != 0)
    throw ErrorSO(tipo_de_errno(r), r, "No se ha podido abrir la carpeta: " + texto_errno(r),
                  ruta.string());
}

void abrir_url(const std::string& url) {
  if (!direccion_admitida(url)) return;
  try {
    interno::lanzar({"xdg-open", url});
  } catch (...) {
    // Whether it opened is not reported.
  }
}

}  // namespace tresol::base
