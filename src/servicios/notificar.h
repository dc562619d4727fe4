#pragma once
// Desktop notices of this process and what the end of a run announces.
//
// The notice list lives in memory only: ids count from 1 at every start, one
// more per notice and never reused; only the newest 50 notices are kept. A
// notice never changes once added. The list's lock is held only to append and
// trim or to copy, so every function here may be called from any thread.
//
// The engine calls fin_de_copia once for every run whose row it keeps, right
// after the row's final update, with plain data (no engine type crosses this
// header). The e-mail that a run may deserve is sent on a thread of its own,
// never joined; its failure becomes a notice and never reaches the run.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tresol::servicios {

struct Aviso {
  int64_t id = 0;
  std::string titulo;
  std::string texto;
  std::string nivel;      // "info", "ok", "aviso" or "error"; stored as given
  double cuando = 0;      // epoch seconds when added
  bool forzar = false;    // shown even when desktop notices are off

  bool operator==(const Aviso&) const = default;
};

// {"id", "titulo", "texto", "nivel", "cuando", "forzar"} in that order.
Json aviso_json(const Aviso& a);

// What a poll gets: the notices after the one it last saw, and the id of the
// last notice added since the start (0 before the first).
struct AvisosDesde {
  std::vector<Aviso> avisos;
  int64_t ultimo = 0;
};

class ListaAvisos {
 public:
  static constexpr std::size_t MAXIMO = 50;

  void avisar(const std::string& titulo, const std::string& texto,
              const std::string& nivel = "info", bool forzar = false);
  // The kept notices whose id is greater than n, in ascending id order.
  AvisosDesde desde(int64_t n) const;

 private:
  mutable std::mutex mutex_;
  std::deque<Aviso> avisos_;
  int64_t siguiente_ = 1;
};

// The process-wide list (never destroyed, so threads still running at exit
// may use it). usar_lista_avisos replaces it (tests); nullptr restores the
// default one. A thread that outlives a replacement keeps the list it began
// with.
std::shared_ptr<ListaAvisos> lista_avisos();
void usar_lista_avisos(std::shared_ptr<ListaAvisos> lista);

// Shorthands on the process-wide list.
void avisar(const std::string& titulo, const std::string& texto,
            const std::string& nivel = "info", bool forzar = false);
AvisosDesde desde(int64_t n);

// What the end-of-run notices and the summary e-mail read of a run: its row
// of table `ejecuciones` after the run's final update.
struct DatosEjecucion {
  std::string estado;     // "ok", "avisos", "error", "cancelada" (or any other)
  std::string motivo;     // "tiempo_real" marks a real-time pass
  double inicio = 0;      // epoch seconds
  double fin = 0;         // epoch seconds; 0 when not known
  int64_t revisados = 0;
  int64_t copiados = 0;
  int64_t omitidos = 0;
  int64_t bloqueados = 0;
  int64_t errores = 0;
  int64_t bytes_origen = 0;
  int64_t bytes_destino = 0;
  std::string mensaje;    // may be empty
};

// From a row read back from `ejecuciones` (columns by name). A null `fin` or
// `mensaje` reads as 0 or ""; any other missing column throws.
DatosEjecucion datos_ejecucion(const Json& fila);

// Level of a run state: ok -> "ok", avisos -> "aviso", error -> "error",
// cancelada -> "aviso", any other -> "info".
std::string nivel_de(const std::string& estado);

// What a run end deserves under the given settings map: the desktop notice
// (id and time not yet set) and whether the summary e-mail goes out.
struct DecisionFin {
  std::optional<Aviso> aviso;
  bool correo = false;
};
DecisionFin decidir_fin(const Json& ajustes, const std::string& trabajo, const DatosEjecucion& ej);

// The end of a kept run of the job named `trabajo`: reads the stored
// settings, adds the desktop notice and starts the e-mail thread as they ask,
// and returns at once. Failures to read the settings reach the caller.
void fin_de_copia(const std::string& trabajo, const DatosEjecucion& ej);

// Body of the e-mail thread: sends the run summary and turns any failure into
// the notice "No se ha podido enviar el correo". Never throws.
void _correo_seguro(const std::string& trabajo, const DatosEjecucion& ej);

}  // namespace tresol::servicios
