#include "server/ajustes.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/ajustes.h"
#include "base/db.h"
#include "base/rutas.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "server/errores.h"
#include "servicios/actualizar.h"
#include "servicios/notificar.h"

namespace fs = std::filesystem;

namespace tresol::server {

namespace {

const char* const CLAVE_SMTP = "smtp_clave";

}  // namespace

// ---------------------------------------------------------------------------
// Settings

Json ajustes_publicos() {
  Json aj = base::ajustes();
  const bool guardada = aj.contains(CLAVE_SMTP) && verdadero(aj[CLAVE_SMTP]);
  aj[CLAVE_SMTP] = "";
  aj["smtp_clave_guardada"] = guardada;
  aj["inicio_windows"] = _inicio_windows();
  return aj;
}

Json guardar_ajustes(const Json& d) {
  const Json& defectos = base::AJUSTES_POR_DEFECTO();
  std::vector<std::pair<std::string, Json>> pares;
  if (d.is_object()) {
    for (const auto& [clave, valor] : d.items()) {
      if (!defectos.contains(clave)) continue;
      if (clave == CLAVE_SMTP) {
        // Left empty, the stored password stays.
        if (!verdadero(valor)) continue;
        if (!valor.is_string()) throw ErrorApi("La contraseña del correo tiene que ser un texto.");
        pares.emplace_back(clave, base::cifrar(valor.get<std::string>()));
      } else {
        pares.emplace_back(clave, valor);
      }
    }
  }
  base::Transaccion t;
  for (const auto& [clave, valor] : pares) base::guardar_ajuste(clave, valor);
  t.confirmar();
  return ajustes_publicos();
}

// ---------------------------------------------------------------------------
// Start with the system

namespace {

// The Exec rules of desktop entries: every argument in double quotes, with
// `"`, `` ` ``, `$` and `\` escaped; "%" doubled (field codes); then the
// value's own escaping doubles every backslash again.
std::string argumento_exec(const std::string& arg) {
  std::string r = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$') r += "\\\\";
    if (c == '\\') r += "\\\\\\";
    if (c == '%') r += '%';
    r += c;
  }
  return r + '"';
}

bool tiene_control(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

std::optional<fs::path> casa() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path ejecutable_propio() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) p = base::rutas().aqui / "tresol";
  return p;
}

// A failure of the autostart entry, naming it.
base::ErrorSO error_inicio(int codigo, const fs::path& ruta) {
  return base::ErrorSO(base::tipo_de_errno(codigo), codigo,
                       "No se ha podido cambiar el arranque con el sistema (" + ruta.string() +
                           "): " + base::texto_errno(codigo),
                       ruta.string());
}

// Writes the whole text under a temporary name beside `fichero`, then renames
// it over the old one, so the entry is never half-written.
void escribir_entero(const fs::path& fichero, const std::string& texto) {
  const fs::path temporal = fichero.parent_path() / (fichero.filename().string() + ".tmp-" + std::to_string(::getpid()));
  const int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw error_inicio(errno, temporal);
  size_t hecho = 0;
  while (hecho < texto.size()) {
    const ssize_t w = ::write(fd, texto.data() + hecho, texto.size() - hecho);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int e = w < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temporal.c_str());
      throw error_inicio(e, temporal);
    }
    hecho += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(temporal.c_str());
    throw error_inicio(e, temporal);
  }
  if (::rename(temporal.c_str(), fichero.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporal.c_str());
    throw error_inicio(e, fichero);
  }
}

}  // namespace

fs::path fichero_inicio() {
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute()) {
    config = x;
  } else if (const auto h = casa()) {
    config = *h / ".config";
  } else {
    throw base::ErrorSO(base::TipoErrorSO::no_encontrado, ENOENT,
                        "No se encuentra la carpeta personal del usuario para el arranque con el sistema.");
  }
  return config / "autostart" / "tresol.desktop";
}

std::string entrada_inicio(const fs::path& ejecutable, const std::optional<fs::path>& datos) {
  std::vector<std::string> args{"/usr/bin/env", "TRESOL_SIN_NAVEGADOR=1"};
  if (datos) args.push_back("TRESOL_DATOS=" + datos->string());
  args.push_back(ejecutable.string());
  std::string exec;
  for (const auto& a : args) {
    // A line break cannot stand in an entry's value.
    if (tiene_control(a))
      throw base::ErrorSO(base::TipoErrorSO::otro, EINVAL,
                          "La ruta " + a + " no se puede usar para arrancar con el sistema.", a);
    if (!exec.empty()) exec += ' ';
    exec += argumento_exec(a);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tresol\n"
         "Comment=Copias de seguridad de Tresol en segundo plano\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool inicio_con_sistema(std::optional<bool> valor, const fs::path& fichero, const std::string& entrada) {
  std::error_code ec;
  if (valor == true) {
    fs::create_directories(fichero.parent_path(), ec);
    if (ec) throw error_inicio(ec.value(), fichero.parent_path());
    escribir_entero(fichero, entrada);
  } else if (valor == false) {
    fs::remove(fichero, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw error_inicio(ec.value(), fichero);
  }
  const bool existe = fs::exists(fs::symlink_status(fichero, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) throw error_inicio(ec.value(), fichero);
  return existe;
}

bool _inicio_windows(std::optional<bool> valor) {
  std::optional<fs::path> datos;
  // A program started on a data folder of its own starts on it again.
  if (const char* d = std::getenv("TRESOL_DATOS"); d && *d) datos = base::rutas().DATOS;
  const fs::path fichero = fichero_inicio();
  return inicio_con_sistema(valor, fichero, valor == true ? entrada_inicio(ejecutable_propio(), datos) : "");
}

// ---------------------------------------------------------------------------
// News of a new version

namespace {

const char* const VERSION_CONOCIDA = "version_conocida";
const char* const NOVEDADES_PENDIENTES = "novedades_pendientes";

// The notes of the news file when it names `actual`; the file is removed once
// read. A file that cannot be read or is not JSON stays, and gives no notes.
std::string notas_del_fichero(const fs::path& fichero, const std::string& actual) {
  std::ifstream f(fichero, std::ios::binary);
  if (!f) return "";
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return "";
  f.close();
  const Json datos = json_leer(texto);
  if (datos.is_discarded()) return "";
  if (!datos.is_object()) throw std::runtime_error("El fichero " + fichero.string() + " no tiene la forma de unas novedades.");
  std::string notas;
  if (datos.value("version", Json()) == Json(actual)) {
    const Json n = datos.value("notas", Json(""));
    if (n.is_string()) notas = n.get<std::string>();
  }
  std::error_code ec;
  fs::remove(fichero, ec);
  return notas;
}

}  // namespace

EntornoNovedades entorno_novedades() {
  EntornoNovedades e;
  e.comprobar = [] { return servicios::actualizar::comprobacion_json(servicios::actualizar::comprobar(true)); };
  e.en_segundo_plano = [](std::function<void()> tarea) { std::thread(std::move(tarea)).detach(); };
  return e;
}

void _version_nueva() { _version_nueva(entorno_novedades()); }

void _version_nueva(const EntornoNovedades& entorno) {
  const Json aj = base::ajustes();
  const std::string actual = base::version();
  const Json conocida = aj.value(VERSION_CONOCIDA, Json());
  if (conocida == Json(actual)) return;
  base::guardar_ajuste(VERSION_CONOCIDA, actual);
  // A fresh installation gets its welcome, not news.
  if (!verdadero(conocida) && !verdadero(aj.value("bienvenida_vista", Json()))) return;

  const std::string notas = notas_del_fichero(base::rutas().DATOS / "novedades.json", actual);
  base::guardar_ajuste(NOVEDADES_PENDIENTES,
                       Json{{"version", actual}, {"de", verdadero(conocida) ? conocida : Json("")}, {"notas", notas}});
  if (notas.empty()) {
    auto comprobar = entorno.comprobar;
    entorno.en_segundo_plano([actual, comprobar] { pedir(actual, comprobar); });
  }
  servicios::avisar("Tresol se ha actualizado", "Ya tienes la versión " + actual + ".", "ok", true);
}

void pedir(const std::string& actual, const std::function<Json()>& comprobar) {
  try {
    const Json publicada = comprobar();
    Json pendientes = base::ajuste(NOVEDADES_PENDIENTES);
    if (!pendientes.is_object()) pendientes = Json::object();
    if (publicada.value("ultima", Json()) == Json(actual) && pendientes.value("version", Json()) == Json(actual) &&
        !verdadero(pendientes.value("notas", Json()))) {
      const Json notas = publicada.value("notas", Json(""));
      pendientes["notas"] = notas.is_null() ? Json("") : notas;
      base::guardar_ajuste(NOVEDADES_PENDIENTES, pendientes);
    }
  } catch (...) {
    // Without the feed the news simply keep no notes.
  }
}

}  // namespace tresol::server
