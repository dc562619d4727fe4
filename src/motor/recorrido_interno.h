#pragma once
// What the walk asks of the platform: folder listings, the status of their
// entries and of the sources, and the relative name of an absolute path.
#include <memory>
#include <string>
#include <vector>

#include "motor/recorrido.h"

namespace tresol::motor::recorrido {

#ifdef _WIN32
constexpr char SEPARADOR = '\\';
#else
constexpr char SEPARADOR = '/';
#endif

// What an entry or a source is.
enum class Clase {
  FICHERO,   // a regular file, its status known
  CARPETA,   // walked
  OTRA,      // passed over: a link, a device, gone since the listing
  POR_VER,   // not known from the listing: ask the folder
  ILEGIBLE,  // its status failed: the folder cannot really be read
};

struct Entrada {
  std::string nombre;
  Clase clase;
  EstadoFichero st;  // when FICHERO
};

// A folder opened and listed, its entries in byte order of their names (the
// same order whatever file system it is on).
class Carpeta {
 public:
  virtual ~Carpeta() = default;
  std::vector<Entrada> entradas;
  // What an entry listed as POR_VER is, links not followed; never POR_VER.
  virtual Clase mirar(const std::string& nombre, EstadoFichero& st) = 0;
};

// Nothing when the folder cannot be listed, `larga` then telling whether its
// path was too long for the system. Below a source (`es_origen` false) a link
// is never followed, even one swapped in after it was judged.
std::unique_ptr<Carpeta> abrir(const std::string& ruta, bool es_origen, bool& larga);

// What a source (absolute, normal) is, links followed: FICHERO with its
// status, CARPETA, or OTRA when it is missing or neither. For a file reached
// through a link, `ruta` may become the path to read it by.
Clase mirar_origen(std::string& ruta, EstadoFichero& st);

// The relative name of a path already absolute and normal.
std::string rel_de(const std::string& absoluta);

}  // namespace tresol::motor::recorrido
