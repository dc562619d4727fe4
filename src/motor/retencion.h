#pragma once
// Retention of a database job's dated dump versions. After each new version
// of one database is stored, the versions the job no longer needs are removed
// from the destination and from `volcados`. Kept: the newest version always;
// within the last D days the newest version of each local calendar day; for
// the W weeks before those days the newest version of each ISO week (local
// time). D and W come from the job's `bd` settings.
//
// The version stored by the calling run is never removed, even when a clock
// set back makes it look older than others. A row goes only once its object is
// gone; a removal the destination refuses leaves the row, so it is tried again
// at the next pruning.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/fichas.h"
#include "base/json.h"
#include "destinos/destino.h"
#include "motor/tipos.h"

namespace tresol::motor {

inline const char* const DETALLE_NO_PODADO = "No se ha podido quitar una versión antigua: ";

// Days of daily versions (conservar_dias; missing, null, empty or 0 is 7; at
// least 1) and weeks of weekly versions (conservar_semanas; only missing or
// null is 4; at least 0). A value that is not a whole number raises
// std::invalid_argument.
struct Conservacion {
  int64_t dias = 7;
  int64_t semanas = 4;
  bool operator==(const Conservacion&) const = default;
};
Conservacion conservacion(const Json& bd);

// The ids of the versions to remove, newest first, from the rows of one
// database (id, fecha) ordered newest first, at the moment `ahora` (epoch
// seconds). `propia` is never among them.
std::vector<int64_t> versiones_sobrantes(const std::vector<base::Fila>& filas, const Conservacion& c,
                                         double ahora, std::optional<int64_t> propia = std::nullopt);

// Prunes the versions of database `base` of job t through the run's
// destination object. Returns the incidents to add to the run (refused
// removals). Failures of the store and of the settings pass to the caller.
std::vector<Incidencia> podar_volcados(const base::FichaTrabajo& t, const std::string& base,
                                       destinos::Destino& conn, double ahora,
                                       std::optional<int64_t> propia = std::nullopt);

// Whether a failed removal says the object was already gone.
bool ya_no_existe(const std::string& mensaje);

}  // namespace tresol::motor
