#pragma once
// Helpers of the benchmarks: a scratch folder, wall-clock timing, reference
// tools run as child processes, peak memory and the command-line options.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tresol::bench {

// A folder removed with all it holds when the object goes.
class Carpeta {
 public:
  Carpeta();
  ~Carpeta();
  Carpeta(const Carpeta&) = delete;
  Carpeta& operator=(const Carpeta&) = delete;
  const std::filesystem::path& ruta() const { return ruta_; }

 private:
  std::filesystem::path ruta_;
};

// Seconds since an arbitrary start.
inline double ahora() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starts a program without a shell (argv[0] looked up on PATH), output to
// /dev/null; returns its pid, or -1.
int lanzar(const std::vector<std::string>& argv);
// Waits for a child; true when it ended with status 0.
bool esperar(int pid);
// Whether a program is on PATH.
bool existe_programa(const std::string& nombre);

// Processor time (user and system) used so far by this process, or by its
// children that have been waited for, in seconds.
double cpu_propia();
double cpu_hijos();

// Writes out what earlier steps left in memory for the file system holding
// `carpeta`, so a measured step does not pay for the one before it (the tree
// just generated, the other tool's copy).
void asentar(const std::filesystem::path& carpeta);

// Peak resident memory of this process, in MiB.
double pico_memoria_mib();

// "--nombre valor" from the command line, or the default.
int64_t opcion(int argc, char** argv, const std::string& nombre, int64_t por_defecto);

}  // namespace tresol::bench
