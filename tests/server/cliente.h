#pragma once
// Clients of the server tests: libcurl for ordinary requests, and a raw
// socket that sends exactly the bytes given, for what curl would mend.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tresol::pruebas {

struct Recibido {
  long codigo = 0;
  std::string estado;  // status line
  std::vector<std::pair<std::string, std::string>> cabeceras;
  std::string cuerpo;

  std::optional<std::string> cabecera(const std::string& nombre) const;
  Json json() const { return Json::parse(cuerpo); }
};

struct Pedido {
  std::string metodo = "GET";
  std::string ruta = "/";
  // "Nombre: valor"; "Nombre:" takes out curl's own header, "Nombre;" sends it empty.
  std::vector<std::string> cabeceras;
  std::optional<std::string> cuerpo;
  bool troceado = false;  // send the body in chunks
  bool espera_continuar = false;  // keep curl's "Expect: 100-continue"
};

// One request with libcurl to 127.0.0.1:puerto.
Recibido pedir(int puerto, const Pedido& p);
// Shorthands: a GET, and a POST with X-Tresol.
Recibido get(int puerto, const std::string& ruta, std::vector<std::string> cabeceras = {});
Recibido post(int puerto, const std::string& ruta, const std::string& cuerpo, std::vector<std::string> cabeceras = {});

struct Conversacion {
  std::vector<Recibido> respuestas;  // complete replies, in order
  bool cerrada = false;              // the server closed the connection
  size_t provisionales = 0;          // interim (1xx) replies seen
};

// Sends `bytes` on a new connection and reads until the server closes it, or
// `cuantas` replies have arrived (0: wait for the close), or `espera` passes.
Conversacion crudo(int puerto, const std::string& bytes, size_t cuantas = 0,
                   std::chrono::milliseconds espera = std::chrono::seconds(10));

// A raw connection kept open by the test.
class Socket {
 public:
  explicit Socket(int puerto);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void enviar(const std::string& bytes);
  // Reads as crudo does, on this connection; with provisional, an interim
  // reply also ends the reading.
  Conversacion leer(size_t cuantas, std::chrono::milliseconds espera = std::chrono::seconds(10),
                    bool provisional = false);

 private:
#ifdef _WIN32
  unsigned long long fd_;  // a SOCKET
#else
  int fd_;
#endif
  std::string pendiente_;
};

}  // namespace tresol::pruebas
