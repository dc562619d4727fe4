/*
 * Checks how the program works out its folders, web addresses and version, and how it creates and
 * locks its data folder. The calculations run against an invented environment, so calcular_rutas
 * gets its variables, current folder, home and folder test from entorno() and not from the
 * machine. The remaining tests touch the disk, each inside its own temporary folder.
 */
#include "base/rutas.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::base;

namespace {

// Builds the invented environment. vars holds the variables that are set and carpetas the paths
// that es_carpeta answers yes to; with the default empty set no folder exists.
EntornoRutas entorno(std::map<std::string, std::string> vars, std::set<fs::path> carpetas = {}) {
  EntornoRutas e;
  // The map is captured by copy because the returned object outlives the argument.
  e.variable = [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    // Unset (nullopt) and set to an empty text are different answers, and the tests below depend
    // on telling them apart.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  e.actual = "/trabajo/actual";
  e.casa = "/home/ana";
  e.ejecutable = "/opt/tresol/servidor/tresol";
  e.argumento0 = "/opt/tresol/servidor/tresol";
  e.es_carpeta = [carpetas](const fs::path& p) { return carpetas.count(p) > 0; };
  return e;
}

struct CasoDatos {
  std::map<std::string, std::string> vars;
  fs::path datos;
};

TEST(Rutas, CarpetaDeDatosSegunElEntorno) {
  // TRESOL_DATOS comes first, then LOCALAPPDATA with Tresol added, then .tresol in the home
  // folder; an empty variable counts as unset. Relative values hang from the current folder and
  // are normalised: rel/../datos gives /trabajo/actual/datos, and otra/ loses its final slash.
  const CasoDatos casos[] = {
      {{{"TRESOL_DATOS", "/datos/x"}, {"LOCALAPPDATA", "/local"}}, "/datos/x"},
      {{{"TRESOL_DATOS", ""}, {"LOCALAPPDATA", "/local"}}, "/local/Tresol"},
      {{{"TRESOL_DATOS", "rel/../datos"}}, "/trabajo/actual/datos"},
      {{{"TRESOL_DATOS", "otra/"}}, "/trabajo/actual/otra"},
      {{{"LOCALAPPDATA", ""}}, "/home/ana/.tresol"},
      {{}, "/home/ana/.tresol"},
      // Windows forms: drive letters, backslashes, names outside ASCII.
      {{{"LOCALAPPDATA", "C:\\Users\\Íñigo\\AppData\\Local"}}, ruta_de("C:\\Users\\Íñigo\\AppData\\Local/Tresol")},
#ifdef _WIN32
      {{{"TRESOL_DATOS", "D:\\Copias\\..\\Datos\\"}}, "D:\\Datos"},
      {{{"TRESOL_DATOS", "\\\\NAS\\copias\\datos"}}, "\\\\NAS\\copias\\datos"},
#endif
  };
  for (const auto& c : casos) {
    const Rutas r = calcular_rutas(entorno(c.vars));
    EXPECT_EQ(r.DATOS, c.datos);
    EXPECT_EQ(r.TEMPORAL, c.datos / "temporal");
    EXPECT_EQ(r.BD, c.datos / "tresol.db");
    EXPECT_EQ(r.REGISTRO, c.datos / "registro.log");
  }
}

TEST(Rutas, DireccionesWeb) {
  const std::pair<std::optional<std::string>, std::string> casos[] = {
      {"https://ejemplo.test///", "https://ejemplo.test"},
      {"https://ejemplo.test/base/", "https://ejemplo.test/base"},
      {"", ""},
  };
  for (const auto& [web, esperada] : casos) {
    std::map<std::string, std::string> vars;
    if (web) vars["TRESOL_WEB"] = *web;
    const Rutas r = calcular_rutas(entorno(vars));
    EXPECT_EQ(r.URL_WEB, esperada);
    // An empty address is kept, so the downloads address becomes the bare path /descargas/.
    EXPECT_EQ(r.URL_DESCARGAS, esperada + "/descargas/");
  }
  // With the variable unset there is a built-in https address, unlike the empty value above, which
  // stays empty.
  const Rutas defecto = calcular_rutas(entorno({}));
  EXPECT_EQ(defecto.URL_WEB.rfind("https://", 0), 0u);
  EXPECT_NE(defecto.URL_WEB.back(), '/');
}

TEST(Rutas, DisposicionDeFuentesEInstalada) {
  // Installed: the executable in <inst>/servidor, the interface in <inst>/app.
  Rutas r = calcular_rutas(entorno({}));
  EXPECT_EQ(r.APP, "/opt/tresol/app");
  EXPECT_EQ(r.RAIZ, "/opt/tresol");
  EXPECT_EQ(r.STATIC, "/opt/tresol/app/static");
  // A static folder beside the executable makes that folder APP.
  r = calcular_rutas(entorno({}, {"/opt/tresol/servidor/static"}));
  EXPECT_EQ(r.APP, "/opt/tresol/servidor");
  EXPECT_EQ(r.RAIZ, "/opt/tresol");
  // A failing test of the folder selects the installed layout.
  auto e = entorno({});
  // The exception must not leave calcular_rutas; it counts as a no.
  e.es_carpeta = [](const fs::path&) -> bool { throw std::runtime_error("x"); };
  EXPECT_EQ(calcular_rutas(e).APP, "/opt/tresol/app");
  // The name it was started by: a relative one through a link in the current
  // folder, a bare one through PATH.
  for (const char* inicio : {"servidor/tresol", "enlaces/tresol", "tresol"}) {
    SCOPED_TRACE(inicio);
    e = entorno({});
    // Only the name it was started by changes; ejecutable still points to the installed file.
    e.argumento0 = inicio;
#ifdef _WIN32
    // Made absolute against the current directory.
    EXPECT_EQ(calcular_rutas(e).APP, (fs::path("/trabajo/actual") / inicio / "../../app").lexically_normal());
#else
    // The program's own file decides.
    EXPECT_EQ(calcular_rutas(e).APP, "/opt/tresol/app");
#endif
  }
}

TEST(Rutas, VersionDelFichero) {
  pruebas::CarpetaTemporal t;
  const std::pair<std::optional<std::string>, std::string> casos[] = {
      {"1.4.2\n", "1.4.2"}, {" \t2.0\r\n\n", "2.0"}, {"", ""}, {std::nullopt, "0.0.0"}};
  for (const auto& [contenido, esperada] : casos) {
    // Each case starts without the file, so that nullopt really tests a missing one. Missing gives
    // 0.0.0, but a file that is there and empty gives an empty version.
    fs::remove_all(t / "VERSION");
    if (contenido) pruebas::escribir(t / "VERSION", *contenido);
    EXPECT_EQ(version_en(t.ruta()), esperada);
  }
  // A folder of that name opens on some systems but cannot be read.
  fs::remove_all(t / "VERSION");
  fs::create_directories(t / "VERSION/x");
  EXPECT_EQ(version_en(t.ruta()), "0.0.0");
}

TEST(Rutas, CreaLasCarpetasPrivadasYUsaLasQueExisten) {
  pruebas::CarpetaTemporal t;
  Rutas r;
  // Several levels are missing here, so the parents have to be created as well.
  r.DATOS = t / "no/existe/datos";
  r.TEMPORAL = r.DATOS / "temporal";
  crear_carpetas(r);
  EXPECT_TRUE(fs::is_directory(r.TEMPORAL));
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(r.TEMPORAL.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions for owner, group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(r.DATOS.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // A file left inside shows at the end of the test that later calls keep what the folder holds.
  pruebas::escribir(r.TEMPORAL / "f", "x");
#ifndef _WIN32
  // Folders that already exist open to others are made private again.
  for (const mode_t abierta : {0777, 0755, 0750}) {
    SCOPED_TRACE(abierta);
    ::chmod(r.DATOS.c_str(), abierta);
    ::chmod(r.TEMPORAL.c_str(), abierta);
    crear_carpetas(r);
    for (const fs::path& c : {r.DATOS, r.TEMPORAL}) {
      ASSERT_EQ(::stat(c.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c;
    }
  }
#endif
  crear_carpetas(r);
  EXPECT_TRUE(fs::exists(r.TEMPORAL / "f"));
}

TEST(Rutas, CarpetaQueNoSePuedeCrearConSuNombreYLaRazon) {
  pruebas::CarpetaTemporal t;
  const fs::path fichero = pruebas::escribir(t / "fichero", "x");
  // A file in the way of the folder itself, of its parent, of TEMPORAL.
  const std::pair<fs::path, fs::path> casos[] = {
      {fichero, fichero},
      {fichero / "datos", fichero / "datos"},
      {t / "datos", pruebas::escribir(t / "datos" / "temporal", "x")},
  };
  // In the third case DATOS can be created but a file occupies TEMPORAL, so the error has to name
  // the inner folder and not DATOS.
  for (const auto& [datos, fallida] : casos) {
    SCOPED_TRACE(texto_de(datos));
    Rutas malo;
    malo.DATOS = datos;
    malo.TEMPORAL = datos / "temporal";
    try {
      crear_carpetas(malo);
      ADD_FAILURE() << "sin error";
    } catch (const ErrorSO& e) {
      const std::string inicio = "No se puede crear la carpeta " + texto_de(fallida) + ": ";
      EXPECT_EQ(std::string(e.what()).substr(0, inicio.size()), inicio) << e.what();
      // Longer than the opening plus the final full stop, so some reason from the system stands
      // between them.
      EXPECT_GT(std::string(e.what()).size(), inicio.size() + 1) << e.what();
      EXPECT_EQ(std::string(e.what()).back(), '.') << e.what();
      EXPECT_EQ(e.ruta(), texto_de(fallida));
    }
  }
}

TEST(Rutas, UnSoloProcesoPorCarpetaDeDatos) {
  pruebas::CarpetaTemporal t;
  // The lock lasts as long as the returned value. A second attempt fails even within this same
  // process, and reset() frees the folder for the next one.
  auto primero = BloqueoDatos::tomar(t.ruta());
  ASSERT_TRUE(primero);
  EXPECT_FALSE(BloqueoDatos::tomar(t.ruta()));
  primero.reset();
  EXPECT_TRUE(BloqueoDatos::tomar(t.ruta()));
}

}  // namespace
