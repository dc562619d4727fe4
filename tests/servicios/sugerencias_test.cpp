/*
 * Checks the report that sugerir builds: folders worth backing up with their score and plan, a
 * destination, external disks and database servers. The folders measured are real files in a
 * temporary directory, while jobs, known folders, disks, servers and the clock come from fields of
 * the fixture. A test fills those fields and the files, then calls sugerir(fuentes()), whose
 * callbacks read the fields at the time they are called. Some tests also call _medir and
 * _ya_protegido directly to check walking limits and path comparison on their own.
 */
#include "servicios/sugerencias.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/texto_ruta.h"
#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::servicios;
using base::FichaTrabajo;
using base::FichaUnidad;

namespace {

// A fixed "now" in seconds since the epoch. File dates are set back from it and the fake clock
// starts at it, so ages come out the same whenever the tests run.
constexpr double AHORA = 1'800'000'000.0;

// Writes a file whose modification time is `dias` days before AHORA.
void fichero(const fs::path& p, size_t tam, double dias) {
  // The file must be written before its date is set, as writing would update the date again.
  pruebas::escribir(p, std::string(tam, 'x'));
  using namespace std::chrono;
  // Days may be fractional: 0.5 becomes 43,200 seconds before AHORA.
  const auto desde_epoca = duration_cast<system_clock::duration>(duration<double>(AHORA - dias * 86400.0));
  // The file clock may count from another epoch than the system clock, hence the conversion.
  fs::last_write_time(p, file_clock::from_sys(system_clock::time_point(desde_epoca)));
}

FichaTrabajo trabajo(const std::string& nombre, Json origenes, std::string tipo = "ficheros",
                     Json bd = Json::object()) {
  FichaTrabajo t;
  t.nombre = nombre;
  t.origenes = std::move(origenes);
  t.tipo = std::move(tipo);
  t.bd = std::move(bd);
  return t;
}

FichaUnidad unidad(const fs::path& ruta, const std::string& tipo, bool sistema, const std::string& etiqueta = "",
                   uint64_t libre = 0) {
  return {ruta.string(), ruta.string(), tipo, etiqueta, "00000000", libre * 2, libre, sistema};
}

class Sugerencias : public ::testing::Test {
 protected:
  pruebas::CarpetaTemporal t;
  std::vector<FichaTrabajo> lista;
  Json conocidas = Json::object();
  std::vector<FichaUnidad> discos;
  Json servidores = Json::array();
  bool detectar_falla = false;
  double reloj = AHORA;
  double paso = 0;  // seconds the clock moves at each reading

  // The callbacks capture `this`, so the result must not outlive the fixture.
  FuentesSugerencias fuentes() {
    FuentesSugerencias f;
    f.trabajos = [this] { return lista; };
    f.carpetas_usuario = [this] { return conocidas; };
    f.unidades = [this] { return discos; };
    f.detectar = [this]() -> Json {
      if (detectar_falla) throw std::runtime_error("sin servicios");
      return servidores;
    };
    // Each reading first moves the clock by `paso`. At 0 time stands still; at 1.0 a time limit
    // runs out after a number of readings, however fast the machine is.
    f.ahora = [this] { return reloj += paso; };
    return f;
  }

  static std::vector<std::string> nombres(const Json& informe) {
    std::vector<std::string> r;
    for (const auto& c : informe["carpetas"]) r.push_back(c["nombre"]);
    return r;
  }
};

TEST_F(Sugerencias, CarpetasDelUsuarioYDeLaRaizConSuPuntuacionYPlan) {
  fichero(t / "casa/Escritorio/a.txt", 10, 0.5);
  fichero(t / "casa/Documentos/b.txt", 100, 5);
  fichero(t / "casa/Documentos/Archivos de Outlook/c.pst", 1000, 40);
  fichero(t / "casa/Descargas/d.iso", 5000, 0);
  // Holds a folder but no files, so it must not be proposed although it is one of the known
  // folders. Descargas does have a file and is left out as well.
  fs::create_directories(t / "casa/Vacia/sub");
  conocidas = {{"Escritorio", (t / "casa/Escritorio").string()},
               {"Documentos", (t / "casa/Documentos").string()},
               {"Vídeos", (t / "casa/Vacia").string()},
               {"Descargas", (t / "casa/Descargas").string()}};
  // A second fixed disk with root folders.
  const fs::path disco = t / "disco";
  fichero(disco / "PROYECTOS/x.dwg", 50, 30);
  // Of the entries at this disk's root, PROYECTOS and this one are proposed. The system, hidden
  // and recycle folders below are skipped, and so is the loose file.
  fichero(disco / "MisCosas/y", 60, 14);
  fichero(disco / "Windows/z", 70, 0);
  fichero(disco / ".cache/z", 70, 0);
  fichero(disco / "$Recycle.Bin/z", 70, 0);
  fichero(disco / "suelto.txt", 70, 0);
  // 3221225472 bytes are 3 x 1024^3, shown as "3 GB libres". The first disk is the system one and
  // adds no folders of its own to the result.
  discos = {unidad("/", "local", true), unidad(disco, "local", false, "Datos", 3221225472ull)};

  const Json informe = sugerir(fuentes());
  // Sorted by score, 4, 3, 3, 3, 0, and then by size: the three folders with 3 points hold 1100,
  // 1000 and 50 bytes.
  EXPECT_EQ(nombres(informe),
            (std::vector<std::string>{"Escritorio", "Documentos", "Correo de Outlook", "PROYECTOS", "MisCosas"}));
  const auto& c = informe["carpetas"];
  // Changed half a day ago, user folder: 3 + 1, daily with real time.
  EXPECT_EQ(c[0]["prioridad"], 4);
  EXPECT_EQ(c[0]["plan"], (Json{{"tipo", "diaria"}, {"hora", "20:00"},
                                {"texto", "Cada día a las 20:00 y al vuelo cada 5 minutos"}, {"tiempo_real", true}}));
  EXPECT_EQ(c[0]["dias_sin_cambios"], 0.5);
  // Documentos counts the Outlook folder inside it too (candidates are not
  // merged); newest 5 days: 2 + 1, and bigger than the Outlook data of equal score.
  EXPECT_EQ(c[1]["bytes"], 1100);
  EXPECT_EQ(c[1]["ficheros"], 2);
  EXPECT_EQ(c[1]["prioridad"], 3);
  // Outlook data changed 40 days ago: 0 + 3, weekly.
  EXPECT_EQ(c[2]["motivo"], "datos de Outlook (.pst)");
  EXPECT_EQ(c[2]["prioridad"], 3);
  EXPECT_EQ(c[2]["plan"]["dias"], Json::array({4}));
  // Exactly 30 days: weekly; a work folder: 3.
  EXPECT_EQ(c[3]["motivo"], "carpeta de trabajo");
  EXPECT_EQ(c[3]["prioridad"], 3);
  EXPECT_EQ(c[3]["plan"]["tipo"], "semanal");
  // Exactly 14 days: no day points, daily plan without real time.
  EXPECT_EQ(c[4]["motivo"], "carpeta en la raíz del disco");
  EXPECT_EQ(c[4]["prioridad"], 0);
  EXPECT_EQ(c[4]["plan"]["texto"], "Cada día a las 20:00");
  EXPECT_EQ(c[4]["protegido_por"], "");

  EXPECT_EQ(informe["destino"], (Json{{"tipo", "local"},
                                      {"ruta", (disco / "Tresol").string()},
                                      {"texto", "Disco " + disco.string() + ": Datos (3 GB libres)"}}));
  ASSERT_EQ(informe["externos"].size(), 1u);
  EXPECT_EQ(informe["externos"][0]["ruta"], disco.string());
}

// Folder names are the user's own, in UTF-8 on every platform, and so are the paths.
TEST_F(Sugerencias, NombresConAcentosSeProponenTalCual) {
  const fs::path imagenes = t / "casa/Imágenes";
  const fs::path disco = t / "disco ñ";
  const fs::path anio = disco / base::ruta_de("Año 2024 facturación");
  fichero(imagenes / base::ruta_de("foto ñ.jpg"), 10, 1);
  fichero(anio / "a.pdf", 20, 1);
  conocidas = {{"Imágenes", base::texto_de(imagenes)}};
  discos = {unidad(disco, "local", false)};
  // unidad() filled this with path::string(), which on Windows may not be UTF-8, so it is replaced
  // with the UTF-8 text.
  discos[0].ruta = base::texto_de(disco);

  // Both files are one day old and earn the same day points, so the bonus decides: 3 for a work
  // folder against 1 for a user folder.
  const Json informe = sugerir(fuentes());
  // A work folder first ("factur"), then the user's.
  EXPECT_EQ(nombres(informe), (std::vector<std::string>{"Año 2024 facturación", "Imágenes"})) << informe.dump();
  ASSERT_EQ(informe["carpetas"].size(), 2u);
  EXPECT_EQ(informe["carpetas"][0]["ruta"], base::texto_de(anio));
  EXPECT_EQ(informe["carpetas"][0]["bytes"], 20);
  EXPECT_EQ(informe["carpetas"][1]["ruta"], base::texto_de(imagenes));
}

TEST_F(Sugerencias, DestinoYDiscosExternos) {
  struct Caso {
    std::vector<FichaUnidad> discos;
    std::string destino;  // "" for null
    size_t externos;
  };
  // The system disk and the network drive are neither destination nor external. The removable disk
  // is chosen over the fixed one, and both count as external. 1610612736 bytes are 1.5 GB, rounded
  // to 2, and an empty label leaves two spaces after the colon.
  const Caso casos[] = {
      {{unidad("/", "local", true)}, "", 0},
      {{unidad("/", "local", true), unidad("/media/ana/USB", "extraible", false, "", 1610612736ull),
        unidad("/srv", "local", false, "Otro")},
       "Disco /media/ana/USB:  (2 GB libres)", 2},
      {{unidad("/", "local", true), unidad("/mnt/red", "red", false)}, "", 0},
  };
  for (const auto& c : casos) {
    discos = c.discos;
    const Json informe = sugerir(fuentes());
    if (c.destino.empty()) EXPECT_TRUE(informe["destino"].is_null());
    else EXPECT_EQ(informe["destino"]["texto"], c.destino);
    EXPECT_EQ(informe["externos"].size(), c.externos);
  }
}

TEST_F(Sugerencias, ProteccionPorTrabajosExistentes) {
  const std::string datos = (t / "Datos").string();
  // A job covers its own folder and what lies below it, but not the parent. Paths are tidied
  // first, so "/./x/.." and doubled or trailing slashes make no difference. Whole components are
  // compared: "Datos2" begins with the text "Datos" but is not inside it.
  const struct {
    Json origenes;
    std::string ruta;
    bool protegida;
  } casos[] = {
      {Json::array({datos}), datos + "/Fotos", true},
      {Json::array({datos + "/"}), datos, true},
      {Json::array({datos}), datos + "2", false},
      {Json::array({datos + "/Fotos"}), datos, false},
      {Json::array({"/"}), datos, true},
      {Json::array({datos + "/./x/.."}), datos + "//Fotos", true},
  };
  for (const auto& c : casos) {
    // The result is the name of the job that covers the path, or an empty string.
    EXPECT_EQ(_ya_protegido(c.ruta, {trabajo("Copia", c.origenes)}), c.protegida ? "Copia" : "")
        << c.origenes << " " << c.ruta;
  }
  // A protected folder that changed long ago scores -9, even for an inactive job.
  fichero(t / "Docs/a", 1, 100);
  conocidas = {{"Documentos", (t / "Docs").string()}};
  lista = {trabajo("Inactivo", Json::array({(t / "Docs").string()}))};
  lista[0].activo = false;
  const Json informe = sugerir(fuentes());
  // 100 days without changes give no day points, a user folder adds 1 and being protected takes
  // off 10: 0 + 1 - 10 = -9.
  EXPECT_EQ(informe["carpetas"][0]["prioridad"], -9);
  EXPECT_EQ(informe["carpetas"][0]["protegido_por"], "Inactivo");
}

TEST_F(Sugerencias, LimitesDeTiempoYDeNumero) {
  // Thirteen root folders of equal score: twelve stay, bigger first, ties in order.
  const fs::path disco = t / "disco";
  // The names run from c10 to c22, all with two digits, so text order equals number order. c15 is
  // the bigger one and comes first.
  for (int i = 0; i < 13; ++i) fichero(disco / ("c" + std::to_string(i + 10)) / "f", i == 5 ? 20 : 10, 100);
  discos = {unidad(disco, "local", false)};
  Json informe = sugerir(fuentes());
  ASSERT_EQ(informe["carpetas"].size(), 12u);
  EXPECT_EQ(informe["carpetas"][0]["nombre"], "c15");
  EXPECT_EQ(informe["carpetas"][1]["nombre"], "c10");
  // After c15 come c10 to c14 and c16 to c21, which makes twelve; c22 is the one dropped.
  EXPECT_EQ(informe["carpetas"][11]["nombre"], "c21");

  // A clock that moves 1 s a reading: the 12 s budget drops the later folders.
  paso = 1.0;
  informe = sugerir(fuentes());
  EXPECT_LT(informe["carpetas"].size(), 12u);
  // The folders measured before the budget ran out must still be reported.
  EXPECT_GT(informe["carpetas"].size(), 0u);
  // A walk cut by its limit is approximate and keeps what it counted.
  fichero(t / "hondo/f", 1, 1);
  fichero(t / "hondo/a/f", 1, 1);
  fichero(t / "hondo/b/c/f", 1, 1);
  // `paso` is still 1.0, so the 1.5 s limit is passed after a few readings. The order in which a
  // directory is listed is not specified, so the test asks for at least one file and no exact
  // count.
  const Medida m = _medir(t / "hondo", 1.5, [this] { return reloj += paso; });
  EXPECT_FALSE(m.completa);
  EXPECT_GE(m.ficheros, 1);
}

TEST_F(Sugerencias, MedirNoSigueEnlacesNiCarpetasExcluidas) {
  fichero(t / "m/a.txt", 10, 1);
  // The excluded folders hold bigger and newer files than the rest, so walking into them would
  // show in both the size and the last change.
  fichero(t / "m/node_modules/x", 1000, 0);
  fichero(t / "m/.git/x", 1000, 0);
  fichero(t / "m/sub/b.txt", 5, 3);
#ifndef _WIN32
  // Links are a POSIX matter here (Windows asks a privilege to make them).
  fs::create_symlink(t / "m/sub", t / "m/enlace");
  // If links were followed, a.txt and b.txt would be counted twice.
  fs::create_symlink(t / "m/a.txt", t / "m/enlace.txt");
#endif
  const Medida m = _medir(t / "m");
  EXPECT_EQ(m.bytes, 15);
  EXPECT_EQ(m.ficheros, 2);
  EXPECT_TRUE(m.completa);
  // The newest file counted is a.txt, one day old. The tolerance allows for rounding when file
  // times are turned into seconds.
  EXPECT_NEAR(m.ultima, AHORA - 86400.0, 1e-3);
}

TEST_F(Sugerencias, ServidoresDeBasesDeDatos) {
  servidores = Json::array({Json{{"clave", "mysql:3306"}, {"nombre", "MySQL"}},
                            Json{{"clave", "mssql:SQLEXPRESS"}, {"nombre", "SQL Server"}}});
  // The first job has the right key but copies files, so it does not protect the server. B and C
  // both do, and the first in the list is the one named. D has no key and matches nothing.
  lista = {trabajo("A ficheros", Json::array(), "ficheros", Json{{"servidor_clave", "mysql:3306"}}),
           trabajo("B copia", Json::array(), "bd", Json{{"servidor_clave", "mysql:3306"}}),
           trabajo("C copia", Json::array(), "bd", Json{{"servidor_clave", "mysql:3306"}}),
           trabajo("D vacia", Json::array(), "bd", Json::object())};
  Json informe = sugerir(fuentes());
  ASSERT_EQ(informe["bases_datos"].size(), 2u);
  EXPECT_EQ(informe["bases_datos"][0],
            (Json{{"clave", "mysql:3306"}, {"nombre", "MySQL"}, {"protegido_por", "B copia"}}));
  EXPECT_EQ(informe["bases_datos"][1]["protegido_por"], "");
  // Detection now throws. The report must still be produced, with an empty list of servers.
  detectar_falla = true;
  informe = sugerir(fuentes());
  EXPECT_TRUE(informe["bases_datos"].empty());
}

}  // namespace
