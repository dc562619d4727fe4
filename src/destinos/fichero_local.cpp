/*
 * Fills a buffer by repeating the platform's single read, because one read may give fewer bytes
 * than asked.
 */
#include "destinos/fichero_local.h"

namespace tresol::destinos {

std::size_t FicheroLocal::leer(std::string& destino, std::size_t n) {
  destino.resize(n);
  std::size_t hecho = 0;
  while (hecho < n) {
    const std::size_t r = leer_algo(destino.data() + hecho, n - hecho);
    if (r == 0) break;
    hecho += r;
  }
  destino.resize(hecho);
  return hecho;
}

}  // namespace tresol::destinos
