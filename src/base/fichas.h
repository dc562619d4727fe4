#pragma once
// Job and destination records: rows of `trabajos` and `destinos` with their
// JSON columns decoded and their flags made booleans. Reading reveals no
// secret: protected fields stay protected texts. A record is a snapshot owned
// by the caller; every reader goes to the store again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/json.h"

namespace tresol::base {

// A row of `trabajos`. The JSON columns keep whatever the stored text decodes
// to (no shape check: `origenes` stored as {} stays a map); only a null,
// empty or broken text takes the column's fallback.
struct FichaTrabajo {
  int64_t id = 0;
  std::string nombre;
  Json origenes = Json::array();                      // source folders and files
  Json exclusiones = Json::array();                   // the job's own patterns
  std::optional<int64_t> destino_id;
  std::string carpeta_destino;
  std::string compresion = "max";                     // "max" or "ninguna"
  Json programacion = Json{{"tipo", "manual"}};       // the schedule
  bool tiempo_real = false;
  int64_t intervalo_min = 5;
  bool borrar_en_destino = false;
  bool activo = true;
  std::optional<double> proxima;
  double creado = 0;
  std::string tipo = "ficheros";                      // "ficheros" or "bd"
  Json bd = Json::object();                           // database-copy settings; `clave` protected

  // The record from a store row (every column by name); nullopt for an
  // empty or null row.
  static std::optional<FichaTrabajo> desde_fila(const Fila& fila);
  // The record as a map in the table's column order.
  Json a_json() const;

  bool operator==(const FichaTrabajo&) const = default;
};

// A row of `destinos`. `config` is always a map: a text that is not JSON, or
// JSON that is not an object, reads as an empty map. Secret fields of the
// map stay protected texts.
struct FichaDestino {
  int64_t id = 0;
  std::string nombre;
  std::string tipo;                                   // "local", "red", "ftp", "azure", "gdrive"
  Json config = Json::object();
  double creado = 0;

  static std::optional<FichaDestino> desde_fila(const Fila& fila);
  Json a_json() const;

  bool operator==(const FichaDestino&) const = default;
};

// Every job, by name under SQLite's NOCASE (ASCII letters fold, nothing else).
std::vector<FichaTrabajo> trabajos(Almacen& a = almacen());
// The job with that id, or nullopt.
std::optional<FichaTrabajo> trabajo(int64_t tid, Almacen& a = almacen());

// Every destination, by name under NOCASE.
std::vector<FichaDestino> destinos(Almacen& a = almacen());
// The destination with that id, or nullopt.
std::optional<FichaDestino> destino(int64_t did, Almacen& a = almacen());

}  // namespace tresol::base
