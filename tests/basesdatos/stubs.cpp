#include "stubs.h"

#include <cstdlib>
#include <fstream>

namespace tresol::pruebas {

namespace {

// Puts the stub folder first on PATH before any test (and any thread) runs.
class EntornoStubs : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    const std::string nuevo = carpeta_stubs().string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", nuevo.c_str(), 1);
  }
};

[[maybe_unused]] auto* const entorno_stubs = ::testing::AddGlobalTestEnvironment(new EntornoStubs);

}  // namespace

Escenario::Escenario(Json escenario)
    : fichero_(carpeta_ / "escenario.json"), registro_(carpeta_ / "registro.jsonl") {
  cambiar(std::move(escenario));
  ::setenv("TRESOL_STUB_ESCENARIO", fichero_.c_str(), 1);
}

Escenario::~Escenario() { ::unsetenv("TRESOL_STUB_ESCENARIO"); }

void Escenario::cambiar(Json escenario) {
  escenario["registro"] = registro_.string();
  escribir(fichero_, escenario.dump());
}

std::vector<Json> Escenario::llamadas() const {
  std::vector<Json> r;
  std::ifstream f(registro_);
  std::string linea;
  while (std::getline(f, linea))
    if (!linea.empty()) r.push_back(Json::parse(linea));
  return r;
}

}  // namespace tresol::pruebas
