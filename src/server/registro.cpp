#include "server/registro.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "base/rutas.h"
#include "base/texto_ruta.h"

namespace tresol::server {

namespace {

#ifndef _WIN32
bool abierto(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
#endif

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
#ifdef _WIN32
  // Text lines end in CR LF there.
  void volcar(size_t n) {
    std::string texto;
    texto.reserve(n + n / 16);
    for (size_t i = 0; i < n; ++i) {
      if (pendiente_[i] == '\n' && (i == 0 || pendiente_[i - 1] != '\r')) texto += '\r';
      texto += pendiente_[i];
    }
    size_t hecho = 0;
    while (hecho < texto.size()) {
      const int w = ::_write(fd_, texto.data() + hecho, static_cast<unsigned>(texto.size() - hecho));
      if (w <= 0) break;  // a full disk loses the line, never the program
      hecho += static_cast<size_t>(w);
    }
    pendiente_.erase(0, n);
  }
#else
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
#endif

  const int fd_;
  std::mutex mutex_;
  std::string pendiente_;
};

}  // namespace

EntornoRegistro entorno_registro() {
  EntornoRegistro e;
#ifdef _WIN32
  // Started without a console or with its output closed, there is no handle.
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD modo = 0;
  e.hay_salida = h != nullptr && h != INVALID_HANDLE_VALUE;
  e.es_consola = e.hay_salida && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &modo);
#else
  e.hay_salida = abierto(1);
  e.es_consola = e.hay_salida && ::isatty(1) == 1;
#endif
  if (const char* v = std::getenv("TRESOL_LANZADOR")) e.lanzador = v;
  e.fichero = base::rutas().REGISTRO;
  return e;
}

ResultadoRegistro preparar_registro(const EntornoRegistro& entorno, const std::function<void(int fd)>& redirigir) {
  if (entorno.hay_salida && entorno.es_consola) return ResultadoRegistro::consola;
#ifdef _WIN32
  const std::wstring fichero = entorno.fichero.wstring();
  WIN32_FILE_ATTRIBUTE_DATA datos{};
  if (GetFileAttributesExW(fichero.c_str(), GetFileExInfoStandard, &datos)) {
    const std::uintmax_t tam = (static_cast<std::uintmax_t>(datos.nFileSizeHigh) << 32) | datos.nFileSizeLow;
    if (tam > LIMITE_REGISTRO &&
        !MoveFileExW(fichero.c_str(), (fichero + L".1").c_str(), MOVEFILE_REPLACE_EXISTING))
      return ResultadoRegistro::fallo;
  } else if (const DWORD c = GetLastError(); c != ERROR_FILE_NOT_FOUND) {
    return ResultadoRegistro::fallo;
  }
  const int fd = ::_wopen(fichero.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) return ResultadoRegistro::fallo;
#else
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
#endif
  if (!entorno.hay_salida || entorno.lanzador != "1") {
    redirigir(fd);
    return ResultadoRegistro::redirigida;
  }
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
  return ResultadoRegistro::sin_cambio;
}

void redirigir_salida(int fd) {
#ifndef _WIN32
  // A log that took descriptor 1 or 2 (they were closed) stays there for
  // whoever writes to them; the stream itself keeps a descriptor of its own.
  if (fd <= 2) {
    const int alto = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 1) ::fcntl(fd, F_SETFD, 0);
    if (alto >= 0) fd = alto;
  }
  for (const int hueco : {1, 2})
    if (!abierto(hueco)) ::dup2(fd, hueco);
#endif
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
