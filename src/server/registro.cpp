#include "server/registro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "base/rutas.h"

namespace tresol::server {

namespace {

bool abierto(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One stream for several threads: whole pieces under a lock, each completed
// line written through at once.
class SalidaLineas : public std::streambuf {
 public:
  explicit SalidaLineas(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard l(mutex_);
    pendiente_ += traits_type::to_char_type(c);
    if (traits_type::to_char_type(c) == '\n') volcar(pendiente_.size());
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mutex_);
    pendiente_.append(s, static_cast<size_t>(n));
    const size_t fin = pendiente_.rfind('\n');
    if (fin != std::string::npos) volcar(fin + 1);
    return n;
  }

  int sync() override {
    std::lock_guard l(mutex_);
    volcar(pendiente_.size());
    return 0;
  }

 private:
  void volcar(size_t n) {
    size_t hecho = 0;
    while (hecho < n) {
      const ssize_t w = ::write(fd_, pendiente_.data() + hecho, n - hecho);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // a full disk loses the line, never the program
      hecho += static_cast<size_t>(w);
    }
    pendiente_.erase(0, n);
  }

  const int fd_;
  std::mutex mutex_;
  std::string pendiente_;
};

}  // namespace

EntornoRegistro entorno_registro() {
  EntornoRegistro e;
  e.hay_salida = abierto(1);
  e.es_consola = e.hay_salida && ::isatty(1) == 1;
  if (const char* v = std::getenv("TRESOL_LANZADOR")) e.lanzador = v;
  e.fichero = base::rutas().REGISTRO;
  return e;
}

ResultadoRegistro preparar_registro(const EntornoRegistro& entorno, const std::function<void(int fd)>& redirigir) {
  if (entorno.hay_salida && entorno.es_consola) return ResultadoRegistro::consola;
  const std::string fichero = entorno.fichero.string();
  struct stat st{};
  if (::stat(fichero.c_str(), &st) == 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > LIMITE_REGISTRO &&
        std::rename(fichero.c_str(), (fichero + ".1").c_str()) != 0)
      return ResultadoRegistro::fallo;
  } else if (errno != ENOENT) {
    return ResultadoRegistro::fallo;
  }
  const int fd = ::open(fichero.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ResultadoRegistro::fallo;
  if (!entorno.hay_salida || entorno.lanzador != "1") {
    redirigir(fd);
    return ResultadoRegistro::redirigida;
  }
  ::close(fd);
  return ResultadoRegistro::sin_cambio;
}

void redirigir_salida(int fd) {
  // A log that took descriptor 1 or 2 (they were closed) stays there for
  // whoever writes to them; the stream itself keeps a descriptor of its own.
  if (fd <= 2) {
    const int alto = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 1) ::fcntl(fd, F_SETFD, 0);
    if (alto >= 0) fd = alto;
  }
  for (const int hueco : {1, 2})
    if (!abierto(hueco)) ::dup2(fd, hueco);
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  // Never freed: the streams use it until the very end of the process.
  auto* salida = new SalidaLineas(fd);
  std::cout.rdbuf(salida);
  std::cerr.rdbuf(salida);
  std::clog.rdbuf(salida);
}

void _registro() {
  try {
    preparar_registro(entorno_registro(), redirigir_salida);
  } catch (...) {
    // The output stays where it was.
  }
}

}  // namespace tresol::server
