#include "basesdatos/interfaz.h"

namespace tresol::basesdatos {

namespace {

int64_t entero(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

}  // namespace

ConfigBD configuracion(const ConfigBD& cfg) {
  ConfigBD c = cfg.is_object() ? cfg : ConfigBD::object();
  return c;
}

std::vector<BaseDisponible> listar_bases(const ConfigBD& cfg) {
  configuracion(cfg);
  throw ErrorBD("Este tipo de base de datos todavía no se puede copiar.");
}

std::filesystem::path volcar(const ConfigBD& cfg, const std::string&, Cancelar) {
  configuracion(cfg);
  throw ErrorBD("Este tipo de base de datos todavía no se puede copiar.");
}

std::string extension(const ConfigBD& cfg) {
  const std::string motor = _texto(cfg, "motor");
  for (const auto& [codigo, ext] : EXTENSION)
    if (codigo == motor) return std::string(ext);
  return ".dump";
}

std::string descripcion(const ConfigBD& cfg) {
  const std::string motor = _texto(cfg, "motor");
  const auto nombre = nombre_motor(motor);
  std::string r = nombre ? std::string(*nombre) : "Base de datos";
  r += ' ';
  if (motor == "sqlserver") {
    r += _texto(cfg, "servidor");
  } else {
    const Json puerto = cfg.is_object() ? cfg.value("puerto", Json()) : Json();
    if (puerto.is_string() && !puerto.get<std::string>().empty())
      r += "puerto " + puerto.get<std::string>();
    else
      r += "puerto " + std::to_string(entero(puerto) ? entero(puerto) : 3306);
  }
  r += " \xC2\xB7 ";
  std::string bases;
  if (cfg.is_object() && cfg.contains("bases") && cfg["bases"].is_array()) {
    for (const auto& b : cfg["bases"]) {
      if (!bases.empty()) bases += ", ";
      bases += b.is_string() ? b.get<std::string>() : json_texto(b);
    }
  }
  r += bases.empty() ? "todas las bases de datos" : bases;
  return r;
}

}  // namespace tresol::basesdatos
