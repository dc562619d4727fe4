// The mirror copy against a real FTP server: what a run holds open while its
// files fail, and names the server can never be given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/ajustes.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "destinos/servidores.h"
#include "motor/motor.h"
#include "motor/recorrido.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {
namespace {

// Descriptors this process holds open now.
long descriptores() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class CopiaFtp : public ConDatos {
 protected:
  void SetUp() override {
    if (!hay_pyftpdlib()) TRESOL_FALTA_PEER("pyftpdlib");
    origen = datos.carpeta() / "origen";
    fs::create_directories(origen);
    auto e = entorno_rapido();
    e.espera_reintento = std::chrono::minutes(5);
    // Between the attempts of a file: what the run holds open then.
    e.dormir = [this](std::chrono::milliseconds d) {
      const long n = descriptores();
      std::lock_guard<std::mutex> g(mutex);
      esperas.push_back(d.count());
      mas_abiertos = std::max(mas_abiertos, n);
    };
    m = std::make_unique<motor::Motor>(e);
    base::guardar_ajuste("hilos_red", 4);
  }

  int64_t trabajo_hacia(const Json& config) {
    const int64_t did = nuevo_destino("ftp", config);
    return base::ejecutar(
        "INSERT INTO trabajos(nombre, destino_id, origenes, carpeta_destino, creado) VALUES(?,?,?,?,?)",
        {"Docs", did, json_texto(Json::array({origen.string()})), "Copias", base::ahora()});
  }
  std::vector<std::string> detalles(int64_t ejecucion) const {
    std::vector<std::string> r;
    for (auto& f : base::filas("SELECT detalle FROM incidencias WHERE ejecucion_id=? ORDER BY id", {ejecucion}))
      r.push_back(f.at("detalle").get<std::string>());
    return r;
  }

  fs::path origen;
  std::unique_ptr<motor::Motor> m;
  std::mutex mutex;
  std::vector<int64_t> esperas;
  long mas_abiertos = 0;
};

TEST_F(CopiaFtp, LosDestinosDescartadosSeCierranEnseguida) {
  // Every upload is refused, so every file makes three attempts, each with a
  // new connection: only the ones in use may stay open.
  Pyftpdlib servidor(nullptr, "", false, false, /*solo_lectura=*/true);
  constexpr int FICHEROS = 300;
  for (int i = 0; i < FICHEROS; ++i) escribir(origen / ("f" + std::to_string(i) + ".txt"), "x");
  const int64_t tid = trabajo_hacia(servidor.config());
  const long antes = descriptores();

  auto f = m->ejecutar(tid, motor::MOTIVO_MANUAL, std::nullopt);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->estado, "error");
  EXPECT_EQ(f->contadores.errores, FICHEROS);
  EXPECT_EQ(esperas.size(), 2u * FICHEROS);
  // Four workers, each with its failing connection, perhaps a data
  // connection on its way out, and its own store connection (three files):
  // bounded, whatever the number of files.
  EXPECT_LE(mas_abiertos - antes, 4 * 5 + 8) << "abiertos antes: " << antes << ", como mucho: " << mas_abiertos;
  EXPECT_LE(descriptores(), antes + 2);
  // And the incidents tell the server's own answer.
  const auto d = detalles(f->id);
  ASSERT_EQ(d.size(), static_cast<size_t>(FICHEROS));
  for (const auto& x : d) EXPECT_TRUE(x.starts_with("550 ")) << x;
}

TEST_F(CopiaFtp, UnNombreConCaracteresDeControlFallaSinReintentos) {
  std::string falta;
  Pyftpdlib* servidor = pyftpdlib_plano(falta);
  ASSERT_NE(servidor, nullptr) << falta;
  const auto normal = escribir(origen / "normal.txt", "bien");
  const auto tab = escribir(origen / "con\ttab.txt", "tab");
  const int64_t tid = trabajo_hacia(servidor->config("control"));
  servidor->ordenes();

  auto f = m->ejecutar(tid, motor::MOTIVO_MANUAL, std::nullopt);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->contadores.copiados, 1);
  EXPECT_EQ(f->contadores.errores, 1);
  EXPECT_TRUE(esperas.empty()) << "no hay segundo intento";
  std::string rel = motor::nombre_relativo(tab.string());
  std::replace(rel.begin(), rel.end(), '\t', '?');
  EXPECT_EQ(detalles(f->id), std::vector<std::string>{"La ruta \"Copias/" + rel + "\" no es válida en el destino."});
  for (const auto& o : servidor->ordenes()) EXPECT_EQ(o.find("tab"), std::string::npos) << o;
  EXPECT_TRUE(fs::exists(servidor->raiz / "control" / "Copias" / motor::nombre_relativo(normal.string())));
}

}  // namespace
}  // namespace tresol::pruebas
