#include "base/rutas.h"

#include <fstream>
#include <stdexcept>

#include "base/rutas_interno.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"

#ifndef TRESOL_URL_WEB
#define TRESOL_URL_WEB "https://www.tresol.es"
#endif

namespace fs = std::filesystem;

namespace tresol::base {

namespace {

std::optional<Rutas>& _rutas() {
  static std::optional<Rutas> valor;
  return valor;
}

std::string sin_barras_finales(std::string texto) {
  while (!texto.empty() && texto.back() == '/') texto.pop_back();
  return texto;
}

bool no_vacia(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

EntornoRutas entorno_del_proceso(const char* argumento0) {
  EntornoRutas e;
  e.variable = interno::variable_del_proceso;
  std::error_code ec;
  e.actual = fs::current_path(ec);
  e.casa = interno::casa_del_proceso();
  e.argumento0 = argumento0 ? argumento0 : "";
  e.ejecutable = interno::ejecutable_del_proceso();
  if (e.ejecutable.empty()) {
    fs::path p = ruta_de(e.argumento0);
    e.ejecutable = (p.is_relative() ? e.actual / p : p).lexically_normal();
  }
  e.es_carpeta = [](const fs::path& p) {
    std::error_code ec2;
    return fs::is_directory(p, ec2);
  };
  return e;
}

Rutas calcular_rutas(const EntornoRutas& e) {
  Rutas r;
  r.aqui = e.ejecutable.parent_path();
  bool fuente = false;
  try {
    fuente = e.es_carpeta(r.aqui / "static");
  } catch (...) {
    fuente = false;
  }
  if (fuente) {
    r.APP = r.aqui;
  } else {
    // Here the program's own file, not the name it was started by: a copy
    // started through PATH or a link finds its app folder as well.
    fs::path inicio = !ES_WINDOWS && !e.ejecutable.empty() ? e.ejecutable : ruta_de(e.argumento0);
    if (inicio.is_relative()) inicio = e.actual / inicio;
    r.APP = inicio.lexically_normal().parent_path().parent_path() / "app";
  }
  r.RAIZ = r.APP.parent_path();
  r.STATIC = r.APP / "static";

  const auto datos = e.variable("TRESOL_DATOS");
  const auto local = e.variable("LOCALAPPDATA");
  if (no_vacia(datos)) {
    fs::path p = ruta_de(*datos);
    if (p.is_relative()) p = e.actual / p;
    r.DATOS = p.lexically_normal();
    // "a/b/" normalises to "a/b/"; the folder itself has no trailing separator.
    if (r.DATOS.has_parent_path() && !r.DATOS.has_filename() && r.DATOS != r.DATOS.root_path())
      r.DATOS = r.DATOS.parent_path();
  } else if (no_vacia(local)) {
    r.DATOS = ruta_de(*local) / "Tresol";
  } else {
    r.DATOS = e.casa / ".tresol";
  }
  r.TEMPORAL = r.DATOS / "temporal";
  r.BD = r.DATOS / "tresol.db";
  r.REGISTRO = r.DATOS / "registro.log";

  const auto web = e.variable("TRESOL_WEB");
  r.URL_WEB = sin_barras_finales(web ? *web : std::string(TRESOL_URL_WEB));
  r.URL_DESCARGAS = r.URL_WEB + "/descargas/";
  return r;
}

namespace {

[[noreturn]] void no_se_puede(const char* que, const fs::path& carpeta, const std::error_code& ec) {
  TipoErrorSO tipo = tipo_de_errno(ec.value());
  std::string razon;
#ifdef _WIN32
  if (ec.category() == std::system_category()) {
    tipo = tipo_de_error_windows(static_cast<unsigned long>(ec.value()));
    razon = texto_error_windows(static_cast<unsigned long>(ec.value()));
  }
#endif
  if (razon.empty()) razon = texto_errno(ec.value());
  const std::string ruta = texto_de(carpeta);
  throw ErrorSO(tipo, ec.value(), que + ruta + ": " + razon, ruta);
}

}  // namespace

void crear_carpetas(const Rutas& r) {
  for (const fs::path& carpeta : {r.DATOS, r.TEMPORAL}) {
    std::error_code ec;
    const bool existia = fs::is_directory(carpeta, ec);
    fs::create_directories(carpeta, ec);
    if (ec) no_se_puede("No se puede crear la carpeta ", carpeta, ec);
    // On Windows the folder takes the user's own rights from its parent.
    if (ES_WINDOWS) continue;
    if (!existia) {
      fs::permissions(carpeta, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) no_se_puede("No se puede hacer privada la carpeta ", carpeta, ec);
      continue;
    }
    // The store, the log and the temporary copies are the user's alone, also
    // in a folder found open to others. A folder of another user cannot be
    // changed, and is left as it is.
    const fs::perms otros = fs::perms::group_all | fs::perms::others_all;
    if ((fs::status(carpeta, ec).permissions() & otros) != fs::perms::none) {
      fs::permissions(carpeta, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
  }
}

const Rutas& fijar_rutas(const Rutas& r) {
  crear_carpetas(r);
  _rutas() = r;
  return *_rutas();
}

const Rutas& inicializar_rutas(const char* argumento0) {
  return fijar_rutas(calcular_rutas(entorno_del_proceso(argumento0)));
}

const Rutas& rutas() {
  if (!_rutas()) throw std::logic_error("rutas() antes de inicializar_rutas()");
  return *_rutas();
}

std::string version_en(const fs::path& app) {
  std::ifstream f(app / "VERSION", std::ios::binary);
  if (!f) return "0.0.0";
  // Read through the stream itself, so that a failed read (a folder named
  // VERSION opens but cannot be read) marks it bad.
  std::string t;
  char trozo[4096];
  while (f.read(trozo, sizeof trozo) || f.gcount() > 0) {
    t.append(trozo, static_cast<std::size_t>(f.gcount()));
    if (!f) break;
  }
  if (f.bad()) return "0.0.0";
  const char* blancos = " \t\r\n\v\f";
  const auto ini = t.find_first_not_of(blancos);
  if (ini == std::string::npos) return "";
  const auto fin = t.find_last_not_of(blancos);
  return t.substr(ini, fin - ini + 1);
}

std::string version() { return version_en(rutas().APP); }

}  // namespace tresol::base
