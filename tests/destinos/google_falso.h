#pragma once
// The fake Google of the tests (tests/peers/google_falso.py) over https with
// the throw-away CA: one per test program, started at first use, with the
// code's Google addresses pointed at it.
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "comun/comun.h"

namespace tresol::pruebas {

class FalsoGoogle {
 public:
  // The running fake, with the test CA and the Google addresses set for this
  // test; nullptr when a peer is missing (`falta` says which).
  static FalsoGoogle* compartido(std::string& falta);

  // https://127.0.0.1:<port>
  const std::string& base() const { return base_; }
  // One control order (see the script); its JSON answer.
  Json control(const std::string& orden, const Json& datos = Json::object());
  void reiniciar() { control("reiniciar"); }
  void fallo(const Json& f) { control("fallo", f); }
  void opciones(const Json& o) { control("opciones", o); }
  // The requests received since the last call, in order.
  Json registro();
  // Every item, without content; one item's bytes.
  Json ficheros();
  std::string contenido(const std::string& id);
  // A new client and grant for `email`: the configuration of a destination
  // whose root folder is `carpeta` (absent when empty).
  Json cuenta(const std::string& carpeta, const std::string& email = "ana@example.com");

  ~FalsoGoogle();

 private:
  FalsoGoogle() = default;
  CarpetaTemporal carpeta_;
  std::unique_ptr<Proceso> proceso_;
  std::string base_;
  int cuentas_ = 0;
};

// Requests of a log with this method whose path starts with `ruta`.
Json peticiones(const Json& registro, const std::string& metodo, const std::string& ruta = "");
// The first value of a header of a logged request ("" when absent), and how
// many times it appears.
std::string cabecera_de(const Json& peticion, const std::string& nombre);
int veces_cabecera(const Json& peticion, const std::string& nombre);

// The text of what `f` throws, or "(sin error)".
std::string mensaje(const std::function<void()>& f);

}  // namespace tresol::pruebas
