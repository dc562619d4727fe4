// Where the program runs from, and the data folder's lock: the POSIX form.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/rutas.h"

namespace fs = std::filesystem;

namespace tresol::base {

EntornoRutas entorno_del_proceso(const char* argumento0) {
  EntornoRutas e;
  e.variable = [](const std::string& nombre) -> std::optional<std::string> {
    const char* v = std::getenv(nombre.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::error_code ec;
  e.actual = fs::current_path(ec);
  const char* home = std::getenv("HOME");
  if (home && *home) {
    e.casa = home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    e.casa = pw->pw_dir;
  }
  e.ejecutable = fs::read_symlink("/proc/self/exe", ec);
  e.argumento0 = argumento0 ? argumento0 : "";
  if (ec || e.ejecutable.empty()) {
    fs::path p(e.argumento0);
    e.ejecutable = (p.is_relative() ? e.actual / p : p).lexically_normal();
  }
  e.es_carpeta = [](const fs::path& p) {
    std::error_code ec2;
    return fs::is_directory(p, ec2);
  };
  return e;
}

std::optional<BloqueoDatos> BloqueoDatos::tomar(const fs::path& datos) {
  const fs::path fichero = datos / "tresol.bloqueo";
  const int fd = ::open(fichero.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), fichero.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(err, std::generic_category(), fichero.string());
  }
  return BloqueoDatos(fd);
}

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
