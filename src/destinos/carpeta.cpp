#include "destinos/carpeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "base/sistema.h"

namespace tresol::destinos {

namespace fs = std::filesystem;
using base::error_so;

namespace {

constexpr const char* PRUEBA = ".tresol-prueba";
constexpr const char* TEMPORAL = ".tresol-tmp";

std::string recortar(std::string_view s) {
  const char* blancos = " \t\r\n\f\v";
  const auto i = s.find_first_not_of(blancos);
  if (i == std::string_view::npos) return {};
  return std::string(s.substr(i, s.find_last_not_of(blancos) - i + 1));
}

// A descriptor closed when it goes out of scope; cerrar() reports the close.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& otro) noexcept : fd_(otro.fd_) { otro.fd_ = -1; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }
  void cerrar(const fs::path& ruta) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw error_so(errno, ruta.string());
  }

 private:
  int fd_;
};

Descriptor abrir(const fs::path& ruta, int banderas, mode_t modo = 0) {
  int fd;
  do fd = ::open(ruta.c_str(), banderas | O_CLOEXEC, modo);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw error_so(errno, ruta.string());
  return Descriptor(fd);
}

// A source that is a regular file; a folder fails here rather than after the
// target has been created or truncated.
Descriptor abrir_origen(const fs::path& ruta) {
  Descriptor d = abrir(ruta, O_RDONLY);
  struct stat st {};
  if (::fstat(d.fd(), &st) != 0) throw error_so(errno, ruta.string());
  if (S_ISDIR(st.st_mode)) throw error_so(EISDIR, ruta.string());
  return d;
}

// Copies the rest of `de` into `a`: in the kernel where it can, else through
// a buffer.
void copiar(int de, const fs::path& ruta_de, int a, const fs::path& ruta_a) {
  bool en_nucleo = true;
  std::vector<char> bufer;
  for (;;) {
    if (en_nucleo) {
      const ssize_t n = ::copy_file_range(de, nullptr, a, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        throw error_so(errno, (errno == EFBIG || errno == ENOSPC || errno == EDQUOT ? ruta_a
                                                                                    : ruta_de)
                                  .string());
      en_nucleo = false;
      bufer.resize(1 << 20);
    }
    const ssize_t n = ::read(de, bufer.data(), bufer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error_so(errno, ruta_de.string());
    }
    if (n == 0) return;
    for (ssize_t hecho = 0; hecho < n;) {
      const ssize_t w = ::write(a, bufer.data() + hecho, static_cast<size_t>(n - hecho));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw error_so(errno, ruta_a.string());
      }
      hecho += w;
    }
  }
}

bool es_carpeta(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Opens a new file at `ruta` for writing, replacing what is there. The old
// entry is removed first, so a link planted at that name is replaced, never
// followed.
Descriptor abrir_nuevo(const fs::path& ruta) {
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) throw error_so(errno, ruta.string());
  return abrir(ruta, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

void crear_carpetas(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // Another object may have made it meanwhile: only a missing folder fails.
  if (ec && !es_carpeta(p)) throw error_so(ec, p.string());
}

}  // namespace

std::string texto_espacio(uint64_t total, uint64_t libre) {
  auto gib = [](uint64_t bytes) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, static_cast<double>(bytes) / 1073741824.0,
                                 std::chars_format::fixed, 1);
    return std::string(b, r.ptr);
  };
  return "Se puede escribir. Libre: " + gib(libre) + " GB de " + gib(total) + " GB.";
}

std::string parte_unidad(std::string_view r) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (r.size() >= 2 && sep(r[0]) && sep(r[1]) && (r.size() == 2 || !sep(r[2]))) {
    // \\server\share: up to the separator after the share.
    const auto fin_servidor = r.find_first_of("\\/", 2);
    if (fin_servidor == std::string_view::npos || fin_servidor == 2) return {};
    const auto fin_recurso = r.find_first_of("\\/", fin_servidor + 1);
    if (fin_recurso == fin_servidor + 1) return {};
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

fs::path Local::_ruta(const std::string& rel) const {
  fs::path p = raiz_;
  for (auto& parte : partes_ruta(rel)) p /= parte;
  return p;
}

// The drive of the root and whether it is there now. On Windows the drive part
// followed by a backslash must exist. Here the mounted drive that holds the
// path must be connected: the mount point of an unplugged disk may still be
// a folder, on the system disk, where copies must not land.
static std::pair<std::string, bool> unidad(const std::string& raiz) {
  if constexpr (base::ES_WINDOWS) {
    std::string u = parte_unidad(raiz);
    return {u, u.empty() || existe(u + "\\")};
  } else {
    base::UnidadDeRuta u = base::unidad_de(raiz);
    return {u.unidad, u.conectada};
  }
}

std::string Local::probar() {
  const bool hay_carpeta = es_carpeta(raiz_);
  if (!base::ES_WINDOWS || !hay_carpeta) {
    auto [u, conectada] = unidad(raiz_);
    if (!conectada) throw ErrorDestino("La unidad " + u + " no está conectada.");
  }
  if (!hay_carpeta) crear_carpetas(raiz_);
  const fs::path prueba = fs::path(raiz_) / PRUEBA;
  {
    Descriptor d = abrir_nuevo(prueba);
    errno = 0;
    if (::write(d.fd(), "ok", 2) != 2) throw error_so(errno ? errno : EIO, prueba.string());
    d.cerrar(prueba);
  }
  if (::unlink(prueba.c_str()) != 0) throw error_so(errno, prueba.string());
  const base::Espacio e = base::espacio(raiz_);
  return texto_espacio(e.total, e.libre);
}

bool Local::disponible() {
  try {
    if constexpr (base::ES_WINDOWS) return es_carpeta(raiz_) || unidad(raiz_).second;
    return unidad(raiz_).second;
  } catch (...) {
    return false;
  }
}

void Local::_subir(const fs::path& local, const std::string& rel, std::optional<double> mtime) {
  const fs::path destino = base::ruta_larga(_ruta(rel));
  crear_carpetas(destino.parent_path());
  fs::path temporal = destino;
  temporal += TEMPORAL;

  Descriptor origen = abrir_origen(local);
  Descriptor copia = abrir_nuevo(temporal);
  copiar(origen.fd(), local, copia.fd(), temporal);
  if (mtime && *mtime != 0) {
    double s = std::floor(*mtime);
    long ns = std::lround((*mtime - s) * 1e9);
    if (ns >= 1000000000L) {
      s += 1;
      ns -= 1000000000L;
    }
    const timespec t{static_cast<time_t>(s), ns};
    const timespec tiempos[2] = {t, t};
    if (::futimens(copia.fd(), tiempos) != 0) throw error_so(errno, temporal.string());
  }
  // On disk before it takes the object's name: after a power cut or an
  // unplugged disk the name must not hold an empty or partial file.
  if (::fsync(copia.fd()) != 0) throw error_so(errno, temporal.string());
  copia.cerrar(temporal);
  if (::rename(temporal.c_str(), destino.c_str()) != 0) throw error_so(errno, destino.string());
}

void Local::_descargar(const std::string& rel, const fs::path& local) {
  const fs::path objeto = base::ruta_larga(_ruta(rel));
  Descriptor origen = abrir_origen(objeto);
  Descriptor copia = abrir(local, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  copiar(origen.fd(), objeto, copia.fd(), local);
  copia.cerrar(local);
}

void Local::_borrar(const std::string& rel) {
  const fs::path objeto = base::ruta_larga(_ruta(rel));
  // A missing file, or a missing folder on its way, is no error.
  if (::unlink(objeto.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    throw error_so(errno, objeto.string());
}

}  // namespace tresol::destinos
