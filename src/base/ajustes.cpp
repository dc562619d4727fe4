/*
 * Keeps settings as JSON text in a table and falls back on built-in defaults. guardar_ajuste
 * encodes each value, and both readers pass stored values through decodificar, so numbers,
 * booleans and lists come back with their type. The defaults are never written to the store; they
 * are only laid under what is found there.
 */
#include "base/ajustes.h"

namespace tresol::base {

const Json& AJUSTES_POR_DEFECTO() {
  static const Json defectos = {
      {"notificar_escritorio", "siempre"},
      {"notificar_tiempo_real", "errores"},
      {"correo_activo", false},
      {"correo_cuando", "siempre"},
      {"smtp_servidor", ""},
      {"smtp_puerto", 587},
      {"smtp_seguridad", "starttls"},
      {"smtp_usuario", ""},
      {"smtp_clave", ""},
      {"correo_remitente", ""},
      {"correo_destinatario", ""},
      {"pausar_pantalla_completa", true},
      {"pausar_bateria", true},
      {"bateria_minima", 25},
      {"reintentos_bloqueados", 3},
      {"actualizar_auto", true},
      {"exclusiones_globales", Json::array({"*.tmp", "~$*", "Thumbs.db", "desktop.ini", "*.~*",
                                            "$RECYCLE.BIN", "System Volume Information", "*.lock",
                                            ".DS_Store"})},
      {"hilos_red", 4},
      {"bienvenida_vista", false},
  };
  return defectos;
}

namespace {

// A stored value: its JSON, or the text itself when it is not JSON.
Json decodificar(const Json& valor) {
  if (!valor.is_string()) return valor;  // not written by us; SQLite kept a number
  const auto& texto = valor.get_ref<const std::string&>();
  Json v = json_leer(texto);
  // A bare word such as siempre does not parse and is returned as it is, while 25 becomes a
  // number.
  if (v.is_discarded()) return texto;
  return v;
}

}  // namespace

Json ajuste(const std::string& clave, Almacen& a) {
  const auto f = a.fila("SELECT valor FROM ajustes WHERE clave=?", {clave});
  // Only a missing row leads to the default; a stored JSON null is a value and is returned as
  // null.
  if (!f) {
    const Json& d = AJUSTES_POR_DEFECTO();
    // find is needed because operator[] on a const object requires the key to exist.
    const auto it = d.find(clave);
    return it == d.end() ? Json(nullptr) : *it;
  }
  return decodificar((*f)["valor"]);
}

Json ajustes(Almacen& a) {
  Json r = AJUSTES_POR_DEFECTO();
  for (auto& f : a.filas("SELECT clave, valor FROM ajustes")) {
    // SQLite admits NULL in a TEXT primary key, and get would throw on it.
    if (!f["clave"].is_string()) continue;
    r[f["clave"].get<std::string>()] = decodificar(f["valor"]);
  }
  return r;
}

void guardar_ajuste(const std::string& clave, const Json& valor, Almacen& a) {
  // A single statement inserts or replaces, so no other writer can slip in between a check and the
  // write.
  a.ejecutar(
      "INSERT INTO ajustes(clave, valor) VALUES(?, ?) "
      "ON CONFLICT(clave) DO UPDATE SET valor=excluded.valor",
      {clave, json_python(valor, false)});
}

}  // namespace tresol::base
