// The user's road through the JSON API: a job on a folder destination runs,
// its objects and index are read back with the xz tool, sources change, are
// added and removed, and each later run mirrors exactly that.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "cliente.h"
#include "comun/comun.h"
#include "extremo.h"
#include "programa.h"

using namespace tresol;
using namespace tresol::pruebas;
namespace fs = std::filesystem;

namespace {

int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// name -> content of every file under `origen` (names are unique here).
std::map<std::string, std::string> leer_fuentes(const fs::path& origen) {
  std::map<std::string, std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(origen))
    if (e.is_regular_file()) r[e.path().filename().string()] = leer(e.path());
  return r;
}

// Each index entry of a file under `origen` carries its modification time,
// to the nanosecond.
void tiempos_del_indice(const fs::path& carpeta_trabajo, const fs::path& origen) {
  std::map<std::string, int64_t> tiempos;
  for (const auto& e : fs::recursive_directory_iterator(origen))
    if (e.is_regular_file()) tiempos[e.path().filename().string()] = mtime_ns(e.path());
  const Json indice = leer_indice(carpeta_trabajo);
  for (const auto& e : indice["ficheros"]) {
    const auto t = tiempos.find(fs::path(e[0].get<std::string>()).filename().string());
    if (t != tiempos.end()) {
      EXPECT_EQ(e[3].get<int64_t>(), t->second) << e;
    }
  }
}

Json correr(int puerto, int64_t tid, int64_t& ultima) {
  const auto r = post(puerto, "/api/trabajos/ejecutar", Json{{"id", tid}}.dump());
  EXPECT_EQ(r.codigo, 200) << r.cuerpo;
  Json fila = esperar_ejecucion(puerto, tid, ultima);
  if (fila.is_object()) ultima = fila["id"];
  return fila;
}

TEST(ExtremoCamino, CopiarCambiarYVolverACopiar) {
  if (!existe_programa("xz")) TRESOL_FALTA_PEER("xz");
  EntornoPrograma e;
  const auto origen = e.carpeta() / "origen";
  escribir(origen / "informe.txt", std::string(20000, 'i'));
  escribir(origen / "año 2024/línea ñ.csv", std::string(3000, 'n') + "fin");
  escribir(origen / "fotos/archivo.zip", std::string(5000, 'z'));  // stored as it is
  escribir(origen / "fotos/diminuto.txt", "poco");                  // too small to compress
  escribir(origen / "vacío.txt", "");
  escribir(origen / "a/b/c/hondo.log", std::string(1000, 'h'));
  const auto destino = e.carpeta() / "destino";
  fs::create_directories(destino);
  const auto carpeta_trabajo = destino / "docs";
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();
  int64_t ultima = 0;

  // The forms: a folder destination, then a job on it.
  auto r = post(puerto, "/api/destinos/guardar",
                Json{{"tipo", "local"}, {"nombre", "Disco"}, {"config", {{"ruta", destino.string()}}}}.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const int64_t did = r.json()["id"];
  const Json trabajo{{"nombre", "Documentos"}, {"origenes", {origen.string()}}, {"destino_id", did},
                     {"carpeta_destino", "docs"}, {"borrar_en_destino", true}};
  r = post(puerto, "/api/trabajos/guardar", trabajo.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const int64_t tid = r.json()["id"];
  // A form the program refuses changes nothing.
  r = post(puerto, "/api/trabajos/guardar", Json{{"nombre", "Mala"}, {"origenes", {"/no/existe"}}, {"destino_id", did}}.dump());
  EXPECT_EQ(r.codigo, 400) << r.cuerpo;

  // First run: everything, compressed where it pays.
  Json fila = correr(puerto, tid, ultima);
  ASSERT_TRUE(fila.is_object()) << p.salida() << p.errores();
  EXPECT_EQ(fila["estado"], "ok") << fila;
  EXPECT_EQ(fila["copiados"], 6);
  auto fuentes = leer_fuentes(origen);
  EXPECT_EQ(objetos_completos(carpeta_trabajo, fuentes), 6);
  indice_completo(carpeta_trabajo, fuentes);
  tiempos_del_indice(carpeta_trabajo, origen);
  const Json filas = get(puerto, "/api/ficheros?trabajo=" + std::to_string(tid)).json();
  ASSERT_EQ(filas.size(), 6u) << filas;
  for (const auto& f : filas) {
    const std::string nombre = f["nombre_destino"];
    const bool comprimido = nombre.ends_with(".xz");
    EXPECT_EQ(comprimido, nombre.find("informe") != std::string::npos || nombre.find("línea") != std::string::npos ||
                              nombre.find("hondo") != std::string::npos)
        << nombre;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(carpeta_trabajo / nombre)), f["tam_destino"].get<int64_t>());
  }

  // Nothing changed: nothing copied.
  fila = correr(puerto, tid, ultima);
  ASSERT_TRUE(fila.is_object());
  EXPECT_EQ(fila["estado"], "ok") << fila;
  EXPECT_EQ(fila["copiados"], 0);
  EXPECT_EQ(fila["revisados"], 6);

  // One changed (same size, new time), one added, one removed, and a single
  // file added to the job's sources through its form.
  escribir(origen / "informe.txt", std::string(19999, 'i') + "X");
  fs::last_write_time(origen / "informe.txt", fs::last_write_time(origen / "informe.txt") + std::chrono::seconds(5));
  escribir(origen / "nuevo/añadido.md", std::string(4000, 'm'));
  fs::remove(origen / "fotos/archivo.zip");
  const auto suelto = e.carpeta() / "suelto" / "nota suelta.txt";
  escribir(suelto, std::string(700, 's'));
  Json cambiado = trabajo;
  cambiado["id"] = tid;
  cambiado["origenes"] = {origen.string(), suelto.string()};
  r = post(puerto, "/api/trabajos/guardar", cambiado.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  fila = correr(puerto, tid, ultima);
  ASSERT_TRUE(fila.is_object());
  EXPECT_EQ(fila["estado"], "ok") << fila;
  EXPECT_EQ(fila["copiados"], 3);
  EXPECT_EQ(fila["borrados"], 1);
  fuentes = leer_fuentes(origen);
  fuentes[suelto.filename().string()] = leer(suelto);
  EXPECT_EQ(objetos_completos(carpeta_trabajo, fuentes), 7);
  indice_completo(carpeta_trabajo, fuentes);
  tiempos_del_indice(carpeta_trabajo, origen);

  // Restore into an empty folder: every file with its bytes and its
  // modification time, where the index says it goes.
  const auto recuperada = e.carpeta() / "recuperada";
  r = post(puerto, "/api/recuperar", Json{{"trabajo_id", tid}, {"carpeta", recuperada.string()}}.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const std::string clave = r.json()["clave"];
  Json estado;
  for (int i = 0; i < 600; ++i) {
    estado = get(puerto, "/api/recuperacion?clave=" + clave).json();
    if (estado["fase"] == "Terminado" || estado["fase"] == "Error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(estado["fase"], "Terminado") << estado;
  EXPECT_EQ(estado["errores"], 0) << estado;
  std::map<std::string, fs::path> rutas_origen;
  for (const auto& f : fs::recursive_directory_iterator(origen))
    if (f.is_regular_file()) rutas_origen[f.path().filename().string()] = f.path();
  rutas_origen[suelto.filename().string()] = suelto;
  const Json indice = leer_indice(carpeta_trabajo);
  ASSERT_EQ(indice["ficheros"].size(), fuentes.size());
  size_t vueltos = 0;
  for (const auto& f : fs::recursive_directory_iterator(recuperada)) {
    if (!f.is_regular_file()) continue;
    ++vueltos;
    const auto o = rutas_origen.find(f.path().filename().string());
    ASSERT_NE(o, rutas_origen.end()) << f.path();
    EXPECT_TRUE(leer(f.path()) == leer(o->second)) << f.path();
    EXPECT_EQ(mtime_ns(f.path()), mtime_ns(o->second)) << f.path();
  }
  EXPECT_EQ(vueltos, fuentes.size());

  // The panel and the job list see the job and its last run.
  const auto panel = get(puerto, "/api/panel");
  EXPECT_EQ(panel.codigo, 200) << panel.cuerpo;
  const Json trabajos = get(puerto, "/api/trabajos").json();
  ASSERT_EQ(trabajos.size(), 1u) << trabajos;
  EXPECT_EQ(trabajos[0]["nombre"], "Documentos");

  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0);
}

}  // namespace
