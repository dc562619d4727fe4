/*
 * Reads job and destination rows from the store and turns them into typed records, and records
 * back into JSON maps. A query yields rows, desde_fila takes each column by name through the small
 * converters below, and a value that is missing or of an unusable type falls back instead of
 * throwing. The converters differ in what they count as missing, so the choice of converter
 * decides how a damaged row reads. Nothing is cached here.
 */
#include "base/fichas.h"

#include <cmath>

namespace tresol::base {

namespace {

// A missing column reads as null, so a row from a narrower query still converts. The null is
// static because a reference to it is returned; otherwise the result refers into `fila`, which
// must outlive it.
const Json& columna(const Fila& fila, const char* nombre) {
  static const Json nulo;
  const auto it = fila.find(nombre);
  return it == fila.end() ? nulo : *it;
}

// A JSON column: the decoded text; null, the empty text or a text that does
// not decode give nullopt, so the caller takes the column's fallback.
std::optional<Json> json_de(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  // json_leer reports bad text as a discarded value, not an exception. The stored text "null"
  // decodes properly but is also treated as absent.
  Json r = json_leer(v.get_ref<const std::string&>());
  if (r.is_discarded() || r.is_null()) return std::nullopt;
  return r;
}

// Only null takes `si_no`: an empty text stays empty, so a `compresion` of "" does not become
// "max". A number in a text column becomes its JSON text, 5 giving "5".
std::string texto_de(const Json& v, const std::string& si_no) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return si_no;
  return json_texto(v);
}

std::optional<int64_t> entero_de(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a real outside the int64_t range is undefined, so the limit sits just under 2^63
    // (about 9.22e18). The fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> real_de(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Tests presence, not value: an id of 0 is written as 0, and only an empty optional as null.
Json opcional(const auto& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<FichaTrabajo> FichaTrabajo::desde_fila(const Fila& r) {
  if (!r.is_object() || r.empty()) return std::nullopt;
  FichaTrabajo t;
  t.id = entero_de(columna(r, "id")).value_or(0);
  t.nombre = texto_de(columna(r, "nombre"), "");
  // Each fallback is a new value of this record alone.
  t.origenes = json_de(columna(r, "origenes")).value_or(Json::array());
  t.exclusiones = json_de(columna(r, "exclusiones")).value_or(Json::array());
  t.destino_id = entero_de(columna(r, "destino_id"));
  t.carpeta_destino = texto_de(columna(r, "carpeta_destino"), "");
  t.compresion = texto_de(columna(r, "compresion"), "max");
  t.programacion = json_de(columna(r, "programacion")).value_or(Json{{"tipo", "manual"}});
  t.tiempo_real = verdadero(columna(r, "tiempo_real"));
  // The 5 stands in for a null or non-numeric value only; a stored 0 stays 0.
  t.intervalo_min = entero_de(columna(r, "intervalo_min")).value_or(5);
  t.borrar_en_destino = verdadero(columna(r, "borrar_en_destino"));
  // A null or missing column gives false here, although a freshly built record starts as true.
  t.activo = verdadero(columna(r, "activo"));
  t.proxima = real_de(columna(r, "proxima"));
  t.creado = real_de(columna(r, "creado")).value_or(0);
  const Json& tipo = columna(r, "tipo");
  // Unlike the other text columns, an empty text takes the fallback too, and so does a value that
  // is not a text.
  t.tipo = tipo.is_string() && !tipo.get_ref<const std::string&>().empty() ? tipo.get<std::string>()
                                                                            : "ficheros";
  t.bd = json_de(columna(r, "bd")).value_or(Json::object());
  return t;
}

Json FichaTrabajo::a_json() const {
  // Json keeps insertion order, so the order of these entries is the order of the output. The JSON
  // columns go out as nested values, not as the stored text.
  return Json{
      {"id", id},
      {"nombre", nombre},
      {"origenes", origenes},
      {"exclusiones", exclusiones},
      {"destino_id", opcional(destino_id)},
      {"carpeta_destino", carpeta_destino},
      {"compresion", compresion},
      {"programacion", programacion},
      {"tiempo_real", tiempo_real},
      {"intervalo_min", intervalo_min},
      {"borrar_en_destino", borrar_en_destino},
      {"activo", activo},
      {"proxima", opcional(proxima)},
      {"creado", creado},
      {"tipo", tipo},
      {"bd", bd},
  };
}

std::optional<FichaDestino> FichaDestino::desde_fila(const Fila& r) {
  if (!r.is_object() || r.empty()) return std::nullopt;
  FichaDestino d;
  d.id = entero_de(columna(r, "id")).value_or(0);
  d.nombre = texto_de(columna(r, "nombre"), "");
  d.tipo = texto_de(columna(r, "tipo"), "");
  // Callers index config as a map: anything else (broken text, null, a list)
  // reads as an empty map.
  if (auto c = json_de(columna(r, "config")); c && c->is_object()) d.config = std::move(*c);
  d.creado = real_de(columna(r, "creado")).value_or(0);
  return d;
}

Json FichaDestino::a_json() const {
  return Json{
      {"id", id}, {"nombre", nombre}, {"tipo", tipo}, {"config", config}, {"creado", creado},
  };
}

std::vector<FichaTrabajo> trabajos(Almacen& a) {
  std::vector<FichaTrabajo> r;
  // Names that differ only in ASCII case compare equal, so their order among themselves is not
  // fixed. A row that gives no record is left out of the list.
  for (const auto& f : a.filas("SELECT * FROM trabajos ORDER BY nombre COLLATE NOCASE"))
    if (auto t = FichaTrabajo::desde_fila(f)) r.push_back(std::move(*t));
  return r;
}

std::optional<FichaTrabajo> trabajo(int64_t tid, Almacen& a) {
  const auto f = a.fila("SELECT * FROM trabajos WHERE id=?", {tid});
  if (!f) return std::nullopt;
  return FichaTrabajo::desde_fila(*f);
}

std::vector<FichaDestino> destinos(Almacen& a) {
  std::vector<FichaDestino> r;
  for (const auto& f : a.filas("SELECT * FROM destinos ORDER BY nombre COLLATE NOCASE"))
    if (auto d = FichaDestino::desde_fila(f)) r.push_back(std::move(*d));
  return r;
}

std::optional<FichaDestino> destino(int64_t did, Almacen& a) {
  const auto f = a.fila("SELECT * FROM destinos WHERE id=?", {did});
  if (!f) return std::nullopt;
  return FichaDestino::desde_fila(*f);
}

}  // namespace tresol::base
