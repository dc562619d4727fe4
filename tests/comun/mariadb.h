#pragma once
// A private MariaDB server for the tests of this program: Debian's mariadbd
// with its own data folder, socket and port, started at the first test that
// asks for it and stopped by its pid when the program ends.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

#include "comun/comun.h"

namespace tresol::pruebas {

class ServidorMariaDB {
 public:
  // The login the tests use over TCP, and its password (quotes, backslashes,
  // "#", ";" and blanks, the characters an option file must escape).
  static constexpr const char* USUARIO = "tresol";
  static constexpr const char* CLAVE = "pa\"s\\w#o;r d'x ";

  ServidorMariaDB();
  ~ServidorMariaDB();
  int puerto() const { return puerto_; }
  const std::filesystem::path& opciones() const { return opciones_; }
  // Runs SQL as root over the socket and gives standard output (batch form).
  // Throws std::runtime_error with the client's message when it fails.
  std::string sql(const std::string& guion) const;
  // Loads a dump file as a user would (`mariadb -u root < fichero`).
  ResultadoPrograma cargar(const std::filesystem::path& fichero) const;

 private:
  CarpetaTemporal carpeta_;
  int puerto_ = 0;
  std::filesystem::path opciones_, socket_;
  std::unique_ptr<Proceso> proceso_;
};

// The server shared by the tests of this program, or nullptr when MariaDB is
// not installed (the caller then uses TRESOL_FALTA_PEER).
ServidorMariaDB* mariadb();

// A completed configuration that reaches the server as the test user.
Json configuracion_de_prueba(const ServidorMariaDB& m);

// The names of the files in the data folder's temporal.
std::vector<std::string> ficheros_temporales();

// Fixture: a fresh data folder, the shared server and a configuration for it.
class ConMariaDB : public ConDatos {
 protected:
  void SetUp() override {
    m = mariadb();
    if (!m) {
      TRESOL_FALTA_PEER("mariadb-server");
    }
    cfg = configuracion_de_prueba(*m);
  }
  ServidorMariaDB* m = nullptr;
  Json cfg;
};

// The programs, as Debian installs them.
inline constexpr const char* MARIADBD = "/usr/sbin/mariadbd";
inline constexpr const char* CLIENTE_MARIADB = "/usr/bin/mariadb";
inline constexpr const char* VOLCADOR_MARIADB = "/usr/bin/mariadb-dump";
// The time zone the server runs in.
inline constexpr const char* ZONA_MARIADB = "Europe/Madrid";

}  // namespace tresol::pruebas
