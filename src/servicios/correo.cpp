#include "servicios/correo.h"

#include <mutex>

namespace tresol::servicios {

const char* const CABECERA = "https://www.tresol.es/img/correo-cabecera.jpg";

const std::map<std::string, std::string>& ESTADOS() {
  static const auto* e = new std::map<std::string, std::string>{
      {"ok", "Correcta"}, {"avisos", "Con avisos"}, {"error", "Con errores"}, {"cancelada", "Cancelada"}};
  return *e;
}

std::string etiqueta_estado(const std::string& estado) {
  const auto it = ESTADOS().find(estado);
  return it == ESTADOS().end() ? estado : it->second;
}

std::string color_estado(const std::string& estado) {
  if (estado == "ok") return "#16A34A";
  if (estado == "avisos") return "#D1942D";
  if (estado == "error") return "#DC2626";
  return "#5F6B7A";
}

void enviar_resumen(const std::string&, const DatosEjecucion&) {
  throw ErrorCorreo("El envío de correo aún no está disponible.");
}

}  // namespace tresol::servicios
