#include "comun/mariadb.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "basesdatos/procesos.h"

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
  std::string cnf = "[mysqld]\n";
  cnf += "datadir=" + (carpeta_ / "datos").string() + "\n";
  cnf += "socket=" + socket_.string() + "\n";
  cnf += "port=" + std::to_string(puerto_) + "\n";
  cnf += "bind-address=127.0.0.1\n";
  cnf += "pid-file=" + (carpeta_ / "mysqld.pid").string() + "\n";
  cnf += "log-error=" + (carpeta_ / "error.log").string() + "\n";
  // A private folder for temporary tables: servers of parallel test programs
  // would otherwise share /tmp.
  cnf += "tmpdir=" + (carpeta_ / "tmp").string() + "\n";
  cnf += "skip-name-resolve\ninnodb-buffer-pool-size=32M\ninnodb-log-file-size=8M\n";
  if (::geteuid() == 0) cnf += "user=root\n";
  escribir(opciones_, cnf);
  fs::create_directories(carpeta_ / "tmp");
  const auto instalar = basesdatos::_proceso({"mariadb-install-db", "--defaults-file=" + opciones_.string(),
                                              "--auth-root-authentication-method=normal", "--skip-test-db"},
                                             {.timeout = 60});
  if (instalar.codigo != 0)
    throw std::runtime_error("mariadb-install-db: " + instalar.err + "\n" + instalar.out + "\n" +
                             leer(carpeta_ / "error.log"));
  proceso_ = std::make_unique<Proceso>(std::vector<std::string>{MARIADBD, "--defaults-file=" + opciones_.string()},
                                       carpeta_ / "salida.log");
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto r = basesdatos::_proceso(
        {"mariadb-admin", "--no-defaults", "--socket=" + socket_.string(), "-uroot", "ping"}, {.timeout = 5});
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
  const auto r = basesdatos::_proceso({CLIENTE_MARIADB, "--no-defaults", "--socket=" + socket_.string(), "-uroot",
                                       "--batch", "--skip-column-names", "--default-character-set=utf8mb4"},
                                      {.entrada = guion, .timeout = 120});
  if (r.codigo != 0) throw std::runtime_error("mariadb: " + r.err);
  return r.out;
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
  for (const auto& e : fs::directory_iterator(base::rutas().TEMPORAL)) r.push_back(e.path().filename().string());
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
