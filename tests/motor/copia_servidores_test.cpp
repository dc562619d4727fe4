// Runs of a job against real servers (FTP, the Azure emulator) that are down,
// refuse the key, lack the container or stop in the middle of the copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/ajustes.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "destinos/destino.h"
#include "destinos/servidores.h"
#include "motor/indice.h"
#include "motor/motor.h"
#include "motor/preparar.h"
#include "motor/recorrido.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {
namespace {

using motor::FichaEjecucion;
using motor::Motor;

// Runs copy jobs against an FTP server and an Azure emulator and checks what a run leaves behind
// when the server, the key or the sources fail. A test writes source files, stores a destination
// and a job in the database, runs the job through the engine, then compares the run's record with
// the catalogue, the incidents and the objects on the server. Each source the engine opens passes
// through a hook that counts it and can first call `al_leer`, which lets a test stop the server or
// fail a file at a chosen moment. Set `al_leer` before a run starts, since worker threads call it
// without a lock.
class CopiaConServidores : public ConDatos {
 protected:
  void SetUp() override {
    origen = datos.carpeta() / "origen";
    fs::create_directories(origen);
    m = std::make_unique<Motor>(entorno_rapido());
    motor::fijar_abridor_fuentes([this](const std::string& ruta) -> base::FlujoLectura {
      const int n = ++leidos;
      // Called before the open, so an exception from `al_leer` looks like a failed open, and a
      // file it removes is already gone when the open comes.
      if (al_leer) al_leer(ruta, n);
      return base::abrir_compartido(ruta);
    });
  }
  void TearDown() override {
    // The opener is global and captures this fixture; left in place, it would reach a destroyed
    // object in a later test.
    motor::fijar_abridor_fuentes({});
    m.reset();
  }

  int64_t trabajo(const std::string& tipo_destino, const Json& config, const std::string& tipo = "ficheros") {
    const int64_t d = nuevo_destino(tipo_destino, config);
    return base::ejecutar(
        "INSERT INTO trabajos(nombre, destino_id, tipo, origenes, carpeta_destino, creado) VALUES(?,?,?,?,?,?)",
        {"Docs", d, tipo, json_texto(Json::array({origen.string()})), "Copias", base::ahora()});
  }
  FichaEjecucion correr(int64_t tid) {
    testing::internal::CaptureStderr();
    auto f = m->ejecutar(tid);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.has_value());
    // A run that gave no record has already failed the check above; the blank record lets the
    // caller's checks go on without reading an empty optional.
    return f.value_or(FichaEjecucion{});
  }
  std::vector<fs::path> ficheros(int n) {
    std::vector<fs::path> r;
    for (int i = 0; i < n; ++i) {
      char nombre[32];
      // Padded to four digits, so name order is number order, and element i of the result is file
      // i. The contents are a few bytes long, which keeps them stored uncompressed under their own
      // names.
      std::snprintf(nombre, sizeof nombre, "f%04d.txt", i);
      r.push_back(escribir(origen / nombre, "contenido del fichero " + std::to_string(i)));
    }
    return r;
  }
  // The job's catalogue: relative name -> stored name.
  std::map<std::string, std::string> catalogo(int64_t tid) const {
    std::map<std::string, std::string> r;
    for (auto& f : base::filas("SELECT ruta, nombre_destino FROM ficheros WHERE trabajo_id=?", {tid}))
      r[f.at("ruta").get<std::string>()] = f.at("nombre_destino").get<std::string>();
    return r;
  }
  static std::string rel(const fs::path& p) { return motor::nombre_relativo(base::texto_de(p)); }

  fs::path origen;
  std::unique_ptr<Motor> m;
  // Atomic because several workers open sources at once; each open gets its own number, retries
  // included.
  std::atomic<int> leidos{0};
  std::function<void(const std::string& ruta, int n)> al_leer;
};

TEST_F(CopiaConServidores, UnDestinoQueNoSeAlcanzaTerminaAntesDeLeerNada) {
  std::string falta;
  Azurite* a = azurite(falta);
  if (!a) TRESOL_FALTA_PEER(falta);
  // Well-formed base64 of 64 bytes, so the key can be decoded and it is the server that refuses
  // it, with a 403.
  const std::string otra_clave = base::codificar_base64(std::string(64, 'x'));
  struct Caso {
    const char* nombre;
    const char* tipo_destino;
    Json config;
    const char* tipo_trabajo;
    std::string empieza;
  };
  const Caso casos[] = {
      {"ftp en un puerto cerrado", "ftp", {{"servidor", "127.0.0.1"}, {"puerto", puerto_libre()}}, "ficheros",
       "No se ha podido conectar al FTP: "},
      {"azure con la clave mal", "azure", {{"cadena", a->cadena(0, otra_clave)}, {"contenedor", "clave-mal"}},
       "ficheros", "Azure: el servidor respondió 403 "},
      {"azure en un puerto cerrado", "azure", {{"cadena", a->cadena(puerto_libre())}, {"contenedor", "cerrado"}},
       "ficheros", "No se ha podido conectar con Azure: "},
      {"copia de bases de datos a un ftp cerrado", "ftp",
       {{"servidor", "127.0.0.1"}, {"puerto", puerto_libre()}}, "bd", "No se ha podido conectar al FTP: "},
  };
  ficheros(40);
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    leidos = 0;
    // A new job for each case, so the catalogue and incident checks below see nothing from the
    // case before.
    const int64_t tid = trabajo(c.tipo_destino, c.config, c.tipo_trabajo);
    const auto f = correr(tid);
    EXPECT_EQ(f.estado, "error");
    EXPECT_TRUE(f.mensaje.starts_with(c.empieza)) << f.mensaje;
    EXPECT_EQ(f.contadores.revisados, 0);
    EXPECT_EQ(f.contadores.copiados, 0);
    // The failure belongs to the run, not to a file: it is told in the message, with no error
    // counted and no incident stored.
    EXPECT_EQ(f.contadores.errores, 0);
    EXPECT_EQ(leidos.load(), 0);
    EXPECT_TRUE(catalogo(tid).empty());
    EXPECT_FALSE(base::fila("SELECT id FROM incidencias WHERE ejecucion_id=?", {f.id}));
  }
}

TEST_F(CopiaConServidores, UnContenedorQueFaltaLoCreaLaPruebaDeLaCopia) {
  std::string falta;
  Azurite* a = azurite(falta);
  if (!a) TRESOL_FALTA_PEER(falta);
  const Json config{{"cadena", a->cadena()}, {"contenedor", "nunca-probado"}};
  const auto fuentes = ficheros(6);
  const int64_t tid = trabajo("azure", config);
  const auto f = correr(tid);
  EXPECT_EQ(f.estado, "ok") << f.mensaje;
  EXPECT_EQ(f.contadores.copiados, 6);
  // A destination object separate from the run's, so the check reads what the server really holds.
  auto d = destinos::crear("azure", config);
  CarpetaTemporal t;
  for (const auto& p : fuentes) {
    d->descargar("Copias/" + rel(p), t / "bajado");
    EXPECT_EQ(leer(t / "bajado"), leer(p));
  }
  d->descargar("Copias/" + std::string(motor::INDICE), t / "indice");
  EXPECT_EQ(motor::leer_indice(t / "indice").ficheros.size(), 6u);
}

TEST_F(CopiaConServidores, UnServidorQueSeParaDetieneLaCopiaYLaSiguienteCopiaElResto) {
  if (!hay_pyftpdlib()) TRESOL_FALTA_PEER("pyftpdlib");
  Pyftpdlib servidor;
  const int N = 500;
  const auto fuentes = ficheros(N);
  base::guardar_ajuste("hilos_red", 4);
  const int64_t tid = trabajo("ftp", servidor.config());
  std::atomic<bool> parado{false};
  al_leer = [&](const std::string&, int n) {
    // The count is not reset between runs, so 100 comes up once. `parado` lets the test confirm
    // that the stop took place.
    if (n == 100 && !parado.exchange(true)) servidor.parar();
  };
  auto f = correr(tid);
  ASSERT_TRUE(parado.load());
  EXPECT_EQ(f.estado, "error");
  EXPECT_TRUE(f.mensaje.starts_with("No se ha podido conectar al FTP: ")) << f.mensaje;
  // Files finished before the stop keep their rows; after it, the files in
  // the workers' hands fail and no other is handed out.
  EXPECT_GE(f.contadores.copiados, 90);
  // Five files in a row failing on the destination end the run; with four workers, up to three
  // more may be in progress by then, hence 5 to 8.
  EXPECT_GE(f.contadores.errores, 5);
  EXPECT_LE(f.contadores.errores, 5 + 3);
  // About 100 files were opened before the stop and at most 8 fail after it, so a total near 120
  // would mean files were still being handed out.
  EXPECT_LT(f.contadores.copiados + f.contadores.errores, 120);
  const auto antes = catalogo(tid);
  EXPECT_EQ(static_cast<int64_t>(antes.size()), f.contadores.copiados);
  const fs::path raiz = servidor.raiz / "Copias";
  for (const auto& [r, nombre] : antes) EXPECT_TRUE(fs::exists(raiz / base::ruta_de(nombre))) << nombre;
  EXPECT_FALSE(fs::exists(raiz / motor::INDICE));

  // The server back: the next run copies the rest, and the index.
  servidor.volver();
  al_leer = {};
  f = correr(tid);
  EXPECT_EQ(f.estado, "ok") << f.mensaje;
  // If 97 rows were kept, this run copies 403 and skips 97. A file without a row is copied again,
  // even if part of it reached the server.
  EXPECT_EQ(f.contadores.copiados, N - static_cast<int64_t>(antes.size()));
  EXPECT_EQ(f.contadores.omitidos, static_cast<int64_t>(antes.size()));
  EXPECT_EQ(catalogo(tid).size(), static_cast<size_t>(N));
  for (const auto& p : fuentes) EXPECT_EQ(leer(raiz / base::ruta_de(rel(p))), leer(p)) << p;
  EXPECT_EQ(motor::leer_indice(raiz / motor::INDICE).ficheros.size(), static_cast<size_t>(N));
}

TEST_F(CopiaConServidores, FuentesQueNoSePuedenLeerNoDetienenLaCopia) {
  std::string falta;
  Pyftpdlib* servidor = pyftpdlib_plano(falta);
  if (!servidor) TRESOL_FALTA_PEER(falta);
  const auto fuentes = ficheros(20);
  // Eight in a row that cannot be read, one that vanishes: failures of the
  // files, not of the server.
  std::set<std::string> sin_permiso;
  // Files 4 to 11: eight failures, more than the five that would stop the run if the destination
  // were at fault.
  for (int i = 4; i < 12; ++i) sin_permiso.insert(fuentes[i].string());
  const std::string se_va = fuentes[12].string();
  al_leer = [&](const std::string& ruta, int) {
    if (sin_permiso.contains(ruta)) throw base::error_so(EACCES, ruta);
    if (ruta == se_va) fs::remove(ruta);
  };
  // One worker, so no other thread's successful copy can break up the series of failures.
  base::guardar_ajuste("hilos_red", 1);
  const int64_t tid = trabajo("ftp", servidor->config("sin-permiso"));
  const auto f = correr(tid);
  // 20 files less 8 unreadable and 1 vanished leaves 11 copied. Errors below the number copied
  // give "avisos"; 10 against 10 would give "error". The vanished file counts as neither.
  EXPECT_EQ(f.estado, "avisos");
  EXPECT_EQ(f.mensaje, "8 ficheros no se han podido copiar");
  EXPECT_EQ(f.contadores.copiados, 11);
  EXPECT_EQ(f.contadores.errores, 8);
  EXPECT_EQ(catalogo(tid).size(), 11u);
  // The index is uploaded because the run reached its end, unlike one stopped by a failing server.
  EXPECT_TRUE(fs::exists(servidor->raiz / "sin-permiso" / "Copias" / motor::INDICE));
}

}  // namespace
}  // namespace tresol::pruebas
