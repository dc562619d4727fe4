#pragma once
// The stub programs of tests/stubs (PowerShell, icacls) come first on PATH for
// the whole test program; each test says through a scenario file what they
// answer and reads back what they received.
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "comun/comun.h"

namespace tresol::pruebas {

class Escenario {
 public:
  // Writes the scenario (a "registro" log path is added) and names it in the
  // environment the stubs read.
  explicit Escenario(Json escenario = Json::object());
  ~Escenario();
  void cambiar(Json escenario);
  // One entry per call received, oldest first.
  std::vector<Json> llamadas() const;
  const std::filesystem::path& carpeta() const { return carpeta_.ruta(); }

 private:
  CarpetaTemporal carpeta_;
  std::filesystem::path fichero_, registro_;
};

}  // namespace tresol::pruebas
