#pragma once
// The backup engine: the queue of requested runs, the one runner thread that
// carries them out one at a time, the stop and cancel signals, and the state
// the scheduler and the real-time watchers keep between their passes.
//
// Every request goes through encolar(); only the runner calls ejecutar().
// Requests that the user did not make by hand first wait for a good moment
// (no full-screen program, enough battery, no pause), at most about 30 minutes.
//
// Locks: `mutex` (the engine's lock) guards en_cola_, actual_, vigilantes,
// sucios and ultima_pasada, and is held only for short in-memory steps, never
// across the store, a destination or a sleep. A run's own lock (Ejecucion)
// is taken only after the engine's lock, never before it. Other threads get
// copies, never the live records.
//
// Threads: arrancar() starts "cola" (the runner), "reanudar" (one pass) and
// "planificador". They do not keep the process alive and nobody joins them;
// detener() sets `parar` and `cancelar` and they end on their own. The process
// engine is never destroyed; an engine made by a test waits, when destroyed,
// for its threads to end (its owner must have stopped it).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/db.h"
#include "base/evento.h"
#include "base/fichas.h"
#include "base/sistema.h"
#include "motor/tipos.h"
#include "servicios/actualizar.h"

namespace tresol::motor {

class Motor;

// A real-time watcher as the engine's map holds it. Its stop is idempotent
// and waits for no thread.
class Vigilancia {
 public:
  virtual ~Vigilancia() = default;
  virtual void detener() = 0;
  // The origins it watches, in the job's order when it was made.
  virtual const std::vector<std::string>& origenes() const {
    static const std::vector<std::string> ninguno;
    return ninguno;
  }
  // A folder could not be watched or a read failed: changes may go unseen.
  virtual bool fallo() const { return false; }
  // Whether changes were dropped since the last call (an overflow), clearing
  // the mark.
  virtual bool tomar_desborde() { return false; }
};

// The body of a run: the mirror copy or the database copy. It adds to the
// counters and the incidents of `e`, raises Cancelado when it finds the cancel
// event set, and returns the run's (mensaje, estado).
using Cuerpo = std::function<Resultado(Motor& motor, const base::FichaTrabajo& t,
                                       const base::FichaDestino& d, Ejecucion& e,
                                       const Solo& solo)>;

// What the engine asks of the computer, of the clock and of its neighbours,
// and its delays. The defaults are the real ones; tests replace them.
struct Entorno {
  std::function<bool()> pantalla_completa;
  std::function<std::pair<bool, int>()> bateria;  // (on mains, percent)
  std::function<void(bool)> segundo_plano;        // background priority of this thread
  std::function<double()> reloj;                  // epoch seconds
  std::function<void(std::chrono::milliseconds)> dormir;  // short sleeps inside a run
  // The end-of-run notice of a kept run (job record, final row).
  std::function<void(const base::FichaTrabajo&, const FichaEjecucion&)> fin_de_copia;
  // The connected drives, and the drive that holds a destination path.
  std::function<std::vector<base::FichaUnidad>()> unidades;
  std::function<base::UnidadDeRuta(const std::string&)> unidad_de;
  // Called by the runner just before a run starts (tests: a stop at that moment).
  std::function<void()> antes_de_empezar;

  std::chrono::milliseconds espera_cola{1000};          // longest wait for a request
  std::chrono::milliseconds ciclo_buen_momento{5000};   // between good-moment tests
  int ciclos_buen_momento = 360;                        // about 30 minutes in all
  std::chrono::milliseconds espera_reanudar{20000};     // before interrupted runs are requeued
  std::chrono::milliseconds espera_reintento{600000};   // before files in use are retried
  std::chrono::milliseconds primer_ciclo{5000};         // scheduler: first cycle after start
  std::chrono::milliseconds entre_ciclos{20000};        // scheduler: after each cycle
  // A mirror copy stores the rows of its copied files in batches, each after
  // one flush of the destination: at most this many files, or this long
  // after the batch's first file.
  int lote_ficheros = 256;
  std::chrono::milliseconds lote_espera{1000};

  // The real services and delays.
  static Entorno real();
};

// What the interface reads of the engine at one moment, taken in one go.
struct Instantanea {
  std::optional<ProgresoEjecucion> actual;  // the running run, if any
  std::vector<int64_t> en_cola;             // queued job ids, ascending
};

class Motor : public servicios::VistaMotor {
 public:
  Motor();
  explicit Motor(Entorno entorno);
  ~Motor();
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;

  // Starts the runner, the resume of interrupted runs and the scheduler.
  // Once per engine.
  void arrancar();
  // Sets `parar`, then `cancelar`, then stops every watcher. Joins nothing;
  // a second call changes nothing.
  void detener();

  // Queues a run of job tid. False when refused as a duplicate: the job is
  // already queued (full runs), or it is running and this is an automatic
  // full run. A request with paths is always queued. A missing job raises
  // std::invalid_argument "Esa copia no existe.". `debida`: when a scheduled
  // or disk-arrival run was due; should the engine stop before the run
  // starts, the job's next time goes back to it, so the next start makes the
  // run up (false is returned when the engine has already stopped).
  bool encolar(int64_t tid, const std::string& motivo = MOTIVO_MANUAL, Solo solo = std::nullopt,
               std::optional<double> debida = std::nullopt);

  // Stops the running run at its next check and drops every queued request.
  void cancelar_actual();

  // One run (the runner's work): the stored final row, or nothing when the
  // job no longer exists.
  std::optional<FichaEjecucion> ejecutar(int64_t tid, const std::string& motivo = MOTIVO_MANUAL,
                                     const Solo& solo = std::nullopt);

  // Copies for other threads.
  Instantanea instantanea() const;
  std::optional<ProgresoEjecucion> progreso() const;
  std::vector<int64_t> en_cola() const;
  // No run in progress, none taken by the runner (waiting for a good moment)
  // and no request waiting: the updater installs only then.
  bool ocioso() const override;
  // The updater's waits: on `parar`, true once the engine is stopping.
  bool esperar_parada(double segundos) const override {
    return parar.esperar(std::chrono::duration<double>(segundos));
  }

  // The requests waiting for the runner, oldest first (a copy).
  std::vector<Peticion> peticiones() const;

  // The scheduler's checks, run by its cycle in this order (programacion.h,
  // vigilante.h). Each one reads the jobs afresh; a failure with one job is
  // printed and the check goes on with the next.
  // Queues the jobs whose scheduled time has come and keeps trabajos.proxima.
  void revisar_programadas();
  // Keeps one watcher per active real-time job and queues its passes: the
  // changed paths, or a full pass after a failure or an overflow of its
  // watcher, a full pass that the queue refused, and once for a job's first
  // watcher since the engine was made.
  void revisar_tiempo_real();
  // Queues the jobs with al_conectar whose local destination's drive appeared
  // since the previous look (the first look only takes note of the drives).
  void revisar_unidades();

  // Per job with a watcher: whether it works, the pending paths, and when its
  // current pass interval began. A copy.
  std::map<int64_t, EstadoVigilancia> resumen_tiempo_real() const;
  // A watcher's report: `ruta` changed under job tid's origins.
  void cambio(int64_t tid, const std::string& ruta);

  // Replaces the body of every run (tests); an empty one restores the choice
  // by job kind.
  void usar_cuerpo(Cuerpo cuerpo);

  // Waits for a good moment for an automatic run; true when the run may start,
  // false when the engine stopped meanwhile.
  bool esperar_buen_momento();

  // Files in use at the end of a run: queues a retry of those paths after the
  // retry delay, at most `reintentos_bloqueados` times in a row per job.
  void reintentar_bloqueados(int64_t tid, const std::vector<std::string>& rutas);
  // The job's count of retries in a row (runner thread only).
  int64_t reintentos(int64_t tid) const;

  // Whether a file job's index must be uploaded by its next run: due for
  // every job from the engine's start until a run has uploaded it, and due
  // again as soon as a run may change the job's catalogue, so an index that
  // a cancelled or failed run could not upload is not left stale.
  bool indice_pendiente(int64_t tid) const;
  void marcar_indice(int64_t tid, bool pendiente);

  // Signals. `cancelar`: the running run must stop; the runner clears it
  // before each run. `parar`: set once when the engine stops; every loop of
  // the engine, and the updater's, waits on it.
  base::Evento cancelar;
  base::Evento parar;

  // Automatic runs wait until this moment (epoch seconds); 0 = no pause.
  std::atomic<double> pausado_hasta{0};

  // The engine's lock and the real-time state it guards (filled by the
  // scheduler's real-time check).
  mutable std::mutex mutex;
  std::map<int64_t, std::shared_ptr<Vigilancia>> vigilantes;
  std::map<int64_t, std::set<std::string>> sucios;
  std::map<int64_t, double> ultima_pasada;
  // Drives present at the scheduler's last look (scheduler thread only).
  std::set<std::string> unidades_vistas;

  const Entorno& entorno() const { return entorno_; }

 private:
  void bucle_cola();
  void reanudar();
  void planificar();
  void ciclo_planificador();
  void revisar_vigilancia(const base::FichaTrabajo& t);
  // A failure of the scheduler's checks is printed once until it changes or
  // the same step succeeds (scheduler thread only).
  void anotar_fallo(const std::string& clave, const std::string& contexto, const std::exception& e);
  void olvidar_fallo(const std::string& clave);
  // Starts a named background thread that the engine counts until it ends.
  void lanzar(const char* nombre, std::function<void()> cuerpo);
  std::optional<Peticion> tomar(std::chrono::milliseconds limite);
  // Whether the request the runner took is still its own to run (a stop
  // takes it back).
  bool empezar_tomada();
  // A request that a stop dropped before its run started: its job's next
  // time goes back to when it was due.
  void devolver_debida(const Peticion& p);

  // The run's own steps (ejecucion.cpp).
  Resultado comprobar_y_copiar(const base::FichaTrabajo& t,
                               const std::optional<base::FichaDestino>& d, Ejecucion& e,
                               const Solo& solo);

  Entorno entorno_;
  Cuerpo cuerpo_;

  // The queue: requests not yet taken by the runner.
  mutable std::mutex mutex_cola_;
  std::condition_variable hay_peticion_;
  std::deque<Peticion> cola_;
  // The request the runner took and has not started yet (guarded by mutex_cola_).
  std::optional<Peticion> tomada_;
  // The runner holds a request, from taking it to the end of its run.
  std::atomic<bool> ocupado_{false};

  // Guarded by `mutex`.
  std::set<int64_t> en_cola_;
  std::shared_ptr<Ejecucion> actual_;

  // Real-time jobs that owe a full pass (guarded by `mutex`).
  std::set<int64_t> completas_debidas_;
  std::map<std::string, std::string> fallos_planificador_;  // scheduler thread only

  std::map<int64_t, int64_t> reintentos_;  // runner thread only
  std::set<int64_t> indices_al_dia_;       // jobs whose index is not due; guarded by `mutex`
  std::atomic<bool> arrancado_{false};

  // Background threads still running.
  std::mutex mutex_hilos_;
  std::condition_variable fin_hilo_;
  int hilos_ = 0;
};

// Where a run chooses its body: the database copy for a "bd" job, the mirror
// copy for any other.
Resultado cuerpo_por_tipo(Motor& motor, const base::FichaTrabajo& t, const base::FichaDestino& d,
                          Ejecucion& e, const Solo& solo);

// The process-wide engine, made at first use and never destroyed.
Motor& motor();

}  // namespace tresol::motor
