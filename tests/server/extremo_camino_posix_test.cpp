// The user's road through the JSON API, on each kind of destination with its
// own peer (a folder, two FTPS servers, the Azure emulator): a job runs, its
// objects and index are read back without the program (the folder on disk,
// the FTP server's own root, the emulator over plain HTTP) and with the xz
// tool, sources change, are added and removed, each later run mirrors
// exactly that, and a restore into an empty folder gives every byte and
// modification time back.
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
void tiempos_del_indice(const Lector& destino, const fs::path& origen) {
  std::map<std::string, int64_t> tiempos;
  for (const auto& e : fs::recursive_directory_iterator(origen))
    if (e.is_regular_file()) tiempos[e.path().filename().string()] = mtime_ns(e.path());
  const Json indice = leer_indice(destino);
  for (const auto& e : indice["ficheros"]) {
    const auto t = tiempos.find(fs::path(e[0].get<std::string>()).filename().string());
    if (t != tiempos.end()) {
      EXPECT_EQ(e[3].get<int64_t>(), t->second) << e;
    }
  }
}

// A finished run leaves no temporary object behind.
void sin_temporales(const Lector& destino) {
  for (const auto& n : destino.nombres()) EXPECT_FALSE(n.ends_with(".tresol-tmp")) << n;
}

Json correr(int puerto, int64_t tid, int64_t& ultima, std::vector<Json>* progreso = nullptr) {
  const auto r = post(puerto, "/api/trabajos/ejecutar", Json{{"id", tid}}.dump());
  EXPECT_EQ(r.codigo, 200) << r.cuerpo;
  Json fila = esperar_ejecucion(puerto, tid, ultima, std::chrono::seconds(90), progreso);
  if (fila.is_object()) ultima = fila["id"];
  return fila;
}

class ExtremoCamino : public ::testing::TestWithParam<ClaseDestino> {};

TEST_P(ExtremoCamino, CopiarCambiarYVolverACopiar) {
  if (!existe_programa("xz")) TRESOL_FALTA_PEER("xz");
  EntornoPrograma e;
  std::string falta;
  const auto banco = GetParam().preparar(e.carpeta(), "docs", falta);
  if (!banco) TRESOL_FALTA_PEER(falta);
  const Lector& destino = *banco->lector;
  const auto origen = e.carpeta() / "origen";
  escribir(origen / "informe.txt", std::string(20000, 'i'));
  escribir(origen / "año 2024/línea ñ.csv", std::string(3000, 'n') + "fin");
  escribir(origen / "fotos/archivo.zip", std::string(5000, 'z'));  // stored as it is
  escribir(origen / "fotos/diminuto.txt", "poco");                  // too small to compress
  escribir(origen / "vacío.txt", "");
  escribir(origen / "a/b/c/hondo.log", std::string(1000, 'h'));
  auto entorno = e.entorno();
  entorno.insert(banco->entorno.begin(), banco->entorno.end());
  Programa p(e.carpeta(), entorno, banco->programa);
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();
  int64_t ultima = 0;

  // The forms: the destination tried, then saved, then a job on it.
  auto r = post(puerto, "/api/destinos/probar", banco->formulario.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["ok"], true) << r.cuerpo;
  r = post(puerto, "/api/destinos/guardar", banco->formulario.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const int64_t did = r.json()["id"];
  if (!banco->secreto.empty()) {
    const auto lista = get(puerto, "/api/destinos");
    EXPECT_EQ(lista.codigo, 200);
    EXPECT_EQ(lista.cuerpo.find(banco->secreto), std::string::npos) << lista.cuerpo;
  }
  const Json trabajo{{"nombre", "Documentos"}, {"origenes", {origen.string()}}, {"destino_id", did},
                     {"carpeta_destino", "docs"}, {"borrar_en_destino", true}};
  r = post(puerto, "/api/trabajos/guardar", trabajo.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const int64_t tid = r.json()["id"];
  // A form the program refuses changes nothing.
  r = post(puerto, "/api/trabajos/guardar", Json{{"nombre", "Mala"}, {"origenes", {"/no/existe"}}, {"destino_id", did}}.dump());
  EXPECT_EQ(r.codigo, 400) << r.cuerpo;

  // First run: everything, compressed where it pays.
  // Its progress, followed as the interface does, belongs to this run and
  // never goes back.
  std::vector<Json> progreso;
  Json fila = correr(puerto, tid, ultima, &progreso);
  ASSERT_TRUE(fila.is_object()) << p.salida() << p.errores();
  EXPECT_EQ(fila["estado"], "ok") << fila;
  EXPECT_EQ(fila["copiados"], 6);
  int64_t hechos = 0;
  for (const auto& v : progreso) {
    EXPECT_EQ(v["ejecucion_id"], fila["id"]) << v;
    EXPECT_EQ(v["nombre"], "Documentos") << v;
    EXPECT_GE(v["hechos"].get<int64_t>(), hechos) << v;
    hechos = v["hechos"];
    if (v["total"].get<int64_t>() > 0) {
      EXPECT_LE(hechos, v["total"].get<int64_t>()) << v;
    }
  }
  auto fuentes = leer_fuentes(origen);
  EXPECT_EQ(objetos_completos(destino, fuentes), 6);
  sin_temporales(destino);
  indice_completo(destino, fuentes);
  tiempos_del_indice(destino, origen);
  const Json filas = get(puerto, "/api/ficheros?trabajo=" + std::to_string(tid)).json();
  ASSERT_EQ(filas.size(), 6u) << filas;
  for (const auto& f : filas) {
    const std::string nombre = f["nombre_destino"];
    const bool comprimido = nombre.ends_with(".xz");
    EXPECT_EQ(comprimido, nombre.find("informe") != std::string::npos || nombre.find("línea") != std::string::npos ||
                              nombre.find("hondo") != std::string::npos)
        << nombre;
    EXPECT_EQ(static_cast<int64_t>(destino.bytes(nombre).size()), f["tam_destino"].get<int64_t>()) << nombre;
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
  EXPECT_EQ(objetos_completos(destino, fuentes), 7);
  sin_temporales(destino);
  indice_completo(destino, fuentes);
  tiempos_del_indice(destino, origen);

  // Restore into an empty folder: every file with its bytes and its
  // modification time, where the index says it goes.
  const auto recuperada = e.carpeta() / "recuperada";
  r = post(puerto, "/api/recuperar", Json{{"trabajo_id", tid}, {"carpeta", recuperada.string()}}.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const Json estado = esperar_recuperacion(puerto, r.json()["clave"]);
  ASSERT_EQ(estado["fase"], "Terminado") << estado;
  EXPECT_EQ(estado["errores"], 0) << estado;
  std::map<std::string, fs::path> rutas_origen;
  for (const auto& f : fs::recursive_directory_iterator(origen))
    if (f.is_regular_file()) rutas_origen[f.path().filename().string()] = f.path();
  rutas_origen[suelto.filename().string()] = suelto;
  const Json indice = leer_indice(destino);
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

INSTANTIATE_TEST_SUITE_P(Destinos, ExtremoCamino, ::testing::ValuesIn(clases_de_destino()), nombre_clase);

}  // namespace
