/*
 * Creates a private file and later fills it in two separate opens. No descriptor is kept between
 * the two calls, so the returned path is their only link, and failures are thrown as system
 * errors.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sistema.h"
#include "basesdatos/fichero_privado.h"

namespace fs = std::filesystem;

namespace tresol::basesdatos {

fs::path crear_fichero_privado(const fs::path& carpeta, std::string_view prefijo, std::string_view extension) {
  // mkstemps overwrites the six X characters in place, so afterwards this string holds the real
  // name; the extension length tells it where they end.
  std::string plantilla = (carpeta / (std::string(prefijo) + "XXXXXX" + std::string(extension))).string();
  // mkstemps creates the file exclusively, readable and writable by its owner only.
  const int fd = ::mkstemps(plantilla.data(), static_cast<int>(extension.size()));
  if (fd < 0) throw base::error_so(errno, plantilla);
  ::close(fd);
  return plantilla;
}

void escribir_fichero_privado(const fs::path& ruta, std::string_view texto) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw base::error_so(errno, ruta.string());
  size_t hecho = 0;
  while (hecho < texto.size()) {
    const ssize_t n = ::write(fd, texto.data() + hecho, texto.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      throw base::error_so(e, ruta.string());
    }
    hecho += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw base::error_so(errno, ruta.string());
}

}  // namespace tresol::basesdatos
