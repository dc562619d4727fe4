/*
 * Holds the parts of the test harness that do not depend on the platform: reading the child's
 * output, finding its port and preparing its environment and database. The child writes to files,
 * and each look at its output reads the whole file again. esperar_salida combines that with
 * esperar_fin, which each platform implements for itself. A test stores its jobs first, then
 * starts the program with entorno(), which points it at the same data folder and port.
 */
#include "server/programa.h"

#include <thread>

#include "base/db.h"
#include "base/texto_ruta.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {

namespace {

// What the program printed, its lines ending in "\n" (on Windows the C
// runtime ends them in CR LF).
std::string lineas(const fs::path& f) {
  std::string s = leer(f);
#ifdef _WIN32
  // Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc".
  std::string r;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
  s = std::move(r);
#endif
  return s;
}

}  // namespace

std::string Programa::salida() const { return lineas(salida_); }
std::string Programa::errores() const { return lineas(errores_); }

bool Programa::esperar_salida(const std::string& texto, std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (salida().find(texto) != std::string::npos) return true;
    // A zero limit only asks whether the program has ended. The output is read once more because
    // the text may have arrived between the check above and the end.
    if (esperar_fin(std::chrono::milliseconds(0))) return salida().find(texto) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int puerto_anunciado(const std::string& salida) {
  const std::string antes = "escuchando en http://127.0.0.1:";
  const size_t p = salida.find(antes);
  if (p == std::string::npos) return 0;
  const size_t inicio = p + antes.size();
  const size_t fin = salida.find("  datos: ", inicio);
  // Takes one to five digits, which also keeps n far from overflow: ":8795  datos: " gives 8795. A
  // line still half written has no "  datos: " and gives 0.
  if (fin == std::string::npos || fin == inicio || fin - inicio > 5) return 0;
  int n = 0;
  for (size_t i = inicio; i < fin; ++i) {
    if (salida[i] < '0' || salida[i] > '9') return 0;
    n = n * 10 + (salida[i] - '0');
  }
  return n;
}

// The port is chosen once, so puerto() and each environment made by entorno() agree.
EntornoPrograma::EntornoPrograma() : puerto_(puerto_libre()) {}

int64_t EntornoPrograma::guardar_trabajo_local(const std::string& nombre, const fs::path& origen,
                                               const fs::path& destino, const std::string& carpeta_destino) const {
  fs::create_directories(destino);
  fs::create_directories(datos());
  base::Almacen a(datos() / "tresol.db");
  // The destination goes in first because the job's row refers to its id.
  const int64_t did = a.ejecutar("INSERT INTO destinos (nombre, tipo, config, creado) VALUES ('D', 'local', ?, 1)",
                                 {Json{{"ruta", base::texto_de(destino)}}.dump()});
  return a.ejecutar(
      "INSERT INTO trabajos (nombre, origenes, destino_id, carpeta_destino, creado) VALUES (?, ?, ?, ?, 1)",
      {nombre, Json::array({base::texto_de(origen)}).dump(), did, carpeta_destino});
}

CambiosEntorno EntornoPrograma::entorno() const {
  return {
      {"TRESOL_DATOS", base::texto_de(datos())},
      {"TRESOL_PUERTO", std::to_string(puerto_)},
      {"TRESOL_SIN_NAVEGADOR", "1"},
      {"TRESOL_LANZADOR", "1"},
      {"XDG_CONFIG_HOME", base::texto_de(config())},
      // Nothing listens there: the news' background request fails at once.
      {"TRESOL_WEB", "http://127.0.0.1:" + std::to_string(puerto_libre())},
  };
}

}  // namespace tresol::pruebas
