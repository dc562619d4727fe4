/*
 * Tests how MySQL and MariaDB are driven through their command-line client. _opciones_mysql writes
 * user, password and port to a private option file in the temporary folder; _mysql runs a query
 * through the client, splits its output into rows and turns failures into ErrorBD with a readable
 * text. The option file must be gone after each query. The first tests check the pieces alone, and
 * those of ClienteMySQL run against a real MariaDB server.
 */
#include "basesdatos/mysql.h"

#include <thread>

#include "comun/comun.h"
#include "comun/mariadb.h"
#include "stubs.h"

namespace tresol::basesdatos {
namespace {

namespace fs = std::filesystem;

// Files of ours left in temporal.
// Files left in temporal.
std::vector<std::string> restos() { return pruebas::ficheros_temporales(); }

class OpcionesMySQL : public pruebas::ConDatos {};

TEST_F(OpcionesMySQL, FicheroPrivadoConValoresEscapados) {
  struct Caso {
    Json cfg;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {Json::object(), "[client]\r\nuser=\"root\"\r\npassword=\"\"\r\nhost=127.0.0.1\r\nport=3306\r\n"},
      {Json{{"usuario", "an\"a\\"}, {"clave", "a\"b\\c#d e;'f\r\ng"}, {"puerto", 3307}},
       "[client]\r\nuser=\"an\\\"a\\\\\"\r\npassword=\"a\\\"b\\\\c#d e;'f\\r\\ng\"\r\nhost=127.0.0.1\r\nport=3307\r\n"},
      {Json{{"usuario", ""}, {"puerto", nullptr}}, "[client]\r\nuser=\"root\"\r\npassword=\"\"\r\nhost=127.0.0.1\r\nport=3306\r\n"},
      {Json{{"puerto", "3310"}}, "[client]\r\nuser=\"root\"\r\npassword=\"\"\r\nhost=127.0.0.1\r\nport=3310\r\n"},
  };
  std::set<fs::path> vistos;
  for (const auto& c : casos) {
    const fs::path f = _opciones_mysql(c.cfg);
    EXPECT_EQ(f.parent_path(), base::rutas().TEMPORAL);
    EXPECT_EQ(f.extension(), ".cnf");
    // insert reports false for a path already seen, so no two calls may share a file name, even
    // after the earlier file is deleted.
    EXPECT_TRUE(vistos.insert(f).second);
    EXPECT_EQ(pruebas::leer(f), c.texto);
    // The file holds the password in clear, so who may read it is checked along with its text.
    EXPECT_EQ(pruebas::solo_del_usuario(f), "");
    _borrar(base::texto_de(f));
  }
  // Text that is not a number is refused, and the next check shows that the refusal leaves no file
  // behind.
  EXPECT_THROW(_opciones_mysql(Json{{"puerto", "tres"}}), ErrorBD);
  EXPECT_TRUE(restos().empty());
}

TEST_F(OpcionesMySQL, LosRestosDeOtroProcesoSeBorranAlEmpezar) {
  pruebas::escribir(base::rutas().TEMPORAL / "tresol-bd-viejo12.cnf", "[client]\r\npassword=\"x\"\r\n");
  pruebas::escribir(base::rutas().TEMPORAL / "tresol-bd-viejo34.sql", "CREATE TABLE");
  pruebas::escribir(base::rutas().TEMPORAL / "ajeno.sql", "");
  // Making an option file also sweeps away old ones whose names start with tresol-bd-. ajeno.sql
  // lacks that prefix and has to survive.
  const fs::path f = _opciones_mysql(Json::object());
  auto r = restos();
  // A folder is listed in no fixed order, so the names are sorted before comparing.
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"ajeno.sql", f.filename().string()}));
  _borrar(f.string());
}

TEST(Comillas, IdentificadoresYLiterales) {
  EXPECT_EQ(_q("a`b"), "`a``b`");
  EXPECT_EQ(_q("tabla"), "`tabla`");
  // The input is a backslash and a quote. Both get a backslash in front, which gives '\\\'' with
  // its outer quotes. Identifiers double the backtick instead.
  EXPECT_EQ(_lit("\\'"), "'\\\\\\''");
  EXPECT_EQ(_lit("o'brien"), "'o\\'brien'");
}

TEST(TraducirMySQL, Mensajes) {
  EXPECT_EQ(_traducir_mysql("ERROR 1045 (28000): Access denied for user 'x'@'localhost'"),
            "El servidor no acepta ese usuario o contraseña. Revisa las credenciales.");
  EXPECT_EQ(_traducir_mysql("ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)"),
            "No se puede conectar con el servidor. Comprueba que el servicio está en marcha y el puerto.");
  // The text after the code says nothing here, so the number alone has to be enough.
  EXPECT_EQ(_traducir_mysql("ERROR 2003 (HY000): x"),
            "No se puede conectar con el servidor. Comprueba que el servicio está en marcha y el puerto.");
  // An error without a translation is passed on unchanged, so that its detail is not lost.
  EXPECT_EQ(_traducir_mysql("ERROR 1064: syntax"), "ERROR 1064: syntax");
}

// Against the private MariaDB server.
class ClienteMySQL : public pruebas::ConMariaDB {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, before the server is asked for.
    if (const auto no = pruebas::sin_hijos_unix(); !no.empty()) GTEST_SKIP() << no;
    ConMariaDB::SetUp();
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skip too, and then there is no server to speak of.
    if (m) {
      EXPECT_TRUE(restos().empty());  // no option file left, whatever happened
    }
  }
  // Gives the text of the ErrorBD, or an empty one if the query works. Other exceptions go through
  // and fail the test.
  std::string mensaje(const Json& c, const std::string& consulta = "SELECT 1;") {
    try {
      _mysql(c, consulta);
    } catch (const ErrorBD& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(ClienteMySQL, ListaLasBasesSinLasDelSistema) {
  // sysventas starts like the system database sys, so filtering by prefix would wrongly hide it.
  // MyISAM knows its data length at once, and 3000000 bytes are about 2.86 MB, hence at least 2
  // even when rounded down.
  m->sql("CREATE DATABASE IF NOT EXISTS lista_ventas; CREATE DATABASE IF NOT EXISTS sysventas;"
         "CREATE TABLE IF NOT EXISTS lista_ventas.t (x LONGBLOB) ENGINE=MyISAM;"
         "INSERT INTO lista_ventas.t VALUES (REPEAT('x', 3000000));");
  const auto bases = _bases_mysql(cfg);
  std::map<std::string, int64_t> mb;
  for (const auto& b : bases) mb[b.nombre] = b.mb;
  // Asked with count before the brackets are used, as those would add a missing name with 0.
  EXPECT_TRUE(mb.count("lista_ventas"));
  EXPECT_GE(mb["lista_ventas"], 2);
  EXPECT_TRUE(mb.count("sysventas"));
  for (const char* s : {"mysql", "information_schema", "performance_schema", "sys"}) EXPECT_FALSE(mb.count(s)) << s;
}

TEST_F(ClienteMySQL, FilasConTabuladoresYUtf8) {
  // The rows of both statements arrive in one list. SQL NULL comes as the text NULL, and an empty
  // last field is kept.
  const auto filas = _mysql(cfg, "SELECT 'año', NULL, ''; SELECT 2;");
  ASSERT_EQ(filas.size(), 2u);
  EXPECT_EQ(filas[0], (FilaMySQL{"año", "NULL", ""}));
  EXPECT_EQ(filas[1], (FilaMySQL{"2"}));
}

TEST_F(ClienteMySQL, LiteralesCorrectosConCualquierModoDelServidor) {
  // In this mode a backslash is a plain character, so the escapes of _lit would break the query.
  // It works only if the session of _mysql runs in another mode.
  m->sql("SET GLOBAL sql_mode='NO_BACKSLASH_ESCAPES,ANSI_QUOTES';");
  std::vector<FilaMySQL> filas;
  std::string error;
  // The error is held back so that the server gets its mode back before a check can fail; later
  // tests use the same server.
  try {
    filas = _mysql(cfg, "SELECT " + _lit("o'b\\r\"x") + ";");
  } catch (const std::exception& e) {
    error = e.what();
  }
  m->sql("SET GLOBAL sql_mode=DEFAULT;");
  EXPECT_EQ(error, "");
  EXPECT_EQ(filas, (std::vector<FilaMySQL>{{"o'b\\r\"x"}}));
}

TEST_F(ClienteMySQL, MensajesDeError) {
  Json mala = cfg;
  mala["clave"] = "otra";
  EXPECT_EQ(mensaje(mala), "El servidor no acepta ese usuario o contraseña. Revisa las credenciales.");
  Json cerrado = cfg;
  // Nothing listens on a free port, so the connection is refused.
  cerrado["puerto"] = pruebas::puerto_libre();
  EXPECT_EQ(mensaje(cerrado), "No se puede conectar con el servidor. Comprueba que el servicio está en marcha y el puerto.");
  EXPECT_NE(mensaje(cfg, "SELEC 1;").find("ERROR 1064"), std::string::npos);
  Json sin_cliente = cfg;
  sin_cliente["cliente"] = "/no/existe/mariadb";
  EXPECT_EQ(mensaje(sin_cliente), "No se encuentra mysql.exe junto al servidor. Revisa la instalación de MariaDB.");
  // The engine decides which product the message names, and an unknown one falls to MySQL.
  sin_cliente["motor"] = "otro";
  EXPECT_EQ(mensaje(sin_cliente), "No se encuentra mysql.exe junto al servidor. Revisa la instalación de MySQL.");
}

TEST_F(ClienteMySQL, CancelarUnaConsultaLarga) {
  base::Evento cancelar;
  // Declared after the event, so the thread is joined before the event is destroyed. The pause
  // gives the query time to start.
  std::jthread poner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelar.poner();
  });
  const auto t = std::chrono::steady_clock::now();
  EXPECT_THROW(_mysql(cfg, "SELECT SLEEP(30);", &cancelar), Cancelado);
  // Far below the 30 seconds of the query, so the client was stopped and not waited for.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 3.0);
}

}  // namespace
}  // namespace tresol::basesdatos
