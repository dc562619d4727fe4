// Reading files that other programs hold open: the POSIX form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sistema.h"

namespace tresol::base {

FlujoLectura abrir_compartido(const std::filesystem::path& ruta) {
  const std::string texto = ruta.string();
  // O_NONBLOCK only for the open itself: a FIFO must not block before it is
  // refused below.
  // A backup leaves the access time alone, as Windows does (and each change
  // of it is an inode write); the system allows that only to the file's
  // owner, so anyone else's file is opened the usual way.
  const int banderas = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(texto.c_str(), banderas | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(texto.c_str(), banderas);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ELOOP && ::lstat(texto.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw ErrorSO(TipoErrorSO::otro, e, "Es un enlace simbólico; no se sigue.", texto);
    throw error_so(e, texto);
  }
  FlujoLectura flujo(fd, texto);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw error_so(errno, texto);
  if (S_ISDIR(st.st_mode)) throw error_so(EISDIR, texto);
  if (!S_ISREG(st.st_mode))
    throw ErrorSO(TipoErrorSO::otro, EINVAL, "No es un fichero normal.", texto);
  const int estado = ::fcntl(fd, F_GETFL);
  if (estado < 0 || ::fcntl(fd, F_SETFL, estado & ~O_NONBLOCK) != 0)
    throw error_so(errno, texto);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return flujo;
}

}  // namespace tresol::base
