#include "motor/motor.h"

#include <pthread.h>

#include <cstdlib>
#include <iterator>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "base/ajustes.h"
#include "base/del_hilo.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "motor/programacion.h"
#include "servicios/notificar.h"

namespace tresol::motor {

namespace {

Json valor(const Json& mapa, const char* clave) {
  auto it = mapa.find(clave);
  return it == mapa.end() ? Json() : *it;
}

}  // namespace

Entorno Entorno::real() {
  Entorno e;
  e.pantalla_completa = [] { return base::pantalla_completa(); };
  e.bateria = [] {
    auto b = base::bateria();
    return std::pair<bool, int>(b.con_cargador, b.porcentaje);
  };
  e.segundo_plano = [](bool activar) { base::modo_segundo_plano(activar); };
  e.reloj = [] { return base::ahora(); };
  e.dormir = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  e.fin_de_copia = [](const base::FichaTrabajo& t, const FichaEjecucion& final) {
    servicios::fin_de_copia(t.nombre, servicios::datos_ejecucion(final.a_json()));
  };
  e.unidades = [] { return base::unidades(); };
  e.unidad_de = [](const std::string& ruta) { return base::unidad_de(base::ruta_de(ruta)); };
  return e;
}

Motor::Motor() : Motor(Entorno::real()) {}

Motor::Motor(Entorno entorno) : entorno_(std::move(entorno)), cuerpo_(cuerpo_por_tipo) {}

Motor::~Motor() {
  detener();
  std::unique_lock<std::mutex> g(mutex_hilos_);
  // Threads see `parar` within their longest wait for a request; a run body
  // sees `cancelar` at its next check.
  if (!fin_hilo_.wait_for(g, std::chrono::seconds(60), [this] { return hilos_ == 0; })) {
    std::cerr << "El motor se destruye con hilos en marcha." << std::endl;
    std::abort();
  }
}

namespace {

// Runs its action when the thread's own objects are destroyed at its end. Made
// first in the thread, it is destroyed last, after the thread's store
// connection, so an engine that waits for it waits for all of the thread (on
// Windows its key is made at the first engine thread, after the store's, which
// the start-up has made).
struct FinDeHilo {
  std::function<void()> accion;
  ~FinDeHilo() {
    if (accion) accion();
  }
};

}  // namespace

void Motor::lanzar(const char* nombre, std::function<void()> cuerpo) {
  {
    std::lock_guard<std::mutex> g(mutex_hilos_);
    ++hilos_;
  }
  std::thread([this, nombre, cuerpo = std::move(cuerpo)] {
    FinDeHilo& fin = base::del_hilo<FinDeHilo>();
    fin.accion = [this] {
      std::lock_guard<std::mutex> g(mutex_hilos_);
      --hilos_;
      fin_hilo_.notify_all();
    };
    pthread_setname_np(pthread_self(), nombre);
    try {
      cuerpo();
    } catch (const std::exception& e) {
      imprimir_fallo(std::string("Fallo en el hilo ") + nombre, e);
    }
  }).detach();
}

void Motor::arrancar() {
  if (arrancado_.exchange(true)) return;
  lanzar("cola", [this] { bucle_cola(); });
  lanzar("reanudar", [this] { reanudar(); });
  lanzar("planificador", [this] { planificar(); });
}

void Motor::detener() {
  parar.poner();
  cancelar.poner();
  std::vector<std::shared_ptr<Vigilancia>> copia;
  {
    std::lock_guard<std::mutex> g(mutex);
    for (auto& [tid, v] : vigilantes) copia.push_back(v);
  }
  for (auto& v : copia) {
    try {
      if (v) v->detener();
    } catch (const std::exception& e) {
      imprimir_fallo("No se ha podido detener un vigilante", e);
    }
  }
  // Requests that will not run now: queued, or taken and not started.
  std::vector<Peticion> dejadas;
  {
    std::lock_guard<std::mutex> g(mutex_cola_);
    dejadas.assign(std::make_move_iterator(cola_.begin()), std::make_move_iterator(cola_.end()));
    cola_.clear();
    if (tomada_) dejadas.push_back(std::move(*tomada_));
    tomada_.reset();
  }
  if (dejadas.empty()) return;
  {
    std::lock_guard<std::mutex> g(mutex);
    en_cola_.clear();
  }
  for (const auto& p : dejadas) devolver_debida(p);
}

void Motor::devolver_debida(const Peticion& p) {
  if (!p.debida) return;
  try {
    const auto t = base::trabajo(p.tid);
    if (!t) return;
    const std::string tipo = Programacion::desde_json(t->programacion).tipo;
    // Only a schedule has a next time for the next start to make the run up by.
    if (tipo != "horas" && tipo != "diaria" && tipo != "semanal") return;
    base::ejecutar("UPDATE trabajos SET proxima=? WHERE id=? AND (proxima IS NULL OR proxima>?)",
                   {*p.debida, p.tid, *p.debida});
    std::cout << "La copia «" << t->nombre << "» no ha llegado a empezar; se hará al volver a arrancar."
              << std::endl;
  } catch (const std::exception& e) {
    imprimir_fallo("No se ha podido guardar la copia pendiente " + std::to_string(p.tid), e);
  }
}

bool Motor::encolar(int64_t tid, const std::string& motivo, Solo solo, std::optional<double> debida) {
  if (!base::trabajo(tid)) throw std::invalid_argument("Esa copia no existe.");
  {
    std::lock_guard<std::mutex> g(mutex);
    if (!solo && en_cola_.count(tid)) return false;
    // trabajo_id is set before the record is published and never changes.
    if (actual_ && actual_->prog.trabajo_id == tid && !solo && motivo != MOTIVO_MANUAL) return false;
    en_cola_.insert(tid);
  }
  Peticion p{tid, motivo, std::move(solo), debida};
  bool puesta = false;
  {
    // A stop takes the queue under this lock after setting `parar`: a
    // request that comes later is never left in a queue nobody reads.
    std::lock_guard<std::mutex> g(mutex_cola_);
    if (!parar.puesto()) {
      cola_.push_back(std::move(p));
      puesta = true;
    }
  }
  if (!puesta) {
    {
      std::lock_guard<std::mutex> g(mutex);
      en_cola_.erase(tid);
    }
    devolver_debida(p);
    return false;
  }
  hay_peticion_.notify_one();
  return true;
}

void Motor::cancelar_actual() {
  cancelar.poner();
  {
    std::lock_guard<std::mutex> g(mutex_cola_);
    cola_.clear();
  }
  std::lock_guard<std::mutex> g(mutex);
  en_cola_.clear();
}

std::optional<Peticion> Motor::tomar(std::chrono::milliseconds limite) {
  std::unique_lock<std::mutex> g(mutex_cola_);
  if (!hay_peticion_.wait_for(g, limite, [this] { return !cola_.empty(); })) return std::nullopt;
  Peticion p = std::move(cola_.front());
  cola_.pop_front();
  tomada_ = p;
  ocupado_ = true;
  return p;
}

bool Motor::empezar_tomada() {
  std::lock_guard<std::mutex> g(mutex_cola_);
  if (parar.puesto() || !tomada_) return false;
  tomada_.reset();
  return true;
}

void Motor::bucle_cola() {
  entorno_.segundo_plano(true);
  while (!parar.puesto()) {
    auto p = tomar(entorno_.espera_cola);
    if (!p) continue;
    {
      std::lock_guard<std::mutex> g(mutex);
      en_cola_.erase(p->tid);
    }
    try {
      bool ahora_si = p->motivo == MOTIVO_MANUAL || esperar_buen_momento();
      // A stop drops the request: a run started now would be cut off by the
      // end of the process and leave its row and temporary files behind.
      if (ahora_si && !parar.puesto()) {
        if (entorno_.antes_de_empezar) entorno_.antes_de_empezar();
        cancelar.quitar();
        // Looked at again after the clearing: a stop in between set
        // `cancelar` before it was cleared.
        if (empezar_tomada()) ejecutar(p->tid, p->motivo, p->solo);
      }
    } catch (const std::exception& e) {
      imprimir_fallo("Fallo en la copia " + std::to_string(p->tid), e);
    }
    {
      std::lock_guard<std::mutex> g(mutex);
      actual_.reset();
    }
    std::lock_guard<std::mutex> g(mutex_cola_);
    // Left for the stop, which puts its job's time back.
    if (!parar.puesto()) tomada_.reset();
    ocupado_ = false;
  }
}

bool Motor::esperar_buen_momento() {
  bool avisado = false;
  for (int ciclo = 0; ciclo < entorno_.ciclos_buen_momento; ++ciclo) {
    std::string razon;
    try {
      Json aj = base::ajustes();
      if (verdadero(valor(aj, "pausar_pantalla_completa")) && entorno_.pantalla_completa())
        razon = "hay una aplicación a pantalla completa";
      auto [en_red, porcentaje] = entorno_.bateria();
      if (verdadero(valor(aj, "pausar_bateria")) && !en_red &&
          porcentaje < entero_o(valor(aj, "bateria_minima"), 25))
        razon = "la batería está al " + std::to_string(porcentaje) + " %";
      if (entorno_.reloj() < pausado_hasta.load()) razon = "las copias automáticas están en pausa";
    } catch (const std::exception& e) {
      // The wait is a courtesy: when it cannot tell, the run goes ahead.
      imprimir_fallo("No se ha podido comprobar si es buen momento para copiar", e);
      return !parar.puesto();
    }
    if (razon.empty() || parar.puesto()) return !parar.puesto();
    if (!avisado) {
      std::cout << "Copia en espera: " << razon << std::endl;
      avisado = true;
    }
    if (parar.esperar(entorno_.ciclo_buen_momento)) return false;
  }
  return !parar.puesto();
}

void Motor::reanudar() {
  auto& almacen = base::almacen();
  almacen.conexion();  // the first connection is the one that finds interrupted runs
  if (almacen.interrumpidas().empty()) return;
  if (parar.esperar(entorno_.espera_reanudar)) return;
  for (int64_t tid : almacen.tomar_interrumpidas()) {
    auto t = base::trabajo(tid);
    if (t && t->activo) encolar(tid, MOTIVO_REANUDADA);
  }
}

void Motor::planificar() {
  if (parar.esperar(entorno_.primer_ciclo)) return;
  while (true) {
    try {
      ciclo_planificador();
    } catch (const std::exception& e) {
      imprimir_fallo("Fallo en el planificador", e);
    }
    if (parar.esperar(entorno_.entre_ciclos)) return;
  }
}

void Motor::ciclo_planificador() {
  // The checks of schedules, real-time passes and new drives, in that order,
  // each under its own guard so that one failing does not hold up the others.
  const std::pair<const char*, void (Motor::*)()> revisiones[] = {
      {"las copias programadas", &Motor::revisar_programadas},
      {"las copias en tiempo real", &Motor::revisar_tiempo_real},
      {"los discos conectados", &Motor::revisar_unidades},
  };
  for (const auto& [que, revisar] : revisiones) {
    try {
      (this->*revisar)();
    } catch (const std::exception& e) {
      imprimir_fallo(std::string("No se han podido revisar ") + que, e);
    }
  }
}

Instantanea Motor::instantanea() const {
  Instantanea r;
  std::lock_guard<std::mutex> g(mutex);
  if (actual_) r.actual = actual_->copia_progreso();
  r.en_cola.assign(en_cola_.begin(), en_cola_.end());
  return r;
}

std::optional<ProgresoEjecucion> Motor::progreso() const { return instantanea().actual; }

std::vector<int64_t> Motor::en_cola() const {
  std::lock_guard<std::mutex> g(mutex);
  return {en_cola_.begin(), en_cola_.end()};
}

std::vector<Peticion> Motor::peticiones() const {
  std::lock_guard<std::mutex> g(mutex_cola_);
  return {cola_.begin(), cola_.end()};
}

bool Motor::ocioso() const {
  {
    std::lock_guard<std::mutex> g(mutex);
    if (actual_) return false;
  }
  std::lock_guard<std::mutex> g(mutex_cola_);
  return cola_.empty() && !ocupado_;
}

void Motor::usar_cuerpo(Cuerpo cuerpo) { cuerpo_ = cuerpo ? std::move(cuerpo) : Cuerpo(cuerpo_por_tipo); }

Motor& motor() {
  static Motor* m = new Motor();
  return *m;
}

}  // namespace tresol::motor
