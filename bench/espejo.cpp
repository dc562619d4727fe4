#include "espejo.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "base/db.h"
#include "base/json.h"
#include "base/rutas.h"
#include "comun.h"
#include "motor/motor.h"

namespace fs = std::filesystem;

namespace tresol::bench {

void generar_arbol(const fs::path& carpeta, int64_t cuantos, uint32_t semilla) {
  std::mt19937 g(semilla);
  for (int64_t i = 0; i < cuantos; ++i) {
    const fs::path sub = carpeta / ("d" + std::to_string(i % 200));
    if (i < 200) fs::create_directories(sub);
    const size_t tam = 1024 + g() % (15 * 1024);
    std::string d(tam, '\0');
    for (auto& c : d) c = static_cast<char>('a' + g() % 26);
    std::ofstream(sub / ("f" + std::to_string(i) + ".dat"), std::ios::binary) << d;
  }
}

int64_t preparar_trabajo(const fs::path& carpeta, const fs::path& origen, const fs::path& destino) {
  ::setenv("TRESOL_DATOS", (carpeta / "datos").c_str(), 1);
  fs::create_directories(carpeta / "datos");
  base::inicializar_rutas("tresol");
  fs::create_directories(destino);
  const int64_t did = base::ejecutar("INSERT INTO destinos (nombre, tipo, config, creado) VALUES ('B', 'local', ?, 1)",
                                     {Json{{"ruta", destino.string()}}.dump()});
  return base::ejecutar(
      "INSERT INTO trabajos (nombre, origenes, destino_id, carpeta_destino, compresion, creado) "
      "VALUES ('Bench', ?, ?, 'copia', 'ninguna', 1)",
      {Json::array({origen.string()}).dump(), did});
}

double correr_trabajo(int64_t tid) {
  static motor::Motor m;
  const double t0 = ahora();
  const auto fila = m.ejecutar(tid);
  const double t = ahora() - t0;
  if (!fila || fila->estado != "ok") {
    std::fprintf(stderr, "la copia no terminó bien: %s\n", fila ? fila->mensaje.c_str() : "sin fila");
    return -1;
  }
  return t;
}

double correr_rsync(const fs::path& origen, const fs::path& destino) {
  const double t0 = ahora();
  const bool bien = esperar(lanzar({"rsync", "-a", origen.string() + "/", destino.string() + "/"}));
  const double t = ahora() - t0;
  return bien ? t : -1;
}

}  // namespace tresol::bench
