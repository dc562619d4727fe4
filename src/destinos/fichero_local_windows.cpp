/*
 * Implements the local end of a transfer over a Windows handle, with null as the closed state.
 * Opening stores the handle and the path's text that later failures carry; reads and writes then
 * go through that handle until it is closed, either explicitly, which reports a failure, or by the
 * destructor, which does not.
 */
#include <windows.h>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "destinos/fichero_local.h"

namespace tresol::destinos {

namespace {

HANDLE como_handle(void* m) { return static_cast<HANDLE>(m); }

}  // namespace

FicheroLocal::~FicheroLocal() {
  if (manejador_) CloseHandle(como_handle(manejador_));
}

bool FicheroLocal::abierto() const { return manejador_ != nullptr; }

void FicheroLocal::abrir(const std::filesystem::path& ruta, bool escritura) {
  ruta_ = base::texto_de(ruta);
  // A file to send is shared with whoever else has it open.
  const HANDLE h =
      escritura ? CreateFileW(ruta.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)
                : CreateFileW(ruta.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The code is saved first because the attribute query may overwrite the thread's last error.
    // Opening a folder this way is typically refused as access denied, so the query lets it be
    // reported as a folder instead.
    const DWORD codigo = GetLastError();
    const DWORD atributos = GetFileAttributesW(ruta.c_str());
    if (atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_DIRECTORY))
      base::lanzar_error_windows(ERROR_DIRECTORY, ruta_);
    base::lanzar_error_windows(codigo, ruta_);
  }
  manejador_ = h;
}

void FicheroLocal::abrir_lectura(const std::filesystem::path& ruta) {
  abrir(ruta, false);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(como_handle(manejador_), &info))
    base::lanzar_error_windows(GetLastError(), ruta_);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    base::lanzar_error_windows(ERROR_DIRECTORY, ruta_);
  // For example, a high half of 1 and a low half of 5 give 4294967301 bytes.
  tamano_ = GetFileType(como_handle(manejador_)) == FILE_TYPE_DISK
                ? static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow)
                : -1;
}

void FicheroLocal::abrir_escritura(const std::filesystem::path& ruta) { abrir(ruta, true); }

std::size_t FicheroLocal::leer_algo(char* destino, std::size_t n) {
  DWORD leidos = 0;
  // ReadFile takes a 32-bit count: uncapped, a request of exactly 4 GiB would become 0 and look
  // like the end of the file.
  const auto pedir = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
  if (!ReadFile(como_handle(manejador_), destino, pedir, &leidos, nullptr))
    base::lanzar_error_windows(GetLastError(), ruta_);
  return leidos;
}

void FicheroLocal::escribir(std::string_view datos) {
  while (!datos.empty()) {
    DWORD escritos = 0;
    const auto pedir = static_cast<DWORD>(datos.size() > (1u << 30) ? (1u << 30) : datos.size());
    if (!WriteFile(como_handle(manejador_), datos.data(), pedir, &escritos, nullptr))
      base::lanzar_error_windows(GetLastError(), ruta_);
    if (escritos == 0) base::lanzar_error_windows(ERROR_DISK_FULL, ruta_);
    datos.remove_prefix(escritos);
  }
}

void FicheroLocal::cerrar() {
  const HANDLE h = como_handle(manejador_);
  // Cleared before closing, so the destructor cannot close the same handle twice.
  manejador_ = nullptr;
  if (h && !CloseHandle(h)) base::lanzar_error_windows(GetLastError(), ruta_);
}

}  // namespace tresol::destinos
