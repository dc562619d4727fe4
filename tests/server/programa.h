#pragma once
// The program itself, started by a test as a child process on a temporary
// data folder: its standard output and error in files of their own, its exit
// status, signals.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comun/comun.h"

namespace tresol::pruebas {

// Environment changes for the child: a value sets a variable, nullopt removes it.
using CambiosEntorno = std::map<std::string, std::optional<std::string>>;

class Programa {
 public:
  // Starts the program (`programa`: its executable, given `argumentos`) with
  // this process's environment changed by `entorno`; its output goes to
  // <carpeta>/salida.txt and <carpeta>/errores.txt.
  // `delante` (POSIX only): a command and its arguments that run the program,
  // such as prlimit with its limits and "--".
  Programa(const std::filesystem::path& carpeta, const CambiosEntorno& entorno,
           const std::string& programa = TRESOL_PROGRAMA, const std::vector<std::string>& argumentos = {},
           const std::vector<std::string>& delante = {});
  // Kills what is still running, by the child's own process group.
  ~Programa();
  Programa(const Programa&) = delete;
  Programa& operator=(const Programa&) = delete;

  std::string salida() const;
  std::string errores() const;

  // Waits until the standard output holds `texto`; false on time-out or when
  // the program ended without it.
  bool esperar_salida(const std::string& texto, std::chrono::milliseconds limite = std::chrono::seconds(20));
  // Waits for the end: the exit status, 128 + the signal for a killed
  // program, nullopt on time-out.
  std::optional<int> esperar_fin(std::chrono::milliseconds limite = std::chrono::seconds(20));
  void senal(int numero);

 private:
  std::filesystem::path salida_, errores_;
#ifdef _WIN32
  void* proceso_ = nullptr;  // HANDLE of the process
  void* trabajo_ = nullptr;  // HANDLE of its job: what it starts goes with it
#else
  int pid_ = -1;
#endif
  std::optional<int> estado_;
};

// The port in the start-up line "... escuchando en http://127.0.0.1:<n>  datos: ...",
// 0 when there is none.
int puerto_anunciado(const std::string& salida);

// A data folder, a configuration folder and an environment for one run of
// the program: a port of its own, no browser, output kept on the test's files
// (TRESOL_LANZADOR "1"), the update feed on a closed local port.
class EntornoPrograma {
 public:
  EntornoPrograma();
  const std::filesystem::path& carpeta() const { return carpeta_.ruta(); }
  std::filesystem::path datos() const { return carpeta_ / "datos"; }
  std::filesystem::path config() const { return carpeta_ / "config"; }
  int puerto() const { return puerto_; }
  CambiosEntorno entorno() const;
  // Before the program starts: stores a folder destination at `destino` (made here)
  // and a job copying `origen` there; gives the job's id.
  int64_t guardar_trabajo_local(const std::string& nombre, const std::filesystem::path& origen,
                                const std::filesystem::path& destino, const std::string& carpeta_destino = "") const;

 private:
  CarpetaTemporal carpeta_;
  int puerto_;
};

// Serialises, across test processes, the tests that need the program's fixed
// range of ports (8795 to 8805) for themselves. Blocks until it is theirs.
class BloqueoPuertosFijos {
 public:
  BloqueoPuertosFijos();
  ~BloqueoPuertosFijos();
  BloqueoPuertosFijos(const BloqueoPuertosFijos&) = delete;
  BloqueoPuertosFijos& operator=(const BloqueoPuertosFijos&) = delete;

 private:
#ifdef _WIN32
  void* fichero_;  // HANDLE
#else
  int fd_;
#endif
};

// A socket listening on 127.0.0.1:puerto, keeping the port busy; `ocupa()` is
// false when something else already held it (busy all the same).
class PuertoOcupado {
 public:
  explicit PuertoOcupado(int puerto);
  ~PuertoOcupado();
  PuertoOcupado(const PuertoOcupado&) = delete;
  PuertoOcupado& operator=(const PuertoOcupado&) = delete;
#ifdef _WIN32
  bool ocupa() const { return zocalo_ != ~0ull; }

 private:
  unsigned long long zocalo_ = ~0ull;  // a SOCKET
#else
  bool ocupa() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
#endif
};

}  // namespace tresol::pruebas
