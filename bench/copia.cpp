// A first full copy without compression to a local folder, against
// `rsync -a` copying the same tree into an empty folder: once over many
// small files, once over fewer large ones.
//
// Prints "copia: <our time / rsync time>" for the small files (goal: at most
// 3.0; we write each file twice, a temporary and the object) and
// "copia grandes: <ratio>" for the large ones (goal: at most 1.5).
// Options: --ficheros N (20000 files of 1 to 16 KiB), --grandes N (200 files
// of 1 to 8 MiB; 0 leaves them out), --semilla N.
#include <cstdio>

#include "comun.h"
#include "espejo.h"

using namespace tresol;

namespace {

bool medir(const char* nombre, const bench::Carpeta& carpeta, const std::string& sub, int64_t cuantos,
           uint32_t semilla, int64_t minimo, int64_t maximo) {
  const auto raiz = carpeta.ruta() / sub;
  const auto origen = raiz / "origen";
  bench::generar_arbol(origen, cuantos, semilla, minimo, maximo);
  const int64_t tid = bench::preparar_trabajo(carpeta.ruta(), origen, raiz / "destino");
  bench::asentar(raiz);
  const double t_nuestro = bench::correr_trabajo(tid);
  bench::asentar(raiz);
  const double t_rsync = bench::correr_rsync(origen, raiz / "rsync");
  if (t_nuestro < 0 || t_rsync < 0) return false;
  std::fprintf(stderr, "%s: nuestro %.3f s, rsync %.3f s, %lld ficheros\n", nombre, t_nuestro, t_rsync,
               static_cast<long long>(cuantos));
  std::printf("%s: %.2f\n", nombre, t_nuestro / t_rsync);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cuantos = bench::opcion(argc, argv, "ficheros", 20000);
  const int64_t grandes = bench::opcion(argc, argv, "grandes", 200);
  const auto semilla = static_cast<uint32_t>(bench::opcion(argc, argv, "semilla", 1));
  if (!bench::existe_programa("rsync")) {
    std::fprintf(stderr, "falta el programa rsync\n");
    return 1;
  }
  bench::Carpeta carpeta;
  if (!medir("copia", carpeta, "pequenos", cuantos, semilla, 1024, 16 * 1024)) return 1;
  if (grandes > 0 && !medir("copia grandes", carpeta, "grandes", grandes, semilla, 1 << 20, 8 << 20))
    return 1;
  return 0;
}
