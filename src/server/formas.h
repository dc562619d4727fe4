#pragma once
// The shapes in which the API hands out destinations, jobs and runs, and the
// dashboard. Stored records never leave the server as they are:
//   - no shape holds a secret, neither in its protected form nor in plain
//     text: a destination's `config` lacks the secret fields and says
//     `<campo>_guardada: true` for each one stored; a database job's `bd` has
//     `clave` "" and `clave_guardada`;
//   - a job carries its totals, its last runs, its destination's public shape
//     and the engine's live state.
// Nothing here writes to the store or changes the engine. Every call reads the
// store afresh on the calling thread's connection, and reads the engine once
// (a VistaMotor) so that a run ending half-way cannot make one answer
// contradict itself.
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/fichas.h"
#include "base/json.h"
#include "motor/motor.h"
#include "motor/tipos.h"

namespace tresol::server {

// What the shapes read of the engine, copied at one moment.
struct VistaMotor {
  std::optional<motor::ProgresoEjecucion> actual;          // the running run
  std::set<int64_t> en_cola;                               // queued job ids
  std::map<int64_t, motor::EstadoVigilancia> tiempo_real;  // per job with a watcher
  double pausado_hasta = 0;                                // epoch seconds; 0 = no pause
};
VistaMotor vista_motor(const motor::Motor& m);

// Nivel of the dashboard.
inline const char* const NIVEL_SIN = "sin";
inline const char* const NIVEL_COPIANDO = "copiando";
inline const char* const NIVEL_ATENCION = "atencion";
inline const char* const NIVEL_OK = "ok";

inline constexpr double LIMITE_FRECUENTE = 172800;  // daily and hourly jobs: 2 days
inline constexpr double LIMITE_OTROS = 691200;      // any other schedule: 8 days
inline constexpr double DIAS_ACTIVIDAD = 1209600;   // the dashboard's 14 days
inline constexpr std::size_t MAX_PROBLEMAS = 5;

// {"id", "nombre", "tipo", "tipo_nombre" (null for an unknown kind),
// "descripcion", "config"}; null for no destination.
Json _destino_publico(const base::FichaDestino& d);
Json _destino_publico(const std::optional<base::FichaDestino>& d);

// The job's newest run that has ended, and its newest run that ended "ok" or
// "avisos": whole `ejecuciones` rows, or null.
Json _ultima(int64_t tid);
Json _ultima_ok(int64_t tid);

// The job record (a database job with its public `bd` and `versiones`), then
// destino, ultima, ultima_ok, ficheros, bytes_origen, bytes_destino,
// ultima_copia_fichero, tiempo_real_estado, en_marcha, en_cola.
Json _trabajo_publico(const base::FichaTrabajo& t, const VistaMotor& v);
Json _trabajo_publico(const base::FichaTrabajo& t);  // with the process engine

// The dashboard: nivel, titulo, problemas, trabajos, protegidos, ultima,
// proxima, actividad, progreso, pausado_hasta, equipo, version. `ahora` is
// the one current time of the call (epoch seconds).
Json panel(const VistaMotor& v, double ahora);
Json panel();  // the process engine, now

}  // namespace tresol::server
