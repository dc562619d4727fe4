#pragma once
// A signal between threads: set, clear, test and a timed wait. Safe to use
// from any thread; waiters wake at once when it is set.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tresol::base {

class Evento {
 public:
  Evento() = default;
  Evento(const Evento&) = delete;
  Evento& operator=(const Evento&) = delete;

  void poner() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      puesto_ = true;
    }
    cambio_.notify_all();
  }

  void quitar() {
    std::lock_guard<std::mutex> g(mutex_);
    puesto_ = false;
  }

  bool puesto() const {
    std::lock_guard<std::mutex> g(mutex_);
    return puesto_;
  }

  // Waits until the event is set or the time is up; true when it is set.
  template <class Rep, class Period>
  bool esperar(std::chrono::duration<Rep, Period> limite) const {
    std::unique_lock<std::mutex> g(mutex_);
    return cambio_.wait_for(g, limite, [this] { return puesto_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cambio_;
  bool puesto_ = false;
};

}  // namespace tresol::base
