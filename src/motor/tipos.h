#pragma once
// Types and constants shared by the engine's modules: the records of a run
// (counters, live progress, incidents), the request triple, the result of a
// copy operation, the real-time summary, and the engine's own exceptions.
//
// A run's counters, progress record and incident list live together in one
// `Ejecucion` with the run's lock; every change once the run is published, and
// every read from another thread, holds that lock. The engine's lock is always
// taken before a run's lock, never the other way round.
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace tresol::motor {

// Lower-case extensions stored without compression.
extern const std::set<std::string> EXT_COMPRIMIDAS;
inline const char* const SUFIJO = ".xz";
inline const char* const INDICE = "tresol-indice.json.xz";
inline constexpr int64_t LIMITE_EXTREMO = 268435456;  // largest file xz'd with the extreme preset
inline constexpr int64_t TROZO = 1048576;             // chunk of the engine's own reads and writes

// Motives of a run request.
inline const char* const MOTIVO_MANUAL = "manual";
inline const char* const MOTIVO_PROGRAMADA = "programada";
inline const char* const MOTIVO_RECUPERADA = "recuperada";
inline const char* const MOTIVO_USB = "usb";
inline const char* const MOTIVO_TIEMPO_REAL = "tiempo_real";
inline const char* const MOTIVO_REANUDADA = "reanudada";
inline const char* const MOTIVO_REINTENTO = "reintento";

// The paths a run is limited to; no value means a full run.
using Solo = std::optional<std::vector<std::string>>;

// One run request as queued by Motor::encolar.
struct Peticion {
  int64_t tid = 0;
  std::string motivo = MOTIVO_MANUAL;
  Solo solo;
  // For a run the job's schedule or its disk asked for: when it was due. A
  // request that a stop drops puts the job's next time back to it.
  std::optional<double> debida;
};

// The eight counters of a run, all 0 at its start.
struct ContadoresEjecucion {
  int64_t revisados = 0;
  int64_t copiados = 0;
  int64_t omitidos = 0;
  int64_t bloqueados = 0;
  int64_t errores = 0;
  int64_t borrados = 0;
  int64_t bytes_origen = 0;
  int64_t bytes_destino = 0;

  // Appends the eight keys, in their order, to a JSON object.
  void escribir_en(Json& objeto) const;
  bool operator==(const ContadoresEjecucion&) const = default;
};

// A row of `ejecuciones`.
struct FichaEjecucion {
  int64_t id = 0;
  int64_t trabajo_id = 0;
  double inicio = 0;
  std::optional<double> fin;  // none while running
  std::string estado = "en_curso";
  std::string motivo = MOTIVO_MANUAL;
  ContadoresEjecucion contadores;
  std::string mensaje;

  // From a row read with SELECT * (columns by name; missing ones keep their
  // defaults).
  static FichaEjecucion desde_fila(const Json& fila);
  // The row's columns in the table's order.
  Json a_json() const;
  bool operator==(const FichaEjecucion&) const = default;
};

// The live record of the running run, as the interface reads it.
struct ProgresoEjecucion {
  int64_t trabajo_id = 0;
  std::string nombre;
  int64_t ejecucion_id = 0;
  std::string fase = "Preparando";
  std::string fichero;
  double inicio = 0;
  std::string motivo = MOTIVO_MANUAL;
  int64_t total = 0;
  int64_t hechos = 0;
  int64_t bytes_total = 0;
  int64_t bytes_hechos = 0;
  // Copies of the run's counters, brought up to date by the copy operations.
  ContadoresEjecucion contadores;

  // The JSON object of the API: the keys above in order, the counters last.
  Json a_json() const;
};

// One problem of a run.
inline const char* const INCIDENCIA_BLOQUEADO = "bloqueado";
inline const char* const INCIDENCIA_CAMBIANDO = "cambiando";
inline const char* const INCIDENCIA_ERROR = "error";

struct Incidencia {
  std::string ruta;     // source path, relative name, database or stored dump
  std::string tipo;     // "bloqueado", "cambiando" or "error"
  std::string detalle;  // for the user
  bool operator==(const Incidencia&) const = default;
};

// One run's shared state. `mutex` is the run's lock: it guards `prog`, `ej`
// and `incidencias` while the run is published or its workers exist.
struct Ejecucion {
  mutable std::mutex mutex;
  ProgresoEjecucion prog;
  ContadoresEjecucion ej;
  std::vector<Incidencia> incidencias;

  // A copy of the progress record taken under the run's lock.
  ProgresoEjecucion copia_progreso() const;
  // Under the run's lock: copies the counters into the progress record.
  void publicar_contadores();
  // Under the run's lock: appends an incident.
  void anotar(Incidencia incidencia);
};

// The outcome of a copy operation: ("", "ok"), (text, "avisos"), (text, "error").
inline const char* const ESTADO_OK = "ok";
inline const char* const ESTADO_AVISOS = "avisos";
inline const char* const ESTADO_ERROR = "error";
inline const char* const ESTADO_CANCELADA = "cancelada";
inline const char* const ESTADO_EN_CURSO = "en_curso";

struct Resultado {
  std::string mensaje;
  std::string estado = ESTADO_OK;
  bool operator==(const Resultado&) const = default;
};

// Per watched job: whether its watcher works, how many changed paths wait, and
// when the current pass interval began (epoch seconds).
struct EstadoVigilancia {
  bool activo = true;
  int64_t cambios = 0;
  double ultima = 0;
  Json a_json() const;
};

// The run must stop: raised by the run's code when the cancel event is set.
class Cancelado : public std::exception {
 public:
  const char* what() const noexcept override { return "Copia cancelada."; }
};

// A file changed while it was read.
class CambiandoError : public std::runtime_error {
 public:
  CambiandoError() : std::runtime_error("El fichero ha cambiado mientras se copiaba") {}
};

// What a run or a restore says of a folder destination (described by
// `descripcion`) whose disk is not there.
inline std::string texto_no_disponible(const std::string& descripcion) {
  return "El destino no está disponible (" + descripcion + "). ¿Está conectado el disco?";
}

// The text an incident or a run message shows for a failure: its message, or
// the name of its kind when the message is empty.
std::string texto_de_error(const std::exception& e);
// The name of a failure's kind, without namespaces ("runtime_error").
std::string tipo_de_error(const std::exception& e);
// Prints a failure that a background loop or a run absorbed, with its kind,
// on standard error.
void imprimir_fallo(const std::string& contexto, const std::exception& e);

// A stored setting taken as a whole number the way the engine reads it: an
// integer as it is, a real truncated, true/false as 1/0, a text of digits with
// an optional sign and blanks around; anything else raises std::invalid_argument
// with a Spanish message.
int64_t entero(const Json& valor);
// The same, but a missing, null, 0, false, empty text, list or object value
// gives `por_defecto`.
int64_t entero_o(const Json& valor, int64_t por_defecto);

}  // namespace tresol::motor
