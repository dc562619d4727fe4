#pragma once
// Self-update from the product's update feed: the folder URL_DESCARGAS on the
// product web site, holding the version document `version.json` and the
// installer it names.
//
// comprobar() fetches and checks the document (answers younger than 30
// minutes come from a cache unless forced); instalar() accepts one
// installation at a time and hands it to a worker thread that downloads the
// installer into a private temporary folder, checks its SHA-256 against the
// published one (nothing runs without a match), leaves the news of the new
// version for the next start, waits for an idle engine and starts the
// installer silently, detached from this process. The installer closes the
// program, replaces it and starts it again; nothing here ends the process.
// vigilar() starts the background watcher, which checks every 6 hours and
// either posts a notice or installs by itself.
//
// Locks: one short lock guards the update state and the cache, held only to
// copy them in or out, never across I/O. The install lock serialises
// instalar() and is held across its forced check (up to its time-out), so one
// installation starts at a time; nothing else takes it.
//
// Threads: the watcher ("actualizaciones") and one worker per accepted
// installation. They do not keep the process alive and nobody joins them;
// every wait of theirs is a wait on the engine's stop event. The process-wide
// updater is never destroyed; one made by a test waits, when destroyed, for
// its threads to end (its owner must have stopped the engine it watches).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tresol::servicios {

// What the updater needs of the backup engine; the engine implements it.
class VistaMotor {
 public:
  virtual ~VistaMotor() = default;
  // No run in progress and no request waiting.
  virtual bool ocioso() const = 0;
  // Waits on the engine's stop event for up to `segundos`: true as soon as
  // the engine is stopping (at once when it already was), false when the
  // time ran out.
  virtual bool esperar_parada(double segundos) const = 0;
};

}  // namespace tresol::servicios

namespace tresol::servicios::actualizar {

// Every failure of a check or of instalar(): one complete Spanish sentence.
class ErrorActualizacion : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result of a check.
struct ComprobacionVersion {
  std::string actual;       // the running version
  Json ultima;              // the published `version`, as published
  bool disponible = false;  // ultima is newer than actual
  Json notas = "";          // as published; "" when absent
  Json fecha = "";          // as published; "" when absent
  bool instalable = false;  // this copy came from the installer
};
// {"actual", "ultima", "disponible", "notas", "fecha", "instalable"}.
Json comprobacion_json(const ComprobacionVersion& c);

// The update state of this process. `fase`: "inactivo", "descargando",
// "esperando", "instalando" or "error"; nothing brings it back to
// "inactivo". `version` is set when an installation starts, never cleared.
struct EstadoActualizacion {
  std::string fase = "inactivo";
  int progreso = 0;     // 0..100 of the installer downloaded
  std::string mensaje;  // the phase's message, or the failure's text
  std::optional<std::string> version;

  bool operator==(const EstadoActualizacion&) const = default;
};
// {"fase", "progreso", "mensaje", "version"} (version null before any).
Json estado_json(const EstadoActualizacion& e);

// The installer's switches, in order; "/ABRIR" takes the place of
// "/SEGUNDOPLANO" for an update the user asked for in the interface.
inline constexpr std::array<std::string_view, 6> PARAMETROS_SILENCIOSO = {
    "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/NOCANCEL", "/SEGUNDOPLANO"};

// A desktop notice (titulo, texto, nivel).
using Avisar = std::function<void(const std::string&, const std::string&, const std::string&)>;

// What the updater asks of the computer and its delays; the defaults are the
// real ones, tests replace them.
struct EntornoActualizar {
  std::function<double()> reloj;  // epoch seconds
  // The private temporary folder for the installer and its log (made if
  // missing). Throws ErrorActualizacion when it cannot be made safe.
  std::function<std::filesystem::path()> carpeta_temporal;
  // Starts the installer detached; returns once it really started.
  std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> lanzar;
  double limite_comprobar = 15;  // seconds: connection and each read of version.json
  double limite_descarga = 60;   // seconds: the same for the installer

  static EntornoActualizar real();
};

class Actualizador {
 public:
  explicit Actualizador(EntornoActualizar entorno = EntornoActualizar::real());
  ~Actualizador();
  Actualizador(const Actualizador&) = delete;
  Actualizador& operator=(const Actualizador&) = delete;

  // The check. forzar skips the cache. Fails only with ErrorActualizacion
  // (an HTTP error status, any other failure to fetch or parse, an invalid
  // document); a failure changes neither the cache nor the state.
  ComprobacionVersion comprobar(bool forzar = false);
  // A copy of the update state; never waits for the install lock.
  EstadoActualizacion estado() const;
  // The uninstaller the installer leaves is in the installation folder RAIZ.
  bool instalado() const;

  // Starts an installation of the published version and returns the state at
  // once; while one is under way it starts nothing and returns the state.
  // Fails with ErrorActualizacion when this copy was not installed, when the
  // forced check fails and when nothing newer is published. abrir: the
  // installer opens the interface again when it is done (the user asked).
  EstadoActualizacion instalar(bool abrir = false);

  // Keeps `motor` (it must outlive this updater's threads) for the idle wait
  // before a launch, and starts the watcher: first check after 120 s, then
  // every 6 hours, one hour after a failed check; ended by the engine's stop.
  // automatico() is asked at every cycle whether to install by itself (it
  // does only for a copy the installer left). Start-up passes the process
  // engine, notificar's avisar and a reader of the setting `actualizar_auto`.
  void vigilar(VistaMotor& motor, Avisar avisar, std::function<bool()> automatico);

  // The worker's body for an accepted document: never throws, every failure
  // ends in phase "error".
  void _descargar_e_instalar(const Json& info, bool abrir) noexcept;
  // Returns once the engine is idle (at once without an engine); fails with
  // "Tresol se está cerrando." when it stops meanwhile.
  void _esperar_copias();

  // Tests: waits until no thread of this updater runs; false on time-out.
  bool esperar_hilos(std::chrono::milliseconds limite);

 private:
  ComprobacionVersion comprobar_con(bool forzar, Json* documento);
  Json leer_documento();
  void poner_estado(const EstadoActualizacion& e);
  void poner_fase(const std::string& fase, const std::string& mensaje,
                  std::optional<int> progreso = std::nullopt);
  void poner_progreso(int progreso);
  void descargar(const std::string& url, const std::filesystem::path& parte,
                 const std::string& sha256);
  void bucle(VistaMotor& motor, const Avisar& avisar, const std::function<bool()>& automatico);
  void lanzar_hilo(const char* nombre, std::function<void()> cuerpo);

  EntornoActualizar entorno_;

  std::mutex mutex_instalar_;  // the install lock

  mutable std::mutex mutex_;  // the short lock: state, cache, engine handle
  EstadoActualizacion estado_;
  double cache_cuando_ = 0;
  std::optional<Json> cache_datos_;
  VistaMotor* motor_ = nullptr;

  std::mutex mutex_hilos_;
  std::condition_variable fin_hilo_;
  int hilos_ = 0;
};

// The process-wide updater (never destroyed, so its threads may run until
// the process ends). usar_actualizador replaces it (tests); nullptr restores
// the default one.
std::shared_ptr<Actualizador> actualizador();
void usar_actualizador(std::shared_ptr<Actualizador> a);

// Shorthands on the process-wide updater.
ComprobacionVersion comprobar(bool forzar = false);
EstadoActualizacion estado();
bool instalado();
EstadoActualizacion instalar(bool abrir = false);
void vigilar(VistaMotor& motor, Avisar avisar, std::function<bool()> automatico);

// --- Pieces of the above, for their own tests ------------------------------

// The text form of a published value: a text as it is, "" for null or a
// missing value, other values as JSON text.
std::string texto_version(const Json& v);
// The version as numbers: pieces split at "." (blanks at both ends removed),
// each read from its digits alone (0 without any), padded with zeros to four.
// A piece too large for the type counts as its largest value. Compare with
// <: lexicographic, and a longer sequence beats its own beginning.
std::vector<std::uint64_t> _tupla(const Json& v);

// The installer's arguments: the switches ("/ABRIR" in the sixth place when
// abrir) and "/LOG=" + log.
std::vector<std::string> argumentos_instalador(bool abrir, const std::filesystem::path& log);

// The news file for the next start, in the data folder: {"version", "notas",
// "de"} on one line with ", " and ": ", non-ASCII as UTF-8, no final line
// break; replaces an earlier one whole (never left half-written).
void escribir_novedades(const std::filesystem::path& datos, const Json& info,
                        const std::string& de);

// Starts exe with args, not waiting for it, so that it outlives this process.
// POSIX: a new session, standard streams on /dev/null, no other inherited
// descriptor, default signal handling. Windows: no inherited handle, out of
// this process's job (break-away, else through the management service from
// PowerShell), a new process group, no console. Returns once it really
// started; throws ErrorActualizacion otherwise.
void _lanzar_fuera_del_job(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The command line of exe and args by the C runtime's rules.
std::string linea_instalador(const std::filesystem::path& exe, const std::vector<std::string>& args);
// The PowerShell command that has the management service create a process
// from that command line (every apostrophe doubled), with its arguments.
std::vector<std::string> orden_crear_por_wmi(const std::string& linea);

// The folder for the installer and its log. POSIX: this user's private
// folder under the system's temporary folder (mode 0700, owned by the user,
// not a link), made if missing. Windows: the user's own temporary folder
// itself, which only that user (and the administrators) may open.
std::filesystem::path carpeta_temporal_privada(const std::filesystem::path& base);

}  // namespace tresol::servicios::actualizar
