#pragma once
// The job index: the document stored beside a job's files, INDICE in the job
// folder, from which another computer (or this one after losing its store)
// can restore. It lists each catalogued file of the job at the time of
// writing; nothing else in the destination is described by it.
//
// Form, kept by every writer and reader: one xz stream (LZMA2 preset 6, not
// extreme, CRC64 check) of UTF-8 JSON text in Python's form, with no line
// break or indentation: ", " and ": " separators, non-ASCII characters as
// themselves, only the quotation mark, the backslash and control characters
// escaped. One object with exactly these keys, in this order:
//   producto     "tresol"
//   version      the program version
//   equipo       the computer name
//   trabajo      the job's name
//   origenes     the job's sources exactly as stored
//   actualizado  the moment of writing, epoch seconds, always with a fraction
//   ficheros     one [ruta, nombre_destino, tam, mtime_ns] per catalogue row
// Sizes and nanosecond times are 64-bit integers from end to end (a time in
// nanoseconds does not fit a double).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/fichas.h"
#include "base/json.h"
#include "destinos/destino.h"

namespace tresol::motor {

// One file of the index: its relative name, its stored name below the job
// folder (the relative name, plus SUFIJO when stored compressed), and the
// source's size and modification time when it was copied.
struct EntradaIndice {
  std::string ruta;
  std::string nombre_destino;
  int64_t tam = 0;
  int64_t mtime_ns = 0;
  bool operator==(const EntradaIndice&) const = default;
};

struct IndiceTrabajo {
  std::string producto = "tresol";
  std::string version;
  std::string equipo;
  std::string trabajo;
  Json origenes = Json::array();
  double actualizado = 0;
  std::vector<EntradaIndice> ficheros;

  // The document, keys in their order.
  Json a_json() const;
  // From a parsed document; a document that is not an index of this form
  // (a missing key, a value of the wrong type) raises std::runtime_error
  // with a Spanish message.
  static IndiceTrabajo desde_json(const Json& documento);
};

// The index of job t from its catalogue rows (ruta, tam, mtime_ns,
// nombre_destino), in the rows' order, written at `actualizado`.
IndiceTrabajo indice_de(const base::FichaTrabajo& t, const std::vector<base::Fila>& filas,
                        double actualizado);

// The document's text exactly as stored (before compression).
std::string texto_indice(const IndiceTrabajo& indice);

// Writes the index of job t from its catalogue as it stands now, through a
// temporary "*.idx" in the data folder's temporal, and uploads it as
// `base`/INDICE through `conexion`, replacing the one there. The temporary is
// removed whatever happens; every failure (the store, the temporary, the
// upload, the removal) reaches the caller. Once uploaded, its `actualizado`
// (returned) is kept as the job's last index from this computer.
double subir_indice(const base::FichaTrabajo& t, destinos::Destino& conexion,
                    const std::string& base);

// The `actualizado` of the last index this computer uploaded for job tid.
std::optional<double> indice_subido(int64_t tid);

// Whether a failed download of `rel` into the local file `local` is the
// destination's answer that there is no such object, and nothing else.
bool falta_el_objeto(const std::exception& e, const std::string& rel, const std::string& local);

// Reads an index file as stored (xz-compressed). Raises base::ErrorSO when the
// file cannot be read and std::runtime_error when it is not an index.
IndiceTrabajo leer_indice(const std::filesystem::path& fichero);
// Its `actualizado` alone, read from the head of the file when it has this
// program's key order. Fails as leer_indice does.
double actualizado_del_indice(const std::filesystem::path& fichero);

}  // namespace tresol::motor
