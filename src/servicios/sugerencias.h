#pragma once
// What on this computer is worth protecting, with which plan, and where to put
// it. Each call looks again and writes nothing; measuring is time-boxed (1.5 s
// per folder, no new folder after 12 s), so the answer is approximate.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/fichas.h"
#include "base/json.h"
#include "base/sistema.h"

namespace tresol::servicios {

// Where sugerir() looks; the default reads this machine, tests give fixtures.
struct FuentesSugerencias {
  std::function<std::vector<base::FichaTrabajo>()> trabajos;
  std::function<Json()> carpetas_usuario;                  // name -> path, in order
  std::function<std::vector<base::FichaUnidad>()> unidades;
  std::function<Json()> detectar;                          // detected servers (array)
  std::function<double()> ahora;                           // epoch seconds
  double limite_carpeta = 1.5;                             // seconds per folder
  double limite_total = 12.0;                              // seconds of measuring
  static FuentesSugerencias del_sistema();
};

// The report: {"carpetas", "destino", "externos", "bases_datos"}.
Json sugerir();
Json sugerir(const FuentesSugerencias& fuentes);

// Size, file count, newest modification time and whether the walk ended.
struct Medida {
  int64_t bytes = 0;
  int64_t ficheros = 0;
  double ultima = 0;
  bool completa = true;
};
Medida _medir(const std::filesystem::path& carpeta, double limite = 1.5,
              const std::function<double()>& reloj = {});

// Name of the first job one of whose sources is or contains ruta; "" if none.
std::string _ya_protegido(const std::string& ruta, const std::vector<base::FichaTrabajo>& trabajos);

}  // namespace tresol::servicios
