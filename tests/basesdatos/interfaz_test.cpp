/*
 * Tests the calls that take a job's stored configuration: describing it, completing it, listing
 * its databases and dumping one. configuracion decrypts the password and adds what the shared
 * detection knows about the server in servidor_clave; listing and dumping work from that completed
 * map. usar_deteccion replaces the shared detection, and nullptr brings the normal one back, so a
 * test that installs its own must undo it. SQL Server is answered by the PowerShell stub, MariaDB
 * by a real test server.
 */
#include "basesdatos/interfaz.h"

#include <atomic>
#include <cstdlib>

#include "base/secretos.h"
#include "base/texto_ruta.h"
#include "basesdatos/deteccion.h"
#include "basesdatos/mysql.h"
#include "comun/comun.h"
#include "comun/mariadb.h"
#include "stubs.h"

namespace tresol::basesdatos {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionYDescripcion, SinDetectar) {
  EXPECT_EQ(extension(Json{{"motor", "sqlserver"}}), ".bak");
  EXPECT_EQ(extension(Json{{"motor", "mariadb"}}), ".sql");
  EXPECT_EQ(extension(Json{{"motor", "mysql"}}), ".sql");
  EXPECT_EQ(extension(Json{{"motor", "postgresql"}}), ".dump");
  // A configuration without an engine gets the same extension as one of the engines that have no
  // dump of their own here.
  EXPECT_EQ(extension(Json::object()), ".dump");

  // A null port reads as 3306 and an empty list of databases as all of them. SQL Server is told
  // apart by its server name, so its 1433 is not shown. A missing engine gives a general name
  // instead of an error.
  const std::vector<std::pair<Json, std::string>> casos = {
      {Json{{"motor", "mysql"}}, "MySQL puerto 3306 · todas las bases de datos"},
      {Json{{"motor", "mariadb"}, {"puerto", 3307}, {"bases", {"ventas", "almacén"}}},
       "MariaDB puerto 3307 · ventas, almacén"},
      {Json{{"motor", "mysql"}, {"puerto", nullptr}, {"bases", Json::array()}},
       "MySQL puerto 3306 · todas las bases de datos"},
      {Json{{"motor", "sqlserver"}, {"servidor", ".\\SQLEXPRESS"}, {"puerto", 1433}, {"bases", {"erp"}}},
       "SQL Server .\\SQLEXPRESS · erp"},
      {Json::object(), "Base de datos puerto 3306 · todas las bases de datos"},
      {Json{{"motor", "oracle"}}, "Oracle puerto 3306 · todas las bases de datos"},
  };
  for (const auto& [cfg, texto] : casos) EXPECT_EQ(descripcion(cfg), texto) << cfg.dump();
}

// The interface with a detection of our own: a MySQL service whose programs
// lie in a temporary folder, and a SQL Server instance.
#ifndef _WIN32
// Detection and the stubs as on Linux; the database programs are POSIX ones.
class Interfaz : public pruebas::ConDatos {
 protected:
  void SetUp() override {
    bin = datos.carpeta() / "mysql" / "bin";
    pruebas::escribir(bin / "mysql", "");
    pruebas::escribir(bin / "mysqldump", "");
    pruebas::escribir(datos.carpeta() / "my.ini", "[mysqld]\nport=3306\n");
    const Json filas = Json::array(
        {Json{{"Name", "MySQL80"}, {"DisplayName", "MySQL80"}, {"State", "Running"}, {"StartName", "NT AUTHORITY\\NetworkService"},
              {"PathName", "\"" + (bin / "mysqld").string() + "\" --defaults-file=" + (datos.carpeta() / "my.ini").string()}},
         Json{{"Name", "MSSQL$SQLEXPRESS"}, {"State", "Running"}, {"StartName", "NT Service\\MSSQL$SQLEXPRESS"},
              {"PathName", "\"C:\\x\\sqlservr.exe\" -sSQLEXPRESS"}}});
    // The lambda keeps a copy of the rows but reaches the counter through this fixture.
    usar_deteccion(std::make_shared<Deteccion>([this, filas] {
      ++consultas;
      return filas;
    }));
  }
  // The installed detection points into this fixture, so it has to be let go before the fixture is
  // destroyed.
  void TearDown() override { usar_deteccion(nullptr); }
  fs::path bin;
  // Number of times the source was asked, by which a test tells a cached answer from a new
  // detection.
  std::atomic<int> consultas{0};
};

TEST_F(Interfaz, ConfiguracionCompletadaSinTocarLaGuardada) {
  const std::string protegida = base::cifrar("se cr\"eta");
  const Json guardada{{"motor", "mysql"},     {"servidor_clave", "mysql:MySQL80"}, {"servidor", ""},
                      {"autenticacion", "usuario"}, {"usuario", "copias"},      {"clave", protegida},
                      {"puerto", 3307},       {"bases", {"a"}},                   {"conservar_dias", 7},
                      {"conservar_semanas", 4}};
  // Kept to prove that configuracion works on a copy. If it changed its argument, the clear
  // password could be stored in place of the encrypted one.
  const Json copia = guardada;
  const Json c = configuracion(guardada);
  EXPECT_EQ(guardada, copia);
  EXPECT_EQ(c["clave"], "se cr\"eta");
  EXPECT_EQ(c["puerto"], 3307);  // a stored port wins
  EXPECT_EQ(c["bin"], bin.string());
  EXPECT_EQ(c["cliente"], (bin / "mysql").string());
  EXPECT_EQ(c["volcador"], (bin / "mysqldump").string());
  EXPECT_EQ(c["servicio"], "MySQL80");
  EXPECT_EQ(c["cuenta"], "NT AUTHORITY\\NetworkService");
  EXPECT_EQ(c["conservar_semanas"], 4);

  // Null, 0 and a missing key all mean that no port was chosen, and 3306 is taken, the one in the
  // detected my.ini.
  for (const Json& sin : {Json(nullptr), Json(0)}) {
    Json g = guardada;
    g["puerto"] = sin;
    EXPECT_EQ(configuracion(g)["puerto"], 3306);
  }
  Json g = guardada;
  g.erase("puerto");
  EXPECT_EQ(configuracion(g)["puerto"], 3306);

  // Programs and accounts never come from the map given.
  Json pedida = guardada;
  // No server has this key, so detection supplies nothing to overwrite the five fields set below.
  // They have to be removed, not kept, or the map could choose which program is run. Password and
  // port are the job's own and still come through.
  pedida["servidor_clave"] = "mysql:NoExiste";
  pedida["cliente"] = "/bin/sh";
  pedida["volcador"] = "/bin/sh";
  pedida["bin"] = "/bin";
  pedida["cuenta"] = "Todos";
  pedida["servicio"] = "x";
  const Json sin_servidor = configuracion(pedida);
  for (const char* k : {"cliente", "volcador", "bin", "cuenta", "servicio"}) EXPECT_FALSE(sin_servidor.contains(k)) << k;
  EXPECT_EQ(sin_servidor["clave"], "se cr\"eta");
  EXPECT_EQ(sin_servidor["puerto"], 3307);

  // The detected server name replaces the stored one, which may be out of date. A password that
  // was not given becomes an empty text, so that later code finds the field.
  const Json sql = configuracion(Json{{"motor", "sqlserver"}, {"servidor_clave", "sqlserver:MSSQL$SQLEXPRESS"}, {"servidor", "viejo"}});
  EXPECT_EQ(sql["servidor"], ".\\SQLEXPRESS");
  EXPECT_EQ(sql["servicio"], "MSSQL$SQLEXPRESS");
  EXPECT_EQ(sql["cuenta"], "NT Service\\MSSQL$SQLEXPRESS");
  EXPECT_EQ(sql["clave"], "");
}

TEST_F(Interfaz, MotoresQueNoSeCopian) {
  // Fills the cache first, so that the queries counted afterwards are forced ones and not the
  // initial detection.
  detectar();
  const int antes = consultas;
  // The empty map has no key and postgresql:x matches no row. Each one therefore makes servidor
  // look again before the engine is refused.
  for (const Json& cfg : {Json::object(), Json{{"motor", "postgresql"}, {"servidor_clave", "postgresql:x"}}}) {
    try {
      listar_bases(cfg);
      ADD_FAILURE();
    } catch (const ErrorBD& e) {
      EXPECT_STREQ(e.what(), "Este tipo de base de datos todavía no se puede copiar.");
    }
  }
  EXPECT_EQ(consultas, antes + 2);  // one forced detection each
}

TEST_F(Interfaz, CopiaDeSqlServerConLosDatosDeLaDeteccion) {
  pruebas::CarpetaTemporal comunes;
  // The backup folder is derived from this variable; a temporary folder keeps the test out of the
  // real one.
  pruebas::poner_variable("ProgramData", base::texto_de(comunes.ruta()));
  pruebas::Escenario esc(Json{{"sqlserver", {{"bases", Json::array({{{"nombre", "erp"}, {"mb", 3}}})}}}});
  const Json cfg{{"motor", "sqlserver"}, {"servidor_clave", "sqlserver:MSSQL$SQLEXPRESS"}, {"servidor", ""},
                 {"autenticacion", "windows"}, {"usuario", ""}, {"clave", ""}};
  EXPECT_EQ(listar_bases(cfg), (std::vector<BaseDisponible>{{"erp", 3}}));
  const fs::path bak = volcar(cfg, "erp");
  pruebas::quitar_variable("ProgramData");
  // The folder takes the service name with the dollar sign turned into an underscore.
  EXPECT_EQ(bak.parent_path(), comunes.ruta() / "Tresol" / "bd" / "MSSQL_SQLEXPRESS");
  EXPECT_TRUE(fs::exists(bak));
  // The last call to the stub is the dump. Its connection text has the detected server, though cfg
  // leaves servidor empty, and integrated security in place of a user and password.
  const Json peticion = Json::parse(esc.llamadas().back()["entrada"].get<std::string>());
  EXPECT_EQ(peticion["conexion"],
            "Server=.\\SQLEXPRESS;Database=master;Connect Timeout=10;Application Name=Tresol;Integrated Security=SSPI");
}

// End to end: the job's stored configuration finds the test's server by the
// key detection gives it, lists its databases and dumps one.
TEST(InterfazMariaDB, ListarYVolcarConLaConfiguracionGuardada) {
  pruebas::EntornoDatos datos;
  auto* m = pruebas::mariadb();
  if (!m) {
    TRESOL_FALTA_PEER("mariadb-server");
  }
  // Back to the normal detection, as this test has to find a server that really runs.
  usar_deteccion(nullptr);
  // The space in the name tries the quoting of identifiers, and ñandú tries the character set
  // through the whole dump.
  m->sql("DROP DATABASE IF EXISTS `copia diaria`; CREATE DATABASE `copia diaria`;"
         "CREATE TABLE `copia diaria`.t (x VARCHAR(10)); INSERT INTO `copia diaria`.t VALUES ('ñandú');");
  // The port is null, so it must come from detection, and the password is encrypted, as a job
  // stores it.
  const Json cfg{{"motor", "mariadb"},
                 {"servidor_clave", "mariadb:mariadbd@" + std::to_string(m->puerto())},
                 {"servidor", ""},
                 {"autenticacion", "usuario"},
                 {"usuario", pruebas::ServidorMariaDB::USUARIO},
                 {"clave", base::cifrar(pruebas::ServidorMariaDB::CLAVE)},
                 {"puerto", nullptr},
                 {"bases", Json::array()},
                 {"conservar_dias", 7},
                 {"conservar_semanas", 4}};
  std::vector<std::string> nombres;
  for (const auto& b : listar_bases(cfg)) nombres.push_back(b.nombre);
  // Searched for and not compared as a whole list, since the server may hold databases of other
  // tests.
  EXPECT_NE(std::find(nombres.begin(), nombres.end(), "copia diaria"), nombres.end());
  const fs::path sql = volcar(cfg, "copia diaria");
  EXPECT_EQ(sql.extension(), extension(cfg));
  EXPECT_NE(pruebas::leer(sql).find("ñandú"), std::string::npos);
  // The dump belongs to the caller, who deletes it. The folder must then be empty, which also
  // shows that the option file with the password did not stay behind.
  _borrar(sql.string());
  EXPECT_TRUE(fs::is_empty(base::rutas().TEMPORAL));
  usar_deteccion(nullptr);
}

#endif  // _WIN32

}  // namespace
}  // namespace tresol::basesdatos
