#pragma once
// Where the program and its data live, and which web addresses it uses.
// Computed once by inicializar_rutas() at the start of main (never in static
// initialisers) and read-only afterwards, from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tresol::base {

struct Rutas {
  std::filesystem::path aqui;      // folder of the program itself
  std::filesystem::path APP;       // holds static/ and VERSION
  std::filesystem::path RAIZ;      // parent of APP (the installation folder)
  std::filesystem::path STATIC;
  std::filesystem::path DATOS;     // data folder
  std::filesystem::path TEMPORAL;
  std::filesystem::path BD;
  std::filesystem::path REGISTRO;
  std::string URL_WEB;             // without trailing "/"
  std::string URL_DESCARGAS;       // URL_WEB + "/descargas/"
};

// What the rules read of the process; a pure input so the rules can be tested.
struct EntornoRutas {
  std::function<std::optional<std::string>(const std::string&)> variable;  // environment
  std::filesystem::path actual;        // current directory
  std::filesystem::path casa;          // the user's home folder
  std::filesystem::path ejecutable;    // the program's own file, absolute
  std::string argumento0;              // first command-line argument
  std::function<bool(const std::filesystem::path&)> es_carpeta;
};

// The location rules, without creating anything.
Rutas calcular_rutas(const EntornoRutas& entorno);

// The environment of this process.
EntornoRutas entorno_del_proceso(const char* argumento0);

// Computes the process-wide values and creates DATOS and TEMPORAL (0700).
// Throws ErrorSO, whose text names the folder and the reason in Spanish, when
// they cannot be created.
const Rutas& inicializar_rutas(const char* argumento0);

// Replaces the process-wide values (tests); creates the folders too.
const Rutas& fijar_rutas(const Rutas& rutas);

// The process-wide values; inicializar_rutas() must have run.
const Rutas& rutas();

// Creates DATOS and TEMPORAL with every missing parent, private to the user;
// throws ErrorSO as inicializar_rutas.
void crear_carpetas(const Rutas& rutas);

// The program version: APP/VERSION trimmed, read at every call; "0.0.0" when
// the file cannot be read.
std::string version();
std::string version_en(const std::filesystem::path& app);

// Holds the data folder for this process alone. A second process on the same
// folder gets std::nullopt from tomar(); the lock ends with the process.
class BloqueoDatos {
 public:
  static std::optional<BloqueoDatos> tomar(const std::filesystem::path& datos);
  BloqueoDatos(BloqueoDatos&& otro) noexcept;
  BloqueoDatos& operator=(BloqueoDatos&& otro) noexcept;
  ~BloqueoDatos();

 private:
  explicit BloqueoDatos(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tresol::base
