/*
 * Turns the end of a copy run into a desktop notice, a summary e-mail, both or neither, and keeps
 * the notices for polling. fin_de_copia passes the stored settings and the run's data to
 * decidir_fin, which has no effects of its own, then adds the notice and starts a detached thread
 * for the e-mail. That thread reports a failed send as another notice in the same list. One mutex
 * guards the choice of the process-wide list, and each list has its own for its contents.
 */
#include "servicios/notificar.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>
#include <utility>

#include "base/ajustes.h"
#include "base/db.h"
#include "servicios/correo.h"

namespace tresol::servicios {

namespace {

// Guards which list is the process-wide one; the lists guard themselves.
std::mutex& mutex_lista() {
  // Allocated once and not freed, so a detached e-mail thread can still lock it during exit.
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<ListaAvisos>& lista_por_defecto() {
  // Never destroyed: e-mail threads may still add notices while the process exits.
  static auto* l = new std::shared_ptr<ListaAvisos>(std::make_shared<ListaAvisos>());
  return *l;
}

// The replacement list; null means the default one is in use.
std::shared_ptr<ListaAvisos>& lista_en_uso() {
  static auto* l = new std::shared_ptr<ListaAvisos>();
  return *l;
}

// Settings values are compared exactly; a value that is not text matches nothing.
bool es_texto(const Json& aj, const char* clave, const char* valor) {
  const auto it = aj.find(clave);
  return it != aj.end() && it->is_string() && it->get_ref<const std::string&>() == valor;
}

// A missing key gives si_falta, but a present value that is not text gives "", so a malformed mode
// matches neither "siempre" nor "errores".
std::string texto_de(const Json& aj, const char* clave, const std::string& si_falta) {
  const auto it = aj.find(clave);
  if (it == aj.end()) return si_falta;
  return it->is_string() ? it->get<std::string>() : std::string();
}

bool activo(const Json& aj, const char* clave) {
  const auto it = aj.find(clave);
  return it != aj.end() && verdadero(*it);
}

std::string minusculas(std::string s) {
  // The labels are ASCII; other bytes (UTF-8) pass unchanged.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void correo_seguro(const std::shared_ptr<ListaAvisos>& lista, const std::string& trabajo,
                   const DatosEjecucion& ej) noexcept {
  // The outer try covers the handlers of the inner one: avisar allocates and may throw, and an
  // exception leaving this noexcept function would end the process.
  try {
    try {
      enviar_resumen(trabajo, ej);
    } catch (const std::exception& e) {
      lista->avisar("No se ha podido enviar el correo", e.what(), "aviso");
    } catch (...) {
      lista->avisar("No se ha podido enviar el correo", "Error desconocido al enviar el correo.",
                    "aviso");
    }
  } catch (...) {
    // Adding the notice itself failed (no memory): nothing else can be done here.
  }
}

}  // namespace

Json aviso_json(const Aviso& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["titulo"] = a.titulo;
  j["texto"] = a.texto;
  j["nivel"] = a.nivel;
  j["cuando"] = a.cuando;
  j["forzar"] = a.forzar;
  return j;
}

void ListaAvisos::avisar(const std::string& titulo, const std::string& texto,
                         const std::string& nivel, bool forzar) {
  // Built before locking to keep the lock short; the 0 is a placeholder until the id is assigned.
  Aviso a{0, titulo, texto, nivel, base::ahora(), forzar};
  std::lock_guard<std::mutex> g(mutex_);
  // Numbering and appending under one lock keeps the deque in ascending id order, so trimming from
  // the front drops the oldest.
  a.id = siguiente_++;
  avisos_.push_back(std::move(a));
  while (avisos_.size() > MAXIMO) avisos_.pop_front();
}

AvisosDesde ListaAvisos::desde(int64_t n) const {
  AvisosDesde r;
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& a : avisos_)
    if (a.id > n) r.avisos.push_back(a);
  // Read under the same lock as the copy, so a caller can pass ultimo as its next n without
  // missing a notice. After 60 notices, desde(0) returns ids 11 to 60 and ultimo 60.
  r.ultimo = siguiente_ - 1;
  return r;
}

// Returns a shared copy, so the list outlives a replacement while a caller uses it. The selection
// lock is released before any list's own lock is taken.
std::shared_ptr<ListaAvisos> lista_avisos() {
  std::lock_guard<std::mutex> g(mutex_lista());
  const auto& l = lista_en_uso();
  return l ? l : lista_por_defecto();
}

void usar_lista_avisos(std::shared_ptr<ListaAvisos> lista) {
  std::lock_guard<std::mutex> g(mutex_lista());
  lista_en_uso() = std::move(lista);
}

void avisar(const std::string& titulo, const std::string& texto, const std::string& nivel,
            bool forzar) {
  lista_avisos()->avisar(titulo, texto, nivel, forzar);
}

AvisosDesde desde(int64_t n) { return lista_avisos()->desde(n); }

// at() throws when a column is absent, fin and mensaje included; only a null in those two is
// accepted.
DatosEjecucion datos_ejecucion(const Json& fila) {
  DatosEjecucion d;
  d.estado = fila.at("estado").get<std::string>();
  d.motivo = fila.at("motivo").get<std::string>();
  d.inicio = fila.at("inicio").get<double>();
  const Json& fin = fila.at("fin");
  d.fin = fin.is_null() ? 0 : fin.get<double>();
  d.revisados = fila.at("revisados").get<int64_t>();
  d.copiados = fila.at("copiados").get<int64_t>();
  d.omitidos = fila.at("omitidos").get<int64_t>();
  d.bloqueados = fila.at("bloqueados").get<int64_t>();
  d.errores = fila.at("errores").get<int64_t>();
  d.bytes_origen = fila.at("bytes_origen").get<int64_t>();
  d.bytes_destino = fila.at("bytes_destino").get<int64_t>();
  const Json& m = fila.at("mensaje");
  d.mensaje = m.is_null() ? "" : m.get<std::string>();
  return d;
}

std::string nivel_de(const std::string& estado) {
  if (estado == "ok") return "ok";
  if (estado == "avisos" || estado == "cancelada") return "aviso";
  if (estado == "error") return "error";
  return "info";
}

DecisionFin decidir_fin(const Json& aj, const std::string& trabajo, const DatosEjecucion& ej) {
  DecisionFin d;
  const bool tiempo_real = ej.motivo == "tiempo_real";
  const std::string nivel = nivel_de(ej.estado);
  // A cancelled run counts as grave too, since its level is "aviso".
  const bool grave = nivel == "error" || nivel == "aviso";
  const char* clave_modo = tiempo_real ? "notificar_tiempo_real" : "notificar_escritorio";
  // A map without the desktop mode counts as "siempre".
  const std::string modo = texto_de(aj, clave_modo, "siempre");
  const bool actividad = ej.copiados != 0 || ej.errores != 0 || ej.bloqueados != 0;

  // Under "siempre", a real-time pass that copied nothing and had no errors or blocked files stays
  // silent, while any other run with the same counts gives a notice. Skipped files do not count as
  // activity.
  if ((modo == "siempre" && (actividad || !tiempo_real)) || (modo == "errores" && grave)) {
    Aviso a;
    a.titulo = trabajo + ": " + minusculas(etiqueta_estado(ej.estado));
    // A successful run shows its counts even if it has a message; other states prefer the message.
    // With none, 2 errors and 1 blocked file give "2 errores, 1 ficheros en uso."
    if (ej.estado == "ok")
      a.texto = std::to_string(ej.copiados) + " ficheros copiados, " +
                std::to_string(ej.omitidos) + " sin cambios.";
    else if (!ej.mensaje.empty())
      a.texto = ej.mensaje;
    else
      a.texto = std::to_string(ej.errores) + " errores, " + std::to_string(ej.bloqueados) +
                " ficheros en uso.";
    a.nivel = nivel;
    d.aviso = std::move(a);
  }

  // A successful real-time pass sends no e-mail whatever correo_cuando says. Otherwise "siempre"
  // sends for any state, and any other or missing value only for grave ones.
  d.correo = activo(aj, "correo_activo") && !(tiempo_real && nivel == "ok") &&
             (es_texto(aj, "correo_cuando", "siempre") || grave);
  return d;
}

void fin_de_copia(const std::string& trabajo, const DatosEjecucion& ej) {
  const DecisionFin d = decidir_fin(base::ajustes(), trabajo, ej);
  // Taken once, so the notice and a later e-mail failure reach the same list even if it is
  // replaced meanwhile.
  auto lista = lista_avisos();
  if (d.aviso) lista->avisar(d.aviso->titulo, d.aviso->texto, d.aviso->nivel, false);
  if (d.correo) {
    // Captures copies because the thread may outlive the caller's arguments.
    std::thread([lista, trabajo, ej] { correo_seguro(lista, trabajo, ej); }).detach();
  }
}

void _correo_seguro(const std::string& trabajo, const DatosEjecucion& ej) {
  correo_seguro(lista_avisos(), trabajo, ej);
}

}  // namespace tresol::servicios
