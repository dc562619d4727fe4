// Per-file xz compression: the copy's preparation of every file at the job's
// preset with the run's worker count, against the xz tool on the same files
// with as many parallel processes. The files are at most 64 KiB, so the xz
// tool is given exactly the filter the copy uses for them (preset 9e, 64 KiB
// dictionary) and the ratio measures the work around it.
//
// Prints "xz: <our time / xz time>" (goal: at most 1.0) and the peak resident
// memory of our run (goal for 20,000 small files: under 300 MiB).
//
// Options: --ficheros N (20000), --hilos N (4, the default network worker
// count), --semilla N.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comun.h"
#include "motor/preparar.h"
#include "motor/recorrido.h"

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

double nuestro(const std::vector<std::string>& rutas, int hilos, const fs::path& temporal) {
  std::atomic<size_t> siguiente{0};
  std::atomic<int64_t> comprimidos{0};
  const double t0 = bench::ahora();
  const double c0 = bench::cpu_propia();
  std::vector<std::thread> trabajadores;
  for (int h = 0; h < hilos; ++h) {
    trabajadores.emplace_back([&] {
      for (size_t i; (i = siguiente++) < rutas.size();) {
        const auto st = motor::estado_fichero(rutas[i]);
        if (!st) continue;
        const auto p = motor::preparar(rutas[i], *st, true, temporal.string(), nullptr);
        if (p.comprimido) ++comprimidos;
        fs::remove(p.ruta);
      }
    });
  }
  for (auto& t : trabajadores) t.join();
  const double t = bench::ahora() - t0;
  std::fprintf(stderr, "nuestro: %.3f s (%.3f s de procesador), %lld de %zu comprimidos\n", t,
               bench::cpu_propia() - c0, static_cast<long long>(comprimidos.load()), rutas.size());
  return t;
}

double referencia(const std::vector<std::string>& rutas, int hilos, const fs::path& carpeta) {
  // One list of files per process, in the same interleaved shares.
  std::vector<std::string> listas;
  for (int h = 0; h < hilos; ++h) {
    const fs::path lista = carpeta / ("lista" + std::to_string(h));
    std::ofstream f(lista, std::ios::binary);
    for (size_t i = h; i < rutas.size(); i += hilos) f << rutas[i] << '\0';
    listas.push_back(lista.string());
  }
  const double t0 = bench::ahora();
  const double c0 = bench::cpu_hijos();
  std::vector<int> hijos;
  for (const auto& lista : listas)
    hijos.push_back(bench::lanzar({"xz", "--lzma2=preset=9e,dict=64KiB", "--check=crc64", "-T1",
                                   "--keep", "--force", "--suffix=.ref", "--files0=" + lista}));
  bool bien = true;
  for (int pid : hijos) bien = bench::esperar(pid) && bien;
  const double t = bench::ahora() - t0;
  if (!bien) std::fprintf(stderr, "xz falló\n");
  std::fprintf(stderr, "xz: %.3f s (%.3f s de procesador)\n", t, bench::cpu_hijos() - c0);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t cuantos = bench::opcion(argc, argv, "ficheros", 20000);
  const int hilos = static_cast<int>(bench::opcion(argc, argv, "hilos", 4));
  const auto semilla = static_cast<uint32_t>(bench::opcion(argc, argv, "semilla", 1));
  if (!bench::existe_programa("xz")) {
    std::fprintf(stderr, "falta el programa xz\n");
    return 1;
  }
  bench::Carpeta carpeta;
  const fs::path fuentes = carpeta.ruta() / "fuentes";
  const fs::path temporal = carpeta.ruta() / "temporal";
  fs::create_directories(temporal);
  const auto rutas = generar(fuentes, cuantos, semilla);

  const double t_nuestro = nuestro(rutas, hilos, temporal);
  const double memoria = bench::pico_memoria_mib();
  const double t_xz = referencia(rutas, hilos, carpeta.ruta());
  std::printf("xz: %.2f\n", t_nuestro / t_xz);
  std::printf("xz memoria pico: %.0f MiB\n", memoria);
  return 0;
}
