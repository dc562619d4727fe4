/*
 * Looks up engine codes in the header's tables, maps a listed database to and from JSON, and
 * cleans names, deletes files and reads configuration values for the module. The functions share
 * no state, and an unknown code or a missing key gives an empty or default result, not an error.
 */
#include "basesdatos/definiciones.h"

#include "base/texto_ruta.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tresol::basesdatos {

std::optional<std::string_view> nombre_motor(std::string_view codigo) {
  for (const auto& [c, n] : NOMBRES)
    if (c == codigo) return n;
  return std::nullopt;
}

bool soportado(std::string_view codigo) {
  for (const auto& c : SOPORTADOS)
    if (c == codigo) return true;
  return false;
}

void to_json(Json& j, const BaseDisponible& b) { j = Json{{"nombre", b.nombre}, {"mb", b.mb}}; }

void from_json(const Json& j, BaseDisponible& b) {
  b.nombre = j.value("nombre", std::string());
  b.mb = j.value("mb", int64_t{0});
}

std::string _seguro(std::string_view nombre) {
  // Every character replaced is ASCII, so working on UTF-8 bytes is exact.
  std::string s(nombre);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  // Trimming comes after the replacement: " ventas:2024. " becomes "ventas_2024", while " .. " has
  // nothing left and becomes "base".
  const auto inicio = s.find_first_not_of(" .");
  if (inicio == std::string::npos) return "base";
  const auto fin = s.find_last_not_of(" .");
  return s.substr(inicio, fin - inicio + 1);
}

void _borrar(const std::string& ruta) {
  std::error_code ec;
  const fs::path p = base::ruta_de(ruta);
  // The link itself is examined, so a symbolic link to a folder is removed and the folder behind
  // it stays.
  const auto estado = fs::symlink_status(p, ec);
  if (ec || fs::is_directory(estado)) return;
  fs::remove(p, ec);
}

std::string _minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string _mayusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string _texto(const Json& cfg, const char* clave) {
  if (!cfg.is_object()) return "";
  const auto it = cfg.find(clave);
  if (it == cfg.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return json_texto(*it);
}

}  // namespace tresol::basesdatos
