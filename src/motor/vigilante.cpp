// The watcher's threads, and the engine's side of real-time watching: the
// pending paths, the pass check of each scheduler cycle and the summary the
// interface shows.
#include "motor/vigilante.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/fichas.h"
#include "motor/vigilante_interno.h"

namespace tresol::motor {

// ---- The watcher ------------------------------------------------------------------

Vigilante::Vigilante(int64_t tid, std::vector<std::string> origenes, Avisar avisar)
    : tid_(tid), origenes_(std::move(origenes)), estado_(vigilancia::nuevo_estado()) {
  estado_->tid = tid;
  estado_->avisar = std::move(avisar);
  if (estado_->fallo) return;
  std::string nombre = "vigilante-" + std::to_string(tid);
#ifndef _WIN32
  nombre = nombre.substr(0, 15);  // the longest thread name Linux takes
#endif
  for (const auto& o : origenes_) {
    ++estado_->hilos;
    ++estado_->sin_preparar;
    try {
      std::thread([estado = estado_, o, nombre] {
        pthread_setname_np(pthread_self(), nombre.c_str());
        try {
          vigilancia::observar(estado, o);
        } catch (const std::exception& e) {
          imprimir_fallo("Fallo al vigilar " + o, e);
        }
        --estado->hilos;
      }).detach();
    } catch (const std::exception&) {
      --estado_->hilos;
      --estado_->sin_preparar;
      estado_->fallo = true;
    }
  }
}

Vigilante::~Vigilante() { detener(); }

void Vigilante::detener() {
  if (!estado_->parar.exchange(true)) vigilancia::despertar(*estado_);
  std::lock_guard<std::mutex> g(estado_->mutex_aviso);
}

bool Vigilante::fallo() const { return estado_->fallo; }
bool Vigilante::tomar_desborde() { return estado_->desbordado.exchange(false); }
bool Vigilante::desbordado() const { return estado_->desbordado; }
int Vigilante::hilos() const { return estado_->hilos; }
bool Vigilante::preparado() const { return estado_->sin_preparar == 0; }

// ---- The engine's side ------------------------------------------------------------


namespace {

std::vector<std::string> textos(const Json& lista) {
  std::vector<std::string> r;
  if (!lista.is_array()) return r;
  for (const auto& e : lista)
    if (e.is_string()) r.push_back(e.get<std::string>());
  return r;
}

}  // namespace

void Motor::cambio(int64_t tid, const std::string& ruta) {
  std::lock_guard<std::mutex> g(mutex);
  sucios[tid].insert(ruta);
}

void Motor::revisar_tiempo_real() {
  std::set<int64_t> activos;
  for (const auto& t : base::trabajos()) {
    if (!t.activo || !t.tiempo_real) continue;
    activos.insert(t.id);
    const std::string clave = "tiempo real " + std::to_string(t.id);
    try {
      revisar_vigilancia(t);
      olvidar_fallo(clave);
    } catch (const std::exception& e) {
      anotar_fallo(clave, "No se ha podido revisar la copia en tiempo real «" + t.nombre + "»", e);
    }
  }
  // Jobs deleted, made inactive or out of real-time mode lose their watcher;
  // their interval and pending paths stay in memory.
  std::vector<std::shared_ptr<Vigilancia>> sobran;
  {
    std::lock_guard<std::mutex> g(mutex);
    for (auto it = vigilantes.begin(); it != vigilantes.end();) {
      if (activos.count(it->first)) {
        ++it;
      } else {
        sobran.push_back(std::move(it->second));
        it = vigilantes.erase(it);
      }
    }
  }
  for (auto& v : sobran)
    if (v) v->detener();
}

void Motor::revisar_vigilancia(const base::FichaTrabajo& t) {
  const std::vector<std::string> origenes = textos(t.origenes);
  std::shared_ptr<Vigilancia> v;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = vigilantes.find(t.id); it != vigilantes.end()) v = it->second;
  }
  if (!v || v->origenes() != origenes) {
    if (v) v->detener();
    const double creado = entorno_.reloj();
    auto nuevo = std::make_shared<Vigilante>(
        t.id, origenes, [this](int64_t tid, const std::string& ruta) { cambio(tid, ruta); });
    {
      std::lock_guard<std::mutex> g(mutex);
      vigilantes[t.id] = nuevo;
      // A watcher made again after a change of origins keeps the interval.
      // The first one since the engine was made owes a full pass: changes
      // made while the program was not running were seen by nobody.
      if (!ultima_pasada.count(t.id)) {
        ultima_pasada[t.id] = creado;
        if (!origenes.empty()) completas_debidas_.insert(t.id);
      }
    }
    // A stop that copied the map before this watcher was in it missed it.
    if (parar.puesto()) nuevo->detener();
    v = std::move(nuevo);
  }

  const double intervalo = static_cast<double>(std::max<int64_t>(1, entero_o(Json(t.intervalo_min), 5))) * 60;
  const double ahora = entorno_.reloj();
  std::set<std::string> cambios;
  bool debida = false;
  {
    std::lock_guard<std::mutex> g(mutex);
    const auto u = ultima_pasada.find(t.id);
    if (ahora - (u == ultima_pasada.end() ? 0.0 : u->second) < intervalo) return;
    ultima_pasada[t.id] = ahora;
    if (auto s = sucios.find(t.id); s != sucios.end()) {
      cambios = std::move(s->second);
      sucios.erase(s);
    }
    debida = completas_debidas_.erase(t.id) > 0;
  }
  // Both marks are read: an overflow is taken even from a failed watcher.
  const bool fallo = v->fallo();
  const bool desbordado = v->tomar_desborde();
  const bool completa = fallo || desbordado || debida;
  try {
    if (completa) {
      // Refused while the job is queued or running: the full pass is owed
      // to the next interval, since the changes it covers may come after
      // what that run already read.
      if (!encolar(t.id, MOTIVO_TIEMPO_REAL)) {
        std::lock_guard<std::mutex> g(mutex);
        completas_debidas_.insert(t.id);
      }
    } else if (!cambios.empty()) {
      // The set keeps the paths sorted by byte, which is code-point order.
      encolar(t.id, MOTIVO_TIEMPO_REAL, std::vector<std::string>(cambios.begin(), cambios.end()));
    }
  } catch (const std::exception&) {
    // Nothing was queued: what the pass carried waits for the next one.
    std::lock_guard<std::mutex> g(mutex);
    if (completa)
      completas_debidas_.insert(t.id);
    else
      sucios[t.id].merge(cambios);
    throw;
  }
}

std::map<int64_t, EstadoVigilancia> Motor::resumen_tiempo_real() const {
  std::map<int64_t, EstadoVigilancia> r;
  std::lock_guard<std::mutex> g(mutex);
  for (const auto& [tid, v] : vigilantes) {
    EstadoVigilancia e;
    e.activo = !(v && v->fallo());
    if (auto s = sucios.find(tid); s != sucios.end()) e.cambios = static_cast<int64_t>(s->second.size());
    if (auto u = ultima_pasada.find(tid); u != ultima_pasada.end()) e.ultima = u->second;
    r[tid] = e;
  }
  return r;
}

}  // namespace tresol::motor
