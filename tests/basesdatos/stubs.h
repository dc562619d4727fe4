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

// Sets or removes a variable of this process's environment (seen by getenv
// and by the children it starts).
void poner_variable(const std::string& nombre, const std::string& valor);
void quitar_variable(const std::string& nombre);

// "" when only the current user may open the file (mode 0600; on Windows a
// protected access list with one entry, for this user), else what is wrong.
std::string solo_del_usuario(const std::filesystem::path& fichero);

// Why the test cannot run here, or "": under Wine a Unix program (the MariaDB
// tools, the stub scripts) started through CreateProcessW gets none of our
// pipes, and Wine gives no handle or exit status for it.
std::string sin_hijos_unix();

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
