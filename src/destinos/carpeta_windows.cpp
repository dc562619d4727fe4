#include <windows.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "destinos/carpeta_ficheros.h"

namespace tresol::destinos::ficheros {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fallo(const fs::path& ruta, DWORD codigo = GetLastError()) {
  base::lanzar_error_windows(codigo, base::texto_de(ruta));
}

// A file handle closed when it goes out of scope; cerrar() reports the close.
class Fichero {
 public:
  explicit Fichero(HANDLE h) : h_(h) {}
  ~Fichero() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Fichero(Fichero&& otro) noexcept : h_(otro.h_) { otro.h_ = INVALID_HANDLE_VALUE; }
  Fichero(const Fichero&) = delete;
  Fichero& operator=(const Fichero&) = delete;
  HANDLE h() const { return h_; }
  void cerrar(const fs::path& ruta) {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) fallo(ruta);
  }

 private:
  HANDLE h_;
};

std::wstring ancho(const fs::path& ruta) { return ruta.wstring(); }

// A source that is a regular file, shared with whoever else has it open; a
// folder fails here rather than after the target has been created or truncated.
Fichero abrir_origen(const fs::path& ruta) {
  const HANDLE h = CreateFileW(ancho(ruta).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD codigo = GetLastError();
    const DWORD atributos = GetFileAttributesW(ancho(ruta).c_str());
    if (atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_DIRECTORY))
      fallo(ruta, ERROR_DIRECTORY);
    fallo(ruta, codigo);
  }
  Fichero f(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) fallo(ruta);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fallo(ruta, ERROR_DIRECTORY);
  return f;
}

// Creates or truncates `ruta` for writing.
Fichero abrir_escritura(const fs::path& ruta, DWORD creacion) {
  const HANDLE h = CreateFileW(ancho(ruta).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               creacion, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fallo(ruta);
  return Fichero(h);
}

// Removes a file; false when there was none.
bool quitar(const fs::path& ruta) {
  if (DeleteFileW(ancho(ruta).c_str())) return true;
  const DWORD codigo = GetLastError();
  if (codigo == ERROR_FILE_NOT_FOUND || codigo == ERROR_PATH_NOT_FOUND) return false;
  fallo(ruta, codigo);
}

// A new file at `ruta`, replacing what is there. The old entry is removed
// first, so a link planted at that name is replaced, never followed.
Fichero abrir_nuevo(const fs::path& ruta) {
  quitar(ruta);
  return abrir_escritura(ruta, CREATE_NEW);
}

void escribir_todo(const Fichero& a, const fs::path& ruta, const char* datos, DWORD n) {
  while (n > 0) {
    DWORD escritos = 0;
    if (!WriteFile(a.h(), datos, n, &escritos, nullptr)) fallo(ruta);
    if (escritos == 0) fallo(ruta, ERROR_DISK_FULL);
    datos += escritos;
    n -= escritos;
  }
}

void copiar(const Fichero& de, const fs::path& ruta_de, const Fichero& a, const fs::path& ruta_a) {
  std::vector<char> bufer(1 << 20);
  for (;;) {
    DWORD leidos = 0;
    if (!ReadFile(de.h(), bufer.data(), static_cast<DWORD>(bufer.size()), &leidos, nullptr))
      fallo(ruta_de);
    if (leidos == 0) return;
    escribir_todo(a, ruta_a, bufer.data(), leidos);
  }
}

// Seconds since 1970 as a FILETIME: 100 ns steps since 1601.
FILETIME tiempo_de(double segundos) {
  const auto pasos = static_cast<int64_t>(std::llround(segundos * 1e7)) + 116444736000000000LL;
  const auto u = static_cast<uint64_t>(pasos < 0 ? 0 : pasos);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(u & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(u >> 32);
  return t;
}

bool es_carpeta(const fs::path& ruta) {
  const DWORD a = GetFileAttributesW(ancho(ruta).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void crear_carpetas(const fs::path& carpeta) {
  if (carpeta.empty() || CreateDirectoryW(ancho(carpeta).c_str(), nullptr)) return;
  DWORD codigo = GetLastError();
  if (codigo == ERROR_PATH_NOT_FOUND) {
    const fs::path arriba = carpeta.parent_path();
    if (!arriba.empty() && arriba != carpeta) {
      crear_carpetas(arriba);
      if (CreateDirectoryW(ancho(carpeta).c_str(), nullptr)) return;
      codigo = GetLastError();
    }
  }
  // Another object may have made it meanwhile: only a missing folder fails.
  if (es_carpeta(carpeta)) return;
  fallo(carpeta, codigo);
}

void probar_escritura(const fs::path& prueba) {
  {
    Fichero f = abrir_nuevo(prueba);
    escribir_todo(f, prueba, "ok", 2);
    f.cerrar(prueba);
  }
  if (!DeleteFileW(ancho(prueba).c_str())) fallo(prueba);
}

void subir(const fs::path& local, const fs::path& temporal, const fs::path& destino,
           std::optional<double> mtime) {
  Fichero origen = abrir_origen(local);
  Fichero copia = abrir_nuevo(temporal);
  copiar(origen, local, copia, temporal);
  if (mtime && *mtime != 0) {
    const FILETIME t = tiempo_de(*mtime);
    if (!SetFileTime(copia.h(), nullptr, &t, &t)) fallo(temporal);
  }
  // On disk before it takes the object's name: after a power cut or an
  // unplugged disk the name must not hold an empty or partial file.
  if (!FlushFileBuffers(copia.h())) fallo(temporal);
  copia.cerrar(temporal);
  if (!MoveFileExW(ancho(temporal).c_str(), ancho(destino).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fallo(destino);
}

// Each object was flushed before its rename, and the rename was written
// through: Windows offers no flush of a volume to an ordinary user.
intptr_t abrir_sistema(const fs::path&) { return -1; }
void cerrar_sistema(intptr_t) noexcept {}
void asegurar(intptr_t, const fs::path&) {}

std::optional<uint64_t> volumen(const fs::path& carpeta) {
  const HANDLE h = CreateFileW(ancho(base::ruta_larga(carpeta)).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return static_cast<uint64_t>(info.dwVolumeSerialNumber);
}

void descargar(const fs::path& objeto, const fs::path& local) {
  Fichero origen = abrir_origen(objeto);
  Fichero copia = abrir_escritura(local, CREATE_ALWAYS);
  copiar(origen, objeto, copia, local);
  copia.cerrar(local);
}

void borrar(const fs::path& objeto) { quitar(objeto); }

// Windows folders ignore letter case (a folder marked case-sensitive is
// rare, and keeping an object is the safe side).
bool pliega_mayusculas(const fs::path&) { return true; }

}  // namespace tresol::destinos::ficheros
