/*
 * Turns the JSON bodies of the interface's forms into rows of the destinos and trabajos tables,
 * and runs trial connections for forms that may not be saved yet. The save and test handlers read
 * the body through the small readers at the top, which take an unset value as absent and refuse
 * one of the wrong kind. They then fill the gaps from the stored row or from the database server's
 * entry, and only after that write or connect. Freshly typed secrets pass through proteger on the
 * way, while stored ones are carried over as they stand. registrar_formularios binds the handlers
 * to their routes.
 */
#include "server/formularios.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/blancos.h"
#include "base/db.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/definiciones.h"
#include "basesdatos/deteccion.h"
#include "basesdatos/interfaz.h"
#include "destinos/destino.h"
#include "motor/programacion.h"
#include "server/api.h"
#include "server/errores.h"
#include "server/formas.h"
#include "server/recuperacion.h"

namespace tresol::server {

namespace {

// The form's value under `clave`, or null when absent.
Json valor(const Json& d, const char* clave) {
  // A body that is not an object reads as one without fields, so callers need no check of their
  // own. An absent field and an explicit null look the same afterwards.
  if (!d.is_object()) return Json();
  auto it = d.find(clave);
  return it == d.end() ? Json() : *it;
}

// An explicit 0 or false reads like a missing field here. Fields where zero is a real answer, such
// as conservar_semanas and activo, are therefore read in another way.
bool puesto(const Json& d, const char* clave) { return verdadero(valor(d, clave)); }

// Typed texts lose every blank at their ends, as the path check's do.
std::string recortar(std::string_view s) { return base::recortar_blancos(s); }

// A typed text, trimmed; "" when not set. Anything but a text is refused.
std::string texto(const Json& d, const char* clave) {
  // The unset test comes before the type test, so false or 0 gives "" while true or 5 is refused.
  const Json v = valor(d, clave);
  if (!verdadero(v)) return {};
  if (!v.is_string()) throw std::invalid_argument(std::string("«") + clave + "» debe ser un texto.");
  return recortar(v.get<std::string>());
}

// A section of the form that must be a map; {} when not set.
Json mapa(const Json& d, const char* clave) {
  // An empty list passes for an empty map because the unset test comes first; a list with elements
  // is refused. The caller gets its own copy and may edit it.
  const Json v = valor(d, clave);
  if (!verdadero(v)) return Json::object();
  if (!v.is_object()) throw std::invalid_argument(std::string("«") + clave + "» no es válido.");
  return v;
}

// A list of typed texts: elements not set or only blanks dropped, the others
// trimmed. A list that is not a list, or an element that is not a text, is
// refused.
Json lista_textos(const Json& d, const char* clave) {
  Json r = Json::array();
  const Json v = valor(d, clave);
  if (!verdadero(v)) return r;
  if (!v.is_array()) throw std::invalid_argument(std::string("«") + clave + "» debe ser una lista.");
  // Order and duplicates are kept. For example, [" C:\A ", null, "  ", "D:\B"] gives ["C:\A",
  // "D:\B"], while a 7 in the list refuses the whole form.
  for (const auto& e : v) {
    if (!verdadero(e)) continue;
    if (!e.is_string()) throw std::invalid_argument(std::string("«") + clave + "» solo admite textos.");
    std::string t = recortar(e.get<std::string>());
    if (!t.empty()) r.push_back(std::move(t));
  }
  return r;
}

// Both bounds are inclusive and minimo must not exceed maximo: 400 held between 1 and 365 gives
// 365.
int64_t entre(int64_t v, int64_t minimo, int64_t maximo) { return v < minimo ? minimo : (v > maximo ? maximo : v); }

// A secret as typed; a value of another kind is protected as its JSON text.
base::TextoProtegido proteger(const Json& v) {
  // Pass only freshly typed values. A stored secret is already protected, and a second round would
  // leave something that no longer opens to the password.
  return base::cifrar(v.is_string() ? v.get<std::string>() : json_texto(v));
}

// The text stored in a JSON column: non-ASCII characters as themselves.
std::string columna(const Json& v) { return json_python(v, false); }

// The fields that say where, and as whom, a stored secret is used (the port
// too: another program of the same computer may listen on another port). A test
// hands on the stored secret only while the form's values of these equal the
// stored ones.
constexpr std::string_view CAMPOS_IDENTIDAD[] = {"servidor", "puerto", "usuario", "client_id"};

// The values are compared as raw JSON, without trimming or conversion: a stored port 22 and a
// form's "22" differ, and the secret is then not reused. A field missing on both sides counts as
// equal.
bool misma_identidad(const std::string& tipo_form, const Json& form, const base::FichaDestino& guardado) {
  if (tipo_form != guardado.tipo) return false;
  for (auto campo : CAMPOS_IDENTIDAD) {
    const std::string c(campo);
    if (valor(form, c.c_str()) != valor(guardado.config, c.c_str())) return false;
  }
  return true;
}

// A value as text: a text itself, anything else its JSON text, null "".
std::string crudo(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : json_texto(v);
}

// A kind that is not a text still comes out as one, 5 as "5", so a caller that insists on a text
// must test the type itself, as guardar_destino does.
std::string tipo_de(const Json& d) { return crudo(valor(d, "tipo")); }

}  // namespace

// ---- destinations

Json guardar_destino(const Json& d) {
  const Json id = valor(d, "id");
  std::string tipo = tipo_de(d);
  // The label does two jobs: an empty one refuses the kind, and otherwise it becomes the name when
  // none was typed.
  const std::string_view etiqueta = destinos::etiqueta_tipo(tipo);
  if (!valor(d, "tipo").is_string() || etiqueta.empty()) throw ErrorApi("Elige el tipo de destino.");
  std::string nombre = texto(d, "nombre");
  if (nombre.empty()) nombre = std::string(etiqueta);
  Json nueva = mapa(d, "config");
  if (tipo == "local" || tipo == "red") {
    const std::string ruta = texto(nueva, "ruta");
    if (ruta.empty()) throw ErrorApi("Elige la carpeta de destino.");
    // The typed path outranks the chosen kind: a network path saved as "local" becomes "red". The
    // reverse is not done, so "red" with a path on this computer stays "red".
    if (base::es_ruta_de_red(base::ruta_de(ruta))) tipo = "red";
    nueva["ruta"] = ruta;
  }
  std::optional<base::FichaDestino> anterior;
  if (verdadero(id)) anterior = base::destino(entero_cuerpo(d, "id"));
  // The merge starts from the stored configuration, so fields the form did not send survive. A
  // form can overwrite a key but cannot remove one.
  Json fusion = anterior ? anterior->config : Json::object();
  for (auto it = nueva.begin(); it != nueva.end(); ++it) {
    const std::string& clave = it.key();
    // Keys ending in "_guardada" are not stored. The length test must come first: with a shorter
    // key the unsigned subtraction would wrap and compare would throw.
    if (clave.size() >= 9 && clave.compare(clave.size() - 9, 9, "_guardada") == 0) continue;
    if (destinos::es_secreto(clave)) {
      // In a new destination there is no earlier secret to fall back on, so an empty one leaves no
      // key at all.
      if (verdadero(it.value())) fusion[clave] = proteger(it.value());
    } else {
      fusion[clave] = it.value();
    }
  }
  int64_t did = 0;
  if (anterior) {
    did = anterior->id;
    base::ejecutar("UPDATE destinos SET nombre=?, tipo=?, config=? WHERE id=?", {nombre, tipo, columna(fusion), did});
  } else {
    did = base::ejecutar("INSERT INTO destinos(nombre, tipo, config, creado) VALUES(?,?,?,?)",
                         {nombre, tipo, columna(fusion), base::ahora()});
  }
  // The row is read back so that the answer shows what was stored, merged fields included, and not
  // what was sent.
  return _destino_publico(base::destino(did));
}

Json probar_destino(const Json& d) {
  const bool con_id = puesto(d, "id");
  std::optional<base::FichaDestino> registro;
  // An empty config counts as not sent, so an id with {} tests the stored row. Once config has
  // content the form's values are tested, and the id serves only to look up stored secrets.
  if (con_id && !puesto(d, "config")) {
    registro = base::destino(entero_cuerpo(d, "id"));
  } else {
    base::FichaDestino r;
    r.id = con_id ? entero_cuerpo(d, "id") : 0;
    // A kind that is not set (false, 0, "") is no kind at all.
    r.tipo = puesto(d, "tipo") ? tipo_de(d) : "";
    r.config = mapa(d, "config");
    std::optional<base::FichaDestino> guardado;
    if (con_id) guardado = base::destino(r.id);
    const bool reutilizar = guardado && misma_identidad(r.tipo, r.config, *guardado);
    // A stored secret is copied unchanged because it is already protected, and a typed one is
    // protected now. When the field is empty and the identity has changed, neither branch applies
    // and the test runs without the stored secret.
    for (auto campo : destinos::CAMPOS_SECRETOS) {
      const std::string c(campo);
      const Json form = valor(r.config, c.c_str());
      const Json antes = guardado ? valor(guardado->config, c.c_str()) : Json();
      if (!verdadero(form) && verdadero(antes) && reutilizar)
        r.config[c] = antes;
      else if (verdadero(form))
        r.config[c] = proteger(form);
    }
    registro = std::move(r);
  }
  // The record is missing when the id matches no row, and its kind is empty when the form did not
  // set one.
  if (!registro || registro->tipo.empty()) throw ErrorApi("Destino no válido.");
  auto destino = destinos::crear(*registro);
  std::string mensaje;
  try {
    mensaje = destino->probar();
  } catch (...) {
    // The inner try keeps a failing close from replacing the first exception. Once the inner
    // handler has ended, the bare throw below passes on the one from probar.
    try {
      destino->cerrar();
    } catch (...) {
      // the test's own failure is the one to report
    }
    throw;
  }
  // After a successful test a failing close is not swallowed: its exception reaches the caller and
  // no "ok" is answered.
  destino->cerrar();
  return Json{{"ok", true}, {"mensaje", mensaje}};
}

// ---- jobs

Json _config_bd(const Json& d, const std::optional<base::FichaTrabajo>& anterior) {
  const Json seccion = mapa(d, "bd");
  const std::string clave_servidor = puesto(seccion, "servidor_clave") ? crudo(seccion["servidor_clave"]) : "";
  const auto srv = basesdatos::servidor(clave_servidor);
  if (!srv || !puesto(*srv, "soportado")) throw ErrorApi("Elige el servidor de bases de datos.");
  const Json previa = anterior && verdadero(anterior->bd) && anterior->bd.is_object() ? anterior->bd : Json::object();
  // In the server's entry "clave" is the identifier that jobs store as servidor_clave; in the
  // form's section and in the stored job "clave" is the secret.
  const Json clave_srv = valor(*srv, "clave");
  // The secret is the typed one, else the stored one while the job stays on the same server, else
  // "". Moving a job to another server without typing a password therefore stores none.
  Json clave = "";
  if (puesto(seccion, "clave"))
    clave = proteger(seccion["clave"]);
  else if (valor(previa, "servidor_clave") == clave_srv && puesto(previa, "clave"))
    clave = previa["clave"];
  const std::string motor = valor(*srv, "motor").is_string() ? (*srv)["motor"].get<std::string>() : "";
  std::string autenticacion = "usuario";
  // For this engine anything but the exact text "sql" means "windows"; the other engines keep
  // "usuario" whatever the form says.
  if (motor == "sqlserver") autenticacion = valor(seccion, "autenticacion") == Json("sql") ? "sql" : "windows";
  // The form's port wins over the one in the server's entry. When neither is set, the 0 is stored
  // as null.
  int64_t puerto = 0;
  if (puesto(seccion, "puerto"))
    puerto = entero_cuerpo(seccion, "puerto");
  else if (puesto(*srv, "puerto"))
    puerto = entero_cuerpo(*srv, "puerto");
  Json bases = Json::array();
  if (puesto(seccion, "bases")) {
    if (!seccion["bases"].is_array()) throw std::invalid_argument("«bases» debe ser una lista.");
    for (const auto& b : seccion["bases"])
      if (verdadero(b)) bases.push_back(b);
  }
  // A 0 counts as not set and gives 7 days, -3 gives 1 and 400 gives 365.
  const int64_t dias = puesto(seccion, "conservar_dias") ? entre(entero_cuerpo(seccion, "conservar_dias"), 1, 365) : 7;
  // Zero weeks is a valid choice, so puesto would not do here: null or "" gives 4, 0 stays 0 and
  // 200 becomes 104.
  const Json semanas_v = valor(seccion, "conservar_semanas");
  const int64_t semanas = semanas_v.is_null() || semanas_v == Json("")
                              ? 4
                              : entre(entero_cuerpo(seccion, "conservar_semanas"), 0, 104);
  const Json servidor = valor(*srv, "servidor");
  return Json{{"motor", motor},
              {"servidor_clave", clave_srv},
              {"servidor", verdadero(servidor) ? servidor : Json("")},
              {"autenticacion", autenticacion},
              {"usuario", texto(seccion, "usuario")},
              {"clave", clave},
              {"puerto", puerto == 0 ? Json() : Json(puerto)},
              {"bases", bases},
              {"conservar_dias", dias},
              {"conservar_semanas", semanas}};
}

Json guardar_trabajo(const Json& d) {
  const Json id = valor(d, "id");
  const bool con_id = verdadero(id);
  const int64_t tid = con_id ? entero_cuerpo(d, "id") : 0;
  const std::string nombre = texto(d, "nombre");
  if (nombre.empty()) throw ErrorApi("Pon un nombre a la copia.");
  // Only the exact text "bd" selects a database job. Such a job ignores the form's sources,
  // exclusions, compression, real-time and deletion fields and stores fixed values for them.
  const bool es_bd = valor(d, "tipo") == Json("bd");
  const Json origenes = es_bd ? Json::array() : lista_textos(d, "origenes");
  if (!es_bd && origenes.empty()) throw ErrorApi("Elige al menos una carpeta o fichero para copiar.");
  std::optional<base::FichaTrabajo> anterior;
  if (con_id) anterior = base::trabajo(tid);
  const Json config = es_bd ? _config_bd(d, anterior) : Json::object();
  const Json destino_id = valor(d, "destino_id");
  if (!verdadero(destino_id) || !base::destino(entero_cuerpo(d, "destino_id"))) throw ErrorApi("Elige el destino.");
  const Json programacion = puesto(d, "programacion") ? d["programacion"] : Json{{"tipo", "manual"}};
  const bool tiempo_real = !es_bd && puesto(d, "tiempo_real");
  for (const auto& o : origenes) {
    // With the error code exists does not throw, and a source that cannot be examined is refused
    // just like a missing one.
    std::error_code ec;
    if (!std::filesystem::exists(base::ruta_de(o.get<std::string>()), ec) || ec)
      throw ErrorApi("No existe: " + o.get<std::string>());
  }
  // A form for a job that was deleted meanwhile must not bring it back.
  if (con_id && !anterior) throw ErrorApi("Esa copia no existe.");

  const Json exclusiones = es_bd ? Json::array() : lista_textos(d, "exclusiones");
  const std::string carpeta = texto(d, "carpeta_destino");
  std::string compresion = "max";
  if (!es_bd && puesto(d, "compresion")) {
    if (!d["compresion"].is_string()) throw std::invalid_argument("«compresion» debe ser un texto.");
    compresion = d["compresion"].get<std::string>();
  }
  // Minutes: 0 or absent gives 5, and 5000 is cut to 1440, one day.
  const int64_t intervalo = puesto(d, "intervalo_min") ? entre(entero_cuerpo(d, "intervalo_min"), 1, 1440) : 5;
  const bool borrar = !es_bd && puesto(d, "borrar_en_destino");
  // Present, it must read as a whole number (null and "" do not); absent, 1.
  const int64_t activo = d.contains("activo") ? entero_requerido(d, "activo") : 1;
  const double ahora = base::ahora();
  // The next run is worked out at save time from the new schedule. A schedule that yields none
  // stores null.
  const auto proxima = motor::proxima_ejecucion(programacion, ahora);
  // The order must match the column lists of both statements below. These fourteen values are
  // common to them; the fifteenth is the id for the UPDATE and the creation time for the INSERT.
  base::Argumentos valores{nombre,
                           columna(origenes),
                           columna(exclusiones),
                           destino_id,
                           carpeta,
                           compresion,
                           columna(programacion),
                           tiempo_real ? 1 : 0,
                           intervalo,
                           borrar ? 1 : 0,
                           activo,
                           proxima ? Json(*proxima) : Json(),
                           es_bd ? "bd" : "ficheros",
                           columna(config)};

  int64_t nuevo_id = tid;
  if (con_id) {
    base::Transaccion t;
    // Read again inside the transaction: the comparison must see the row
    // that this update replaces.
    const auto guardado = base::trabajo(tid);
    if (!guardado) throw ErrorApi("Esa copia no existe.");
    valores.push_back(tid);
    base::ejecutar(
        "UPDATE trabajos SET nombre=?, origenes=?, exclusiones=?, destino_id=?, carpeta_destino=?, compresion=?, "
        "programacion=?, tiempo_real=?, intervalo_min=?, borrar_en_destino=?, activo=?, proxima=?, tipo=?, bd=? "
        "WHERE id=?",
        valores);
    // A stored job without a destination compares as null, which differs from the destination just
    // checked, so its index is cleared as well.
    const Json destino_antes = guardado->destino_id ? Json(*guardado->destino_id) : Json();
    // A new name or schedule keeps the index. The folder is compared exactly, so a change of
    // letter case alone also clears it.
    if (destino_antes != destino_id || guardado->carpeta_destino != carpeta || guardado->compresion != compresion)
      base::ejecutar("DELETE FROM ficheros WHERE trabajo_id=?", {tid});
    t.confirmar();
  } else {
    valores.push_back(ahora);
    nuevo_id = base::ejecutar(
        "INSERT INTO trabajos(nombre, origenes, exclusiones, destino_id, carpeta_destino, compresion, programacion, "
        "tiempo_real, intervalo_min, borrar_en_destino, activo, proxima, tipo, bd, creado) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        valores);
  }
  // Read after the write, so a job deleted in between is reported as missing rather than answered
  // from the form.
  const auto guardado = base::trabajo(nuevo_id);
  if (!guardado) throw ErrorApi("Esa copia no existe.");
  return _trabajo_publico(*guardado);
}

Json probar_bd(const Json& d) {
  Json seccion = mapa(d, "bd");
  const std::string clave_servidor = puesto(seccion, "servidor_clave") ? crudo(seccion["servidor_clave"]) : "";
  const auto srv = basesdatos::servidor(clave_servidor);
  if (!srv) throw ErrorApi("No se encuentra ese servidor de bases de datos en el equipo.");
  // A stopped service is reported by name before any connection is tried, so the user does not get
  // a connection error instead.
  if (!puesto(*srv, "en_marcha")) {
    const Json servicio = valor(*srv, "servicio");
    throw ErrorApi("El servicio " + crudo(servicio) +
                   " está parado. Arráncalo para poder copiar sus bases de datos.");
  }
  // Set when the secret came from the stored job. It is already protected then, and the step below
  // must not protect it again.
  bool hecho = false;
  if (!puesto(seccion, "clave") && puesto(d, "trabajo_id")) {
    const auto t = base::trabajo(entero_cuerpo(d, "trabajo_id"));
    if (t && t->bd.is_object() && valor(t->bd, "servidor_clave") == valor(*srv, "clave")) {
      seccion["clave"] = puesto(t->bd, "clave") ? t->bd["clave"] : Json("");
      hecho = true;
    }
  }
  if (!hecho && puesto(seccion, "clave")) seccion["clave"] = proteger(seccion["clave"]);
  // The engine comes from the server's entry and replaces whatever the form sent.
  seccion["motor"] = valor(*srv, "motor");
  try {
    Json bases = Json::array();
    for (const auto& b : basesdatos::listar_bases(seccion)) bases.push_back(b);
    return Json{{"bases", bases}};
  } catch (const basesdatos::ErrorBD& e) {
    // Only database errors become messages for the form; other exceptions pass through unchanged.
    throw ErrorApi(e.what());
  }
}

// ---- routes

void registrar_formularios(Manejador& m) {
  m.post("trabajos/guardar", [](const Json& d) { return guardar_trabajo(d); });
  m.post("destinos/guardar", [](const Json& d) { return guardar_destino(d); });
  m.post("destinos/probar", [](const Json& d) { return probar_destino(d); });
  m.post("bd/probar", [](const Json& d) { return probar_bd(d); });
  m.post("recuperar", [](const Json& d) { return recuperar(d); });
  // A request without "clave" is handed on with an empty text instead of being refused here.
  m.get("recuperacion", [](const Consulta& q) {
    auto it = q.find("clave");
    return recuperacion(it == q.end() ? std::string() : it->second);
  });
}

}  // namespace tresol::server
