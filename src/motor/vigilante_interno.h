#pragma once
// What the watcher's platform forms share: the state of one watcher, and what
// it asks of the platform to wake and run its threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "motor/vigilante.h"

namespace tresol::motor {

// Each platform adds its means of waking the threads.
struct Vigilante::Estado {
  virtual ~Estado() = default;

  int64_t tid = 0;
  Avisar avisar;
  std::atomic<bool> fallo{false};
  std::atomic<bool> desbordado{false};
  std::atomic<bool> parar{false};
  std::atomic<int> hilos{0};
  std::atomic<int> sin_preparar{0};  // threads whose changes are not seen yet
  // Held around each report; detener() takes it after setting `parar`, so
  // that no report is running or follows once it returns.
  std::mutex mutex_aviso;

  // Reports one path, unless the watcher has been stopped.
  void informar(const std::string& ruta) {
    std::lock_guard<std::mutex> g(mutex_aviso);
    if (parar) return;
    avisar(tid, ruta);
  }
};

namespace vigilancia {

// A thread's share of Estado::sin_preparar, given back once: when its
// changes are seen, or at the latest when it ends.
class Preparacion {
 public:
  explicit Preparacion(std::atomic<int>& pendientes) : pendientes_(pendientes) {}
  ~Preparacion() { listo(); }
  Preparacion(const Preparacion&) = delete;
  Preparacion& operator=(const Preparacion&) = delete;

  void listo() {
    if (!hecho_) {
      hecho_ = true;
      --pendientes_;
    }
  }

 private:
  std::atomic<int>& pendientes_;
  bool hecho_ = false;
};

// The platform's state of a new watcher, `fallo` set when its threads could
// not be woken (none is started then).
std::shared_ptr<Vigilante::Estado> nuevo_estado();

// Wakes every thread of a watcher whose `parar` has just been set.
void despertar(Vigilante::Estado& estado);

// One origin's thread: watches it until the watcher stops or fails.
void observar(const std::shared_ptr<Vigilante::Estado>& estado, const std::string& origen);

}  // namespace vigilancia

}  // namespace tresol::motor
