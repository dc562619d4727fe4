/*
 * Turns store rows and the engine's state into the JSON that the API hands out. A view of the
 * engine is taken first and passed down, so each job of one answer is matched against the same
 * running run, queue and watchers. The dashboard builds the public shape of each job, which pulls
 * in its destination, totals and last runs, and then works out problems, level and title from
 * those finished shapes instead of asking the store again. Missing rows and missing keys both
 * become null along the way, so a lookup on an absent row needs no check of its own.
 */
#include "server/formas.h"

#include <string>
#include <utility>
#include <vector>

#include "base/db.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "basesdatos/interfaz.h"
#include "destinos/destino.h"

namespace tresol::server {

namespace {

// The result refers into objeto or to a shared null, so objeto must outlive it. A temporary is
// fine only when the value is copied within the same expression.
const Json& campo(const Json& objeto, const char* clave) {
  static const Json nulo;
  if (!objeto.is_object()) return nulo;
  const auto it = objeto.find(clave);
  return it == objeto.end() ? nulo : *it;
}

// A string goes out without JSON quotes, which lets it be joined into a sentence.
std::string texto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json_texto(v);
}

Json fila_o_nulo(const std::string& sql, const base::Argumentos& args) {
  auto f = base::fila(sql, args);
  return f ? std::move(*f) : Json(nullptr);
}

// A stored `<secreto>_guardada` says nothing about what is stored now: the
// public config sets these keys itself.
bool marca_de_secreto(const std::string& clave) {
  const std::string sufijo = "_guardada";
  // A key that is just "_guardada" has no secret name in front and counts as an ordinary key; past
  // this test the subtraction below cannot wrap.
  if (clave.size() <= sufijo.size() || !clave.ends_with(sufijo)) return false;
  return destinos::es_secreto(clave.substr(0, clave.size() - sufijo.size()));
}

// The schedule as a map: a missing, null or unreadable one is empty.
const Json& tipo_de_programacion(const base::FichaTrabajo& t) { return campo(t.programacion, "tipo"); }

}  // namespace

VistaMotor vista_motor(const motor::Motor& m) {
  VistaMotor v;
  // The running run and the queue come from one call, the watchers and the pause from later reads.
  motor::Instantanea i = m.instantanea();
  v.actual = std::move(i.actual);
  v.en_cola.insert(i.en_cola.begin(), i.en_cola.end());
  v.tiempo_real = m.resumen_tiempo_real();
  v.pausado_hasta = m.pausado_hasta.load();
  return v;
}

Json _destino_publico(const base::FichaDestino& d) {
  Json config = Json::object();
  if (d.config.is_object()) {
    for (const auto& [clave, valor] : d.config.items())
      if (!destinos::es_secreto(clave) && !marca_de_secreto(clave)) config[clave] = valor;
    // Marks are set from the values stored now. A secret that is missing or counts as false gets
    // no mark at all, not a false one.
    for (const auto secreto : destinos::CAMPOS_SECRETOS) {
      const std::string clave(secreto);
      if (verdadero(campo(d.config, clave.c_str()))) config[clave + "_guardada"] = true;
    }
  }
  const std::string_view etiqueta = destinos::etiqueta_tipo(d.tipo);
  return Json{{"id", d.id},
              {"nombre", d.nombre},
              {"tipo", d.tipo},
              {"tipo_nombre", etiqueta.empty() ? Json(nullptr) : Json(std::string(etiqueta))},
              {"descripcion", destinos::descripcion(d)},
              {"config", std::move(config)}};
}

Json _destino_publico(const std::optional<base::FichaDestino>& d) {
  return d ? _destino_publico(*d) : Json(nullptr);
}

// Newest goes by the start of the run, not by its end.
Json _ultima(int64_t tid) {
  return fila_o_nulo(
      "SELECT * FROM ejecuciones WHERE trabajo_id=? AND estado!='en_curso' "
      "ORDER BY inicio DESC LIMIT 1",
      {tid});
}

Json _ultima_ok(int64_t tid) {
  return fila_o_nulo(
      "SELECT * FROM ejecuciones WHERE trabajo_id=? AND estado IN ('ok','avisos') "
      "ORDER BY inicio DESC LIMIT 1",
      {tid});
}

Json _trabajo_publico(const base::FichaTrabajo& t, const VistaMotor& v) {
  Json r = t.a_json();
  Json totales;
  // Both branches name their columns alike (n, origen, destino, ultima_copia), which the shared
  // code below relies on. An aggregate gives a row even with nothing stored: count and sums are 0
  // and ultima_copia is null. With dumps of A dated 10 and 20 and of B dated 15, n is 2,
  // ultima_copia is 20 and versiones is 3.
  if (t.tipo == "bd") {
    // The newest dump of each database (two of the same newest date both count).
    totales = fila_o_nulo(
        "SELECT COUNT(*) n, COALESCE(SUM(tam),0) origen, COALESCE(SUM(tam_destino),0) destino, "
        "MAX(fecha) ultima_copia FROM volcados v WHERE trabajo_id=? AND fecha = (SELECT "
        "MAX(fecha) FROM volcados w WHERE w.trabajo_id = v.trabajo_id AND w.base = v.base)",
        {t.id});
    Json bd = t.bd.is_object() ? t.bd : Json::object();
    // The order matters: the mark is read before the password is blanked, and the description is
    // made after, from a record without it.
    bd["clave_guardada"] = verdadero(campo(bd, "clave"));
    bd["clave"] = "";
    bd["descripcion"] = basesdatos::descripcion(bd);
    r["bd"] = std::move(bd);
    r["versiones"] = campo(fila_o_nulo("SELECT COUNT(*) n FROM volcados WHERE trabajo_id=?", {t.id}), "n");
  } else {
    totales = fila_o_nulo(
        "SELECT COUNT(*) n, COALESCE(SUM(tam),0) origen, COALESCE(SUM(tam_destino),0) destino, "
        "MAX(copiado) ultima_copia FROM ficheros WHERE trabajo_id=?",
        {t.id});
    // A file job keeps no password; one left by an older save is not shown.
    if (r["bd"].is_object() && r["bd"].contains("clave")) r["bd"]["clave"] = "";
  }

  Json destino = nullptr;
  // An id of 0 means no destination, like an absent one.
  if (t.destino_id && *t.destino_id != 0) destino = _destino_publico(base::destino(*t.destino_id));
  const auto vigilancia = v.tiempo_real.find(t.id);

  r["destino"] = std::move(destino);
  r["ultima"] = _ultima(t.id);
  r["ultima_ok"] = _ultima_ok(t.id);
  r["ficheros"] = campo(totales, "n");
  r["bytes_origen"] = campo(totales, "origen");
  r["bytes_destino"] = campo(totales, "destino");
  r["ultima_copia_fichero"] = campo(totales, "ultima_copia");
  r["tiempo_real_estado"] =
      vigilancia == v.tiempo_real.end() ? Json(nullptr) : vigilancia->second.a_json();
  r["en_marcha"] = v.actual.has_value() && v.actual->trabajo_id == t.id;
  r["en_cola"] = v.en_cola.count(t.id) > 0;
  return r;
}

Json _trabajo_publico(const base::FichaTrabajo& t) {
  return _trabajo_publico(t, vista_motor(motor::motor()));
}

Json panel(const VistaMotor& v, double ahora) {
  const std::vector<base::FichaTrabajo> registros = base::trabajos();
  Json trabajos = Json::array();
  for (const auto& t : registros) trabajos.push_back(_trabajo_publico(t, v));

  std::vector<std::string> problemas;
  // trabajos was filled in the order of registros, so index i is the same job in both; keep them
  // unsorted until here.
  for (std::size_t i = 0; i < registros.size(); ++i) {
    const base::FichaTrabajo& t = registros[i];
    const Json& p = trabajos[i];
    if (!t.activo) continue;
    const Json& ultima = p["ultima"];
    // Checked before the schedule, so a failed manual job is reported too. One job can add two
    // lines, a failure and a late copy.
    if (ultima.is_object() && campo(ultima, "estado") == "error")
      problemas.push_back("La última copia de " + t.nombre + " falló: " + texto(campo(ultima, "mensaje")));
    const Json& tipo = tipo_de_programacion(t);
    const double limite = tipo == "diaria" || tipo == "horas" ? LIMITE_FRECUENTE : LIMITE_OTROS;
    // A job that is running or waiting is not called late, since its copy is on the way.
    if (p["en_marcha"].get<bool>() || p["en_cola"].get<bool>()) continue;
    if (tipo.is_null() || tipo == "manual") continue;
    const Json& ok = p["ultima_ok"];
    // A daily job whose last good run began 180000 s ago is late (over 172800); on a schedule with
    // the longer limit it is not.
    if (ok.is_null())
      problemas.push_back(t.nombre + " aún no ha terminado su primera copia");
    else if (ahora - campo(ok, "inicio").get<double>() > limite)
      problemas.push_back(t.nombre + " lleva tiempo sin copiarse");
  }

  std::string nivel;
  std::string titulo;
  if (trabajos.empty()) {
    nivel = NIVEL_SIN;
    // Problems outrank a running copy: the copying level needs an empty list.
    titulo = "Aún no hay ninguna copia";
  } else if (v.actual && problemas.empty()) {
    nivel = NIVEL_COPIANDO;
    bool con_copia_buena = false;
    for (const auto& p : trabajos)
      if (p["id"] == v.actual->trabajo_id && !p["ultima_ok"].is_null()) con_copia_buena = true;
    titulo = (con_copia_buena ? "Copiando " : "Haciendo la primera copia de ") + v.actual->nombre;
  } else if (!problemas.empty()) {
    nivel = NIVEL_ATENCION;
    titulo = "Revisa tus copias";
  } else {
    nivel = NIVEL_OK;
    titulo = "Tus datos están protegidos";
  }

  const Json suma = fila_o_nulo(
      "SELECT COALESCE(SUM(tam),0) o, COALESCE(SUM(tam_destino),0) d, COUNT(*) n FROM ficheros", {});
  Json protegidos{{"ficheros", campo(suma, "n")},
                  {"bytes_origen", campo(suma, "o")},
                  {"bytes_destino", campo(suma, "d")}};
  // The join adds the job's name and leaves out runs whose job no longer exists.
  Json ultima = fila_o_nulo(
      "SELECT e.*, t.nombre FROM ejecuciones e JOIN trabajos t ON t.id=e.trabajo_id "
      "WHERE e.estado IN ('ok','avisos') ORDER BY e.inicio DESC LIMIT 1",
      {});

  const base::FichaTrabajo* siguiente = nullptr;
  for (const auto& t : registros) {
    if (!t.proxima || *t.proxima == 0 || !t.activo || tipo_de_programacion(t) == "manual") continue;
    // The earliest time wins and the name breaks ties: of "B" and "A", both due at 100, "A" is
    // chosen.
    if (!siguiente || std::pair(*t.proxima, t.nombre) < std::pair(*siguiente->proxima, siguiente->nombre))
      siguiente = &t;
  }
  Json proxima = siguiente ? Json{{"cuando", *siguiente->proxima}, {"nombre", siguiente->nombre}}
                           : Json(nullptr);

  // Days are local dates and those without runs are absent. The window is counted back from the
  // present second, so it can touch 15 dates, the first one only in part.
  Json actividad = Json::array();
  for (auto& f : base::filas(
           "SELECT date(inicio,'unixepoch','localtime') dia, SUM(copiados) copiados, "
           "SUM(bytes_origen) bytes, SUM(CASE WHEN estado='error' THEN 1 ELSE 0 END) errores "
           "FROM ejecuciones WHERE inicio > ? GROUP BY dia ORDER BY dia",
           {ahora - DIAS_ACTIVIDAD}))
    actividad.push_back(std::move(f));

  // Keeps the first ones in job order; the level is already decided from the full list.
  if (problemas.size() > MAX_PROBLEMAS) problemas.resize(MAX_PROBLEMAS);
  // A pause that has already run out is given as 0.
  return Json{{"nivel", nivel},
              {"titulo", titulo},
              {"problemas", problemas},
              {"trabajos", std::move(trabajos)},
              {"protegidos", std::move(protegidos)},
              {"ultima", std::move(ultima)},
              {"proxima", std::move(proxima)},
              {"actividad", std::move(actividad)},
              {"progreso", v.actual ? v.actual->a_json() : Json(nullptr)},
              {"pausado_hasta", v.pausado_hasta > ahora ? Json(v.pausado_hasta) : Json(0)},
              {"equipo", base::nombre_equipo()},
              {"version", base::version()}};
}

Json panel() { return panel(vista_motor(motor::motor()), base::ahora()); }

}  // namespace tresol::server
