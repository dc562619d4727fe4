// What the drive answers share on every platform.
#include "base/sistema.h"

namespace tresol::base {

Json a_json(const FichaUnidad& u) {
  return Json{{"letra", u.letra}, {"ruta", u.ruta},   {"tipo", u.tipo},   {"etiqueta", u.etiqueta},
              {"serie", u.serie}, {"total", u.total}, {"libre", u.libre}, {"sistema", u.sistema}};
}

bool es_ruta_de_red(const std::filesystem::path& ruta) { return tipo_unidad(ruta) == "red"; }

}  // namespace tresol::base
