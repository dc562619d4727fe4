/*
 * Checks the SQL Server side of the backups. The connection string, the translation of server
 * messages and the folder names are tested as plain functions. Listing and dumping run, outside
 * Windows only, against stub programs: a scenario says how they answer, and each test compares the
 * result and then reads the logged calls for their arguments and input. A test may change the
 * scenario halfway, but the log keeps growing, so call counts are totals since the test began.
 */
#include "basesdatos/sqlserver.h"

#include <cstdlib>
#include <thread>

#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "stubs.h"

namespace tresol::basesdatos {
namespace {

namespace fs = std::filesystem;

TEST(CadenaSql, CadenaDeConexionYComillas) {
  // An empty configuration falls back to the local server "." and to Windows authentication.
  EXPECT_EQ(_cadena_sql(Json::object()),
            "Server=.;Database=master;Connect Timeout=10;Application Name=Tresol;Integrated Security=SSPI");
  // With Windows authentication the user name is ignored, even when one is configured.
  EXPECT_EQ(_cadena_sql(Json{{"servidor", ".\\SQLEXPRESS"}, {"autenticacion", "windows"}, {"usuario", "sa"}}),
            "Server=.\\SQLEXPRESS;Database=master;Connect Timeout=10;Application Name=Tresol;Integrated Security=SSPI");
  // SQL authentication without a user or password still writes both keys, with empty values.
  EXPECT_EQ(_cadena_sql(Json{{"autenticacion", "sql"}}),
            "Server=.;Database=master;Connect Timeout=10;Application Name=Tresol;User ID=;Password=");
  // The semicolon and the quote would break the string apart, so such values are quoted and inner
  // quotes doubled: di"jo becomes "di""jo".
  EXPECT_EQ(_cadena_sql(Json{{"autenticacion", "sql"}, {"usuario", "o'neil;x"}, {"clave", "di\"jo"}}),
            "Server=.;Database=master;Connect Timeout=10;Application Name=Tresol;User ID=\"o'neil;x\";"
            "Password=\"di\"\"jo\"");
  // White space at either end also calls for quotes, whereas an equals sign or an empty value does
  // not.
  const std::vector<std::pair<std::string, std::string>> valores = {
      {" clave", "\" clave\""}, {"clave\t", "\"clave\t\""}, {"a.b\\c9", "a.b\\c9"}, {"", ""}, {"a=b", "a=b"}};
  for (const auto& [v, r] : valores) EXPECT_EQ(_valor_cs(v), r) << v;
}

TEST(TraducirSqlServer, OrdenDeLasPruebas) {
  const std::string credenciales = "SQL Server no acepta ese usuario o contraseña. Revisa las credenciales.";
  const std::string red = "No se encuentra el servidor SQL Server. Comprueba que el servicio está en marcha.";
  const std::string permiso =
      "Ese usuario no tiene permiso para hacer copias. Hace falta un administrador de la instancia (sysadmin) o el "
      "rol db_backupoperator en cada base de datos. Detalle: ";
  // The first message contains "permission" as well as "Login failed", and the credentials text
  // must win, so that test has to come first. Matching ignores case, as in "DENEGADO". The
  // permission text keeps the server's message after it, and an unknown message passes unchanged.
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"Login failed for user 'sa'. Reason: permission", credenciales},
      {"Error de inicio de sesión del usuario 'sa'.", credenciales},
      {"A network-related or instance-specific error occurred", red},
      {"The server was not found or was not accessible.", red},
      {"BACKUP DATABASE permission DENIED in database 'x'.", permiso + "BACKUP DATABASE permission DENIED in database 'x'."},
      {"Acceso DENEGADO", permiso + "Acceso DENEGADO"},
      {"Otra cosa", "Otra cosa"},
  };
  for (const auto& [m, r] : casos) EXPECT_EQ(_traducir_sqlserver(m), r) << m;
}

TEST(NombreCarpeta, ServiciosYCaracteres) {
  EXPECT_EQ(_nombre_carpeta_servicio(""), "sqlserver");
  EXPECT_EQ(_nombre_carpeta_servicio("MSSQL$SQLEXPRESS"), "MSSQL_SQLEXPRESS");
  // The $ and the space turn into underscores; letters such as ñ, digits, the hyphen and the dot
  // stay.
  EXPECT_EQ(_nombre_carpeta_servicio("MSSQL$Año-2.x y"), "MSSQL_Año-2.x_y");
}

// SQL Server through the PowerShell and icacls stubs, with the dump folder of
// all users in a temporary folder.
#ifndef _WIN32
// PowerShell and icacls are the POSIX stub scripts here.
class SqlServer : public ::testing::Test {
 protected:
  // Sends the dump folder to the temporary one and fixes the current user as EQUIPO\ana, the name
  // the grants are checked against.
  void SetUp() override {
    pruebas::poner_variable("ProgramData", base::texto_de(datos_comunes.ruta()));
    pruebas::poner_variable("USERDOMAIN", "EQUIPO");
    pruebas::poner_variable("USERNAME", "ana");
  }
  void TearDown() override {
    pruebas::quitar_variable("ProgramData");
    pruebas::quitar_variable("USERDOMAIN");
    pruebas::quitar_variable("USERNAME");
  }
  // Keeps the order of the log, so back() is the latest call of that program.
  std::vector<Json> de(const char* programa) const {
    std::vector<Json> r;
    for (const auto& l : esc.llamadas())
      if (l["programa"] == programa) r.push_back(l);
    return r;
  }
  fs::path carpeta(const std::string& nombre) const { return datos_comunes.ruta() / "Tresol" / "bd" / nombre; }

  pruebas::CarpetaTemporal datos_comunes;
  pruebas::Escenario esc;
  // The password holds a semicolon, a quote, a space and a ñ, so it tests quoting and encoding
  // together.
  const Json cfg{{"motor", "sqlserver"},        {"servidor", ".\\SQLEXPRESS"}, {"autenticacion", "sql"},
                 {"usuario", "copias"},         {"clave", "se;cre\"to ñ"},   {"servicio", "MSSQL$SQLEXPRESS"},
                 {"cuenta", "NT Service\\MSSQL$SQLEXPRESS"}};
};

TEST_F(SqlServer, ListadoPorElGuionConLaClaveSoloEnLaEntrada) {
  esc.cambiar(Json{{"sqlserver", {{"bases", Json::array({{{"nombre", "erp"}, {"mb", 120}},
                                                          {{"nombre", "vacía"}, {"mb", nullptr}}})}}}});
  // A null size in the answer is read as 0.
  EXPECT_EQ(_bases_sqlserver(cfg), (std::vector<BaseDisponible>{{"erp", 120}, {"vacía", 0}}));
  const auto llamadas = de("powershell.exe");
  ASSERT_EQ(llamadas.size(), 1u);
  EXPECT_EQ(llamadas[0]["tipo"], "sql");  // the stub checked the exact script and statement
  const std::string argv = llamadas[0]["argv"].dump();
  // Looks for a piece of the password without quotes or ñ, which would read the same even if the
  // rest had been escaped.
  EXPECT_EQ(argv.find("cre"), std::string::npos);
  // The password does have to reach the script, and it does so through standard input, inside the
  // connection string.
  const Json peticion = Json::parse(llamadas[0]["entrada"].get<std::string>());
  EXPECT_EQ(peticion["conexion"],
            "Server=.\\SQLEXPRESS;Database=master;Connect Timeout=10;Application Name=Tresol;User ID=copias;"
            "Password=\"se;cre\"\"to ñ\"");

  // One database answered as a single object; none at all.
  esc.cambiar(Json{{"sqlserver", {{"bases", {{"nombre", "única"}, {"mb", 0}}}}}});
  EXPECT_EQ(_bases_sqlserver(cfg), (std::vector<BaseDisponible>{{"única", 0}}));
  esc.cambiar(Json{{"sqlserver", {{"bases", Json::array()}}}});
  EXPECT_TRUE(_bases_sqlserver(cfg).empty());

  // The server's own words go through the same translation as above before the caller sees them.
  esc.cambiar(Json{{"sqlserver", {{"error_conexion", "Login failed for user 'copias'."}}}});
  try {
    _bases_sqlserver(cfg);
    FAIL();
  } catch (const ErrorBD& e) {
    EXPECT_STREQ(e.what(), "SQL Server no acepta ese usuario o contraseña. Revisa las credenciales.");
  }
}

TEST_F(SqlServer, RespuestaSinErrorDaErrorDesconocido) {
  esc.cambiar(Json{{"salida", "{\"ok\":false}"}});
  // Not the SQL emulation: a raw answer for any script.
  try {
    _sql(cfg, "SELECT 1");
    FAIL();
  } catch (const ErrorBD& e) {
    EXPECT_STREQ(e.what(), "Error desconocido");
  }
}

TEST_F(SqlServer, CopiaConPermisosUnaVezPorCuenta) {
  esc.cambiar(Json{{"sqlserver", Json::object()}});
  const std::string base = "ventas: 2024/\"q1\"";
  // Taken before the dump because the file name carries the time in seconds, which cannot be
  // earlier.
  const auto antes = std::time(nullptr);
  const fs::path bak = _volcar_sqlserver(cfg, base, nullptr);
  const fs::path dir = carpeta("MSSQL_SQLEXPRESS");
  EXPECT_EQ(bak.parent_path(), dir);
  const std::string nombre = bak.filename().string();
  ASSERT_EQ(nombre.rfind("ventas_ 2024__q1__", 0), 0u) << nombre;
  // The colon, the slash and both quotes became underscores, which makes a 17-character name; one
  // more underscore puts the seconds at position 18. The last 4 characters are ".bak".
  const long segundos = std::stol(nombre.substr(18, nombre.size() - 18 - 4));
  EXPECT_GE(segundos, antes);
  EXPECT_EQ(nombre.substr(nombre.size() - 4), ".bak");
  EXPECT_EQ(pruebas::leer(bak), "BAK " + base);  // the statement got the exact name
  // The marker holds the account that was granted access. Later dumps compare it with the
  // configured one to decide whether to run icacls again.
  EXPECT_EQ(pruebas::leer(dir / ".permisos"), "NT Service\\MSSQL$SQLEXPRESS");

  auto icacls = de("icacls");
  ASSERT_EQ(icacls.size(), 2u);
  // The current user is granted first and the service account second. (OI)(CI)M gives modify
  // rights that files and subfolders inherit.
  EXPECT_EQ(icacls[0]["argv"], Json({dir.string(), "/grant", "EQUIPO\\ana:(OI)(CI)M"}));
  EXPECT_EQ(icacls[1]["argv"], Json({dir.string(), "/grant", "NT Service\\MSSQL$SQLEXPRESS:(OI)(CI)M"}));
  const Json peticion = Json::parse(de("powershell.exe").back()["entrada"].get<std::string>());
  // The exact database name and the path travel as parameters, apart from the cleaned name used
  // for the file.
  EXPECT_EQ(peticion["parametros"], Json({{"base", base}, {"fichero", bak.string()}}));
  EXPECT_EQ(peticion["timeout"], 0);

  // Same account: no grant. Another account: both again.
  _volcar_sqlserver(cfg, "b", nullptr);
  EXPECT_EQ(de("icacls").size(), 2u);
  Json otra = cfg;
  // Only the account changes, not the service, so the folder is the same and its marker is
  // replaced.
  otra["cuenta"] = "EQUIPO\\sqlsvc";
  _volcar_sqlserver(otra, "b", nullptr);
  EXPECT_EQ(de("icacls").size(), 4u);
  EXPECT_EQ(pruebas::leer(dir / ".permisos"), "EQUIPO\\sqlsvc");

  // The system account gets no grant of its own; an empty one is an empty marker.
  for (const char* cuenta : {"LocalSystem", "NT AUTHORITY\\SYSTEM", ""}) {
    Json sistema = cfg;
    sistema["cuenta"] = cuenta;
    // Each account differs from the marker left by the one before, so each causes exactly one new
    // call, for the user.
    const size_t n = de("icacls").size();
    _volcar_sqlserver(sistema, "b", nullptr);
    ASSERT_EQ(de("icacls").size(), n + 1) << cuenta;
    EXPECT_EQ(de("icacls").back()["argv"][2], "EQUIPO\\ana:(OI)(CI)M");
    EXPECT_EQ(pruebas::leer(dir / ".permisos"), cuenta);
  }
  // The loop ended with an empty marker. It now matches the empty account, so no grant is made: an
  // empty marker is not the same as a missing one.
  Json vacia = cfg;
  vacia["cuenta"] = "";
  const size_t n = de("icacls").size();
  _volcar_sqlserver(vacia, "b", nullptr);
  EXPECT_EQ(de("icacls").size(), n);
}

TEST_F(SqlServer, UnPermisoFallidoNoSeRecuerda) {
  // Makes the grant for the service account fail. The dump must carry on regardless, but without
  // leaving a marker.
  esc.cambiar(Json{{"sqlserver", Json::object()}, {"icacls_falla", "MSSQL$"}});
  _volcar_sqlserver(cfg, "b", nullptr);
  EXPECT_FALSE(fs::exists(carpeta("MSSQL_SQLEXPRESS") / ".permisos"));
  _volcar_sqlserver(cfg, "b", nullptr);
  // Two grants for each of the two dumps, since nothing was remembered after the first.
  EXPECT_EQ(de("icacls").size(), 4u);  // tried again
  esc.cambiar(Json{{"sqlserver", Json::object()}});
  _volcar_sqlserver(cfg, "b", nullptr);
  EXPECT_EQ(de("icacls").size(), 6u);
  EXPECT_EQ(pruebas::leer(carpeta("MSSQL_SQLEXPRESS") / ".permisos"), "NT Service\\MSSQL$SQLEXPRESS");
}

TEST_F(SqlServer, FallosDeLaCopia) {
  // Without these keys the folder falls back to "sqlserver" and the message shows "?" for the
  // account.
  Json sin_servicio = cfg;
  sin_servicio.erase("servicio");
  sin_servicio.erase("cuenta");
  struct Caso {
    Json cfg;
    std::string modo, mensaje;
  };
  // A write failure names the folder and the account to fix; a backup that reports success but
  // leaves no file is an error too; other server messages arrive as they are.
  const std::vector<Caso> casos = {
      {cfg, "error5",
       "El servicio de SQL Server no puede escribir en " + carpeta("MSSQL_SQLEXPRESS").string() +
           ". Dale permiso de escritura a su cuenta (NT Service\\MSSQL$SQLEXPRESS)."},
      {sin_servicio, "error5",
       "El servicio de SQL Server no puede escribir en " + carpeta("sqlserver").string() +
           ". Dale permiso de escritura a su cuenta (?)."},
      {cfg, "sin_fichero", "SQL Server no ha dejado la copia donde se esperaba."},
      {cfg, "error:Database 'x' does not exist.", "Database 'x' does not exist."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.modo);
    esc.cambiar(Json{{"sqlserver", {{"backup", c.modo}}}});
    try {
      _volcar_sqlserver(c.cfg, "x", nullptr);
      ADD_FAILURE() << "sin error";
    } catch (const ErrorBD& e) {
      EXPECT_EQ(std::string(e.what()), c.mensaje);
    }
  }
}

TEST_F(SqlServer, CancelarDuranteLaCopia) {
  esc.cambiar(Json{{"sqlserver", {{"espera", 20}}}});
  base::Evento cancelar;
  std::jthread poner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelar.poner();
  });
  const auto t = std::chrono::steady_clock::now();
  EXPECT_THROW(_volcar_sqlserver(cfg, "x", &cancelar), Cancelado);
  // The stub would wait 20 s and the cancel comes after 200 ms, so a dump that ignored it could
  // not finish within 3 s.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 3.0);
}

#endif  // _WIN32

}  // namespace
}  // namespace tresol::basesdatos
