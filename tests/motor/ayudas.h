#pragma once
// Helpers of the engine's tests: jobs and destinations written straight into
// the store, an engine environment with short delays and no real waits, and a
// bounded wait for a condition.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/db.h"
#include "base/json.h"
#include "motor/motor.h"

namespace tresol::pruebas {

inline int64_t nuevo_destino(const std::string& tipo, const Json& config,
                             const std::string& nombre = "Destino") {
  return base::ejecutar("INSERT INTO destinos(nombre, tipo, config, creado) VALUES(?,?,?,?)",
                        {nombre, tipo, json_texto(config), base::ahora()});
}

inline int64_t nuevo_trabajo(const std::string& nombre, std::optional<int64_t> destino,
                             bool activo = true, const std::string& tipo = "ficheros") {
  return base::ejecutar(
      "INSERT INTO trabajos(nombre, destino_id, activo, tipo, origenes, creado) VALUES(?,?,?,?,?,?)",
      {nombre, destino ? Json(*destino) : Json(nullptr), activo ? 1 : 0, tipo, "[\"/origen\"]",
       base::ahora()});
}

// Real store and settings, a computer that is never busy, no sleeps, and
// delays of a few milliseconds.
inline motor::Entorno entorno_rapido() {
  motor::Entorno e = motor::Entorno::real();
  e.pantalla_completa = [] { return false; };
  e.bateria = [] { return std::pair<bool, int>(true, 100); };
  e.segundo_plano = [](bool) {};
  e.dormir = [](std::chrono::milliseconds) {};
  e.fin_de_copia = [](const base::FichaTrabajo&, const motor::FichaEjecucion&) {};
  e.espera_cola = std::chrono::milliseconds(5);
  e.ciclo_buen_momento = std::chrono::milliseconds(1);
  e.ciclos_buen_momento = 3;
  e.espera_reanudar = std::chrono::milliseconds(5);
  e.espera_reintento = std::chrono::milliseconds(5);
  e.primer_ciclo = std::chrono::milliseconds(5);
  e.entre_ciclos = std::chrono::milliseconds(5);
  return e;
}

// Polls until cond() holds; false when `limite` passed first.
inline bool esperar_hasta(const std::function<bool()>& cond,
                          std::chrono::milliseconds limite = std::chrono::seconds(10)) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What a test body saw of each run it was given.
struct Llamada {
  int64_t tid = 0;
  std::string motivo;
  motor::Solo solo;
  std::string fase;          // the phase when the body started
  bool cancelado = false;    // the cancel event as the body found it
};

class Registro {
 public:
  void anotar(Llamada l) {
    std::lock_guard<std::mutex> g(mutex_);
    llamadas_.push_back(std::move(l));
  }
  std::vector<Llamada> llamadas() const {
    std::lock_guard<std::mutex> g(mutex_);
    return llamadas_;
  }
  size_t cuantas() const { return llamadas().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Llamada> llamadas_;
};

inline Llamada llamada(motor::Motor& m, const base::FichaTrabajo& t, motor::Ejecucion& e,
                       const motor::Solo& solo) {
  Llamada l;
  l.tid = t.id;
  l.solo = solo;
  l.cancelado = m.cancelar.puesto();
  std::lock_guard<std::mutex> g(e.mutex);
  l.motivo = e.prog.motivo;
  l.fase = e.prog.fase;
  return l;
}

}  // namespace tresol::pruebas
