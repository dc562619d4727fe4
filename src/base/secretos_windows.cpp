// Protected secrets: the Windows data protection service, bound to the
// current user's account. No key, entropy or password of ours is kept.
#include <windows.h>
#include <wincrypt.h>

#include "base/secretos.h"
#include "base/sistema_interno.h"

namespace tresol::base::interno {

namespace {

constexpr std::string_view PREFIJO = "dpapi:";
// The service must never prompt: where it would, the call fails instead.
constexpr DWORD BANDERAS = CRYPTPROTECT_UI_FORBIDDEN;

// An input blob over a copy of the bytes (no terminating zero), wiped when
// it goes out of scope.
struct Entrada {
  std::string bytes;
  DATA_BLOB blob{};
  explicit Entrada(std::string_view datos) : bytes(datos) {
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(bytes.data());
  }
  ~Entrada() { SecureZeroMemory(bytes.data(), bytes.size()); }
  Entrada(const Entrada&) = delete;
  Entrada& operator=(const Entrada&) = delete;
};

// An output blob: the service allocates it; it is wiped and released with
// LocalFree on every path.
struct Salida {
  DATA_BLOB blob{0, nullptr};
  Salida() = default;
  ~Salida() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
  Salida(const Salida&) = delete;
  Salida& operator=(const Salida&) = delete;
};

}  // namespace

std::string proteger(std::string_view texto) {
  if (texto.size() > MAXDWORD) throw ErrorCifrado();
  Entrada entrada(texto);
  Salida salida;
  if (!CryptProtectData(&entrada.blob, L"Tresol", nullptr, nullptr, nullptr, BANDERAS, &salida.blob))
    throw ErrorCifrado();
  return std::string(PREFIJO) +
         codificar_base64(std::string_view(reinterpret_cast<const char*>(salida.blob.pbData), salida.blob.cbData));
}

std::optional<std::string> revelar_propio(std::string_view texto) {
  if (!texto.starts_with(PREFIJO)) return std::nullopt;
  // Damaged Base64 is the caller's error; a refusal of the service is not.
  Entrada entrada(descodificar_base64(texto.substr(PREFIJO.size())));
  Salida salida;
  if (!CryptUnprotectData(&entrada.blob, nullptr, nullptr, nullptr, nullptr, BANDERAS, &salida.blob))
    return std::string();  // another user's, another computer's, or changed
  return texto_utf8(salida.blob.pbData, salida.blob.cbData);
}

}  // namespace tresol::base::interno
