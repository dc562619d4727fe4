#pragma once
// The loopback HTTP server and the rules that every request passes.
//
// Manejador holds the route tables and applies the rules:
//   - the Host header, cut at its first ":" and lower-cased, must be exactly
//     "127.0.0.1" or "localhost" (no Host, an IPv6 literal or any other name:
//     403 {"error": "Prohibido"}), for every path;
//   - every POST carries a non-empty X-Tresol header, which a page of another
//     origin cannot add because no CORS permission is ever given (403 before
//     the body is read);
//   - a GET under /api/ whose Sec-Fetch-Site is present and is neither
//     "same-origin" nor "none" comes from another site's page: 403;
//   - GET /api/<name> and POST /api/<name> go to the route tables (names
//     compared exactly, 404 {"error": "No encontrado"} for a missing one); a
//     POST body is a JSON object (none at all reads as {}); other GET paths are
//     a registered page or a static file confined to the interface folder;
//   - a POST body nests at most PROFUNDIDAD_JSON levels (400 "Petición no
//     válida.") and no text or key in it holds a NUL (400);
//   - methods other than GET and POST: 501.
// Every reply carries, after Server and Date: Content-Type, Content-Length,
// Cache-Control: no-store, X-Content-Type-Options: nosniff, X-Frame-Options:
// DENY, Content-Security-Policy: frame-ancestors 'none', then its extra
// headers, and Connection: close when the server closes after it; never an
// Access-Control-* header. Nothing is printed per request.
//
// Servidor listens on 127.0.0.1 and serves each connection on a thread of its
// own, so a slow route never holds up another request. A connection from a
// process of another user is answered 403 ("Esta conexión no es del usuario
// que ejecuta Tresol.") before anything of it is read, and is logged once per
// user. The connections served at once are bounded, and no failure to accept
// ends the serving.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/errores.h"

namespace tresol::server {

// Query of a GET: the first value of each key; keys without a value are absent.
using Consulta = std::map<std::string, std::string>;

using Cabeceras = std::vector<std::pair<std::string, std::string>>;

// One complete reply.
struct Respuesta {
  int codigo = 200;
  std::string cuerpo;  // bytes, as sent
  std::string tipo = "application/json; charset=utf-8";
  Cabeceras extra;     // further headers, after the fixed ones, in order
  bool cerrar = false; // close the connection once it is sent
};

// A JSON reply: separators ", " and ": ", keys in their order, non-ASCII kept.
Respuesta respuesta_json(int codigo, const Json& cuerpo);
// A text (UTF-8) or byte reply of the given content type.
Respuesta respuesta(int codigo, std::string cuerpo, std::string tipo, Cabeceras extra = {});

// One request as the handler sees it.
struct Peticion {
  std::string metodo;   // as sent: "GET", "POST", ...
  std::string destino;  // request target: path and query, not decoded
  Cabeceras cabeceras;  // as received, in order
  std::string cuerpo;   // the body as decoded from the transfer (chunked too)

  // First value of a header, its name in any case; std::nullopt when absent.
  std::optional<std::string> cabecera(std::string_view nombre) const;
};

class Manejador {
 public:
  // A GET route: the query -> the value answered with 200.
  using RutaGet = std::function<Json(const Consulta& q)>;
  // A POST route: the body (an object) -> the value answered with 200.
  using RutaPost = std::function<Json(const Json& d)>;
  // A page at a path of its own outside /api/ (such as an authorisation
  // return), answering whatever it builds.
  using Pagina = std::function<Respuesta(const Consulta& q)>;

  // estatico: the interface folder whose files are served.
  explicit Manejador(std::filesystem::path estatico);

  // Fill the tables before the server starts; they are read concurrently.
  void get(const std::string& nombre, RutaGet ruta);
  void post(const std::string& nombre, RutaPost ruta);
  void pagina(const std::string& ruta, Pagina pagina);

  // The answer decided by the request line and headers alone (501, 403), or
  // std::nullopt when the request goes on to its body and its route.
  std::optional<Respuesta> rechazar(const Peticion& p) const;
  // The whole handling of a request whose body has been read: rules, route,
  // and every failure turned into its JSON error.
  Respuesta atender(const Peticion& p) const;

 private:
  Respuesta do_GET(const Peticion& p) const;
  Respuesta do_POST(const Peticion& p) const;
  Respuesta _estatico(const std::string& ruta) const;

  std::filesystem::path estatico_;
  std::map<std::string, RutaGet> get_;
  std::map<std::string, RutaPost> post_;
  std::map<std::string, Pagina> paginas_;
};

struct OpcionesServidor {
  // Wait for the next request on an open connection, and for its header.
  std::chrono::milliseconds espera_peticion{std::chrono::seconds(60)};
  // Wait for a request's body once its header has arrived.
  std::chrono::milliseconds espera_cuerpo{std::chrono::seconds(30)};
  // Wait for a reply to be taken by the client.
  std::chrono::milliseconds espera_envio{std::chrono::seconds(30)};
  // Largest body (413 past it) and largest header block (400 past it).
  std::size_t limite_cuerpo = 1024 * 1024;
  std::size_t limite_cabecera = 64 * 1024;
  // Connections served at once (0: from the descriptor limit, a few hundred
  // at most). Past it the oldest idle one is closed to make room; when every
  // one is busy with a request, a new one is refused.
  std::size_t maximo_conexiones = 0;
  // SIGINT and SIGTERM (on Windows the console's Ctrl+C, Ctrl+Break and
  // close) end the serving loop quietly while it runs.
  bool senales = false;
};

class Servidor {
 public:
  // Listens on 127.0.0.1:puerto at once (0: a free port chosen by the
  // system); throws std::system_error when the port cannot be taken.
  Servidor(std::shared_ptr<const Manejador> manejador, int puerto, OpcionesServidor opciones = {});
  // Stops, wakes the open connections and waits a little for their threads.
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  int puerto() const { return puerto_; }

  // Serves on the calling thread until detener() (or, with senales, SIGINT or
  // SIGTERM); looks for a stop at least every 0.5 s. Returns at once after a stop.
  void servir();
  // True while servir() runs (and, with senales, once the signals are caught).
  bool sirviendo() const;
  // Ends the serving loop and waits until it has ended; from any thread other
  // than the serving one (there it only asks). Once is enough; later calls
  // return at once. Open connections are closed as they become idle.
  void detener();
  // Connections whose threads are still running.
  std::size_t conexiones() const;

  struct Comun;  // shared with the connection threads, which may outlive this
  struct Escucha;  // the listening socket and its context

 private:
  std::shared_ptr<Comun> comun_;
  std::unique_ptr<Escucha> escucha_;
  int puerto_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cambio_;
  bool en_servicio_ = false;
  bool con_senales_ = false;
  std::thread::id hilo_servicio_;
};

}  // namespace tresol::server
