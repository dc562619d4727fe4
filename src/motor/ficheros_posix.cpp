/*
 * Gives the engine its file work on POSIX calls. A Fichero owns one descriptor, kept in h_ with -1
 * for none: the constructor opens it, reads and writes go through it, and cerrar or the destructor
 * gives it back. Failures are mostly thrown with the path they concern; quitar_fichero returns the
 * code instead, and the yes-or-no questions answer false.
 */
#include "motor/ficheros.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/sistema.h"
#include "motor/preparar.h"

namespace tresol::motor {

// No mode passes O_CREAT, so a missing file fails; new ones come from temporal_nuevo, which
// creates them empty.
Fichero::Fichero(const std::string& ruta, Modo modo) : ruta_(ruta) {
  const int banderas = modo == Modo::leer         ? O_RDONLY | O_CLOEXEC
                       : modo == Modo::reescribir ? O_WRONLY | O_TRUNC | O_CLOEXEC
                                                  : O_WRONLY | O_CLOEXEC;
  int fd;
  do fd = ::open(ruta.c_str(), banderas);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw base::error_so(errno, ruta);
  h_ = fd;
}

Fichero& Fichero::operator=(Fichero&& otro) noexcept {
  if (this != &otro) {
    if (h_ != -1) ::close(static_cast<int>(h_));
    h_ = std::exchange(otro.h_, -1);
    ruta_ = std::move(otro.ruta_);
  }
  return *this;
}

// A failed close goes unnoticed here. A writer that must know calls cerrar first, after which h_
// is -1 and this does nothing.
Fichero::~Fichero() {
  if (h_ != -1) ::close(static_cast<int>(h_));
}

std::size_t Fichero::leer(char* destino, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(static_cast<int>(h_), destino, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) throw base::error_so(errno, ruta_);
  }
}

// One write may take only part of the data, so the loop moves on by what was accepted until
// nothing is left.
void Fichero::escribir(const char* datos, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(static_cast<int>(h_), datos, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw base::error_so(errno, ruta_);
    }
    datos += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Fichero::fechar(int64_t mtime_ns) {
  int64_t s = mtime_ns / 1000000000;
  int64_t ns = mtime_ns % 1000000000;
  // tv_nsec must lie in 0..999999999, but division truncates towards zero: -1 ns gives s = 0 and
  // ns = -1, turned here into s = -1 and ns = 999999999.
  if (ns < 0) {
    ns += 1000000000;
    s -= 1;
  }
  struct timespec t[2];
  t[0].tv_sec = static_cast<time_t>(s);
  t[0].tv_nsec = static_cast<long>(ns);
  t[1] = t[0];
  if (::futimens(static_cast<int>(h_), t) != 0) throw base::error_so(errno, ruta_);
}

void Fichero::cerrar() {
  // h_ is emptied before closing, so even when this throws the destructor cannot close the same
  // number again.
  const int fd = static_cast<int>(std::exchange(h_, -1));
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw base::error_so(errno, ruta_);
}

int64_t copiar_en_nucleo(int fuente, const std::string& ruta_fuente, Fichero& destino, std::size_t n) {
  for (;;) {
    // Null offsets make both descriptors advance, so a caller can carry on from there. The count
    // may be below n, and 0 means the source has ended.
    const ssize_t r = ::copy_file_range(fuente, nullptr, static_cast<int>(destino.nativo()), nullptr, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    // The kernel cannot do this pair of files: -1 asks the caller to copy by other means.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)
      return -1;
    // Lack of room is blamed on the destination, other errors on the source.
    const bool sin_sitio = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
    throw base::error_so(errno, sin_sitio ? destino.ruta() : ruta_fuente);
  }
}

std::string texto_error_sistema(int codigo) { return base::texto_errno(codigo); }

void lanzar_error_sistema(int codigo, const std::string& ruta) { throw base::error_so(codigo, ruta); }

std::string temporal_nuevo(const std::string& carpeta, const std::string& sufijo) {
  std::string ruta = carpeta;
  if (ruta.empty() || ruta.back() != '/') ruta += '/';
  ruta += "tresol-XXXXXX" + sufijo;
  // The suffix length tells mkostemps where the X's end.
  const int fd = ::mkostemps(ruta.data(), static_cast<int>(sufijo.size()), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw ErrorTemporal(e, "No se ha podido crear un fichero temporal en " + carpeta + ": " +
                               base::texto_errno(e), carpeta);
  }
  ::close(fd);
  return ruta;
}

int quitar_fichero(const std::string& ruta) noexcept {
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

void quitar_fichero_o_fallar(const std::string& ruta) {
  if (const int e = quitar_fichero(ruta)) lanzar_error_sistema(e, ruta);
}

EstadoFichero estado_o_fallar(const std::string& ruta) {
  struct stat s {};
  if (::stat(ruta.c_str(), &s) != 0) throw base::error_so(errno, ruta);
  EstadoFichero e;
  e.st_size = static_cast<int64_t>(s.st_size);
  e.st_mtime_ns = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  e.st_mtime_seg = static_cast<double>(s.st_mtim.tv_sec) + static_cast<double>(s.st_mtim.tv_nsec) * 1e-9;
  return e;
}

// lstat looks at the link itself, so a dangling link has not disappeared, although existe, which
// follows links, says false. A refused permission is not a disappearance either.
bool desaparecido(const std::string& ruta) {
  struct stat s {};
  return ::lstat(ruta.c_str(), &s) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool existe(const std::string& ruta) {
  struct stat s {};
  return ::stat(ruta.c_str(), &s) == 0;
}

bool es_carpeta(const std::string& ruta) {
  struct stat s {};
  return ::stat(ruta.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

bool es_enlace(const std::string& ruta) {
  struct stat l {};
  return ::lstat(ruta.c_str(), &l) == 0 && S_ISLNK(l.st_mode);
}

}  // namespace tresol::motor
