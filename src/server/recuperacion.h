#pragma once
// Restores started from the interface and followed by key.
//
// A restore runs on a thread of its own, beside the engine's runs, and
// reports into its progress record in the map of restores. One lock guards
// the map and every record in it: the start adds a record under it, the
// restore changes its record only under it, and a reader gets a copy taken
// under it, never the live record. Records never move and are never removed,
// so a restore thread's reference stays valid until the process ends.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "motor/recuperar.h"

namespace tresol::server {

struct Recuperaciones {
  std::mutex mutex;
  std::map<std::string, motor::ProgresoRecuperacion> mapa;  // key -> progress
  int en_curso = 0;                                         // restore threads not yet ended
};
// The process-wide map; never destroyed, since restore threads may still run
// while the process ends.
Recuperaciones& RECUPERACIONES();

// A copy of one restore's progress, or nothing for a key never issued.
std::optional<motor::ProgresoRecuperacion> copia_recuperacion(const std::string& clave);
// That copy as JSON, or {"fase": "Desconocida"}.
Json recuperacion(const std::string& clave);

// Starts a restore: of one stored dump (`volcado_id` set) or of a whole job
// (`trabajo_id`), into `carpeta`, which is created with its parents first.
// Answers {"clave": 12 lower-case hex digits} at once. The checks come before
// anything is created or registered; a failure of the restore itself ends in
// its record as fase "Error" with `ultimo_error`.
Json recuperar(const Json& d);

}  // namespace tresol::server
