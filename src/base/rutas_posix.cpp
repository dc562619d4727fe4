// Where the program runs from, and the data folder's lock: the POSIX form.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/rutas.h"
#include "base/rutas_interno.h"

namespace fs = std::filesystem;

namespace tresol::base {

std::optional<std::string> interno::variable_del_proceso(const std::string& nombre) {
  const char* v = std::getenv(nombre.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path interno::casa_del_proceso() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so the lookup falls through to the account entry of the real
  // user id.
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

fs::path interno::ejecutable_del_proceso() {
  std::error_code ec;
  fs::path r = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : r;
}

std::optional<BloqueoDatos> BloqueoDatos::tomar(const fs::path& datos) {
  const fs::path fichero = datos / "tresol.bloqueo";
  // flock belongs to the open file, so a descriptor inherited by a child program would keep the
  // lock held after this process ends; O_CLOEXEC prevents that. O_NOFOLLOW makes a link under the
  // lock's name fail.
  const int fd = ::open(fichero.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), fichero.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // nullopt means another holder has the lock; other failures throw.
    if (err == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(err, std::generic_category(), fichero.string());
  }
  return BloqueoDatos(fd);
}

// The source keeps -1, so only one object closes the descriptor, which releases the lock.
BloqueoDatos::BloqueoDatos(BloqueoDatos&& otro) noexcept : fd_(otro.fd_) { otro.fd_ = -1; }

BloqueoDatos& BloqueoDatos::operator=(BloqueoDatos&& otro) noexcept {
  if (this != &otro) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = otro.fd_;
    otro.fd_ = -1;
  }
  return *this;
}

BloqueoDatos::~BloqueoDatos() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tresol::base
