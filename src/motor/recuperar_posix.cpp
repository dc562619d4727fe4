// Writes of a restore through folder descriptors, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/descriptor.h"
#include "base/sistema.h"
#include "motor/ficheros.h"
#include "motor/recuperar_sitio.h"

namespace tresol::motor::sitio {

namespace fs = std::filesystem;
using base::Descriptor;

Carpeta::~Carpeta() {
  if (fd_ >= 0) ::close(fd_);
}

Carpeta abrir(const std::string& carpeta) {
  const int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw base::error_so(errno, carpeta);
  return Carpeta(fd, carpeta);
}

std::optional<Carpeta> abrir_carpetas(const fs::path& raiz, const std::vector<std::string>& partes) {
  int fd = ::open(raiz.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw base::error_so(errno, raiz.string());
  fs::path actual = raiz;
  for (size_t i = 0; i + 1 < partes.size(); ++i) {
    Descriptor padre(fd);
    actual /= partes[i];
    // Owner-only, as are the files: the restore of a private file must not
    // leave it readable by others.
    if (::mkdirat(padre.get(), partes[i].c_str(), 0700) != 0 && errno != EEXIST)
      throw base::error_so(errno, actual.string());
    fd = ::openat(padre.get(), partes[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      struct stat st{};
      if (::fstatat(padre.get(), partes[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::nullopt;
      throw base::error_so(e, actual.string());
    }
  }
  return std::optional<Carpeta>(std::in_place, fd, actual.string());
}

// Through a temporary beside the file that is dated and then renamed over
// it. Everything goes through the folder's descriptor and nothing follows a
// link, so the write stays in that folder.
void escribir(const Carpeta& carpeta, const std::string& nombre, const std::string& ruta,
              std::optional<int64_t> mtime_ns, const Llenar& llenar) {
  std::string tmp;
  int fd = -1;
  for (int intento = 0; fd < 0; ++intento) {
    tmp = nombre_temporal();
    fd = ::openat(carpeta.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || intento == 100)) throw base::error_so(errno, ruta);
  }
  try {
    // Errors name the file being restored, not its temporary.
    Fichero f = Fichero::de_nativo(fd, ruta);
    llenar([&](const char* datos, size_t n) { f.escribir(datos, n); });
    if (mtime_ns) f.fechar(*mtime_ns);
    f.cerrar();
    if (::renameat(carpeta.fd(), tmp.c_str(), carpeta.fd(), nombre.c_str()) != 0)
      throw base::error_so(errno, ruta);
  } catch (...) {
    ::unlinkat(carpeta.fd(), tmp.c_str(), 0);
    throw;
  }
}

}  // namespace tresol::motor::sitio
