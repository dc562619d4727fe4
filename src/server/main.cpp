// Tresol: the backup engine and its local server, one process.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include "base/db.h"
#include "base/rutas.h"

using namespace tresol;

int main(int, char** argv) {
  std::optional<base::BloqueoDatos> bloqueo;
  try {
    const base::Rutas& r = base::inicializar_rutas(argv[0]);
    // Before anything touches the store: one process per data folder.
    bloqueo = base::BloqueoDatos::tomar(r.DATOS);
    if (!bloqueo) {
      std::cout << "Tresol ya está en marcha con la carpeta de datos " << r.DATOS.string()
                << ". Cierra esa copia antes de abrir otra." << std::endl;
      return 1;
    }
    base::conexion();
    std::cout << "Tresol " << base::version() << ": datos en " << r.DATOS.string()
              << "; almacén listo (el servidor aún no forma parte de esta versión)." << std::endl;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return 1;
  }
  return 0;
}
