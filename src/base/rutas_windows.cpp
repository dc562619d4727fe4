// Where the program runs from, and the data folder's lock: the Windows form.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "base/rutas.h"
#include "base/rutas_interno.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"

namespace fs = std::filesystem;

namespace tresol::base {

std::optional<std::string> interno::variable_del_proceso(const std::string& nombre) {
  return variable_windows(nombre);
}

fs::path interno::casa_del_proceso() {
  if (const auto perfil = variable_windows("USERPROFILE"); perfil && !perfil->empty())
    return ruta_de(*perfil);
  if (const auto unidad = variable_windows("HOMEDRIVE"), carpeta = variable_windows("HOMEPATH");
      unidad && carpeta && !carpeta->empty())
    return ruta_de(*unidad + *carpeta);
  return {};
}

// No length limit (long paths are on).
fs::path interno::ejecutable_del_proceso() {
  std::wstring ruta(512, L'\0');
  for (;;) {
    const DWORD r = GetModuleFileNameW(nullptr, ruta.data(), static_cast<DWORD>(ruta.size()));
    if (r == 0) return {};
    if (r < ruta.size()) {
      ruta.resize(r);
      return fs::path(ruta);
    }
    ruta.resize(ruta.size() * 2);
  }
}

// The lock is a byte-range lock over the whole of a file in the data folder,
// held by a handle that no child inherits; the system drops it when the
// process ends, however it ends.
std::optional<BloqueoDatos> BloqueoDatos::tomar(const fs::path& datos) {
  const fs::path fichero = datos / "tresol.bloqueo";
  HANDLE h = CreateFileW(fichero.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) lanzar_error_windows(GetLastError(), texto_de(fichero));
  OVERLAPPED desde{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &desde)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION) return std::nullopt;
    lanzar_error_windows(error, texto_de(fichero));
  }
  // A descriptor of the C runtime owns the handle from here on.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    const int error = errno;
    CloseHandle(h);
    throw error_so(error, texto_de(fichero));
  }
  return BloqueoDatos(fd);
}

BloqueoDatos::BloqueoDatos(BloqueoDatos&& otro) noexcept : fd_(otro.fd_) { otro.fd_ = -1; }

BloqueoDatos& BloqueoDatos::operator=(BloqueoDatos&& otro) noexcept {
  if (this != &otro) {
    if (fd_ >= 0) _close(fd_);
    fd_ = otro.fd_;
    otro.fd_ = -1;
  }
  return *this;
}

BloqueoDatos::~BloqueoDatos() {
  if (fd_ >= 0) _close(fd_);
}

}  // namespace tresol::base
