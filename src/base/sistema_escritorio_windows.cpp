// Computer name, the user's known folders, administrator rights, and opening
// folders and addresses with the shell.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>

#include "base/sistema.h"
#include "base/texto_ruta.h"

namespace tresol::base {

namespace {

namespace fs = std::filesystem;

std::string variable(const wchar_t* nombre) {
  const DWORD n = GetEnvironmentVariableW(nombre, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  const DWORD escritos = GetEnvironmentVariableW(nombre, v.data(), n);
  if (escritos == 0 || escritos >= n) return {};
  v.resize(escritos);
  return estrecho(v);
}

std::string nombre_del_sistema() {
  wchar_t nombre[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(nombre, &n)) return {};
  return estrecho(std::wstring_view(nombre, n));
}

struct CarpetaConocida {
  const char* clave;
  const wchar_t* id;  // FOLDERID in its registry form
};

constexpr CarpetaConocida CARPETAS[] = {
    {"Escritorio", L"{B4BFCC3A-DB2C-424C-B029-7FE99A87C641}"},
    {"Documentos", L"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}"},
    {"Imágenes", L"{33E28130-4E1E-4676-835A-98395C3BC3BB}"},
    {"Música", L"{4BD8D571-6D19-48D3-BE97-422220080E43}"},
    {"Vídeos", L"{18989B1D-99B5-455B-841C-AB7C74E4DDFC}"},
    {"Descargas", L"{374DE290-123F-4565-9164-39C4925E467B}"},
};

// The shell's default action, as ShellExecuteW takes it with no verb, no
// parameters and no working folder; the Ex form for a reliable error code.
unsigned long abrir_con_el_shell(const std::wstring& que) {
  // The shell may hand the work to COM objects of this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error box of the shell's own (the caller reports it), and done before
  // COM is let go.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpFile = que.c_str();
  info.nShow = SW_SHOWNORMAL;
  unsigned long codigo = 0;
  if (!ShellExecuteExW(&info)) {
    codigo = GetLastError();
    if (codigo == 0) codigo = ERROR_GEN_FAILURE;
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return codigo;
}

std::atomic<AbridorShell> abridor_cambiado{nullptr};

unsigned long abrir(const std::wstring& que) {
  const AbridorShell a = abridor_cambiado.load();
  return a != nullptr ? a(que) : abrir_con_el_shell(que);
}

}  // namespace

void cambiar_abridor_shell(AbridorShell abridor) { abridor_cambiado.store(abridor); }

std::string nombre_equipo() { return nombre_equipo_de(variable(L"COMPUTERNAME"), nombre_del_sistema()); }

Json carpetas_usuario() {
  Json r = Json::object();
  for (const auto& c : CARPETAS) {
    GUID id{};
    CLSIDFromString(c.id, &id);  // the table's texts are valid
    PWSTR ruta = nullptr;
    // The folder's current place, also when moved or redirected (OneDrive).
    if (SHGetKnownFolderPath(id, 0, nullptr, &ruta) == S_OK && ruta != nullptr) r[c.clave] = estrecho(ruta);
    CoTaskMemFree(ruta);
  }
  return r;
}

bool proceso_elevado() { return IsUserAnAdmin() != FALSE; }

void abrir_explorador(const fs::path& ruta) {
  if (ruta.empty()) return;
  std::error_code ec;
  // Folders only: the shell's default action for a file would run whatever
  // program the file names, or the file itself.
  if (!fs::is_directory(ruta, ec)) return;
  const fs::path absoluta = fs::absolute(ruta, ec);
  if (ec) return;
  std::wstring w = absoluta.lexically_normal().native();
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  const unsigned long codigo = abrir(w);
  if (codigo != 0)
    throw ErrorSO(tipo_de_error_windows(codigo), static_cast<int>(codigo),
                  "No se ha podido abrir la carpeta: " + texto_error_windows(codigo), texto_de(ruta));
}

void abrir_url(const std::string& url) {
  if (!direccion_admitida(url)) return;
  try {
    abrir(ancho(url));
  } catch (...) {
    // Whether it opened is not reported.
  }
}

}  // namespace tresol::base
