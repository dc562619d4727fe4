#include "destinos/carpeta_ficheros.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "base/descriptor.h"
#include "base/sistema.h"

namespace tresol::destinos::ficheros {

namespace fs = std::filesystem;
using base::Descriptor;
using base::error_so;

namespace {

Descriptor abrir(const fs::path& ruta, int banderas, mode_t modo = 0) {
  int fd;
  do fd = ::open(ruta.c_str(), banderas | O_CLOEXEC, modo);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw error_so(errno, ruta.string());
  return Descriptor(fd);
}

// A source that is a regular file; a folder fails here rather than after the
// target has been created or truncated. Its access time is left alone where
// the system allows it (our own files: each change is an inode write).
Descriptor abrir_origen(const fs::path& ruta) {
  int fd;
  do fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno != EPERM) throw error_so(errno, ruta.string());
  Descriptor d = fd >= 0 ? Descriptor(fd) : abrir(ruta, O_RDONLY);
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) throw error_so(errno, ruta.string());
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

// Opens a new file at `ruta` for writing, replacing what is there. An entry
// found there is removed first, so a link planted at that name is replaced,
// never followed. Owner-only, like every folder made here: a backup must not make a
// private file readable by whoever can read the backup disk.
Descriptor abrir_nuevo(const fs::path& ruta) {
  const int banderas = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd;
  do fd = ::open(ruta.c_str(), banderas, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Descriptor(fd);  // the usual case: nothing was there
  if (errno != EEXIST) throw error_so(errno, ruta.string());
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) throw error_so(errno, ruta.string());
  return abrir(ruta, banderas & ~O_CLOEXEC, 0600);
}

}  // namespace

void crear_carpetas(const fs::path& p) {
  if (es_carpeta(p)) return;
  const fs::path padre = p.parent_path();
  if (!padre.empty() && padre != p) crear_carpetas(padre);
  // Another object may have made it meanwhile: only a missing folder fails.
  if (::mkdir(p.c_str(), 0700) != 0 && !es_carpeta(p)) throw error_so(errno, p.string());
}

void probar_escritura(const fs::path& prueba) {
  {
    Descriptor d = abrir_nuevo(prueba);
    errno = 0;
    if (::write(d.get(), "ok", 2) != 2) throw error_so(errno ? errno : EIO, prueba.string());
    d.cerrar(prueba.string());
  }
  if (::unlink(prueba.c_str()) != 0) throw error_so(errno, prueba.string());
}

void subir(const fs::path& local, const fs::path& temporal, const fs::path& destino,
           std::optional<double> mtime) {
  Descriptor origen = abrir_origen(local);
  Descriptor copia = abrir_nuevo(temporal);
  copiar(origen.get(), local, copia.get(), temporal);
  if (mtime && *mtime != 0) {
    double s = std::floor(*mtime);
    long ns = std::lround((*mtime - s) * 1e9);
    if (ns >= 1000000000L) {
      s += 1;
      ns -= 1000000000L;
    }
    const timespec t{static_cast<time_t>(s), ns};
    const timespec tiempos[2] = {t, t};
    if (::futimens(copia.get(), tiempos) != 0) throw error_so(errno, temporal.string());
  }
  // Not flushed here: one flush of the whole file system (asegurar) costs
  // about what one flush of a file does, and the caller records the object
  // only after it.
  copia.cerrar(temporal.string());
  if (::rename(temporal.c_str(), destino.c_str()) != 0) throw error_so(errno, destino.string());
}

intptr_t abrir_sistema(const fs::path& raiz) {
  return abrir(raiz, O_RDONLY | O_DIRECTORY).soltar();
}

void cerrar_sistema(intptr_t h) noexcept {
  if (h >= 0) ::close(static_cast<int>(h));
}

void asegurar(intptr_t h, const fs::path& raiz) {
  // One flush of the file system costs about what the flush of one file
  // does (a journal commit), whatever the number of files written.
  if (::syncfs(static_cast<int>(h)) != 0) throw error_so(errno, raiz.string());
}

std::optional<uint64_t> volumen(const fs::path& carpeta) {
  struct stat s {};
  if (::stat(carpeta.c_str(), &s) != 0) return std::nullopt;
  return static_cast<uint64_t>(s.st_dev);
}

void descargar(const fs::path& objeto, const fs::path& local) {
  Descriptor origen = abrir_origen(objeto);
  Descriptor copia = abrir(local, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  copiar(origen.get(), objeto, copia.get(), local);
  copia.cerrar(local.string());
}

void borrar(const fs::path& objeto) {
  // A missing file, or a missing folder on its way, is no error.
  if (::unlink(objeto.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    throw error_so(errno, objeto.string());
}

bool pliega_mayusculas(const fs::path& carpeta) {
  struct stat st {};
  if (::stat(carpeta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  static std::atomic<unsigned> cuenta{0};
  for (int intento = 0; intento < 8; ++intento) {
    // A name of this process alone, so a probe at the same time elsewhere
    // (the destination's test, another run) cannot answer for this one.
    const std::string nombre =
        ".tresol-prueba-" + std::to_string(::getpid()) + "-" + std::to_string(cuenta++);
    std::string otro = nombre;
    for (char& c : otro)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const fs::path prueba = carpeta / nombre;
    const int fd = ::open(prueba.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return true;
    }
    ::close(fd);
    struct stat o {};
    const bool pliega = ::lstat((carpeta / otro).c_str(), &o) == 0;
    ::unlink(prueba.c_str());
    return pliega;
  }
  return true;
}

}  // namespace tresol::destinos::ficheros
