#pragma once
// The one HTTPS client of the program (web-service destinations, the Google
// authorisation, the updater), over libcurl.
//
// A request goes out with exactly the caller's headers plus Host, the body's
// length and connection handling: libcurl's own Accept, Expect and form
// Content-Type are removed, and bodies are never chunked. HTTP/1.1 is forced
// (the reason phrase is part of error messages). The time-out bounds the
// connection and every wait for data, never the whole transfer, so long
// transfers that keep moving are not cut. Certificates and host names are
// always verified; only a test seam can add a CA. Plain http is refused except
// towards this computer (loopback or *.localhost).
#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "destinos/destino.h"

namespace tresol::destinos {

// Header lines in order; names compare without regard to case.
using Cabeceras = std::vector<std::pair<std::string, std::string>>;
// The first value of a header, if present.
std::optional<std::string> cabecera(const Cabeceras& cabeceras, std::string_view nombre);

struct Peticion {
  Peticion() = default;
  Peticion(std::string metodo_, std::string url_, Cabeceras cabeceras_ = {},
           std::string cuerpo_ = {})
      : metodo(std::move(metodo_)),
        url(std::move(url_)),
        cabeceras(std::move(cabeceras_)),
        cuerpo(std::move(cuerpo_)) {}

  std::string metodo = "GET";
  std::string url;
  Cabeceras cabeceras;
  // Sent for POST, PUT and PATCH (empty means "Content-Length: 0"), and for
  // other methods only when not empty.
  std::string cuerpo;
  // Follow redirects of a GET (never to another scheme than https, or http
  // when the request itself was http). Off: a 3xx comes back as an ErrorHttp.
  bool seguir_redirecciones = false;
  // Called once with the headers of a 2xx answer, just before its first body
  // byte reaches the Receptor (the expected size, for progress). An exception
  // it throws ends the request and reaches the caller.
  std::function<void(const Cabeceras&)> al_empezar_cuerpo;
};

// Receives the body of a 2xx answer as it arrives. An exception it throws
// ends the request and reaches the caller.
using Receptor = std::function<void(std::string_view datos)>;

struct Respuesta {
  long estado = 0;
  std::string razon;
  Cabeceras cabeceras;
  // The body when no Receptor was given.
  std::string cuerpo;
};

// An answer outside 200-299 that was not followed as a redirect. Its text
// holds the status code ("El servidor respondió 404 Not Found.").
class ErrorHttp : public std::runtime_error {
 public:
  ErrorHttp(long estado, std::string razon, Cabeceras cabeceras,
            std::optional<std::string> cuerpo);
  long estado() const { return estado_; }
  const std::string& razon() const { return razon_; }
  const Cabeceras& cabeceras() const { return cabeceras_; }
  // The body as received (at most LIMITE_CUERPO_ERROR bytes kept); nullopt
  // when it could not be read.
  const std::optional<std::string>& cuerpo() const { return cuerpo_; }

 private:
  long estado_;
  std::string razon_;
  Cabeceras cabeceras_;
  std::optional<std::string> cuerpo_;
};

inline constexpr std::size_t LIMITE_CUERPO_ERROR = 65536;

// A failure below HTTP: name resolution, refused connection, TLS, time-out,
// a connection lost during a 2xx body. The text names the host, never the
// whole address (it may carry a signature).
class ErrorRed : public std::runtime_error {
 public:
  ErrorRed(CURLcode codigo, const std::string& texto, bool enviada = true)
      : std::runtime_error(texto), codigo_(codigo), enviada_(enviada) {}
  CURLcode codigo() const { return codigo_; }
  bool tiempo_agotado() const { return codigo_ == CURLE_OPERATION_TIMEDOUT; }
  // False when not a byte of the request went out (name resolution, the
  // connection or the TLS handshake failed or timed out).
  bool enviada() const { return enviada_; }

 private:
  CURLcode codigo_;
  bool enviada_;
};

// Sends one request and waits at most `timeout` seconds for the connection
// and for each read. A 2xx answer comes back (its body to `receptor` when one
// is given); any other status raises ErrorHttp; network failures ErrorRed.
Respuesta _abrir(const Peticion& req, double timeout = 60, const Receptor& receptor = {});

// The ErrorDestino for an HTTP error: "{que}: el servidor respondió {code}
// {reason}. {first 400 characters of the body}", trimmed. Returned, not raised.
// Marked inalcanzable for a refused login (401, 403, 407), a time-out (408),
// throttling (429) and a failing service (5xx).
ErrorDestino _error_http(const ErrorHttp& e, const std::string& que);

// The TLS client settings shared by every HTTPS, FTPS and SMTP connection:
// peer and host-name verification on, the platform's trust store, plus the
// test CA when one is set. Call on every easy handle before it performs.
void _ctx_ssl(CURL* h);

// Test seam: also trust the CA certificates of this PEM file (empty path:
// none). Reachable from no setting, request or environment variable.
void ca_de_pruebas(const std::filesystem::path& pem);

// libcurl's process-wide set-up, done once (any thread may call it).
void iniciar_curl();

// Text of bytes taken as UTF-8, each invalid sequence replaced by U+FFFD,
// cut to its first `limite` characters (code points).
std::string texto_utf8(std::string_view bytes, std::size_t limite = std::string::npos);

// Percent-encoding as Python's quote (blank as %20; letters, digits and
// "-._~" plus `seguros` kept) and quote_plus (blank as "+", "/" encoded).
std::string cita(std::string_view texto, std::string_view seguros = "/");
std::string cita_mas(std::string_view texto);
// An urlencoded form or query: "k=v&k2=v2" with cita_mas on both sides.
std::string formulario(const std::vector<std::pair<std::string, std::string>>& campos);

}  // namespace tresol::destinos
