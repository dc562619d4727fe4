/*
 * Switches starting with Windows on or off through one registry value under HKEY_CURRENT_USER, and
 * reports whether that value exists. _inicio_windows supplies the key, the value's name and, only
 * when switching on, the command line; inicio_con_sistema opens the key, makes the change and then
 * queries it. Registry errors leave through fallo_inicio, which throws.
 */
#include <windows.h>

#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "server/ajustes.h"

namespace tresol::server {

namespace {

// A failure of the Run value, naming the key.
[[noreturn]] void fallo_inicio(LSTATUS codigo, const std::string& clave) {
  const auto c = static_cast<unsigned long>(codigo);
  throw base::ErrorSO(base::tipo_de_error_windows(c), static_cast<int>(c),
                      "No se ha podido cambiar el arranque con Windows (HKEY_CURRENT_USER\\" + clave +
                          "): " + base::texto_error_windows(c),
                      clave);
}

// An open registry key, closed on every way out.
class Clave {
 public:
  explicit Clave(const std::string& ruta) {
    // This opens the key or creates it when missing, so even a plain query leaves the key in
    // place. KEY_READ serves the query; KEY_SET_VALUE covers both writing and deleting a value.
    const LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, base::ancho(ruta).c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_READ | KEY_SET_VALUE, nullptr, &h_,
                                      nullptr);
    if (r != ERROR_SUCCESS) fallo_inicio(r, ruta);
  }
  ~Clave() { RegCloseKey(h_); }
  Clave(const Clave&) = delete;
  Clave& operator=(const Clave&) = delete;
  HKEY h() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

std::string orden_inicio(const std::filesystem::path& raiz) {
  // Quoted: the installation folder usually holds blanks ("Program Files").
  return "\"" + base::texto_de(raiz / "Tresol.exe") + "\" /segundoplano";
}

bool inicio_con_sistema(std::optional<bool> valor, const std::string& clave, const std::string& nombre,
                        const std::string& datos) {
  const Clave k(clave);
  const std::wstring n = base::ancho(nombre);
  if (valor == true) {
    const std::wstring d = base::ancho(datos);
    // The size is in bytes and includes the closing null: 20 characters give (20 + 1) * 2 = 42.
    const LSTATUS r = RegSetValueExW(k.h(), n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(d.c_str()),
                                     static_cast<DWORD>((d.size() + 1) * sizeof(wchar_t)));
    if (r != ERROR_SUCCESS) fallo_inicio(r, clave);
  } else if (valor == false) {
    const LSTATUS r = RegDeleteValueW(k.h(), n.c_str());
    // A value already absent is what was asked for, so switching off twice succeeds.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) fallo_inicio(r, clave);
  }
  // No type, data or size is requested: this tests that the value exists, not which command it
  // holds.
  const LSTATUS r = RegQueryValueExW(k.h(), n.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (r == ERROR_FILE_NOT_FOUND) return false;
  if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) fallo_inicio(r, clave);
  return true;
}

bool _inicio_windows(std::optional<bool> valor) {
  return inicio_con_sistema(valor, CLAVE_RUN, VALOR_RUN,
                            valor == true ? orden_inicio(base::rutas().RAIZ) : std::string());
}

}  // namespace tresol::server
