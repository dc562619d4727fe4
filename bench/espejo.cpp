/*
 * Generates a file tree that depends only on its arguments, stores a copy job for it, and times
 * that job in the engine or rsync on the same tree. preparar_trabajo comes before correr_trabajo,
 * since it sets up the data folder and returns the id to run. Both timers give -1 on failure, so
 * callers check the sign before using a ratio.
 */
#include "espejo.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <utility>
#include <algorithm>

#include "base/db.h"
#include "base/json.h"
#include "base/rutas.h"
#include "comun.h"
#include "motor/motor.h"

namespace fs = std::filesystem;

namespace tresol::bench {

void generar_arbol(const fs::path& carpeta, int64_t cuantos, uint32_t semilla, int64_t minimo,
                   int64_t maximo) {
  std::mt19937 g(semilla);
  // Letters drawn once; each file takes them from a random place.
  std::string letras(1 << 20, '\0');
  for (auto& c : letras) c = static_cast<char>('a' + g() % 26);
  for (int64_t i = 0; i < cuantos; ++i) {
    const fs::path sub = carpeta / ("d" + std::to_string(i % 200));
    // The first 200 files cover every value of i % 200, so each sub-folder exists before its first
    // file.
    if (i < 200) fs::create_directories(sub);
    // Both limits are included: for 1024 and 16384 the remainder is taken by 15361, giving 0 to
    // 15360. maximo must not be below minimo.
    auto tam = static_cast<size_t>(minimo + static_cast<int64_t>(g() % static_cast<uint64_t>(maximo - minimo + 1)));
    std::ofstream f(sub / ("f" + std::to_string(i) + ".dat"), std::ios::binary);
    while (tam > 0) {
      // Starting in the first half leaves at least 512 KiB to write from; larger files go round
      // again from a new place.
      const size_t desde = g() % (letras.size() / 2);
      const size_t n = std::min(tam, letras.size() - desde);
      f.write(letras.data() + desde, static_cast<std::streamsize>(n));
      tam -= n;
    }
  }
}

int64_t preparar_trabajo(const fs::path& carpeta, const fs::path& origen, const fs::path& destino,
                         const std::string& compresion) {
  static bool hecho = false;  // one data folder per process
  // exchange returns the old value, so only the first call enters; later calls keep that data
  // folder even if carpeta differs.
  if (!std::exchange(hecho, true)) {
    ::setenv("TRESOL_DATOS", (carpeta / "datos").c_str(), 1);
    fs::create_directories(carpeta / "datos");
    base::inicializar_rutas("tresol");
  }
  fs::create_directories(destino);
  const int64_t did = base::ejecutar("INSERT INTO destinos (nombre, tipo, config, creado) VALUES ('B', 'local', ?, 1)",
                                     {Json{{"ruta", destino.string()}}.dump()});
  return base::ejecutar(
      "INSERT INTO trabajos (nombre, origenes, destino_id, carpeta_destino, compresion, creado) "
      "VALUES ('Bench', ?, ?, 'copia', ?, 1)",
      {Json::array({origen.string()}).dump(), did, compresion});
}

double correr_trabajo(int64_t tid) {
  // At the priority rsync and xz run at: the background priority of copies
  // only yields to other programs, which on a loaded machine would measure
  // the load rather than the copy.
  static motor::Motor m([] {
    motor::Entorno e = motor::Entorno::real();
    e.segundo_plano = [](bool) {};
    return e;
  }());
  // The engine above is already built when the clock starts, so its construction is not measured.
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
  // The slash after the source makes rsync copy its contents rather than the folder itself. The
  // time includes starting the process.
  const bool bien = esperar(lanzar({"rsync", "-a", origen.string() + "/", destino.string() + "/"}));
  const double t = ahora() - t0;
  return bien ? t : -1;
}

}  // namespace tresol::bench
