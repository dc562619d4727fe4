/*
 * Checks how database servers are found on the machine, from raw service rows to the cached list
 * that callers ask for. Rows with Name, State, StartName and PathName come from PowerShell, from
 * systemd text or from a process tree. _clasificar turns them into entries with engine, key, port
 * and programs, and Deteccion keeps that list for sixty seconds. Made-up rows, files and clocks
 * stand in for the machine in nearly all of this; the first test instead looks for the running
 * test server among the real ones.
 */
#include "basesdatos/deteccion.h"

#include <atomic>

#include "comun/comun.h"
#include "comun/mariadb.h"
#include "stubs.h"

namespace tresol::basesdatos {
namespace {

#ifndef _WIN32
// Linux detection sources, Linux program names and the POSIX PowerShell stub.
TEST(DeteccionMariaDB, EncuentraElServidorDeLaPruebaEntreLosDelEquipo) {
  auto* m = pruebas::mariadb();
  if (!m) {
    TRESOL_FALTA_PEER("mariadb-server");
  }
  Deteccion d;
  const auto lista = d.detectar();
  std::optional<Json> mio;
  // The machine may run other servers, so the test's own is picked by its port. An entry without a
  // port reads as 0, which no listening server has.
  for (const auto& s : lista)
    if (s.value("puerto", 0) == m->puerto()) mio = s;
  // ASSERT and not EXPECT, because the lines below dereference mio, which is undefined while it is
  // empty.
  ASSERT_TRUE(mio) << Json(lista).dump(2);
  EXPECT_EQ((*mio)["motor"], "mariadb");
  EXPECT_EQ((*mio)["en_marcha"], true);
  EXPECT_EQ((*mio)["bin"], "/usr/sbin");
  EXPECT_EQ((*mio)["cliente"], pruebas::CLIENTE_MARIADB);
  EXPECT_EQ((*mio)["volcador"], pruebas::VOLCADOR_MARIADB);
  // A server found as a bare process is named program@port, and its key is the engine, a colon and
  // that name.
  const std::string servicio = "mariadbd@" + std::to_string(m->puerto());
  EXPECT_EQ((*mio)["servicio"], servicio);
  EXPECT_EQ((*mio)["clave"], "mariadb:" + servicio);
  EXPECT_EQ((*mio)["nombre"], "MariaDB (" + servicio + ", puerto " + std::to_string(m->puerto()) + ")");
  // The key must lead back to the same entry, since a stored configuration holds just the key.
  EXPECT_EQ(d.servidor("mariadb:" + servicio), mio);
}
#endif  // _WIN32


}  // namespace
}  // namespace tresol::basesdatos

namespace tresol::basesdatos {
namespace {

namespace fs = std::filesystem;

// Builds one row in the shape the detection sources give. A null titulo is the default on purpose:
// _clasificar must then use the service name as title.
Json fila(const std::string& nombre, const std::string& ruta, const std::string& estado = "Running",
          Json titulo = nullptr, Json cuenta = "LocalSystem") {
  return Json{{"Name", nombre}, {"DisplayName", titulo}, {"State", estado},
              {"StartMode", "Auto"}, {"StartName", cuenta}, {"PathName", ruta}};
}

#ifndef _WIN32
// Linux detection sources, Linux program names and the POSIX PowerShell stub.
TEST(Clasificar, MotoresNombresYClaves) {
  pruebas::CarpetaTemporal t;
  const fs::path bin = t / "mysql" / "bin";
  // Empty files are enough, as their paths are all that is compared. mysqld itself is not created,
  // so the folder has to come from the text of PathName.
  pruebas::escribir(bin / "mysqldump", "");
  pruebas::escribir(bin / "mysql", "");
  pruebas::escribir(t / "my.ini", "[client]\nport=3307\n[mysqld]\nport=3306\n");
  const fs::path maria = t / "maria" / "bin";
  pruebas::escribir(maria / "mariadb", "");
  pruebas::escribir(maria / "mariadb-dump", "");
  // An older-style dump tool lies beside mariadb-dump, so that picking the latter is a real
  // choice.
  pruebas::escribir(maria / "mysqldump", "");

  // Eleven rows go in and seven come out. SQLWriter, MSSQLLaunchpad, Spooler and the row of nulls
  // are dropped. SQLWriter runs sqlservr.exe and has mysqld and postgres among its arguments, so
  // neither that program alone nor words further along the line may decide the engine.
  const Json filas = Json::array({
      fila("MSSQLSERVER", "\"C:\\x\\sqlservr.exe\" -sMSSQLSERVER"),
      fila("MSSQL$SQLEXPRESS", "\"C:\\x\\sqlservr.exe\" -sSQLEXPRESS", "Stopped", "SQL Server (SQLEXPRESS)",
           "NT Service\\MSSQL$SQLEXPRESS"),
      fila("SQLWriter", "\"C:\\x\\sqlservr.exe\" mysqld postgres"),  // sqlservr but not an instance
      fila("MSSQLLaunchpad", "C:\\x\\launchpad.exe"),
      fila("MySQL80", "\"" + (bin / "mysqld").string() + "\" --defaults-file=\"" + (t / "my.ini").string() + "\" MySQL80"),
      fila("otro", (maria / "mysqld").string() + " --port=3311"),
      fila("postgresql-x64-16", "\"C:\\pg\\pg_ctl.exe\" runservice", "Running", "PostgreSQL Server 16"),
      fila("OracleService", "C:\\oracle\\oracle.exe"),
      fila("FirebirdServerDefaultInstance", "C:\\fb\\firebird.exe -s", "Stopped", nullptr),
      fila("Spooler", "C:\\Windows\\spoolsv.exe"),
      Json{{"Name", nullptr}, {"PathName", nullptr}},
  });
  const auto lista = _clasificar(filas);
  std::map<std::string, Json> por_servicio;
  // Indexed by service name because the list comes sorted, not in the order of the rows.
  for (const auto& s : lista) por_servicio[s["servicio"].get<std::string>()] = s;
  ASSERT_EQ(lista.size(), 7u) << Json(lista).dump(2);

  // Comparing the dumped text makes the order of the keys count as well as their values.
  EXPECT_EQ(por_servicio["MSSQLSERVER"].dump(),
            Json({{"servicio", "MSSQLSERVER"}, {"titulo", "MSSQLSERVER"}, {"en_marcha", true}, {"cuenta", "LocalSystem"},
                  {"motor", "sqlserver"}, {"instancia", ""}, {"servidor", "."}, {"nombre", "SQL Server"},
                  {"soportado", true}, {"clave", "sqlserver:MSSQLSERVER"}})
                .dump());
  // The part after the dollar sign is the instance: MSSQL$SQLEXPRESS gives SQLEXPRESS and the
  // server .\SQLEXPRESS. The default instance, MSSQLSERVER, gives an empty instance and a lone
  // dot.
  const auto& express = por_servicio["MSSQL$SQLEXPRESS"];
  EXPECT_EQ(express["instancia"], "SQLEXPRESS");
  EXPECT_EQ(express["servidor"], ".\\SQLEXPRESS");
  EXPECT_EQ(express["nombre"], "SQL Server (SQLEXPRESS)");
  EXPECT_EQ(express["clave"], "sqlserver:MSSQL$SQLEXPRESS");
  EXPECT_EQ(express["en_marcha"], false);

  const auto& mysql = por_servicio["MySQL80"];
  // Iteration follows insertion order, so this list fixes both which fields a MySQL entry has and
  // their sequence.
  std::vector<std::string> claves;
  for (auto it = mysql.begin(); it != mysql.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"servicio", "titulo", "en_marcha", "cuenta", "motor", "bin", "puerto",
                                              "volcador", "cliente", "nombre", "soportado", "clave"}));
  EXPECT_EQ(mysql["motor"], "mysql");
  EXPECT_EQ(mysql["bin"], bin.string());
  EXPECT_EQ(mysql["puerto"], 3307);  // [client] comes first
  EXPECT_EQ(mysql["volcador"], (bin / "mysqldump").string());
  EXPECT_EQ(mysql["cliente"], (bin / "mysql").string());
  EXPECT_EQ(mysql["nombre"], "MySQL (MySQL80, puerto 3307)");

  // mysqld, but a MariaDB client beside it; its dump tool is preferred.
  const auto& otro = por_servicio["otro"];
  // Here the port comes from --port on the command line, as the row names no option file.
  EXPECT_EQ(otro["motor"], "mariadb");
  EXPECT_EQ(otro["volcador"], (maria / "mariadb-dump").string());
  EXPECT_EQ(otro["puerto"], 3311);

  // An engine that cannot be copied is still listed, with soportado false, and its own title
  // serves as the name.
  EXPECT_EQ(por_servicio["postgresql-x64-16"]["nombre"], "PostgreSQL Server 16");
  EXPECT_EQ(por_servicio["postgresql-x64-16"]["soportado"], false);
  EXPECT_EQ(por_servicio["OracleService"]["nombre"], "Oracle ()");
  EXPECT_EQ(por_servicio["FirebirdServerDefaultInstance"]["nombre"], "Firebird");
  EXPECT_EQ(por_servicio["FirebirdServerDefaultInstance"]["titulo"], "FirebirdServerDefaultInstance");
}
#endif  // _WIN32


// Sorts by supported engine, then running state, then name without regard to case. postgresql is
// running but unsupported, so it goes last; MSSQL$Z is running and passes the stopped ones.
// MSSQL$a and MSSQL$A tie and stay in input order, so the sort has to be stable.
TEST(Clasificar, OrdenSoportadosEnMarchaYNombre) {
  const Json filas = Json::array({
      fila("postgresql", "pg_ctl", "Running", "PostgreSQL"),
      fila("MSSQL$B", "sqlservr.exe", "Stopped"),
      fila("MSSQL$a", "sqlservr.exe", "Stopped"),
      fila("MSSQL$Z", "sqlservr.exe", "Running"),
      fila("MSSQL$A", "sqlservr.exe", "Stopped"),
  });
  std::vector<std::string> orden;
  for (const auto& s : _clasificar(filas)) orden.push_back(s["servicio"]);
  EXPECT_EQ(orden, (std::vector<std::string>{"MSSQL$Z", "MSSQL$a", "MSSQL$A", "MSSQL$B", "postgresql"}));
}

#ifndef _WIN32
// Linux program names (no .exe).
TEST(LineaDeServicio, ExeYFicheroDeOpciones) {
  // A quoted path may hold spaces and loses its quotes, an unquoted one ends at the first space,
  // and a missing closing quote takes the rest of the line. Leading spaces are skipped.
  const std::vector<std::pair<std::string, std::string>> exe = {
      {"  \"C:\\Program Files\\MySQL\\bin\\mysqld.exe\" --defaults-file=x MySQL", "C:\\Program Files\\MySQL\\bin\\mysqld.exe"},
      {"\"sin cierre", "sin cierre"},
      {"/usr/sbin/mariadbd --port=3306", "/usr/sbin/mariadbd"},
      {"", ""},
  };
  for (const auto& [linea, r] : exe) EXPECT_EQ(_exe_de(linea), r) << linea;

  // The option matches in any case and with spaces around the equals sign. Without quotes the
  // value stops at the first space, so C:\Program Data\my.ini yields C:\Program. An option with no
  // value gives an empty text.
  const std::vector<std::pair<std::string, std::string>> opciones = {
      {"mysqld --defaults-file=\"C:\\Program Data\\my.ini\" MySQL", "C:\\Program Data\\my.ini"},
      {"mysqld --DEFAULTS-FILE = C:\\Program Data\\my.ini MySQL", "C:\\Program"},
      {"mysqld --defaults-file", ""},
      {"mysqld", ""},
  };
  for (const auto& [linea, r] : opciones) EXPECT_EQ(_defaults_file(linea), r) << linea;

  EXPECT_EQ(_puerto_linea("\"/usr/sbin/mariadbd\" --defaults-file=/x --port=13306"), 13306);
  EXPECT_EQ(_puerto_linea("mariadbd --port 3310 --x"), 3310);
  // --portx is a different option and must not match by its beginning; 99999 is beyond the highest
  // port, 65535, and counts as none.
  EXPECT_EQ(_puerto_linea("mariadbd --portx=1 --port=99999"), std::nullopt);
  EXPECT_EQ(_carpeta_de("/usr/sbin/mariadbd"), "/usr/sbin");
  EXPECT_EQ(_carpeta_de("mariadbd"), "");
}
#endif  // _WIN32


TEST(PuertoIni, SeccionesYFormas) {
  pruebas::CarpetaTemporal t;
  // The first port in a recognised section wins. One before any section, or in [mysqld-8.0], does
  // not count. Double brackets, mixed case, CRLF and a lone CR as line end are accepted. Digits
  // are read up to the first other character, so 3313x gives 3313; 0 is returned as it is, while
  // 999999 is out of range and gives nothing.
  const std::vector<std::pair<std::string, std::optional<int>>> casos = {
      {"[client]\nport=3307\n[mysqld]\nport=3306\n", 3307},
      {"[mysqld]\nport=0\n", 0},
      {"[mysqld-8.0]\nport=3310\n", std::nullopt},
      {"port=3310\n[mysqld]\n", std::nullopt},
      {"  [[MySQLD]]  \r\n  PORT  =  3312 \r\n", 3312},
      {"[server]\nport=3313x\n", 3313},
      {"[mariadb]\nport=999999\n", std::nullopt},
      {"[mysqld]\r port = 3314", 3314},
  };
  for (const auto& [texto, puerto] : casos) {
    const auto f = pruebas::escribir(t / "my.ini", texto);
    EXPECT_EQ(_puerto_ini(f.string()), puerto) << texto;
  }
  EXPECT_EQ(_puerto_ini(""), std::nullopt);
  EXPECT_EQ(_puerto_ini((t / "no-existe.ini").string()), std::nullopt);

  // Default option files with their includes, as Debian lays them out.
  pruebas::escribir(t / "etc" / "my.cnf", "[client-server]\n!includedir " + (t / "etc" / "conf.d").string() + "\n");
  // This file has the right section but no port, so the search has to go on to the next include
  // instead of stopping here.
  pruebas::escribir(t / "etc" / "conf.d" / "10-a.cnf", "[mysqld]\nsocket=/x\n");
  pruebas::escribir(t / "etc" / "conf.d" / "50-server.cnf", "[mysqld]\nport = 3320\n");
  // An includedir takes in the .cnf files; port 1 would show up in the result if this one were
  // read in their place.
  pruebas::escribir(t / "etc" / "conf.d" / "notas.txt", "[mysqld]\nport = 1\n");
  // The first path does not exist and has to be passed over without ending the search.
  EXPECT_EQ(_puerto_opciones_por_defecto({t / "no-existe.cnf", t / "etc" / "my.cnf"}), 3320);
}

TEST(Cache, SesentaSegundosDesdeElFinDeCadaDeteccion) {
  std::atomic<int> consultas{0};
  // The clock is a variable that the test moves by hand, so a minute passes without waiting.
  double ahora = 1000;
  Deteccion d(
      [&] {
        ++consultas;
        return Json::array({fila("MSSQLSERVER", "sqlservr.exe")});
      },
      [&] { return ahora; });
  EXPECT_EQ(d.detectar().size(), 1u);
  // The first detection was at 1000, so at 1059.9 the list is still fresh. The forced one at
  // 1059.9 starts the count again: 1119.8 is 59.9 later and still fresh, 1120.0 is 60.1 later and
  // asks again. Counted from 1000, the list would already be stale at 1119.8.
  ahora += 59.9;
  d.detectar();
  EXPECT_EQ(consultas, 1);
  d.detectar(true);
  EXPECT_EQ(consultas, 2);
  ahora += 59.9;
  d.detectar();
  EXPECT_EQ(consultas, 2);
  ahora += 0.2;
  d.detectar();
  EXPECT_EQ(consultas, 3);

  // A key in a fresh cache costs nothing; a missing one, one forced detection.
  EXPECT_TRUE(d.servidor("sqlserver:MSSQLSERVER"));
  EXPECT_EQ(consultas, 3);
  EXPECT_FALSE(d.servidor("mysql:MySQL80"));
  EXPECT_EQ(consultas, 4);
  // An empty key gets no shortcut: it is searched like an unknown one and costs a detection too.
  EXPECT_FALSE(d.servidor(""));
  EXPECT_EQ(consultas, 5);
}

// The exception stays inside detectar, and the empty list is kept like a good one. The second call
// therefore does not run the failing source again.
TEST(Cache, UnaFuenteQueFallaDaUnaListaVaciaGuardada) {
  int consultas = 0;
  Deteccion d([&]() -> Json {
    ++consultas;
    throw std::runtime_error("x");
  });
  EXPECT_TRUE(d.detectar().empty());
  EXPECT_TRUE(d.detectar().empty());
  EXPECT_EQ(consultas, 1);
}

#ifndef _WIN32
// Linux detection sources, Linux program names and the POSIX PowerShell stub.
TEST(ConsultaPowerShell, GuionSalidaYFallos) {
  const std::string uno = fila("MSSQLSERVER", "sqlservr.exe").dump();
  // Pairs of raw output and number of rows. The byte order mark in front and the line end behind
  // must not spoil the parsing; empty output and text that is not JSON give no rows instead of an
  // error.
  const std::vector<std::pair<std::string, size_t>> casos = {
      {"\xEF\xBB\xBF[" + uno + "," + fila("MySQL", "mysqld.exe").dump() + "]\r\n", 2},
      {uno, 1},  // a single service comes as an object
      {"", 0},
      {"no es json", 0},
  };
  for (const auto& [salida, n] : casos) {
    // A new scenario in each round, so that llamadas() holds just the call of this case.
    pruebas::Escenario esc(Json{{"servicios", salida}});
    EXPECT_EQ(_filas_powershell().size(), n) << salida;
    const auto llamadas = esc.llamadas();
    ASSERT_EQ(llamadas.size(), 1u);
    EXPECT_EQ(llamadas[0]["tipo"], "servicios");  // the stub checked the exact script
    EXPECT_EQ(llamadas[0]["entrada"], "");
  }
  {
    // PowerShell failing (the stub refuses the call): an empty list, no error.
    pruebas::Escenario esc(Json{{"servicios", "[" + uno + "]"}, {"sqlserver", Json::object()}});
    // The scenario does contain a valid service, so the empty list can come from the failed call
    // alone.
    EXPECT_TRUE(_filas_powershell().empty());
  }
}
#endif  // _WIN32


#ifndef _WIN32
// Linux detection sources, Linux program names and the POSIX PowerShell stub.
// A fake process table: a server, its worker, a server of another kind, a
// process that is not a server, one taken by a unit.
TEST(FuenteLinux, ProcesosServidoresDeUnArbolProc) {
  pruebas::CarpetaTemporal t;
  const fs::path proc = t / "proc";
  // Writes what detection reads about one process, laid out as Linux does under /proc.
  auto proceso = [&](long pid, long padre, const std::string& exe, const std::vector<std::string>& argv) {
    const fs::path d = proc / std::to_string(pid);
    fs::create_directories(d);
    std::string cmd;
    // The NUL is added as a string of length one, because the literal "\0" would be taken as an
    // empty C string and add nothing.
    for (const auto& a : argv) cmd += a + std::string(1, '\0');
    pruebas::escribir(d / "cmdline", cmd);
    // The program name in stat is "a b) c", with spaces and a parenthesis inside. The parent pid
    // is the second field after the last closing parenthesis; cutting at the first one would read
    // S in its place.
    pruebas::escribir(d / "stat", std::to_string(pid) + " (a b) c) S " + std::to_string(padre) + " 1 1\n");
    pruebas::escribir(d / "status", "Name:\tx\nUid:\t0\t0\t0\t0\n");
    // The link may point to a program that is not installed, since creating it does not need the
    // target.
    fs::create_symlink(exe, d / "exe");
  };
  // The space in the file name proves that the argument stays whole on its way through PathName:
  // port 3399 is found only if this file is opened.
  pruebas::escribir(t / "mi cnf", "[mysqld]\nport=3399\n");
  // argv calls the program mysqld while the exe link says mariadbd; the row expected below is
  // named after the link.
  proceso(10, 1, "/usr/sbin/mariadbd", {"mysqld", "--defaults-file=" + (t / "mi cnf").string(), "--user=mysql"});
  proceso(20, 1, "/usr/lib/postgresql/15/bin/postgres", {"postgres", "-D", "/var/lib/pg"});
  // Its parent, 20, runs the same program, so this is a worker and gets no row of its own.
  proceso(21, 20, "/usr/lib/postgresql/15/bin/postgres", {"postgres: checkpointer"});
  proceso(30, 1, "/usr/bin/bash", {"bash"});
  proceso(40, 1, "/usr/sbin/mariadbd", {"mariadbd"});
  // /proc also has entries that are not numbers, and they must be passed over.
  fs::create_directories(proc / "self");

  const Json filas = _filas_procesos(proc, {40});
  ASSERT_EQ(filas.size(), 2u) << filas.dump(2);
  EXPECT_EQ(filas[0]["Name"], "mariadbd@3399");
  EXPECT_EQ(filas[0]["StartName"], "root");
  EXPECT_EQ(filas[0]["State"], "Running");
  // With no port known, the pid takes its place in the name.
  EXPECT_EQ(filas[1]["Name"], "postgres@20");
  const auto lista = _clasificar(filas);
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0]["motor"], "mariadb");
  EXPECT_EQ(lista[0]["puerto"], 3399);
  EXPECT_EQ(lista[0]["bin"], "/usr/sbin");
  EXPECT_EQ(lista[1]["motor"], "postgresql");
}

TEST(FuenteLinux, UnidadesDeSystemd) {
  // Blocks of properties parted by an empty line, one per unit. cron is dropped for its program,
  // while db-propio is kept for its own although the unit name tells nothing.
  const std::string show =
      "Id=mariadb.service\nDescription=MariaDB 10.11.19 database server\nMainPID=0\n"
      "ExecStart={ path=/usr/sbin/mariadbd ; argv[]=/usr/sbin/mariadbd $MYSQLD_OPTS ; ignore_errors=no ; start_time=[n/a] }\n"
      "ActiveState=inactive\nSubState=dead\nUnitFileState=enabled\nUser=mysql\n\n"
      "Id=cron.service\nDescription=Regular background program processing daemon\nMainPID=0\n"
      "ExecStart={ path=/usr/sbin/cron ; argv[]=/usr/sbin/cron -f ; ignore_errors=no }\n"
      "ActiveState=active\nSubState=running\nUnitFileState=enabled\nUser=\n\n"
      "Id=db-propio.service\nDescription=\nMainPID=0\n"
      "ExecStart={ path=/opt/m/bin/mysqld ; argv[]=/opt/m/bin/mysqld --port=3390 ; ignore_errors=no }\n"
      "ActiveState=active\nSubState=running\nUnitFileState=disabled\nUser=\n";
  // The process folder does not exist and MainPID is 0, so the command line has to come from
  // ExecStart: the path in quotes, then argv[] without its first item.
  const Json filas = _filas_systemd(show, "/no-existe");
  ASSERT_EQ(filas.size(), 2u) << filas.dump(2);
  EXPECT_EQ(filas[0]["Name"], "mariadb");
  EXPECT_EQ(filas[0]["State"], "inactive");
  EXPECT_EQ(filas[0]["StartName"], "mysql");
  EXPECT_EQ(filas[0]["PathName"], "\"/usr/sbin/mariadbd\" $MYSQLD_OPTS");
  EXPECT_EQ(filas[1]["Name"], "db-propio");
  // An active and running unit becomes Running, the word that _clasificar knows from Windows
  // services; other states pass as they are. An empty User means root.
  EXPECT_EQ(filas[1]["State"], "Running");
  EXPECT_EQ(filas[1]["StartName"], "root");
  const auto lista = _clasificar(filas);
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0]["servicio"], "db-propio");  // running first
  EXPECT_EQ(lista[0]["puerto"], 3390);
  EXPECT_EQ(lista[0]["motor"], "mysql");
  EXPECT_EQ(lista[1]["motor"], "mariadb");
}

#endif  // _WIN32

}  // namespace
}  // namespace tresol::basesdatos
