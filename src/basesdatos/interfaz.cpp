/*
 * Completes a stored job configuration and hands listings and dumps to the code of the right
 * engine. Both listar_bases and volcar pass through configuracion first, which may run a
 * detection, and choose the engine from the completed copy. The extension and the description read
 * the stored map directly, so they stay cheap and work even when the server is not detected.
 */
#include "basesdatos/interfaz.h"

#include "base/secretos.h"
#include "basesdatos/deteccion.h"
#include "basesdatos/mysql.h"
#include "basesdatos/sqlserver.h"
#include "basesdatos/volcador.h"

namespace tresol::basesdatos {

namespace {

// Text, booleans and null give 0, which descripcion takes as no port and shows as 3306; a value
// such as 3307.0 is cut to 3307.
int64_t entero(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

}  // namespace

ConfigBD configuracion(const ConfigBD& cfg) {
  // A cfg that is not an object becomes an empty one, so the erasures and assignments below always
  // have a map to work on.
  ConfigBD c = cfg.is_object() ? cfg : ConfigBD::object();
  // The programs run and the account granted rights come from detection
  // only, never from the map given (a request can fill that map).
  static constexpr const char* DE_LA_DETECCION[] = {"servicio", "cuenta", "bin", "volcador", "cliente"};
  for (const char* k : DE_LA_DETECCION) c.erase(k);
  c["clave"] = base::descifrar(_texto(cfg, "clave"));
  const auto s = servidor(_texto(cfg, "servidor_clave"));
  // Without a detected server the copy keeps the stored motor, but has none of the erased keys.
  if (!s) return c;
  for (const char* k : {"servicio", "cuenta", "bin", "volcador", "cliente", "motor"}) {
    const Json v = s->value(k, Json());
    // Empty or missing details are not copied, so a blank detected motor cannot wipe the stored
    // one.
    if (v.is_string() && !v.get<std::string>().empty()) c[k] = v;
  }
  if (s->value("motor", Json()) == "sqlserver") c["servidor"] = s->value("servidor", Json());
  // A port set by the user wins over the detected one: stored 3307 stays, while stored 0 gives way
  // to a detected 3306.
  if (!verdadero(cfg.is_object() ? cfg.value("puerto", Json()) : Json())) {
    const Json p = s->value("puerto", Json());
    if (verdadero(p)) c["puerto"] = p;
  }
  return c;
}

std::vector<BaseDisponible> listar_bases(const ConfigBD& cfg) {
  const ConfigBD c = configuracion(cfg);
  const std::string motor = _texto(c, "motor");
  if (motor == "sqlserver") return _bases_sqlserver(c);
  if (motor == "mysql" || motor == "mariadb") return _bases_mysql(c);
  throw ErrorBD("Este tipo de base de datos todavía no se puede copiar.");
}

std::filesystem::path volcar(const ConfigBD& cfg, const std::string& base, Cancelar cancelar) {
  const ConfigBD c = configuracion(cfg);
  if (_texto(c, "motor") == "sqlserver") return _volcar_sqlserver(c, base, cancelar);
  return _volcar_mysql(c, base, cancelar);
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
    // The port may be stored as text or as a number; text is shown as it stands, unchecked.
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
