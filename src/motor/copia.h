#pragma once
// The mirror copy of a file job: the body of one run of a job whose kind is
// not "bd". It walks the sources (or looks at the listed paths of a retry or
// real-time pass), compares each file with the job's catalogue (table
// `ficheros`: size and modification time in nanoseconds, exactly), copies
// what changed, removes from the destination what disappeared when the job
// asks for it, uploads the job index, and sums the outcome up.
//
// Layout of a job in its destination, below the job folder (carpeta_base):
//   <relative name>       a file stored as it is
//   <relative name>.xz    a file stored xz-compressed (SUFIJO)
//   INDICE                the job index (indice.h)
// The catalogue row of a file names the object that holds it; a row is
// written only after its object was uploaded and made durable, so nothing is
// recorded as copied that a kill or a power loss could take back.
//
// Per file: the file is read into a temporary (preparar) and uploaded; its
// row joins a batch. A batch (at most Entorno::lote_ficheros files, or
// lote_espera after its first, checked between files; and whatever is left
// at the end of the copy phase, cancelled or not) is made durable with one
// flush of the destination, then its rows are upserted in one transaction,
// and only then are the objects of the files' other compression form
// removed. A batch that cannot be flushed or stored counts its files as
// failed (each with an incident) instead of copied. Up to three attempts: a file that changed while read is tried
// again after 2 s and then 5 s with its fresh status; any other failure after
// 2 s with a new destination object, except a refused access. A file held by
// another program is not retried within the run: it counts as in use and the
// run lifecycle queues a retry later. A file that vanished counts for nothing.
//
// Files are copied on the runner thread for a local destination and on a
// pool of up to 8 workers (setting hilos_red, 4 by default) for the other
// kinds, each worker with its own destination object. Every destination
// object the run made is closed before it returns or raises.
//
// Guards that keep a backup whole:
// - Deletion runs only on a full run with `borrar_en_destino`, never for a
//   job without sources, and never below a missing source, an unreadable
//   folder, or a source folder whose walk found no file at all (an unmounted
//   disk looks like an empty folder). An object that another kept file holds
//   under a name differing only in letter case is not deleted.
// - A missing temporary folder or destination root ends the run as an error
//   instead of skipping files.
// - A file is not stored compressed when a file of its name plus ".xz" is
//   beside it, and the object of another file is never deleted as an "other
//   form".
// - A file whose name is not valid UTF-8, or would take the index's name, is
//   refused with an incident (the index could not name it).
// - A run over listed paths passes over links, as the walk does below a
//   source.
#include <string>

#include "base/fichas.h"
#include "base/json.h"
#include "motor/motor.h"
#include "motor/tipos.h"

namespace tresol::motor {

// The job folder: `carpeta_destino` without "/" and "\" at its ends and with
// every other "\" as "/"; when that is empty, the computer's name, "/" and
// the job's name. Nothing else changes (blanks and doubled "/" stay).
std::string carpeta_base(const base::FichaTrabajo& t);

// One run of the mirror copy (the run lifecycle's body for file jobs): adds
// to the counters, progress and incidents of `e` and returns the outcome.
// Raises Cancelado when the cancel event is found set (then no deletion and no
// index follow), std::runtime_error "No se encuentra ninguna de las carpetas
// de origen: ..." when every source is missing, and lets out the failures
// that end the run (the index upload, the settings, a missing temporary
// folder or destination root).
Resultado copiar(Motor& motor, const base::FichaTrabajo& t, const base::FichaDestino& d,
                 Ejecucion& e, const Solo& solo);

// The outcome of a mirror copy from its counters: "error" when errores is at
// least max(1, copiados), "avisos" for fewer errors or for files in use.
Resultado resultado_copia(const ContadoresEjecucion& c);

// Copy threads: 1 for a "local" destination; else hilos_red (4 when missing,
// null, 0 or empty) within 1 and 8. A value that is not a whole number raises
// std::invalid_argument.
int hilos_copia(const std::string& tipo_destino, const Json& hilos_red);

// The run's message when one of its copies finds the temporary folder gone.
inline const char* const MENSAJE_SIN_TEMPORAL = "No se encuentra la carpeta de ficheros temporales ";

// Details of the incidents of this module beside the run lifecycle's own.
inline const char* const DETALLE_ORIGEN_NO_EXISTE = "La carpeta de origen no existe";
// A destination that did not hold this computer's last copy of the job.
inline const char* const DETALLE_OTRO_DESTINO =
    "El destino no tenía la última copia de este equipo; se copia de nuevo lo que le falta.";
// A folder whose path the system cannot take: what lies below it is not read.
inline const char* const DETALLE_RUTA_LARGA = "El nombre o la ruta es demasiado largo.";
inline const char* const DETALLE_BLOQUEADO = "Lo está usando otro programa; se reintentará";
inline const char* const DETALLE_CAMBIANDO = "Se está modificando ahora mismo; se reintentará";
inline const char* const DETALLE_NO_BORRADO = "No se ha podido borrar del destino: ";
inline const char* const DETALLE_NOMBRE_NO_UTF8 =
    "Su nombre no es texto UTF-8 válido; no se puede guardar";

}  // namespace tresol::motor
