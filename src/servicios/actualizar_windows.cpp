// The updater's file, thread and process calls on Windows.
#include <windows.h>

#include <string>
#include <vector>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/procesos.h"
#include "servicios/actualizar.h"
#include "servicios/actualizar_plataforma.h"

namespace fs = std::filesystem;

namespace tresol::servicios::actualizar {

namespace {

ErrorActualizacion error_fichero(const std::string& que, const fs::path& ruta, DWORD err) {
  return ErrorActualizacion("No se ha podido " + que + " " + base::texto_de(ruta) + ": " +
                            base::texto_error_windows(err));
}

HANDLE asa(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Process and thread handles of a started child, closed once.
struct Hijo {
  PROCESS_INFORMATION pi{};
  Hijo() = default;
  Hijo(const Hijo&) = delete;
  Hijo& operator=(const Hijo&) = delete;
  ~Hijo() {
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
  }
};

// CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS.
constexpr DWORD FUERA_DEL_JOB = 0x01000208;
constexpr DWORD ESPERA_POWERSHELL_MS = 30000;

// Starts the command line with the flags, inheriting no handle.
bool crear(const std::wstring* programa, std::string linea, DWORD banderas, Hijo& hijo, DWORD& error) {
  std::wstring l = base::ancho(linea);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (CreateProcessW(programa ? programa->c_str() : nullptr, l.data(), nullptr, nullptr, FALSE,
                     banderas | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &hijo.pi))
    return true;
  error = GetLastError();
  return false;
}

// The management service creates the process itself, so it is nobody's child
// and in no job of ours.
void lanzar_por_wmi(const std::string& linea) {
  const std::string orden = basesdatos::linea_de_ordenes_windows(orden_crear_por_wmi(linea));
  Hijo ps;
  DWORD error = 0;
  if (!crear(nullptr, orden, CREATE_NO_WINDOW, ps, error))
    throw ErrorActualizacion("No se ha podido iniciar el instalador: " + base::texto_error_windows(error));
  if (WaitForSingleObject(ps.pi.hProcess, ESPERA_POWERSHELL_MS) != WAIT_OBJECT_0) {
    TerminateProcess(ps.pi.hProcess, 1);
    throw ErrorActualizacion(
        "No se ha podido iniciar el instalador: PowerShell no ha respondido en 30 segundos.");
  }
  DWORD codigo = 0;
  GetExitCodeProcess(ps.pi.hProcess, &codigo);
  if (codigo != 0)
    throw ErrorActualizacion("No se ha podido iniciar el instalador: PowerShell terminó con el código " +
                             std::to_string(codigo) + ".");
}

}  // namespace

namespace plataforma {

FicheroNuevo::FicheroNuevo(const fs::path& ruta, std::string que) : ruta_(ruta), que_(std::move(que)), asa_(0) {
  // The user's temporary folder and the data folder grant this user alone;
  // the new file takes their rights. A link in the way is replaced, never
  // followed.
  const HANDLE h = CreateFileW(base::ruta_larga(ruta).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw error_fichero(que_, ruta_, GetLastError());
  asa_ = reinterpret_cast<std::intptr_t>(h);
}

FicheroNuevo::~FicheroNuevo() {
  if (asa_) CloseHandle(asa(asa_));
}

void FicheroNuevo::escribir(std::string_view datos) {
  while (!datos.empty()) {
    const DWORD trozo = static_cast<DWORD>(std::min<size_t>(datos.size(), 1u << 20));
    DWORD n = 0;
    if (!WriteFile(asa(asa_), datos.data(), trozo, &n, nullptr) || n == 0)
      throw error_fichero(que_, ruta_, GetLastError());
    datos.remove_prefix(n);
  }
}

void FicheroNuevo::terminar() {
  const HANDLE h = asa(std::exchange(asa_, 0));
  if (!FlushFileBuffers(h)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    throw error_fichero(que_, ruta_, err);
  }
  if (!CloseHandle(h)) throw error_fichero(que_, ruta_, GetLastError());
}

void renombrar(const fs::path& desde, const fs::path& hasta, const std::string& que) {
  if (!MoveFileExW(base::ruta_larga(desde).c_str(), base::ruta_larga(hasta).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw error_fichero(que, hasta, GetLastError());
}

void borrar(const fs::path& ruta) noexcept {
  try {
    DeleteFileW(base::ruta_larga(ruta).c_str());
  } catch (...) {
  }
}

void preparar_ejecutable(const fs::path&) {}

fs::path temporal_del_sistema() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (int intento = 0; intento < 3; ++intento) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) break;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.assign(n + 1, L'\0');
  }
  throw ErrorActualizacion("No se encuentra la carpeta temporal del usuario.");
}

void nombrar_hilo(const char* nombre) noexcept {
  // Windows 10 1607 and later; looked up so that older systems still start.
  using Nombrar = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto nombrar = reinterpret_cast<Nombrar>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!nombrar) return;
  try {
    nombrar(GetCurrentThread(), base::ancho(nombre).c_str());
  } catch (...) {
  }
}

}  // namespace plataforma

fs::path carpeta_temporal_privada(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (!fs::is_directory(base, ec))
    throw ErrorActualizacion("No se puede usar la carpeta temporal " + base::texto_de(base) + ".");
  return base;
}

void _lanzar_fuera_del_job(const fs::path& exe, const std::vector<std::string>& args) {
  const std::string linea = linea_instalador(exe, args);
  const std::wstring programa = exe.wstring();
  Hijo hijo;
  DWORD error = 0;
  if (crear(&programa, linea, FUERA_DEL_JOB, hijo, error)) return;
  // A missing or unrunnable file is not helped by another way of starting it
  // (the management service would report that only in a value nobody reads).
  if (base::tipo_de_error_windows(error) == base::TipoErrorSO::no_encontrado || error == ERROR_BAD_EXE_FORMAT)
    throw ErrorActualizacion("No se ha podido iniciar el instalador " + base::texto_de(exe) + ": " +
                             base::texto_error_windows(error));
  // Refused (a job that allows no break-away): the management service.
  lanzar_por_wmi(linea);
}

}  // namespace tresol::servicios::actualizar
