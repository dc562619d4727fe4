// Reading files that other programs hold open: the Windows form.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "base/sistema.h"
#include "base/texto_ruta.h"

namespace tresol::base {

namespace {

// Closes the handle unless a descriptor took it over.
struct Asa {
  HANDLE h;
  ~Asa() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  HANDLE soltar() {
    HANDLE r = h;
    h = INVALID_HANDLE_VALUE;
    return r;
  }
};

}  // namespace

FlujoLectura abrir_compartido(const std::filesystem::path& ruta) {
  const std::string texto = texto_de(ruta);
  std::error_code ec;
  const std::wstring larga = ancho(forma_larga(texto, texto_de(std::filesystem::current_path(ec))));
  // Every sharing right for the others: only a program that holds the file
  // exclusively makes this fail. Backup semantics gain nothing without the
  // privilege, which is never enabled.
  Asa asa{CreateFileW(larga.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS,
                      nullptr)};
  if (asa.h == INVALID_HANDLE_VALUE || asa.h == nullptr) lanzar_error_windows(GetLastError(), texto);

  // Backup semantics open folders too; only a file on disk is read.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(asa.h, &info)) lanzar_error_windows(GetLastError(), texto);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    throw ErrorSO(TipoErrorSO::otro, ERROR_DIRECTORY, "Es una carpeta, no un fichero.", texto);
  if (GetFileType(asa.h) != FILE_TYPE_DISK)
    throw ErrorSO(TipoErrorSO::otro, ERROR_INVALID_PARAMETER, "No es un fichero normal.", texto);

  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(asa.h), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw error_so(errno, texto);  // the holder still closes the handle
  asa.soltar();
  return FlujoLectura(fd, texto);
}

}  // namespace tresol::base
