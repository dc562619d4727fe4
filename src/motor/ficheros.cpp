// What both platforms share of the engine's own files.
#include "motor/ficheros.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/texto_ruta.h"

namespace tresol::motor {

namespace {

// "tresol-" and the unique part that temporal_nuevo gives (6 characters
// here, 8 on Windows), then nothing or one of the engine's suffixes.
bool es_temporal_nuestro(const std::string& nombre) {
  constexpr std::string_view PREFIJO = "tresol-";
  if (nombre.rfind(PREFIJO, 0) != 0) return false;
  std::string_view resto = std::string_view(nombre).substr(PREFIJO.size());
  for (std::string_view sufijo : {".vtr", ".idx"})
    if (resto.ends_with(sufijo)) {
      resto.remove_suffix(sufijo.size());
      break;
    }
  if (resto.size() != 6 && resto.size() != 8) return false;
  for (char c : resto)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

int quitar_temporales_dejados(const std::string& carpeta) {
  namespace fs = std::filesystem;
  int quitados = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base::ruta_de(carpeta), ec), fin; !ec && it != fin; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2) || !es_temporal_nuestro(base::texto_de(it->path().filename()))) continue;
    if (quitar_fichero(base::texto_de(it->path())) == 0) ++quitados;
  }
  return quitados;
}

}  // namespace tresol::motor
