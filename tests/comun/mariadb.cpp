#include "comun/mariadb.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/texto_ruta.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {

namespace {

std::string literal(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') r += '\\';
    r += c;
  }
  return r + "'";
}

// mariadbd refuses to run as root unless told to.
bool como_root() {
#ifdef _WIN32
  // Under Wine the server runs as this program's own Unix user.
  std::ifstream f(ruta_de_unix("/proc/self/status"));
  std::string linea;
  while (std::getline(f, linea)) {
    if (linea.rfind("Uid:", 0) != 0) continue;
    long uid = -1;
    std::istringstream(linea.substr(4)) >> uid;
    return uid == 0;
  }
  return false;
#else
  return ::geteuid() == 0;
#endif
}

std::unique_ptr<ServidorMariaDB>& compartido() {
  static std::unique_ptr<ServidorMariaDB> s;
  return s;
}

// Stops the shared server when the test program ends.
class EntornoMariaDB : public ::testing::Environment {
 public:
  void TearDown() override { compartido().reset(); }
};
[[maybe_unused]] auto* const entorno_mariadb = ::testing::AddGlobalTestEnvironment(new EntornoMariaDB);

}  // namespace

ServidorMariaDB::ServidorMariaDB()
    : puerto_(puerto_libre()), opciones_(carpeta_ / "my.cnf"), socket_(carpeta_ / "mysqld.sock") {
  // The server is a Unix program: its paths are Unix paths.
  std::string cnf = "[mysqld]\n";
  cnf += "datadir=" + ruta_unix(carpeta_ / "datos") + "\n";
  cnf += "socket=" + ruta_unix(socket_) + "\n";
  cnf += "port=" + std::to_string(puerto_) + "\n";
  cnf += "bind-address=127.0.0.1\n";
  cnf += "pid-file=" + ruta_unix(carpeta_ / "mysqld.pid") + "\n";
  cnf += "log-error=" + ruta_unix(carpeta_ / "error.log") + "\n";
  // A private folder for temporary tables: servers of parallel test programs
  // would otherwise share /tmp.
  cnf += "tmpdir=" + ruta_unix(carpeta_ / "tmp") + "\n";
  cnf += "skip-name-resolve\ninnodb-buffer-pool-size=32M\ninnodb-log-file-size=8M\n";
  if (como_root()) cnf += "user=root\n";
  escribir(opciones_, cnf);
  fs::create_directories(carpeta_ / "tmp");
  const std::string defaults = "--defaults-file=" + ruta_unix(opciones_);
  const auto instalar = ejecutar_capturando(
      {"mariadb-install-db", defaults, "--auth-root-authentication-method=normal", "--skip-test-db"}, {},
      std::chrono::seconds(60));
  if (instalar.codigo != 0)
    throw std::runtime_error("mariadb-install-db: " + instalar.err + "\n" + instalar.out + "\n" +
                             leer(carpeta_ / "error.log"));
  // A zone with summer time: its repeated autumn hour is where a dump that
  // writes TIMESTAMP values in local time loses one of the two instants.
  proceso_ = std::make_unique<Proceso>(std::vector<std::string>{MARIADBD, defaults}, carpeta_ / "salida.log",
                                       std::map<std::string, std::string>{{"TZ", ZONA_MARIADB}});
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto r = ejecutar_capturando(
        {"mariadb-admin", "--no-defaults", "--socket=" + ruta_unix(socket_), "-uroot", "ping"}, {},
        std::chrono::seconds(5));
    if (r.codigo == 0) break;
    if (std::chrono::steady_clock::now() > fin || !proceso_->vivo())
      throw std::runtime_error("mariadbd no arranca: " + leer(carpeta_ / "error.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sql("CREATE USER '" + std::string(USUARIO) + "'@'127.0.0.1' IDENTIFIED BY " + literal(CLAVE) +
      "; GRANT ALL ON *.* TO '" + USUARIO + "'@'127.0.0.1';");
}

ServidorMariaDB::~ServidorMariaDB() = default;

std::string ServidorMariaDB::sql(const std::string& guion) const {
  const auto r = ejecutar_capturando({CLIENTE_MARIADB, "--no-defaults", "--socket=" + ruta_unix(socket_), "-uroot",
                                      "--batch", "--skip-column-names", "--default-character-set=utf8mb4"},
                                     guion, std::chrono::seconds(120));
  if (r.codigo != 0) throw std::runtime_error("mariadb: " + r.err);
  return r.out;
}

ResultadoPrograma ServidorMariaDB::cargar(const std::filesystem::path& fichero) const {
  // No options beyond the login: the file itself must set what it needs.
  return ejecutar_capturando({CLIENTE_MARIADB, "--no-defaults", "--socket=" + ruta_unix(socket_), "-uroot"}, leer(fichero),
                             std::chrono::seconds(300));
}

Json configuracion_de_prueba(const ServidorMariaDB& m) {
  return Json{{"motor", "mariadb"},
              {"usuario", ServidorMariaDB::USUARIO},
              {"clave", ServidorMariaDB::CLAVE},
              {"puerto", m.puerto()},
              {"cliente", CLIENTE_MARIADB}};
}

std::vector<std::string> ficheros_temporales() {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(base::rutas().TEMPORAL)) r.push_back(base::texto_de(e.path().filename()));
  return r;
}

ServidorMariaDB* mariadb() {
  auto& s = compartido();
  if (!s) {
    if (!existe_programa(MARIADBD) || !existe_programa("mariadb-install-db") || !existe_programa(CLIENTE_MARIADB))
      return nullptr;
    s = std::make_unique<ServidorMariaDB>();
  }
  return s.get();
}

}  // namespace tresol::pruebas
