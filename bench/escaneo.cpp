// A run that finds nothing changed, against `rsync -a` over the same
// unchanged tree: we stat one side and read one index, rsync stats both.
//
// Prints "escaneo: <our time / rsync time>" (goal: at most 0.5).
// Options: --ficheros N (20000), --semilla N.
#include <cstdio>

#include "comun.h"
#include "espejo.h"

using namespace tresol;

int main(int argc, char** argv) {
  const int64_t cuantos = bench::opcion(argc, argv, "ficheros", 20000);
  const auto semilla = static_cast<uint32_t>(bench::opcion(argc, argv, "semilla", 1));
  if (!bench::existe_programa("rsync")) {
    std::fprintf(stderr, "falta el programa rsync\n");
    return 1;
  }
  bench::Carpeta carpeta;
  const auto origen = carpeta.ruta() / "origen";
  bench::generar_arbol(origen, cuantos, semilla);
  const int64_t tid = bench::preparar_trabajo(carpeta.ruta(), origen, carpeta.ruta() / "destino");
  // First passes fill both sides; the second ones find nothing to do.
  if (bench::correr_trabajo(tid) < 0 || bench::correr_rsync(origen, carpeta.ruta() / "rsync") < 0) return 1;
  bench::asentar(carpeta.ruta());
  const double t_nuestro = bench::correr_trabajo(tid);
  bench::asentar(carpeta.ruta());
  const double t_rsync = bench::correr_rsync(origen, carpeta.ruta() / "rsync");
  if (t_nuestro < 0 || t_rsync < 0) return 1;
  std::fprintf(stderr, "nuestro: %.3f s, rsync: %.3f s, %lld ficheros\n", t_nuestro, t_rsync,
               static_cast<long long>(cuantos));
  std::printf("escaneo: %.2f\n", t_nuestro / t_rsync);
  return 0;
}
