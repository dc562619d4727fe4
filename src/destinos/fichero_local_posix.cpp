/*
 * Implements the local end of a transfer over a POSIX descriptor, where -1 means closed. Opening
 * keeps the path's text so that later failures can name it, and opens, reads and writes
 * interrupted by a signal are repeated.
 */
#include "destinos/fichero_local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sistema.h"

namespace tresol::destinos {

FicheroLocal::~FicheroLocal() {
  if (fd_ >= 0) ::close(fd_);
}

bool FicheroLocal::abierto() const { return fd_ >= 0; }

void FicheroLocal::abrir(const std::filesystem::path& ruta, bool escritura) {
  ruta_ = ruta.string();
  const int banderas = escritura ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  do fd_ = ::open(ruta.c_str(), banderas | O_CLOEXEC, 0666);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw base::error_so(errno, ruta_);
}

void FicheroLocal::abrir_lectura(const std::filesystem::path& ruta) {
  abrir(ruta, false);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw base::error_so(errno, ruta_);
  if (S_ISDIR(st.st_mode)) throw base::error_so(EISDIR, ruta_);
  tamano_ = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

void FicheroLocal::abrir_escritura(const std::filesystem::path& ruta) {
  abrir(ruta, true);
}

std::size_t FicheroLocal::leer_algo(char* destino, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, destino, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) throw base::error_so(errno, ruta_);
  }
}

void FicheroLocal::escribir(std::string_view datos) {
  while (!datos.empty()) {
    const ssize_t r = ::write(fd_, datos.data(), datos.size());
    if (r < 0 && errno == EINTR) continue;
    // A write that takes nothing from a non-empty block sets no errno, so it is reported as a full
    // disk instead of looping forever.
    if (r <= 0) throw base::error_so(r < 0 ? errno : ENOSPC, ruta_);
    datos.remove_prefix(static_cast<std::size_t>(r));
  }
}

void FicheroLocal::cerrar() {
  // The descriptor is forgotten before the close, so a failure here cannot make the destructor
  // close a number that may already be reused.
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw base::error_so(errno, ruta_);
}

}  // namespace tresol::destinos
