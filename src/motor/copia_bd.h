#pragma once
// The database copy: the body of one run of a job whose kind is "bd". Each
// chosen database of the job's server (every one when none is chosen) is
// dumped by the database module, xz-compressed, uploaded as a new dated
// version, recorded as a row of `volcados`, and then the versions the job no
// longer keeps are pruned (retencion.h). Nothing is compared with earlier
// runs: every run adds one version of each database.
//
// Layout below the job folder (carpeta_base):
//   <safe name>/<safe name>_<YYYY-MM-DD_HHMMSS>[-N]<ext>.xz
// The safe name is the database module's file-name-safe form of the name;
// "-2", "-3", ... follows the stamp when a stored row (or an earlier database
// of this run) already holds the name, so two versions never share an object.
// A row is written only after its upload returned.
//
// Databases are handled one at a time; the dump and its compressed form are
// removed before the next database starts, and one destination object serves
// the whole run, retention included.
#include <string>

#include "base/fichas.h"
#include "motor/motor.h"
#include "motor/tipos.h"

namespace tresol::motor {

inline const char* const DETALLE_BASE_AUSENTE = "Esta base de datos ya no está en el servidor";
inline const char* const MENSAJE_SIN_BASES = "No hay ninguna base de datos que copiar en el servidor.";

// One run of the database copy: adds to the counters, progress and incidents
// of `e` and returns the outcome. Raises Cancelado when the engine's cancel
// event is found set (or fires during a dump or a compression), runtime_error
// MENSAJE_SIN_BASES when nothing is left to copy, and lets out failures of the
// listing and of making the destination object.
Resultado copiar_bd(Motor& motor, const base::FichaTrabajo& t, const base::FichaDestino& d,
                    Ejecucion& e);

// The stored name of one version: `carpeta`/<safe>/<safe>_<sello>[-n]<ext>.xz,
// with "-n" only for n > 1.
std::string nombre_volcado(const std::string& carpeta, const std::string& base,
                           const std::string& sello, const std::string& ext, int n = 1);

// The local date and time of `segundos` (epoch) in the form of `formato`
// (strftime).
std::string fecha_local(double segundos, const char* formato);

}  // namespace tresol::motor
