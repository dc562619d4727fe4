// The program as a process: start-up line, port choice, refusals at start,
// both ways of stopping, the log. Each test starts the real program.
#include "server/arranque.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <thread>

#include "base/db.h"
#include "base/rutas.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "server/cliente.h"
#include "server/programa.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tresol;
using namespace tresol::pruebas;

namespace {

// Read from the folder of the executable under test, so the expected start-up line follows the
// build instead of a number written here.
std::string version_del_programa() { return base::version_en(fs::path(TRESOL_PROGRAMA).parent_path()); }

// The search resumes one character after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t veces(const std::string& texto, const std::string& trozo) {
  size_t n = 0;
  for (size_t p = texto.find(trozo); p != std::string::npos; p = texto.find(trozo, p + 1)) ++n;
  return n;
}

#ifndef _WIN32
// An xdg-open of ours, first on PATH, that writes each address it is given.
class NavegadorFalso {
 public:
  // The stub appends its arguments, one per line, to a file beside itself, so repeated calls add
  // up instead of replacing one another. It needs the execute permission, or the search through
  // PATH would pass over it.
  explicit NavegadorFalso(const fs::path& carpeta) : bin_(carpeta / "bin"), llamadas_(carpeta / "bin" / "llamadas") {
    const auto stub = escribir(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/llamadas\"\n");
    fs::permissions(stub, fs::perms::owner_all);
  }
  // First on PATH, in a graphical session (without one nothing is opened).
  void preparar(CambiosEntorno& c) const {
    // The old PATH stays behind ours because the stub itself has to find dirname.
    c["PATH"] = bin_.string() + ":" + std::getenv("PATH");
    c["DISPLAY"] = ":99";
  }
  // Until the first call there is no file, which reads as no calls.
  std::string llamadas() const { return fs::exists(llamadas_) ? leer(llamadas_) : ""; }
  // Polls every 20 ms and returns at the first sign of a call; false means that the limit ran out.
  bool esperar_llamada(std::chrono::milliseconds limite = 10s) const {
    for (auto fin = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fin;) {
      if (!llamadas().empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  fs::path bin_, llamadas_;
};
#endif

// Stops a running program through the API and checks the way out.
void apagar_y_comprobar(Programa& p, int puerto) {
  // The answer has to come back complete before the process ends, so a stop that cut the
  // connection would fail here. Finding the closing line exactly once shows that the way out was
  // taken, and not repeated.
  const Recibido r = post(puerto, "/api/apagar", "");
  EXPECT_EQ(r.codigo, 200);
  EXPECT_EQ(r.cuerpo, R"({"ok": true})");
  EXPECT_EQ(p.esperar_fin(10s), 0);
  EXPECT_EQ(veces(p.salida(), "Tresol detenido.\n"), 1u) << p.salida();
}

class Arranque : public ::testing::Test {
 protected:
  // Programs started with e.entorno() share its data folder and port even when their own folders
  // differ; tests that need something else change a copy of that environment.
  EntornoPrograma e;
};

TEST_F(Arranque, LineaDeInicioYApagadoPorPeticion) {
  Programa p(e.carpeta(), e.entorno());
  // Waits for the line end and not for a word, because the next check compares the whole output
  // and half a line would fail it.
  ASSERT_TRUE(p.esperar_salida("\n")) << p.errores();
  EXPECT_EQ(p.salida(), "Tresol " + version_del_programa() + " escuchando en http://127.0.0.1:" +
                            std::to_string(e.puerto()) + "  datos: " + base::texto_de(e.datos()) + "\n");

  // A connection left open keeps its thread running while the process ends.
  Socket quieta(e.puerto());
  quieta.enviar("GET /api/novedades HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Reading the answer first makes sure the server has taken the connection. The request does not
  // ask to close it, and HTTP/1.1 keeps it open by default.
  ASSERT_EQ(quieta.leer(1).respuestas.size(), 1u);

  // Two stops in quick succession: both answered, one way out.
  const Recibido primero = post(e.puerto(), "/api/apagar", "");
  const Recibido segundo = post(e.puerto(), "/api/apagar", "");
  EXPECT_EQ(primero.cuerpo, R"({"ok": true})");
  EXPECT_EQ(segundo.cuerpo, R"({"ok": true})");
  // rfind at position 0 tests for a prefix; an absent header becomes "" and fails.
  EXPECT_EQ(primero.cabecera("Server").value_or("").rfind("Tresol", 0), 0u);
  ASSERT_EQ(p.esperar_fin(10s), 0) << p.errores();
  // The start-up line and the last one: no line per request.
  EXPECT_EQ(veces(p.salida(), "\n"), 2u) << p.salida();
  EXPECT_EQ(veces(p.salida(), "Tresol detenido.\n"), 1u);
  EXPECT_EQ(p.errores(), "");
}

// A stop or a kill in the middle of a file leaves its temporary behind: the
// next start removes ours, and only ours.
TEST_F(Arranque, LosTemporalesQueQuedaronSeQuitanAlArrancar) {
  const fs::path temporal = e.datos() / "temporal";
  // Names that must go: tresol- followed by six or eight letters or digits, ending in .vtr, .idx
  // or nothing.
  const std::vector<std::string> nuestros = {"tresol-ab12CD.vtr", "tresol-ab12CD.idx", "tresol-Zq81xy",
                                             "tresol-abcdefgh.vtr"};
  // Near misses that must stay: no prefix, another ending, or only five characters, as in "corto".
  const std::vector<std::string> ajenos = {"otro.txt", "tresol-ab12CD.txt", "tresol-corto.vtr", "tresol-bd-1.sql"};
  for (const auto& n : nuestros) escribir(temporal / n, std::string(1000, 'x'));
  for (const auto& n : ajenos) escribir(temporal / n, "x");
  // "carpet" has six characters, so the name alone would match; it must survive because it is a
  // folder.
  fs::create_directories(temporal / "tresol-carpet");
  Programa p(e.carpeta(), e.entorno());
  // The files are checked right after this, so the cleaning has to be over by the time the program
  // says it is listening.
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.errores();
  for (const auto& n : nuestros) EXPECT_FALSE(fs::exists(temporal / n)) << n;
  for (const auto& n : ajenos) EXPECT_TRUE(fs::exists(temporal / n)) << n;
  EXPECT_TRUE(fs::is_directory(temporal / "tresol-carpet"));
  EXPECT_NE(p.salida().find("Se han quitado 4 ficheros temporales"), std::string::npos) << p.salida();
  apagar_y_comprobar(p, e.puerto());
}

#ifndef _WIN32
// Joins the fixture with a signal number as parameter, so the same test runs once with SIGINT and
// once with SIGTERM.
class SenalMientrasSirve : public Arranque, public ::testing::WithParamInterface<int> {};

TEST_P(SenalMientrasSirve, TerminaEnSilencioConEstadoCero) {
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("datos: ")) << p.errores();
  // An answer means the serving loop runs.
  ASSERT_EQ(get(e.puerto(), "/api/novedades").codigo, 200);
  p.senal(GetParam());
  // Status 0 means that the program handled the signal: the default action would have killed it
  // without the closing line.
  ASSERT_EQ(p.esperar_fin(10s), 0) << p.errores();
  EXPECT_EQ(veces(p.salida(), "Tresol detenido.\n"), 1u) << p.salida();
  EXPECT_EQ(p.errores(), "");
}

INSTANTIATE_TEST_SUITE_P(Senales, SenalMientrasSirve, ::testing::Values(SIGINT, SIGTERM));
#endif

TEST_F(Arranque, PuertoDeLaVariable) {
  {
    // Blanks around the number are allowed.
    CambiosEntorno c = e.entorno();
    c["TRESOL_PUERTO"] = " " + std::to_string(e.puerto()) + " ";
    Programa p(e.carpeta() / "con_blancos", c);
    ASSERT_TRUE(p.esperar_salida("datos: ")) << p.errores();
    EXPECT_EQ(puerto_anunciado(p.salida()), e.puerto());
    apagar_y_comprobar(p, e.puerto());
  }

  const int otro = puerto_libre();
  // Holds the port for as long as the object lives, so it has to outlast the loop below. Another
  // process could take the port between finding it and binding it, hence the check that follows.
  PuertoOcupado ocupado(otro);
  ASSERT_TRUE(ocupado.ocupa());
  struct Caso {
    std::string valor;
    std::string error;
  };
  // The busy port gets the message about the fixed range even though it was chosen by the
  // variable. "12ab" shows that the whole text must be a number, and 70000 lies above the highest
  // port, 65535.
  const std::vector<Caso> casos = {
      // Busy: no other port is tried.
      {std::to_string(otro), "No hay ningún puerto libre entre 8795 y 8805."},
      {"abc", "TRESOL_PUERTO"},
      {"12ab", "TRESOL_PUERTO"},
      {"0", "TRESOL_PUERTO"},
      {"70000", "TRESOL_PUERTO"},
  };
  int n = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.valor);
    CambiosEntorno c = e.entorno();
    c["TRESOL_PUERTO"] = caso.valor;
    // A folder of its own for each case, so nothing left by one start can affect the next.
    Programa p(e.carpeta() / ("caso" + std::to_string(n++)), c);
    EXPECT_EQ(p.esperar_fin(10s), 1);
    EXPECT_NE(p.errores().find(caso.error), std::string::npos) << p.errores();
    EXPECT_EQ(p.salida(), "");
  }
}

#ifndef _WIN32
TEST_F(Arranque, PrimerPuertoLibreDelRango) {
  // Declared first and so destroyed last, after the program and the held ports are gone.
  BloqueoPuertosFijos bloqueo;
  // The result is not checked: if binding fails because something else has the port, it is busy
  // all the same.
  PuertoOcupado a(server::PRIMER_PUERTO), b(server::PRIMER_PUERTO + 1);
  // 8797, unless something outside this test holds it.
  int esperado = 0;
  // The probe is a temporary that lets go of its port at the end of the condition, so the port is
  // free again when the program looks for it.
  for (int q = server::PRIMER_PUERTO + 2; q <= server::ULTIMO_PUERTO && !esperado; ++q)
    if (PuertoOcupado(q).ocupa()) esperado = q;
  if (!esperado) GTEST_SKIP() << "todo el rango está tomado fuera de esta prueba";

  NavegadorFalso navegador(e.carpeta());
  CambiosEntorno c = e.entorno();
  c["TRESOL_PUERTO"] = "";  // empty counts as unset
  c["TRESOL_SIN_NAVEGADOR"] = std::nullopt;
  navegador.preparar(c);
  Programa p(e.carpeta(), c);
  ASSERT_TRUE(p.esperar_salida("datos: ")) << p.errores();
  EXPECT_EQ(puerto_anunciado(p.salida()), esperado);
  ASSERT_TRUE(navegador.esperar_llamada());
  EXPECT_EQ(navegador.llamadas(), "http://127.0.0.1:" + std::to_string(esperado) + "/\n");
  apagar_y_comprobar(p, esperado);
}

TEST_F(Arranque, TodosLosPuertosOcupados) {
  BloqueoPuertosFijos bloqueo;
  // Kept through pointers so that the vector can grow without moving the objects that hold the
  // ports.
  std::vector<std::unique_ptr<PuertoOcupado>> ocupados;
  for (int q = server::PRIMER_PUERTO; q <= server::ULTIMO_PUERTO; ++q)
    ocupados.push_back(std::make_unique<PuertoOcupado>(q));

  NavegadorFalso navegador(e.carpeta());
  CambiosEntorno c = e.entorno();
  c["TRESOL_PUERTO"] = std::nullopt;
  c["TRESOL_SIN_NAVEGADOR"] = std::nullopt;
  navegador.preparar(c);
  Programa p(e.carpeta(), c);
  EXPECT_EQ(p.esperar_fin(10s), 1);
  EXPECT_NE(p.errores().find("No hay ningún puerto libre entre 8795 y 8805."), std::string::npos) << p.errores();
  EXPECT_EQ(p.salida(), "");
  // Read after the process has ended: a start that finds no port must not open an address either.
  EXPECT_EQ(navegador.llamadas(), "");
}

TEST_F(Arranque, NavegadorSalvoConUnoExacto) {
  struct Caso {
    std::optional<std::string> valor;
    bool abre;
  };
  // Only the exact text "1" keeps the browser shut. "1 " with a blank opens it, unlike the port
  // variable, where blanks around the number are ignored.
  const std::vector<Caso> casos = {{"1", false}, {"true", true}, {"0", true}, {"1 ", true}, {"", true}};
  int n = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE("TRESOL_SIN_NAVEGADOR=\"" + caso.valor.value_or("") + "\"");
    const fs::path carpeta = e.carpeta() / ("caso" + std::to_string(n++));
    NavegadorFalso navegador(carpeta);
    CambiosEntorno c = e.entorno();
    c["TRESOL_SIN_NAVEGADOR"] = caso.valor;
    navegador.preparar(c);
    Programa p(carpeta, c);
    ASSERT_TRUE(p.esperar_salida("datos: ")) << p.errores();
    if (caso.abre) {
      ASSERT_TRUE(navegador.esperar_llamada());
      EXPECT_EQ(navegador.llamadas(), "http://127.0.0.1:" + std::to_string(e.puerto()) + "/\n");
    }
    apagar_y_comprobar(p, e.puerto());
    // The absence of a call is checked only after the program has ended, which gives it its whole
    // run to make one.
    if (!caso.abre) {
      EXPECT_EQ(navegador.llamadas(), "");
    }
  }
}
#endif

TEST_F(Arranque, BaseDeDatosDeUnaVersionMasNueva) {
  fs::create_directories(e.datos());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(base::texto_de(e.datos() / "tresol.db").c_str(), &db), SQLITE_OK);
  // Only the version number is set and no table is created, so the refusal has to rest on that
  // number.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the program starts, so this process has no handle on the file when the program
  // opens it.
  sqlite3_close(db);

  CambiosEntorno c = e.entorno();
  // The store comes before the port: an unusable port would be reported otherwise.
  c["TRESOL_PUERTO"] = "abc";
  Programa p(e.carpeta(), c);
  EXPECT_EQ(p.esperar_fin(10s), 1);
  EXPECT_NE(p.errores().find(base::MENSAJE_VERSION_NUEVA), std::string::npos) << p.errores();
  EXPECT_EQ(p.errores().find("TRESOL_PUERTO"), std::string::npos);
  EXPECT_EQ(p.salida(), "");
}

TEST_F(Arranque, CarpetaDeDatosEnUsoPorOtraCopia) {
  // The two copies run from different folders and share only the data folder, so that is what the
  // refusal must depend on.
  Programa primera(e.carpeta() / "primera", e.entorno());
  ASSERT_TRUE(primera.esperar_salida("datos: ")) << primera.errores();

  CambiosEntorno c = e.entorno();
  c["TRESOL_PUERTO"] = "abc";  // never reached
  // Without this variable output goes to the log, yet the message is expected on standard error:
  // the refusal has to come before the output is redirected.
  c["TRESOL_LANZADOR"] = std::nullopt;  // nor the log
  Programa segunda(e.carpeta() / "segunda", c);
  EXPECT_EQ(segunda.esperar_fin(10s), 1);
  EXPECT_EQ(segunda.errores(), "Tresol ya está en marcha con la carpeta de datos " + base::texto_de(e.datos()) +
                                   ". Cierra esa copia antes de abrir otra.\n");
  EXPECT_EQ(segunda.salida(), "");

  // The refused start must leave the first copy serving as before.
  EXPECT_EQ(get(e.puerto(), "/api/novedades").codigo, 200);
  apagar_y_comprobar(primera, e.puerto());
}

TEST_F(Arranque, CarpetaDeDatosQueNoSePuedeCrear) {
  // A file where a folder of the path should be.
  const fs::path datos = escribir(e.carpeta() / "fichero", "x") / "datos";
  CambiosEntorno c = e.entorno();
  c["TRESOL_DATOS"] = base::texto_de(datos);
  Programa p(e.carpeta(), c);
  EXPECT_EQ(p.esperar_fin(10s), 1);
  const std::string inicio = "Tresol no ha podido arrancar (al preparar la carpeta de datos): No se puede crear la "
                             "carpeta " + base::texto_de(datos) + ": ";
  const std::string errores = p.errores();
  EXPECT_EQ(errores.substr(0, inicio.size()), inicio) << errores;
  // The line end takes one character, so this asks for a reason after the colon and not just the
  // fixed opening.
  EXPECT_GT(errores.size(), inicio.size() + 2) << errores;
  // The raw text of a filesystem exception commonly carries that word; the user should get the
  // plain reason without it.
  EXPECT_EQ(errores.find("filesystem"), std::string::npos) << errores;
  // The first line end is also the last character, so the message is a single line.
  EXPECT_EQ(errores.find('\n'), errores.size() - 1) << errores;
  EXPECT_EQ(p.salida(), "");
}

TEST_F(Arranque, SalidaAlRegistroSinConsola) {
  CambiosEntorno c = e.entorno();
  c["TRESOL_LANZADOR"] = std::nullopt;
  Programa p(e.carpeta(), c);
  const fs::path registro = e.datos() / "registro.log";
  // Looks at the log because nothing reaches the captured output here; 500 tries of 20 ms allow
  // about 10 seconds.
  for (int i = 0; i < 500 && leer(registro).find("datos: ") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(leer(registro).find("escuchando en http://127.0.0.1:" + std::to_string(e.puerto())), std::string::npos);
  EXPECT_EQ(post(e.puerto(), "/api/apagar", "").codigo, 200);
  ASSERT_EQ(p.esperar_fin(10s), 0);
  EXPECT_EQ(p.salida(), "");
  EXPECT_EQ(p.errores(), "");
#ifdef _WIN32
  // Text lines there end in CR LF.
  EXPECT_EQ(veces(leer(registro), "Tresol detenido.\r\n"), 1u);
  // Equal counts mean that no line ends in a bare LF.
  EXPECT_EQ(veces(leer(registro), "\n"), veces(leer(registro), "\r\n"));
#else
  EXPECT_EQ(veces(leer(registro), "Tresol detenido.\n"), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(registro.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

}  // namespace
