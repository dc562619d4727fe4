#pragma once
// Shared helpers of the tests: temporary folders, free ports, test servers
// started as child processes, and a fresh data folder with its own store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/rutas.h"
#include "base/texto_ruta.h"

namespace tresol::pruebas {

// A folder that exists for the life of the object.
class CarpetaTemporal {
 public:
  CarpetaTemporal();
  ~CarpetaTemporal();
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;
  const std::filesystem::path& ruta() const { return ruta_; }
  // nombre in UTF-8, on every platform.
  std::filesystem::path operator/(const std::string& nombre) const { return ruta_ / base::ruta_de(nombre); }

 private:
  std::filesystem::path ruta_;
};

// Writes a file (creating its folders) and returns its path.
std::filesystem::path escribir(const std::filesystem::path& ruta, const std::string& contenido);
std::string leer(const std::filesystem::path& ruta);

// A TCP port on 127.0.0.1 that was free a moment ago.
int puerto_libre();
// Waits until something accepts on 127.0.0.1:puerto.
bool esperar_puerto(int puerto, std::chrono::milliseconds limite = std::chrono::seconds(20));

// Paths for the peers. Under Wine the test program is a Windows program that sees the
// Unix files through a drive letter (Z:\tmp\x is /tmp/x), while the peers (Python, node,
// mariadbd, openssl) are Unix programs: every path handed to a peer, in its arguments or
// its files, goes through ruta_unix. Elsewhere both are the path's own UTF-8 text.
std::string ruta_unix(const std::filesystem::path& ruta);
// A Unix path as this program opens it.
std::filesystem::path ruta_de_unix(const std::string& ruta);

// A child process (a test server) in a process group of its own; it and what it started
// are stopped by its own pid when destroyed.
// argv[0] is looked up on PATH. Under Wine, an absolute Unix path, a name found on the
// Unix PATH or this program's path of a file that is not a Windows program runs as a Unix
// process (give it ruta_unix paths); anything else as a Windows program. salida receives
// stdout and stderr.
class Proceso {
 public:
  Proceso(const std::vector<std::string>& argv, const std::filesystem::path& salida,
          const std::map<std::string, std::string>& entorno = {});
  ~Proceso();
  Proceso(const Proceso&) = delete;
  Proceso& operator=(const Proceso&) = delete;
  int pid() const { return pid_; }
  bool vivo();
  void detener();

 private:
  int pid_ = -1;
#ifdef _WIN32
  // A Unix child is known by its pid and start time (Wine gives no handle for it); a
  // Windows child by its process handle, inside a job that ends its descendants too.
  bool unix_ = false;
  unsigned long long inicio_ = 0;
  void* proceso_ = nullptr;
  void* trabajo_ = nullptr;
#endif
};

// Runs a program (looked up as Proceso does, no shell) to its end with stdout and
// stderr in `salida`; its exit status, or -1 when it did not start or did not end in time.
int ejecutar_programa(const std::vector<std::string>& argv, const std::filesystem::path& salida,
                      std::chrono::seconds limite = std::chrono::seconds(60));

// The same with `entrada` on stdin and both outputs kept apart.
struct ResultadoPrograma {
  int codigo = -1;  // -1: did not start or did not end in time
  std::string out;
  std::string err;
};
ResultadoPrograma ejecutar_capturando(const std::vector<std::string>& argv, const std::string& entrada = {},
                                      std::chrono::seconds limite = std::chrono::seconds(60));

// Sets an environment variable of this process (removes it when valor is nullopt), for
// the code under test and the children it starts; UTF-8 on every platform.
void fijar_entorno(const std::string& nombre, const std::optional<std::string>& valor);
// The value of an environment variable, or nullopt.
std::optional<std::string> leer_entorno(const std::string& nombre);

// An environment variable set for the life of the object, then put back as it was.
class VariableEntorno {
 public:
  VariableEntorno(std::string nombre, const std::optional<std::string>& valor)
      : nombre_(std::move(nombre)), antes_(leer_entorno(nombre_)) {
    fijar_entorno(nombre_, valor);
  }
  ~VariableEntorno() { fijar_entorno(nombre_, antes_); }
  VariableEntorno(const VariableEntorno&) = delete;
  VariableEntorno& operator=(const VariableEntorno&) = delete;

 private:
  std::string nombre_;
  std::optional<std::string> antes_;
};

// What separates the folders of PATH.
#ifdef _WIN32
inline constexpr char SEPARADOR_PATH = ';';
#else
inline constexpr char SEPARADOR_PATH = ':';
#endif

// The program by which the code under test (a Windows program under Wine) runs a Unix
// program: Wine gives the Windows code no handle, no pid and no stderr of a Unix child,
// and none of its output when it is started without a window, so under Wine this is a
// small Windows program named after it that runs it, reads all of stdin first, passes
// stdout and stderr on as they come and ends with its exit status (ending it by force
// leaves the Unix program running). Elsewhere (and on
// Windows without Wine), the program itself. Throws when the program does not exist.
std::filesystem::path puente_a(const std::string& programa);

// True when the tests run under CI (a missing peer is then a failure).
bool en_ci();
// Is this program on PATH (or an absolute path that exists)? Under Wine, the Unix PATH
// comes first.
bool existe_programa(const std::string& nombre);
// Debian's own interpreter, which sees Debian's python3-* packages.
inline const char* const PYTHON_DEBIAN = "/usr/bin/python3";

// Folder of the peer scripts, of the npm peers and of the stub programs (this program's
// form of the path: ruta_unix for a peer).
std::filesystem::path carpeta_peers();
std::filesystem::path carpeta_npm();
std::filesystem::path carpeta_stubs();

// A fresh data folder and store for one test: rutas() point at a temporary
// data folder with the source tree's app/, and the process-wide store is a new
// one in it.
class EntornoDatos {
 public:
  EntornoDatos();
  ~EntornoDatos();
  const base::Rutas& rutas() const { return rutas_; }
  base::Almacen& almacen() { return *almacen_; }
  const std::filesystem::path& carpeta() const { return carpeta_.ruta(); }

 private:
  CarpetaTemporal carpeta_;
  base::Rutas rutas_;
  std::shared_ptr<base::Almacen> almacen_;
};

// Fixture with a fresh data folder and store.
class ConDatos : public ::testing::Test {
 protected:
  EntornoDatos datos;
};

}  // namespace tresol::pruebas

// A test whose peer is missing: a failure under CI, a skip otherwise.
#define TRESOL_FALTA_PEER(razon)                                    \
  do {                                                              \
    if (::tresol::pruebas::en_ci()) FAIL() << "falta un peer: " << (razon); \
    GTEST_SKIP() << "falta un peer: " << (razon);                   \
  } while (0)
