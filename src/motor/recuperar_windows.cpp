// Writes of a restore on Windows: folders made one at a time, none of them a
// link or junction, and each file renamed over its place once written whole.
#include <windows.h>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "motor/ficheros.h"
#include "motor/recuperar_sitio.h"

namespace tresol::motor::sitio {

namespace fs = std::filesystem;

namespace {

std::string unir(const std::string& carpeta, const std::string& nombre) {
  if (!carpeta.empty() && (carpeta.back() == '\\' || carpeta.back() == '/')) return carpeta + nombre;
  return carpeta + "\\" + nombre;
}

// The attributes of a path itself (a link is not followed); a failure raises.
DWORD atributos(const std::string& ruta) {
  const DWORD a = GetFileAttributesW(ruta_ancha(ruta).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) base::lanzar_error_windows(GetLastError(), ruta);
  return a;
}

}  // namespace

Carpeta::~Carpeta() = default;

Carpeta abrir(const std::string& carpeta) {
  if (!es_carpeta(carpeta)) {
    atributos(carpeta);  // raises the reason when there is one
    base::lanzar_error_windows(ERROR_DIRECTORY, carpeta);
  }
  return Carpeta(-1, carpeta);
}

std::optional<Carpeta> abrir_carpetas(const fs::path& raiz, const std::vector<std::string>& partes) {
  std::string actual = base::texto_de(raiz);
  if (!es_carpeta(actual)) {
    atributos(actual);
    base::lanzar_error_windows(ERROR_DIRECTORY, actual);
  }
  for (size_t i = 0; i + 1 < partes.size(); ++i) {
    actual = unir(actual, partes[i]);
    if (!CreateDirectoryW(ruta_ancha(actual).c_str(), nullptr)) {
      const DWORD e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS) base::lanzar_error_windows(e, actual);
    }
    const DWORD a = atributos(actual);
    // A link or a junction could lead the write out of the target.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return std::nullopt;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) base::lanzar_error_windows(ERROR_DIRECTORY, actual);
  }
  return std::optional<Carpeta>(std::in_place, -1, actual);
}

void escribir(const Carpeta& carpeta, const std::string& nombre, const std::string& ruta,
              std::optional<int64_t> mtime_ns, const Llenar& llenar) {
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int intento = 0; h == INVALID_HANDLE_VALUE; ++intento) {
    tmp = unir(carpeta.ruta(), nombre_temporal());
    // CREATE_NEW never opens what is there, a link included.
    h = CreateFileW(ruta_ancha(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || intento == 100)
        base::lanzar_error_windows(e, ruta);
    }
  }
  try {
    // Errors name the file being restored, not its temporary.
    Fichero f = Fichero::de_nativo(reinterpret_cast<intptr_t>(h), ruta);
    llenar([&](const char* datos, size_t n) { f.escribir(datos, n); });
    if (mtime_ns) f.fechar(*mtime_ns);
    f.cerrar();
    // The place itself is replaced, a link there included, never followed.
    if (!MoveFileExW(ruta_ancha(tmp).c_str(), ruta_ancha(unir(carpeta.ruta(), nombre)).c_str(),
                     MOVEFILE_REPLACE_EXISTING))
      base::lanzar_error_windows(GetLastError(), ruta);
  } catch (...) {
    DeleteFileW(ruta_ancha(tmp).c_str());
    throw;
  }
}

}  // namespace tresol::motor::sitio
