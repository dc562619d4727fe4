#pragma once
// Restores: a whole file job brought back into a folder from its destination,
// or one stored version of a database dump. They run on the caller's thread
// (a restore thread of the server), beside the engine's runs: they use no run
// queue and no cancel event. Each makes its own destination object and closes
// it at its end, and reads the store on its own thread's connection.
//
// Progress goes into a ProgresoRecuperacion that other threads read. Every
// change to it is made holding the mutex the caller hands over with it (the
// lock of the server's map of restores), and only for the change itself:
// never during a download, a decode or any file work, so a reader's copy shows
// each update whole.
//
// Job restore: the file list is the job index in the destination (so another
// computer can restore from it alone), or, when the destination answers that
// there is none, the job's catalogue in the store. An index that cannot be
// fetched or read for any other reason (no connection, a refused login, a
// damaged file) is no empty backup: with no catalogue rows the restore fails
// with the reason; with rows it goes on from them and `ultimo_error` says why
// the index was not used. A folder destination whose disk is not there fails
// at once. Each entry [ruta, nombre, tam,
// mtime_ns] lands at <target>/<ruta>: decoded when its object is `ruta` plus
// ".xz", copied byte for byte otherwise, and dated with mtime_ns. A file that
// cannot be restored is counted (`errores`, `ultimo_error`) and the others go
// on. An entry whose name would leave the target folder (a "." or ".." part,
// an absolute or empty name, a parent that is a symbolic link), or whose
// object is not its own name (with or without ".xz"), is refused the same way
// and nothing is read or written for it.
//
// Files are written whole under a short temporary name beside their target
// and then renamed over it, so a failed download or decode never truncates a
// file that was there, an existing link at the target is replaced, not
// followed, and a file whose name is as long as the file system allows comes
// back too.
// The stored object is first downloaded into one temporary of the data
// folder's temporal; no temporary of a restore outlives it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/fichas.h"
#include "base/json.h"

namespace tresol::motor {

// Phases a restore sets itself (the server sets "Leyendo el índice",
// "Preparando" and "Error").
inline const char* const FASE_RECUPERANDO = "Recuperando";
inline const char* const FASE_TERMINADO = "Terminado";

inline const char* const MENSAJE_VOLCADO_NO_EXISTE = "Esa copia de la base de datos ya no existe.";
inline const char* const MENSAJE_TRABAJO_NO_EXISTE = "Esa copia ya no existe.";
inline const char* const MENSAJE_DESTINO_NO_EXISTE = "El destino de esta copia ya no existe.";
inline const char* const MENSAJE_INDICE_DANADO = "El índice de la copia no es válido.";
// Before the reason an index could not be read for, and after it when the
// restore goes on from the catalogue.
inline const char* const MENSAJE_INDICE_ILEGIBLE = "No se ha podido leer el índice de la copia: ";
inline const char* const DETALLE_DESDE_CATALOGO = " Se recuperan los ficheros que este equipo tiene anotados.";
inline const char* const DETALLE_FUERA_DE_CARPETA =
    "Su nombre saldría de la carpeta elegida; no se ha recuperado";
inline const char* const DETALLE_NOMBRE_AJENO =
    "El nombre guardado no corresponde a este fichero; no se ha recuperado";
inline const char* const DETALLE_FECHA_INVALIDA = "El índice no da un tamaño o una fecha válidos";

// One restore's progress, as the API reads it by key.
struct ProgresoRecuperacion {
  std::string fase;
  int64_t total = 0;
  int64_t hechos = 0;
  int64_t errores = 0;
  std::string carpeta;                      // the target folder as the user gave it
  std::optional<std::string> fichero;       // dump restore: the written file
  std::optional<std::string> ultimo_error;  // the latest failure

  // The fields in this order; the optional ones only once set.
  Json a_json() const;
  bool operator==(const ProgresoRecuperacion&) const = default;
};

// Restores job tid into `carpeta` (it exists). Raises for a missing job or
// destination, a damaged file list, a folder or temporary that cannot be
// made, and a failure to close the destination; single files are counted.
void recuperar(int64_t tid, const std::string& carpeta, ProgresoRecuperacion& progreso,
               std::mutex& mutex);
// The same from the records themselves.
void recuperar_trabajo(const base::FichaTrabajo& t, const base::FichaDestino& d,
                       const std::string& carpeta, ProgresoRecuperacion& progreso, std::mutex& mutex);

// Restores the dump version of `volcados` row vid into `carpeta`, decoded,
// under its stored file name without ".xz"; `fichero` then names it. Any
// failure raises (MENSAJE_VOLCADO_NO_EXISTE for an unknown id) and leaves no
// partial file.
void recuperar_volcado(int64_t vid, const std::string& carpeta, ProgresoRecuperacion& progreso,
                       std::mutex& mutex);

// Decodes the xz file `origen` (concatenated streams accepted) in pieces of
// TROZO, handing the output to `salida`. Raises std::runtime_error with a
// Spanish message for data that is not xz or is damaged, base::ErrorSO when
// the file cannot be read.
void descomprimir_xz(const std::string& origen,
                     const std::function<void(const char* datos, std::size_t n)>& salida);

}  // namespace tresol::motor
