/*
 * Backs the folder destination: it turns a configured root and a relative object name into a real
 * path, then leaves the reading, writing and deleting to the `ficheros` functions. The constructor
 * settles the root once, and each transfer joins the checked parts of the name to it. Two pieces
 * of state link successive uploads: the folder last made ready, and a file system handle that
 * `asegurar` later flushes through. Before touching the disk, `probar` and `disponible` ask
 * whether the drive is connected.
 */
#include "destinos/carpeta.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "destinos/carpeta_ficheros.h"

namespace tresol::destinos {

namespace fs = std::filesystem;

namespace {

constexpr const char* PRUEBA = ".tresol-prueba";
constexpr const char* TEMPORAL = ".tresol-tmp";

// Inner blanks stay: " /mnt/mis copias\n" gives "/mnt/mis copias". Text made only of blanks gives
// an empty string, which the constructor refuses like a missing `ruta`.
std::string recortar(std::string_view s) {
  const char* blancos = " \t\r\n\f\v";
  const auto i = s.find_first_not_of(blancos);
  if (i == std::string_view::npos) return {};
  return std::string(s.substr(i, s.find_last_not_of(blancos) - i + 1));
}

// The error_code overload keeps a refused or failed query from throwing; it counts as "not a
// folder".
bool es_carpeta(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

[[maybe_unused]] bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string texto_espacio(uint64_t total, uint64_t libre) {
  auto gib = [](uint64_t bytes) {
    char b[64];
    // to_chars ignores the locale, so the decimal mark is a point everywhere: 1610612736 bytes
    // give "1.5". The largest uint64_t needs 13 characters, well within the buffer.
    const auto r = std::to_chars(b, b + sizeof b, static_cast<double>(bytes) / 1073741824.0,
                                 std::chars_format::fixed, 1);
    return std::string(b, r.ptr);
  };
  return "Se puede escribir. Libre: " + gib(libre) + " GB de " + gib(total) + " GB.";
}

std::string parte_unidad(std::string_view r) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // Two separators start a UNC path, but a third one right after them does not: "\\\\\\x" falls
  // through and gives an empty result.
  if (r.size() >= 2 && sep(r[0]) && sep(r[1]) && (r.size() == 2 || !sep(r[2]))) {
    // \\server\share: up to the separator after the share.
    const auto fin_servidor = r.find_first_of("\\/", 2);
    if (fin_servidor == std::string_view::npos || fin_servidor == 2) return {};
    const auto fin_recurso = r.find_first_of("\\/", fin_servidor + 1);
    if (fin_recurso == fin_servidor + 1) return {};
    // For \\NAS\copias\2024 the server ends at index 5 and the share at 12, so the first 12
    // characters, \\NAS\copias, are returned. With nothing after the share, npos takes the whole
    // text.
    return std::string(r.substr(0, fin_recurso));
  }
  if (r.size() >= 2 && r[1] == ':') return std::string(r.substr(0, 2));
  return {};
}

Local::Local(const Json& config, std::optional<int64_t>) {
  if (config.is_object())
    if (auto i = config.find("ruta"); i != config.end() && i->is_string())
      raiz_ = recortar(i->get<std::string>());
  if (raiz_.empty()) throw ErrorDestino("Falta la carpeta de destino.");
  // Here a network folder is a mounted path: //server/share names nothing.
  if (!base::ES_WINDOWS && (raiz_.starts_with("//") || raiz_.starts_with("\\\\")))
    throw ErrorDestino("La carpeta " + raiz_ +
                       " es una ruta de red: monta la carpeta de red en este equipo y elige la "
                       "carpeta donde está montada.");
}

bool parte_valida_en_windows(std::string_view parte) {
  // "\\" separates folders there: each piece between them must be a name.
  if (parte.starts_with('\\')) return false;  // from the root of the drive
  size_t i = 0;
  while (i <= parte.size()) {
    // min turns "no more backslashes" into the end of the text, so the last piece is checked too
    // and i then passes size(), ending the loop. "a\..\b" is cut into "a", ".." and "b" and
    // refused at the second.
    const size_t fin = std::min(parte.find('\\', i), parte.size());
    const std::string_view nombre = parte.substr(i, fin - i);
    if (nombre == "." || nombre == "..") return false;
    for (char c : nombre)
      if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
        return false;
    i = fin + 1;
  }
  return true;
}

// The base check runs first and on every platform; the Windows rules only add refusals to it.
void Local::comprobar(const std::string& rel) const {
  Destino::comprobar(rel);
  if constexpr (base::ES_WINDOWS) {
    for (const auto& parte : partes_ruta(rel)) {
      const fs::path p = base::ruta_de(parte);
      if (!parte_valida_en_windows(parte) || p.has_root_path() || p.is_absolute()) throw RutaNoValida(rel);
    }
  }
}

// Expects a name that `comprobar` has accepted: the parts are joined as they are, and on Windows
// one with a root of its own would replace the path built so far.
fs::path Local::_ruta(const std::string& rel) const {
  fs::path p = base::ruta_de(raiz_);
  for (auto& parte : partes_ruta(rel)) p /= base::ruta_de(parte);
  return p;
}

// The drive of the root and whether it is there now. On Windows the drive part
// followed by a backslash must exist. Here the mounted drive that holds the
// path must be connected: the mount point of an unplugged disk may still be
// a folder, on the system disk, where copies must not land.
static std::pair<std::string, bool> unidad(const std::string& raiz) {
  if constexpr (base::ES_WINDOWS) {
    std::string u = parte_unidad(raiz);
    return {u, u.empty() || existe(base::ruta_de(u + "\\"))};
  } else {
    base::UnidadDeRuta u = base::unidad_de(base::ruta_de(raiz));
    return {u.unidad, u.conectada};
  }
}

std::string Local::probar() {
  const fs::path raiz = base::ruta_de(raiz_);
  const bool hay_carpeta = es_carpeta(raiz);
  // On Windows an existing folder is proof enough that its drive is there. Elsewhere the drive is
  // checked even then, and always before any folder is created, or the probe could succeed on the
  // wrong disk.
  if (!base::ES_WINDOWS || !hay_carpeta) {
    auto [u, conectada] = unidad(raiz_);
    if (!conectada) throw ErrorDestino("La unidad " + u + " no está conectada.");
  }
  if (!hay_carpeta) ficheros::crear_carpetas(raiz);
  ficheros::probar_escritura(raiz / PRUEBA);
  const base::Espacio e = base::espacio(raiz);
  return texto_espacio(e.total, e.libre);
}

std::optional<uint64_t> Local::volumen_raiz() const {
  try {
    return ficheros::volumen(base::ruta_de(raiz_));
  } catch (...) {
    return std::nullopt;
  }
}

bool Local::disponible() {
  try {
    if constexpr (base::ES_WINDOWS) return es_carpeta(base::ruta_de(raiz_)) || unidad(raiz_).second;
    return unidad(raiz_).second;
  } catch (...) {
    return false;
  }
}

void Local::_subir(const fs::path& local, const std::string& rel, std::optional<double> mtime) {
  const fs::path destino = base::ruta_larga(_ruta(rel));
  // The remembered folder is cleared before the new one is created, so if creation throws, the
  // next upload tries again instead of trusting a folder that may not exist.
  if (destino.parent_path() != ultima_carpeta_) {
    ultima_carpeta_.clear();
    ficheros::crear_carpetas(destino.parent_path());
    ultima_carpeta_ = destino.parent_path();
  }
  // Must come before the write: a handle opened afterwards would not report a write error that had
  // already happened.
  if constexpr (!base::ES_WINDOWS) sistema();
  fs::path temporal = destino;
  temporal += TEMPORAL;
  ficheros::subir(local, temporal, destino, mtime);
}

Local::~Local() { ficheros::cerrar_sistema(sistema_); }

intptr_t Local::sistema() {
  // Opened once and kept until the destructor. On Windows `abrir_sistema` returns -1, so the field
  // stays negative and each call merely asks again.
  if (sistema_ < 0) sistema_ = ficheros::abrir_sistema(base::ruta_larga(base::ruta_de(raiz_)));
  return sistema_;
}

void Local::asegurar() { ficheros::asegurar(sistema(), base::ruta_de(raiz_)); }

void Local::_descargar(const std::string& rel, const fs::path& local) {
  ficheros::descargar(base::ruta_larga(_ruta(rel)), local);
}

bool Local::ignora_mayusculas(const std::string& rel_carpeta) {
  // Empty text or slashes alone mean the root itself. `comprobar` would refuse such a name for
  // having no parts, so it is skipped there.
  const bool raiz = rel_carpeta.find_first_not_of('/') == std::string::npos;
  if (!raiz) comprobar(rel_carpeta);
  return ficheros::pliega_mayusculas(base::ruta_larga(raiz ? base::ruta_de(raiz_) : _ruta(rel_carpeta)));
}

void Local::_borrar(const std::string& rel) { ficheros::borrar(base::ruta_larga(_ruta(rel))); }

}  // namespace tresol::destinos
