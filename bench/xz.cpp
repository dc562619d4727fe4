// The first compressed run of a job to a local folder (one worker, as local
// destinations are copied), through the engine, against one xz process with
// the same filter on the same files. The files are at most 64 KiB, so every
// one gets the filter the copy uses for them (preset 9e, 64 KiB dictionary)
// and the ratio measures the work around the compression.
//
// Prints "xz: <our time / xz time>" (goal: at most 1.3) and the peak resident
// memory of the process after our run (goal for 20,000 small files: under
// 300 MiB).
//
// Options: --ficheros N (20000), --semilla N.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "comun.h"
#include "espejo.h"

namespace fs = std::filesystem;
using namespace tresol;

namespace {

// Text made of words, with some files of noise that xz cannot shrink (they
// cost the copy a second, plain read, as they would in a real run).
std::vector<std::string> generar(const fs::path& carpeta, int64_t cuantos, uint32_t semilla) {
  static const char* const PALABRAS[] = {"copia", "fichero", "informe", "datos", "cliente",
                                         "factura", "2024", "total", "año", "línea", "pedido",
                                         "albarán", "=", "{", "}", "\n", "  ", "id", "nombre"};
  std::mt19937 g(semilla);
  std::vector<std::string> rutas;
  for (int64_t i = 0; i < cuantos; ++i) {
    const fs::path sub = carpeta / std::to_string(i % 100);
    if (i < 100) fs::create_directories(sub);
    // Sizes from 512 bytes to 64 KiB, most of them small.
    const size_t tam = 512 + static_cast<size_t>(std::pow(g() % 1000 / 1000.0, 3) * (65536 - 512));
    std::string d;
    d.reserve(tam + 16);
    if (g() % 10 == 0) {
      while (d.size() < tam) d.push_back(static_cast<char>(g() & 0xFF));
    } else {
      while (d.size() < tam) {
        d += PALABRAS[g() % std::size(PALABRAS)];
        d += ' ';
      }
    }
    d.resize(tam);
    const fs::path ruta = sub / ("f" + std::to_string(i) + ".txt");
    std::ofstream(ruta, std::ios::binary) << d;
    rutas.push_back(ruta.string());
  }
  return rutas;
}

double referencia(const std::vector<std::string>& rutas, const fs::path& carpeta) {
  const fs::path lista = carpeta / "lista";
  {
    std::ofstream f(lista, std::ios::binary);
    for (const auto& r : rutas) f << r << '\0';
  }
  const double t0 = bench::ahora();
  const bool bien = bench::esperar(bench::lanzar({"xz", "--lzma2=preset=9e,dict=64KiB", "--check=crc64", "-T1",
                                                  "--keep", "--force", "--suffix=.ref",
                                                  "--files0=" + lista.string()}));
  const double t = bench::ahora() - t0;
  if (!bien) std::fprintf(stderr, "xz falló\n");
  return bien ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cuantos = bench::opcion(argc, argv, "ficheros", 20000);
  const auto semilla = static_cast<uint32_t>(bench::opcion(argc, argv, "semilla", 1));
  if (!bench::existe_programa("xz")) {
    std::fprintf(stderr, "falta el programa xz\n");
    return 1;
  }
  bench::Carpeta carpeta;
  const fs::path fuentes = carpeta.ruta() / "fuentes";
  const auto rutas = generar(fuentes, cuantos, semilla);
  const int64_t tid = bench::preparar_trabajo(carpeta.ruta(), fuentes, carpeta.ruta() / "destino", "max");

  bench::asentar(carpeta.ruta());
  const double t_nuestro = bench::correr_trabajo(tid);
  const double memoria = bench::pico_memoria_mib();
  bench::asentar(carpeta.ruta());
  const double t_xz = referencia(rutas, carpeta.ruta());
  if (t_nuestro < 0 || t_xz < 0) return 1;
  std::fprintf(stderr, "xz: nuestro %.3f s, xz %.3f s, %lld ficheros\n", t_nuestro, t_xz,
               static_cast<long long>(cuantos));
  std::printf("xz: %.2f\n", t_nuestro / t_xz);
  std::printf("xz memoria pico: %.0f MiB\n", memoria);
  return 0;
}
