#include "base/secretos.h"

namespace tresol::base {

// Interface first; the protection itself follows.
TextoProtegido cifrar(std::string_view texto) {
  if (texto.empty()) return "";
  throw ErrorCifrado();
}

std::string descifrar(std::string_view texto) {
  if (texto.empty()) return "";
  return "";
}

std::string codificar_base64(std::string_view) { return ""; }
std::string descodificar_base64(std::string_view) { return ""; }

std::optional<std::filesystem::path> fichero_clave_por_defecto(const EntornoRutas&) { return std::nullopt; }
std::optional<std::filesystem::path> fichero_clave() { return std::nullopt; }
void usar_fichero_clave(std::optional<std::filesystem::path>) {}

}  // namespace tresol::base
