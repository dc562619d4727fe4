// What the desktop services share on every platform.
#include <algorithm>
#include <cctype>

#include "base/sistema.h"
#include "base/sistema_interno.h"

namespace tresol::base {

namespace {

constexpr std::size_t LARGO_NOMBRE_EQUIPO = 60;

}  // namespace

std::string nombre_equipo_de(const std::string& computername, const std::string& host) {
  if (!computername.empty()) return interno::cortar_caracteres(computername, LARGO_NOMBRE_EQUIPO);
  // Two computers would otherwise share one job folder at a destination.
  if (!host.empty()) return interno::cortar_caracteres(host, LARGO_NOMBRE_EQUIPO);
  return "equipo";
}

bool direccion_admitida(const std::string& url) {
  // Only web and mail addresses: never local paths or other schemes.
  std::string minusculas = url;
  std::transform(minusculas.begin(), minusculas.end(), minusculas.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* prefijo : {"https://", "http://", "mailto:"})
    if (minusculas.rfind(prefijo, 0) == 0) return true;
  return false;
}

}  // namespace tresol::base
