/*
 * Registers the GET handlers that read and the POST handlers that change or start something, most
 * of them thin steps over the database, the motor and the services. The handlers capture nothing,
 * so what they share lives behind those calls. Numbers arrive by two routes: entero_consulta reads
 * query text, while entero_cuerpo and entero_requerido read JSON values, and both routes use
 * entero_de_texto for text. Bad input leaves a handler as an exception, ErrorApi where a
 * particular message or status is wanted, for the caller of the handler to turn into a reply.
 */
#include "server/api.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "base/ajustes.h"
#include "base/blancos.h"
#include "base/db.h"
#include "base/fichas.h"
#include "base/rutas.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/deteccion.h"
#include "destinos/destino.h"
#include "motor/motor.h"
#include "server/arranque.h"
#include "server/errores.h"
#include "server/formas.h"
#include "server/fs.h"
#include "servicios/actualizar.h"
#include "servicios/correo.h"
#include "servicios/notificar.h"

namespace tresol::server {

namespace {

// The whole text must be one integer with at most one sign: " -12 " gives -12, while "1.5", "12a"
// and "+" throw std::invalid_argument.
int64_t entero_de_texto(const std::string& texto) {
  // Blanks around the digits as a typed text may hold them.
  const std::string_view cifras = base::sin_blancos(texto);
  size_t j = 0;
  if (j < cifras.size() && (cifras[j] == '+' || cifras[j] == '-')) ++j;
  // False when nothing follows the sign, which is how "" and "-" are refused, since the loop below
  // would not run for them.
  bool digitos = j < cifras.size();
  // Each character is checked because stoll stops at the first one it cannot use and would read
  // "12a" as 12. The cast keeps isdigit defined for bytes above 127, as in UTF-8 text.
  for (size_t k = j; k < cifras.size(); ++k) digitos = digitos && std::isdigit(static_cast<unsigned char>(cifras[k]));
  if (!digitos) throw std::invalid_argument("«" + texto + "» no es un número entero.");
  try {
    return std::stoll(std::string(cifras));
  } catch (const std::out_of_range&) {
    // Turned into the same exception type as malformed text, so a caller has one kind of failure
    // to handle for both.
    throw std::invalid_argument("«" + texto + "» es un número demasiado grande.");
  }
}

// Booleans count as 1 and 0, and fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
// Text follows the stricter rules of entero_de_texto, so the string "3.9" throws. Null, lists and
// objects fall through to the last throw.
int64_t entero_de_valor(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside the int64_t range is undefined. The limit sits just under the
    // type's maximum of about 9.223e18, and isfinite also stops NaN, which the comparison alone
    // would let through.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw std::invalid_argument("Número fuera de rango.");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) return entero_de_texto(v.get<std::string>());
  throw std::logic_error("Se esperaba un número entero.");
}

// Only the exact text "1" switches a flag on; "true", "01" and an absent key all leave it off.
bool es_uno(const Consulta& q, const std::string& clave) {
  auto it = q.find(clave);
  return it != q.end() && it->second == "1";
}

// An absent key and an empty value look the same to the caller.
std::string texto_consulta(const Consulta& q, const std::string& clave) {
  auto it = q.find(clave);
  return it == q.end() ? std::string() : it->second;
}

// Starts from an array so that no rows gives [] and not null. The rows come by value and are moved
// into the result.
Json lista(std::vector<base::Fila> filas) {
  Json r = Json::array();
  for (auto& f : filas) r.push_back(std::move(f));
  return r;
}

// ---- reading

void registrar_lectura(Manejador& m) {
  m.get("estado", [](const Consulta&) {
    return Json{{"app", APP_ID}, {"version", base::version()}, {"puerto", puerto()}};
  });
  m.get("panel", [](const Consulta&) { return panel(); });
  m.get("trabajos", [](const Consulta&) {
    // Taken once, before the loop, so that all the jobs of one answer are described from the same
    // view of the motor.
    const VistaMotor v = vista_motor(motor::motor());
    Json r = Json::array();
    for (const auto& t : base::trabajos()) r.push_back(_trabajo_publico(t, v));
    return r;
  });
  m.get("trabajo", [](const Consulta& q) {
    // Without an `id` the lookup uses 0; when it finds no job the answer is a 404.
    const auto t = base::trabajo(entero_consulta(q, "id"));
    if (!t) throw ErrorApi("No existe.", 404);
    return _trabajo_publico(*t);
  });
  m.get("destinos", [](const Consulta&) {
    Json lista_destinos = Json::array();
    for (const auto& d : base::destinos()) lista_destinos.push_back(_destino_publico(d));
    Json tipos = Json::object();
    for (const auto& t : destinos::TIPOS) tipos[std::string(t.tipo)] = std::string(t.etiqueta);
    return Json{{"destinos", std::move(lista_destinos)}, {"tipos", std::move(tipos)}};
  });
  m.get("progreso", [](const Consulta&) {
    // The running job and the queue both come from this one snapshot; two separate calls could
    // show a job in both places or in neither.
    const motor::Instantanea foto = motor::motor().instantanea();
    Json cola = Json::array();
    for (const int64_t id : foto.en_cola) cola.push_back(id);
    return Json{{"actual", foto.actual ? foto.actual->a_json() : Json(nullptr)}, {"cola", std::move(cola)}};
  });
  m.get("ejecuciones", [](const Consulta& q) {
    // The LEFT JOIN keeps runs whose job row no longer exists, with a null `nombre`. The pieces of
    // the statement are joined as they stand, so each needs its trailing space.
    std::string sql = "SELECT e.*, t.nombre FROM ejecuciones e LEFT JOIN trabajos t ON t.id=e.trabajo_id ";
    base::Argumentos args;
    // Tests for presence, not value: without the key the runs of all jobs are listed, while "0"
    // filters on job 0 and an empty value throws.
    if (q.count("trabajo")) {
      sql += "WHERE e.trabajo_id=? ";
      args.push_back(entero_consulta(q, "trabajo"));
    }
    sql += "ORDER BY e.inicio DESC LIMIT 200";
    return lista(base::filas(sql, args));
  });
  m.get("ejecucion", [](const Consulta& q) {
    const int64_t id = entero_consulta(q, "id");
    const auto e = base::fila(
        "SELECT e.*, t.nombre FROM ejecuciones e LEFT JOIN trabajos t ON t.id=e.trabajo_id WHERE e.id=?", {id});
    // An unknown run is not an error here, unlike an unknown job in "trabajo": `ejecucion` is
    // simply null.
    return Json{{"ejecucion", e ? *e : Json(nullptr)},
                {"incidencias", lista(base::filas("SELECT * FROM incidencias WHERE ejecucion_id=? LIMIT 500", {id}))}};
  });
  m.get("ficheros", [](const Consulta& q) {
    // "foto" becomes "%foto%" and matches anywhere in the path; an empty search becomes "%%" and
    // does not narrow the list.
    const std::string patron = "%" + texto_consulta(q, "q") + "%";
    return lista(base::filas(
        "SELECT ruta, tam, tam_destino, nombre_destino, copiado, mtime_ns FROM ficheros "
        "WHERE trabajo_id=? AND ruta LIKE ? ORDER BY copiado DESC LIMIT 300",
        {entero_consulta(q, "trabajo"), patron}));
  });
  m.get("fs", [](const Consulta& q) { return listar_carpeta(texto_consulta(q, "ruta")); });
  m.get("fs/comprobar", [](const Consulta& q) { return comprobar_ruta(texto_consulta(q, "ruta")); });
  m.get("unidades", [](const Consulta&) {
    Json r = Json::array();
    for (const auto& u : base::unidades()) r.push_back(base::a_json(u));
    return r;
  });
  m.get("bd/servidores", [](const Consulta& q) {
    Json r = Json::array();
    for (auto& s : basesdatos::detectar(es_uno(q, "forzar"))) r.push_back(std::move(s));
    return Json{{"servidores", std::move(r)}};
  });
  m.get("volcados", [](const Consulta& q) {
    // Databases are sorted without regard to ASCII case, and within each the newest dump comes
    // first.
    return Json{{"volcados", lista(base::filas("SELECT id, base, fecha, tam, tam_destino FROM volcados "
                                               "WHERE trabajo_id=? ORDER BY base COLLATE NOCASE, fecha DESC",
                                               {entero_consulta(q, "trabajo")}))}};
  });
  m.get("actualizacion", [](const Consulta& q) {
    // A failed check is an ordinary answer with `error` in it, so the interface still gets the
    // installed version and the update state. Only std::runtime_error and its subclasses are
    // treated this way; other exceptions leave the handler.
    try {
      Json r = servicios::actualizar::comprobacion_json(servicios::actualizar::comprobar(es_uno(q, "forzar")));
      r["estado"] = servicios::actualizar::estado_json(servicios::actualizar::estado());
      return r;
    } catch (const std::runtime_error& e) {
      return Json{{"error", e.what()},
                  {"actual", base::version()},
                  {"estado", servicios::actualizar::estado_json(servicios::actualizar::estado())}};
    }
  });
  m.get("notificaciones", [](const Consulta& q) {
    const servicios::AvisosDesde r = servicios::desde(entero_consulta(q, "desde"));
    // "nunca": only the notices that must always show; `ultimo` still counts
    // every notice, so a poller never sees a filtered one later.
    const bool solo_forzados = base::ajuste("notificar_escritorio") == Json("nunca");
    Json avisos = Json::array();
    for (const auto& a : r.avisos)
      if (!solo_forzados || a.forzar) avisos.push_back(servicios::aviso_json(a));
    return Json{{"avisos", std::move(avisos)}, {"ultimo", r.ultimo}};
  });
}

// ---- changes

void registrar_cambios(Manejador& m) {
  m.post("trabajos/borrar", [](const Json& d) {
    const int64_t id = entero_cuerpo(d, "id");
    base::ejecutar("DELETE FROM ficheros WHERE trabajo_id=?", {id});
    // Must run before the runs are deleted: the subquery finds the incidents through
    // `ejecuciones`, and with those rows gone it would match nothing and leave the incidents
    // behind.
    base::ejecutar("DELETE FROM incidencias WHERE ejecucion_id IN (SELECT id FROM ejecuciones WHERE trabajo_id=?)",
                   {id});
    base::ejecutar("DELETE FROM ejecuciones WHERE trabajo_id=?", {id});
    base::ejecutar("DELETE FROM trabajos WHERE id=?", {id});
    return Json{{"ok", true}};
  });
  m.post("trabajos/ejecutar", [](const Json& d) {
    std::vector<Json> ids;
    // A set `ids` wins over `id`, and only when neither is set are the jobs chosen here.
    if (d.contains("ids") && verdadero(d["ids"])) {
      if (d["ids"].is_array()) {
        for (const auto& v : d["ids"]) ids.push_back(v);
      } else {
        throw std::logic_error("«ids» debe ser una lista.");
      }
    } else if (d.contains("id") && verdadero(d["id"])) {
      ids.push_back(d["id"]);
    } else {
      // Inactive jobs are left out only on this path; one named by its number is still passed to
      // encolar.
      for (const auto& t : base::trabajos())
        if (t.activo) ids.push_back(t.id);
    }
    for (const auto& v : ids) {
      // entero_de_valor would refuse null too, but with a message that does not say the job number
      // is missing.
      if (v.is_null()) throw std::logic_error("Falta el número de la copia.");
      motor::motor().encolar(entero_de_valor(v), motor::MOTIVO_MANUAL);
    }
    return Json{{"ok", true}, {"encolados", ids.size()}};
  });
  m.post("trabajos/activar", [](const Json& d) {
    // Uses the strict reader, so a body without `id` is an error and does not turn into an update
    // of job 0. A missing `activo`, by contrast, counts as false and switches the job off.
    const int64_t id = entero_requerido(d, "id");
    const bool activo = d.contains("activo") && verdadero(d["activo"]);
    base::ejecutar("UPDATE trabajos SET activo=? WHERE id=?", {activo ? 1 : 0, id});
    return Json{{"ok", true}};
  });
  m.post("trabajos/olvidar", [](const Json& d) {
    // Removes only the job's file records; the job and its history of runs stay.
    base::ejecutar("DELETE FROM ficheros WHERE trabajo_id=?", {entero_requerido(d, "id")});
    return Json{{"ok", true}};
  });
  m.post("cancelar", [](const Json&) {
    motor::motor().cancelar_actual();
    return Json{{"ok", true}};
  });
  m.post("pausar", [](const Json& d) {
    const int64_t minutos = entero_cuerpo(d, "minutos");
    // 30 minutes gives the present time plus 1800 seconds. A missing or zero `minutos` stores 0.0,
    // which stands for no pause.
    const double hasta = minutos != 0 ? base::ahora() + static_cast<double>(minutos) * 60.0 : 0.0;
    motor::motor().pausado_hasta.store(hasta);
    // No pause is the integer 0, as the panel shows it too.
    return Json{{"ok", true}, {"pausado_hasta", minutos != 0 ? Json(hasta) : Json(0)}};
  });
  m.post("destinos/borrar", [](const Json& d) {
    const int64_t id = entero_cuerpo(d, "id");
    // Looked up before the delete so that a destination still in use is kept, and the refusal can
    // name the jobs, as in "Fotos, Documentos".
    const auto usan = base::filas("SELECT nombre FROM trabajos WHERE destino_id=?", {id});
    if (!usan.empty()) {
      std::string nombres;
      for (const auto& f : usan) nombres += (nombres.empty() ? "" : ", ") + f["nombre"].get<std::string>();
      throw ErrorApi("Lo usan estas copias: " + nombres, 400);
    }
    base::ejecutar("DELETE FROM destinos WHERE id=?", {id});
    return Json{{"ok", true}};
  });
  m.post("correo/probar", [](const Json& d) {
    // Kept unchanged beside the working copy `aj`, because the check further down compares the
    // two. Neither is written back, so a test does not alter the settings.
    const Json guardados = base::ajustes();
    Json aj = guardados;
    for (auto it = d.begin(); it != d.end(); ++it) {
      if (it.key() == "smtp_clave") {
        // Encrypted because `smtp_clave` is held in that form in the stored settings too. An unset
        // value leaves the stored password in place for now, and a value that is not text is
        // converted here, where guardar_ajustes would refuse it.
        if (verdadero(it.value())) aj["smtp_clave"] = base::cifrar(it.value().is_string() ? it.value().get<std::string>()
                                                                                         : json_texto(it.value()));
      } else {
        aj[it.key()] = it.value();
      }
    }
    // The stored password only goes to the server, port and user it was saved for.
    const bool clave_nueva = d.contains("smtp_clave") && verdadero(d["smtp_clave"]);
    // Values are compared as JSON, type included: a stored port 587 and a submitted "587" differ,
    // and the stored password is then left out. Sending the same values back unchanged keeps it.
    if (!clave_nueva && (aj["smtp_servidor"] != guardados["smtp_servidor"] ||
                         aj["smtp_puerto"] != guardados["smtp_puerto"] ||
                         aj["smtp_usuario"] != guardados["smtp_usuario"]))
      aj["smtp_clave"] = "";
    servicios::enviar_prueba(aj);
    return Json{{"ok", true}, {"mensaje", "Correo enviado. Revisa la bandeja de entrada."}};
  });
  m.post("actualizacion/instalar", [](const Json&) {
    return servicios::actualizar::estado_json(servicios::actualizar::instalar(true));
  });
  m.post("abrir", [](const Json& d) {
    // A missing `que` becomes null, which equals neither word below, so the request is then
    // decided by `ruta`.
    const Json que = d.contains("que") ? d["que"] : Json(nullptr);
    if (que == Json("datos")) {
      base::abrir_explorador(base::rutas().DATOS);
    } else if (que == Json("web")) {
      const bool propia = d.contains("url") && verdadero(d["url"]) && d["url"].is_string();
      base::abrir_url(propia ? d["url"].get<std::string>() : base::rutas().URL_WEB);
    } else if (d.contains("ruta") && verdadero(d["ruta"]) && d["ruta"].is_string()) {
      base::abrir_explorador(base::ruta_de(d["ruta"].get<std::string>()));
    }
    return Json{{"ok", true}};
  });
  m.post("aviso-prueba", [](const Json&) {
    servicios::avisar("Tresol", "Así se verán los avisos de tus copias.", "ok", true);
    return Json{{"ok", true}};
  });
}

}  // namespace

// Only an absent key gives 0; a key that is present but empty goes to entero_de_texto and throws.
int64_t entero_consulta(const Consulta& q, const std::string& clave) {
  auto it = q.find(clave);
  if (it == q.end()) return 0;
  return entero_de_texto(it->second);
}

// The lenient reader: a missing or unset value, such as null or false, gives 0, so a caller cannot
// tell it from a real 0. A set value must convert, so "7" gives 7 and "x" throws.
int64_t entero_cuerpo(const Json& d, const std::string& clave) {
  if (!d.contains(clave) || !verdadero(d[clave])) return 0;
  return entero_de_valor(d[clave]);
}

// The strict counterpart of entero_cuerpo: missing and null each throw with the key's name, while
// false and 0 are accepted as 0. The presence test comes first because indexing a const object
// with an absent key is undefined.
int64_t entero_requerido(const Json& d, const std::string& clave) {
  if (!d.contains(clave)) throw std::logic_error("Falta «" + clave + "».");
  if (d[clave].is_null()) throw std::logic_error("«" + clave + "» no puede ser nulo.");
  return entero_de_valor(d[clave]);
}

void registrar_api(Manejador& m) {
  registrar_lectura(m);
  registrar_cambios(m);
}

}  // namespace tresol::server
