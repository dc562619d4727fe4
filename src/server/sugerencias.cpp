#include "server/sugerencias.h"

#include "servicios/sugerencias.h"

namespace tresol::server {

void registrar_sugerencias(Manejador& m) {
  // Runs on the request's own thread; measuring is time-boxed inside.
  m.get("sugerencias", [](const Consulta&) { return servicios::sugerir(); });
}

}  // namespace tresol::server
