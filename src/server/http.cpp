#include "server/http.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#ifndef _WIN32
#include <boost/asio/signal_set.hpp>
#endif
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/db.h"
#include "base/texto_ruta.h"
#include "server/propietario.h"

namespace fs = std::filesystem;

namespace tresol::server {

namespace {

const char* const PROHIBIDO = "Prohibido";
const char* const NO_VALIDA = "Petición no válida.";
const char* const NO_ENCONTRADO = "No encontrado";
const char* const LONGITUD_NO_VALIDA = "La longitud del cuerpo (Content-Length) no es un número entero.";
const char* const DEMASIADO_GRANDE = "La petición es demasiado grande.";
const char* const METODO_NO_ADMITIDO = "Método no admitido.";
const char* const CONEXION_AJENA = "Esta conexión no es del usuario que ejecuta Tresol.";

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool empieza(std::string_view s, std::string_view prefijo) { return s.substr(0, prefijo.size()) == prefijo; }

Respuesta error_json(int codigo, const std::string& texto) { return respuesta_json(codigo, Json{{"error", texto}}); }

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart.
std::string utf8_reparado(std::string_view s) {
  static const char reemplazo[] = "\xEF\xBF\xBD";
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      r += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t largo = 0;
    unsigned char bajo = 0x80, alto = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) largo = 2;
    else if (c == 0xE0) largo = 3, bajo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) largo = 3;
    else if (c == 0xED) largo = 3, alto = 0x9F;
    else if (c == 0xF0) largo = 4, bajo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) largo = 4;
    else if (c == 0xF4) largo = 4, alto = 0x8F;
    if (largo == 0) {
      r += reemplazo;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < largo && i + k < s.size(); ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? bajo : 0x80) || d > (k == 1 ? alto : 0xBF)) break;
    }
    if (k == largo) r.append(s.substr(i, largo));
    else r += reemplazo;
    i += k;
  }
  return r;
}

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank; %XX escapes are bytes of UTF-8; a broken escape stays as it is.
std::string decodificar(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && valor_hex(s[i + 1]) >= 0 && valor_hex(s[i + 2]) >= 0) {
      bytes += static_cast<char>(valor_hex(s[i + 1]) * 16 + valor_hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8_reparado(bytes);
}

// Fields split on "&" only; a field without "=" or with an empty value is
// dropped; the first value of a key wins.
Consulta leer_consulta(std::string_view s) {
  Consulta q;
  size_t i = 0;
  while (i <= s.size()) {
    size_t fin = s.find('&', i);
    if (fin == std::string_view::npos) fin = s.size();
    const std::string_view campo = s.substr(i, fin - i);
    i = fin + 1;
    const size_t igual = campo.find('=');
    if (igual == std::string_view::npos || igual + 1 == campo.size()) continue;
    q.emplace(decodificar(campo.substr(0, igual)), decodificar(campo.substr(igual + 1)));
  }
  return q;
}

std::pair<std::string, std::string> partir_destino(const std::string& destino) {
  const size_t p = destino.find('?');
  if (p == std::string::npos) return {destino, ""};
  return {destino.substr(0, p), destino.substr(p + 1)};
}

bool _host_ok(const Peticion& p) {
  std::string host = p.cabecera("Host").value_or("");
  host = minusculas(host.substr(0, host.find(':')));
  return host == "127.0.0.1" || host == "localhost";
}

bool lleva_nulo(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array())
    return std::any_of(v.begin(), v.end(), [](const Json& e) { return lleva_nulo(e); });
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key().find('\0') != std::string::npos || lleva_nulo(it.value())) return true;
  return false;
}

// Every path reaches the system as a C string, which ends at a NUL: the part
// before it would be taken for the whole path. No text of any form has a use
// for one, so none is let in.
void sin_nulos(const Json& d) {
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (it.key().find('\0') == std::string::npos && !lleva_nulo(it.value())) continue;
    std::string campo = it.key();
    std::replace(campo.begin(), campo.end(), '\0', '?');
    throw ErrorApi("«" + campo + "» contiene un carácter nulo, que ninguna ruta ni ningún texto puede llevar.");
  }
}

// The body as a JSON object; no body at all is {}. Nesting is bounded when
// parsing (json_leer): a deep enough text would overflow the stack.
Json _json(const Peticion& p) {
  if (p.cuerpo.empty()) return Json::object();
  // A byte-order mark is not JSON text (the parser would skip it).
  if (empieza(p.cuerpo, "\xEF\xBB\xBF")) throw ErrorApi(NO_VALIDA);
  Json d = json_leer(p.cuerpo);
  if (d.is_discarded() || !d.is_object()) throw ErrorApi(NO_VALIDA);
  sin_nulos(d);
  return d;
}

// An unexpected failure leaves one line on standard error.
void informar(const std::string& metodo, const std::string& ruta, const char* texto) {
  std::ostringstream s;
  s << "Error inesperado en " << metodo << ' ' << ruta << ": " << texto << '\n';
  std::cerr << s.str() << std::flush;
}

const std::map<std::string, std::string>& tipos() {
  static const std::map<std::string, std::string> t{
      {".css", "text/css"},          {".csv", "text/csv"},
      {".gif", "image/gif"},         {".htm", "text/html"},
      {".html", "text/html"},        {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},
      {".js", "application/javascript"}, {".mjs", "application/javascript"},
      {".json", "application/json"}, {".map", "application/json"},
      {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
      {".otf", "font/otf"},          {".pdf", "application/pdf"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".webm", "video/webm"},
      {".webp", "image/webp"},       {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".xml", "text/xml"},
      {".zip", "application/zip"},
  };
  return t;
}

std::string tipo_de(const fs::path& fichero) {
  const auto t = tipos().find(minusculas(base::texto_de(fichero.extension())));
  std::string tipo = t == tipos().end() ? "application/octet-stream" : t->second;
  if (empieza(tipo, "text/") || tipo == "application/javascript" || tipo == "image/svg+xml")
    tipo += "; charset=utf-8";
  return tipo;
}

// Is `ruta` below `carpeta` (both normalised), the separator included?
bool dentro(const fs::path& ruta, const fs::path& carpeta) {
  constexpr auto sep = fs::path::preferred_separator;
  fs::path::string_type c = carpeta.native();
  while (c.size() > 1 && c.back() == sep) c.pop_back();
  if (c.empty() || c.back() != sep) c += sep;
  const fs::path::string_type& r = ruta.native();
  return r.size() > c.size() && r.compare(0, c.size(), c) == 0;
}

// The path with every link resolved, for the confinement test.
#ifdef _WIN32
// From the system itself: the C++ library's canonical form corrupts the heap
// there.
fs::path ruta_real(const fs::path& ruta, std::error_code& ec) {
  ec.clear();
  const HANDLE h = CreateFileW(ruta.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
    return {};
  }
  std::wstring r(512, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, r.data(), static_cast<DWORD>(r.size()), FILE_NAME_NORMALIZED);
  if (n >= r.size()) {
    r.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, r.data(), static_cast<DWORD>(r.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= r.size()) ec.assign(static_cast<int>(GetLastError()), std::system_category());
  CloseHandle(h);
  if (ec) return {};
  r.resize(n);
  return fs::path(r);
}
#else
fs::path ruta_real(const fs::path& ruta, std::error_code& ec) { return fs::canonical(ruta, ec); }
#endif

std::string fecha_http() {
  static const char* const dias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const meses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char b[40];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", dias[g.tm_wday], g.tm_mday, meses[g.tm_mon],
                g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return b;
}

}  // namespace

Respuesta respuesta_json(int codigo, const Json& cuerpo) {
  return Respuesta{codigo, json_python(cuerpo, false), "application/json; charset=utf-8", {}, false};
}

Respuesta respuesta(int codigo, std::string cuerpo, std::string tipo, Cabeceras extra) {
  return Respuesta{codigo, std::move(cuerpo), std::move(tipo), std::move(extra), false};
}

std::optional<std::string> Peticion::cabecera(std::string_view nombre) const {
  const std::string buscado = minusculas(nombre);
  for (const auto& [n, v] : cabeceras)
    if (minusculas(n) == buscado) return v;
  return std::nullopt;
}

Manejador::Manejador(fs::path estatico) : estatico_(std::move(estatico)) {}

void Manejador::get(const std::string& nombre, RutaGet ruta) { get_[nombre] = std::move(ruta); }
void Manejador::post(const std::string& nombre, RutaPost ruta) { post_[nombre] = std::move(ruta); }
void Manejador::pagina(const std::string& ruta, Pagina pagina) { paginas_[ruta] = std::move(pagina); }

std::optional<Respuesta> Manejador::rechazar(const Peticion& p) const {
  if (p.metodo != "GET" && p.metodo != "POST") {
    Respuesta r = error_json(501, METODO_NO_ADMITIDO);
    r.cerrar = true;
    return r;
  }
  if (!_host_ok(p)) return error_json(403, PROHIBIDO);
  if (p.metodo == "POST") {
    if (p.cabecera("X-Tresol").value_or("").empty()) return error_json(403, PROHIBIDO);
    return std::nullopt;
  }
  // A page of another site may make the browser fetch our API (an image, a
  // form); the interface itself and programs without that header pass.
  if (empieza(partir_destino(p.destino).first, "/api/")) {
    if (const auto sitio = p.cabecera("Sec-Fetch-Site")) {
      const std::string s = minusculas(*sitio);
      if (s != "same-origin" && s != "none") return error_json(403, PROHIBIDO);
    }
  }
  return std::nullopt;
}

Respuesta Manejador::atender(const Peticion& p) const {
  if (auto r = rechazar(p)) return std::move(*r);
  return p.metodo == "GET" ? do_GET(p) : do_POST(p);
}

Respuesta Manejador::do_GET(const Peticion& p) const {
  const auto [ruta, consulta] = partir_destino(p.destino);
  try {
    const Consulta q = leer_consulta(consulta);
    if (empieza(ruta, "/api/")) {
      const auto r = get_.find(ruta.substr(5));
      if (r == get_.end()) throw ErrorApi(NO_ENCONTRADO, 404);
      return respuesta_json(200, r->second(q));
    }
    if (const auto pg = paginas_.find(ruta); pg != paginas_.end()) return pg->second(q);
    return _estatico(ruta);
  } catch (const ErrorApi& e) {
    return error_json(e.codigo(), e.what());
  } catch (const std::exception& e) {
    informar("GET", ruta, e.what());
    return error_json(500, e.what());
  } catch (...) {
    informar("GET", ruta, "fallo desconocido");
    return error_json(500, "Error interno.");
  }
}

Respuesta Manejador::do_POST(const Peticion& p) const {
  const std::string ruta = partir_destino(p.destino).first;
  try {
    // The body is read before the route is looked at.
    const Json d = _json(p);
    const auto r = post_.find(empieza(ruta, "/api/") ? ruta.substr(5) : std::string());
    if (r == post_.end()) throw ErrorApi(NO_ENCONTRADO, 404);
    return respuesta_json(200, r->second(d));
  } catch (const ErrorApi& e) {
    return error_json(e.codigo(), e.what());
  } catch (const base::ErrorSQLite& e) {
    informar("POST", ruta, e.what());
    return error_json(500, e.what());
  } catch (const std::runtime_error& e) {
    return error_json(400, e.what());
  } catch (const std::invalid_argument& e) {
    return error_json(400, e.what());
  } catch (const std::out_of_range& e) {
    return error_json(400, e.what());
  } catch (const std::domain_error& e) {
    return error_json(400, e.what());
  } catch (const std::exception& e) {
    informar("POST", ruta, e.what());
    return error_json(500, e.what());
  } catch (...) {
    informar("POST", ruta, "fallo desconocido");
    return error_json(500, "Error interno.");
  }
}

Respuesta Manejador::_estatico(const std::string& ruta) const {
  const Respuesta no_encontrado = respuesta(404, NO_ENCONTRADO, "text/plain; charset=utf-8");
  std::string resto = ruta.empty() || ruta == "/" ? std::string("/index.html") : ruta;
  resto.erase(0, resto.find_first_not_of('/') == std::string::npos ? resto.size() : resto.find_first_not_of('/'));
  // Both separators count, as they do where the interface was written.
  std::replace(resto.begin(), resto.end(), '\\', '/');
  const fs::path carpeta = estatico_.lexically_normal();
  const fs::path fichero = (estatico_ / base::ruta_de(resto)).lexically_normal();
  if (!dentro(fichero, carpeta)) return no_encontrado;
  // A link inside the folder must not lead out of it either.
  std::error_code ec;
  const fs::path real = ruta_real(fichero, ec);
  if (ec) return no_encontrado;
  const fs::path carpeta_real = ruta_real(carpeta, ec);
  if (ec || !dentro(real, carpeta_real) || !fs::is_regular_file(real, ec)) return no_encontrado;

  std::ifstream f(real, std::ios::binary);
  std::string bytes;
  if (f) bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (!f && !f.eof()) {
    const int e = errno;
    throw std::system_error(e, std::system_category(), "No se ha podido leer " + base::texto_de(real));
  }
  return respuesta(200, std::move(bytes), tipo_de(real));
}

// ---------------------------------------------------------------------------
// The HTTP layer. Each connection runs its own io_context on its own thread;
// every read and write is asynchronous under a deadline, so a silent client
// costs a thread only until its time-out, and a route may block that thread
// for as long as it needs.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Servidor::Comun {
  // One open connection as the accepting thread sees it.
  struct Ficha {
    std::weak_ptr<asio::io_context> contexto;
    bool ociosa = true;     // waiting for a request (or only closing): may be closed for a newer one
    bool expulsada = false;  // told to close, not gone yet
    std::chrono::steady_clock::time_point desde = std::chrono::steady_clock::now();
  };

  Comun(std::shared_ptr<const Manejador> m, OpcionesServidor o) : manejador(std::move(m)), opciones(o) {}

  // On the accepting thread, before a connection gets its thread: within the
  // bound it is taken; past it the oldest idle connection is told to close to
  // make room, and with none idle the new one is refused.
  bool admitir() {
    std::lock_guard l(mutex);
    const std::size_t saliendo = static_cast<std::size_t>(
        std::count_if(fichas.begin(), fichas.end(), [](const auto& f) { return f->expulsada; }));
    if (vivas - saliendo < opciones.maximo_conexiones) {
      ++vivas;
      return true;
    }
    if (vivas >= 2 * opciones.maximo_conexiones || !expulsar_la_mas_vieja()) return false;
    ++vivas;
    return true;
  }
  // Out of descriptors: the oldest idle connection gives its own back.
  void liberar() {
    std::lock_guard l(mutex);
    expulsar_la_mas_vieja();
  }
  // A connection thread begins (after admitir) and ends.
  std::shared_ptr<Ficha> entrar(const std::shared_ptr<asio::io_context>& contexto) {
    auto f = std::make_shared<Ficha>();
    f->contexto = contexto;
    std::lock_guard l(mutex);
    fichas.push_back(f);
    if (parado) contexto->stop();
    return f;
  }
  void ociosa(const std::shared_ptr<Ficha>& f, bool si) {
    std::lock_guard l(mutex);
    f->ociosa = si;
    if (si) f->desde = std::chrono::steady_clock::now();
  }
  void salir(const std::shared_ptr<Ficha>& f) {
    std::lock_guard l(mutex);
    if (f) fichas.erase(std::remove(fichas.begin(), fichas.end(), f), fichas.end());
    --vivas;
    sin_conexiones.notify_all();
  }
  // No more accepting; every open connection ends.
  void parar() {
    parado = true;
    std::lock_guard l(mutex);
    for (const auto& f : fichas)
      if (auto c = f->contexto.lock()) c->stop();
  }

  const std::shared_ptr<const Manejador> manejador;
  const OpcionesServidor opciones;
  std::atomic<bool> parado{false};
  std::mutex mutex;
  std::condition_variable sin_conexiones;
  std::vector<std::shared_ptr<Ficha>> fichas;
  std::size_t vivas = 0;  // admitted connections whose threads have not ended

 private:
  bool expulsar_la_mas_vieja() {
    std::shared_ptr<Ficha> vieja;
    for (const auto& f : fichas)
      if (f->ociosa && !f->expulsada && (!vieja || f->desde < vieja->desde)) vieja = f;
    if (!vieja) return false;
    vieja->expulsada = true;
    if (auto c = vieja->contexto.lock()) c->stop();
    return true;
  }
};

namespace {

// Children started by the engine must not keep the server's sockets.
#ifdef _WIN32
void sin_herencia(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// Ctrl+C, Ctrl+Break or the console closing while the server serves.
std::atomic<bool> interrupcion_consola{false};

BOOL WINAPI al_interrumpir(DWORD suceso) {
  if (suceso != CTRL_C_EVENT && suceso != CTRL_BREAK_EVENT && suceso != CTRL_CLOSE_EVENT) return FALSE;
  interrupcion_consola = true;
  return TRUE;
}
#else
void sin_herencia(int fd) {
  const int f = ::fcntl(fd, F_GETFD);
  if (f >= 0) ::fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}
#endif

bool es_de_analisis(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A refused connection leaves one line per foreign user, not one per try.
void anotar_ajena(const std::string& quien) {
  static std::mutex mutex;
  static std::set<std::string> vistos;
  {
    std::lock_guard l(mutex);
    if (vistos.size() >= 64 || !vistos.insert(quien).second) return;
  }
  std::ostringstream s;
  s << "Conexión rechazada: no es del usuario que ejecuta Tresol (" << quien << ")." << '\n';
  std::cout << s.str() << std::flush;
}

class Conexion : public std::enable_shared_from_this<Conexion> {
 public:
  Conexion(std::shared_ptr<Servidor::Comun> comun, std::shared_ptr<Servidor::Comun::Ficha> ficha, tcp::socket s)
      : comun_(std::move(comun)), ficha_(std::move(ficha)), flujo_(std::move(s)) {}

  // Nothing of the request is read before its sender is known to be the
  // user who runs the program.
  void iniciar() {
    if (!del_usuario()) return responder(error_json(403, CONEXION_AJENA), true);
    leer();
  }

 private:
  const OpcionesServidor& op() const { return comun_->opciones; }

  bool del_usuario() {
    beast::error_code e1, e2;
    const auto local = flujo_.socket().local_endpoint(e1);
    const auto remoto = flujo_.socket().remote_endpoint(e2);
    DuenoConexion d{false, "desconocido"};
    if (!e1 && !e2 && local.address().is_v4() && remoto.address().is_v4())
      d = dueno_de_conexion({local.address().to_v4().to_uint(), local.port()},
                            {remoto.address().to_v4().to_uint(), remoto.port()});
    if (!d.nuestro) anotar_ajena(d.quien);
    return d.nuestro;
  }

  void leer() {
    comun_->ociosa(ficha_, true);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(op().limite_cabecera));
    // The size is judged once the header has passed the rules.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    solo_cabecera_ = false;
    flujo_.expires_after(op().espera_peticion);
    http::async_read_header(flujo_, buffer_, *parser_,
                            [yo = shared_from_this()](beast::error_code ec, std::size_t) { yo->en_cabecera(ec); });
  }

  void en_cabecera(beast::error_code ec) {
    comun_->ociosa(ficha_, false);
    if (ec) {
      if (ec == http::error::bad_content_length) {
        // The security rules come before the body's length: a foreign Host
        // or a missing X-Tresol is told 403 even here.
        leer_peticion();
        anadir_campos_sin_leer();
        if (auto r = comun_->manejador->rechazar(peticion_)) return responder(std::move(*r), true);
        return responder(error_json(400, LONGITUD_NO_VALIDA), true);
      }
      if (es_de_analisis(ec)) return responder(error_json(400, NO_VALIDA), true);
      return cerrar_ya();
    }
    const auto& req = parser_->get();
    leer_peticion();
    solo_cabecera_ = req.method() == http::verb::head;

    if (auto r = comun_->manejador->rechazar(peticion_)) {
      // An unread body would be taken for the next request.
      const bool cerrar = r->cerrar || !parser_->is_done() || !req.keep_alive();
      return responder(std::move(*r), cerrar);
    }
    if (parser_->is_done()) return atender();
    if (const auto largo = parser_->content_length(); largo && *largo > op().limite_cuerpo)
      return responder(error_json(413, DEMASIADO_GRANDE), true);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static const std::string sigue = "HTTP/1.1 100 Continue\r\n\r\n";
      flujo_.expires_after(op().espera_envio);
      return asio::async_write(flujo_, asio::buffer(sigue),
                               [yo = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) return yo->cerrar_ya();
                                 yo->leer_cuerpo();
                               });
    }
    leer_cuerpo();
  }

  void leer_peticion() {
    const auto& req = parser_->get();
    peticion_ = Peticion{};
    peticion_.metodo = std::string(req.method_string());
    peticion_.destino = std::string(req.target());
    for (const auto& campo : req) peticion_.cabeceras.emplace_back(campo.name_string(), campo.value());
  }

  // The parser stops at a bad Content-Length line: the fields from there to
  // the header's end are still unread in the buffer. Split plainly, they
  // serve only to judge the rules before the refusal.
  void anadir_campos_sin_leer() {
    const auto datos = buffer_.cdata();
    const std::string_view resto(static_cast<const char*>(datos.data()), datos.size());
    const std::string_view cabecera = resto.substr(0, resto.find("\r\n\r\n"));
    std::size_t i = 0;
    while (i < cabecera.size()) {
      const std::size_t fin = std::min(cabecera.find("\r\n", i), cabecera.size());
      const std::string_view linea = cabecera.substr(i, fin - i);
      i = fin + 2;
      const std::size_t dos_puntos = linea.find(':');
      if (dos_puntos == std::string_view::npos || dos_puntos == 0) continue;
      std::string_view valor = linea.substr(dos_puntos + 1);
      while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
      while (!valor.empty() && (valor.back() == ' ' || valor.back() == '\t')) valor.remove_suffix(1);
      peticion_.cabeceras.emplace_back(std::string(linea.substr(0, dos_puntos)), std::string(valor));
    }
  }

  void leer_cuerpo() {
    parser_->body_limit(static_cast<std::uint64_t>(op().limite_cuerpo));
    flujo_.expires_after(op().espera_cuerpo);
    http::async_read(flujo_, buffer_, *parser_,
                     [yo = shared_from_this()](beast::error_code ec, std::size_t) { yo->en_cuerpo(ec); });
  }

  void en_cuerpo(beast::error_code ec) {
    if (ec == http::error::body_limit) return responder(error_json(413, DEMASIADO_GRANDE), true);
    if (ec && es_de_analisis(ec)) return responder(error_json(400, NO_VALIDA), true);
    if (ec) return cerrar_ya();
    atender();
  }

  void atender() {
    auto& req = parser_->get();
    peticion_.cuerpo = std::move(req.body());
    Respuesta r;
    try {
      r = comun_->manejador->atender(peticion_);
    } catch (const std::exception& e) {
      informar(peticion_.metodo, peticion_.destino, e.what());
      r = error_json(500, e.what());
    }
    const bool cerrar = r.cerrar || !req.keep_alive();
    responder(std::move(r), cerrar);
  }

  void responder(Respuesta r, bool cerrar) {
    respuesta_ = {};
    respuesta_.version(11);
    respuesta_.result(static_cast<unsigned>(r.codigo));
    respuesta_.insert(http::field::server, "Tresol");
    respuesta_.insert(http::field::date, fecha_http());
    respuesta_.insert(http::field::content_type, r.tipo);
    respuesta_.insert(http::field::content_length, std::to_string(r.cuerpo.size()));
    respuesta_.insert(http::field::cache_control, "no-store");
    respuesta_.insert("X-Content-Type-Options", "nosniff");
    // No other site may show the interface inside a frame and trick clicks.
    respuesta_.insert("X-Frame-Options", "DENY");
    respuesta_.insert("Content-Security-Policy", "frame-ancestors 'none'");
    for (const auto& [n, v] : r.extra) respuesta_.insert(n, v);
    if (cerrar) respuesta_.insert(http::field::connection, "close");
    respuesta_.body() = std::move(r.cuerpo);
    serializador_.emplace(respuesta_);
    flujo_.expires_after(op().espera_envio);
    auto hecho = [yo = shared_from_this(), cerrar](beast::error_code ec, std::size_t) {
      if (ec) return yo->cerrar_ya();
      if (cerrar) return yo->cerrar_suave();
      yo->leer();
    };
    if (solo_cabecera_) http::async_write_header(flujo_, *serializador_, std::move(hecho));
    else http::async_write(flujo_, *serializador_, std::move(hecho));
  }

  // Closing while unread bytes wait would reset the connection and could
  // destroy the reply before the client reads it: stop sending, then take
  // what still comes for a moment.
  void cerrar_suave() {
    comun_->ociosa(ficha_, true);
    beast::error_code ec;
    flujo_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return cerrar_ya();
    drenado_ = 0;
    flujo_.expires_after(std::chrono::seconds(2));
    drenar();
  }

  void drenar() {
    flujo_.async_read_some(asio::buffer(desecho_), [yo = shared_from_this()](beast::error_code ec, std::size_t n) {
      yo->drenado_ += n;
      if (ec || yo->drenado_ > 4 * yo->op().limite_cuerpo) return yo->cerrar_ya();
      yo->drenar();
    });
  }

  void cerrar_ya() {
    beast::error_code ec;
    flujo_.socket().shutdown(tcp::socket::shutdown_both, ec);
    flujo_.close();
  }

  std::shared_ptr<Servidor::Comun> comun_;
  std::shared_ptr<Servidor::Comun::Ficha> ficha_;
  beast::tcp_stream flujo_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Peticion peticion_;
  http::response<http::string_body> respuesta_;
  std::optional<http::response_serializer<http::string_body>> serializador_;
  bool solo_cabecera_ = false;
  std::array<char, 8192> desecho_{};
  std::size_t drenado_ = 0;
};

// A connection's context and its socket. A socket, even a moved-from one, unlinks
// itself from its context's service as it ends (on Windows always), so the socket
// must end first: members end in reverse order.
struct Entrante {
  std::shared_ptr<asio::io_context> contexto;
  std::optional<tcp::socket> socket;
};

void atender_conexion(const std::shared_ptr<Servidor::Comun>& comun, std::unique_ptr<Entrante> e) {
  std::shared_ptr<Servidor::Comun::Ficha> ficha;
  try {
    ficha = comun->entrar(e->contexto);
    std::make_shared<Conexion>(comun, ficha, std::move(*e->socket))->iniciar();
    e->contexto->run();
  } catch (const std::exception& ex) {
    informar("", "(conexión)", ex.what());
  }
  e.reset();
  comun->salir(ficha);
}

}  // namespace

struct Servidor::Escucha {
  // Context of the next connection. A pending accept holds its socket, so it
  // must outlive the listening context (members end in reverse order).
  std::shared_ptr<asio::io_context> siguiente;
  // Context of the last connection: the moved-from socket of its accept ends
  // only after the handler has returned, and needs it until then.
  std::shared_ptr<asio::io_context> anterior;
  asio::io_context contexto;
  tcp::acceptor aceptor{contexto};
  // The wait after an accept that failed.
  asio::steady_timer pausa{contexto};
};

namespace {

// Each connection holds its socket and an event queue of its own (three
// descriptors more on Linux), and a route may open the store (three): the
// bound leaves room for that and for the rest of the program.
std::size_t maximo_por_defecto() {
#ifdef _WIN32
  return 256;
#else
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 256;
  const auto cur = static_cast<std::size_t>(l.rlim_cur);
  return std::clamp<std::size_t>(cur > 256 ? (cur - 256) / 8 : 0, 16, 256);
#endif
}

OpcionesServidor con_maximo(OpcionesServidor o) {
  if (o.maximo_conexiones == 0) o.maximo_conexiones = maximo_por_defecto();
  return o;
}

}  // namespace

Servidor::Servidor(std::shared_ptr<const Manejador> manejador, int puerto, OpcionesServidor opciones)
    : comun_(std::make_shared<Comun>(std::move(manejador), con_maximo(opciones))),
      escucha_(std::make_unique<Escucha>()) {
  auto& a = escucha_->aceptor;
  const tcp::endpoint punto(asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto));
  beast::error_code ec;
  a.open(punto.protocol(), ec);
  if (!ec) sin_herencia(a.native_handle());
#ifdef _WIN32
  // Windows lets a port in TIME_WAIT be taken anyway, and there SO_REUSEADDR
  // would let another program take over a port in use: this one is ours alone.
  if (!ec) {
    const BOOL si = TRUE;
    if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&si),
                     sizeof si) != 0)
      ec.assign(::WSAGetLastError(), asio::error::get_system_category());
  }
#else
  // Lets a restart take the port while old connections sit in TIME_WAIT;
  // another listening socket still keeps it.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) a.bind(punto, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::system_error(ec.value(), std::system_category(),
                            "No se puede escuchar en 127.0.0.1:" + std::to_string(puerto));
  puerto_ = a.local_endpoint(ec).port();
}

Servidor::~Servidor() {
  detener();
  std::unique_lock l(comun_->mutex);
  comun_->sin_conexiones.wait_for(l, std::chrono::seconds(5), [&] { return comun_->vivas == 0; });
}

namespace {

void aceptar(const std::shared_ptr<Servidor::Comun>& comun, Servidor::Escucha& escucha);

// A failed accept (out of descriptors and the like) never ends the server:
// an idle connection gives its descriptors back, and accepting goes on after
// a short wait instead of spinning.
void aceptar_luego(const std::shared_ptr<Servidor::Comun>& comun, Servidor::Escucha& escucha) {
  comun->liberar();
  escucha.pausa.expires_after(std::chrono::milliseconds(100));
  escucha.pausa.async_wait([comun, &escucha](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || comun->parado) return;
    aceptar(comun, escucha);
  });
}

void aceptar(const std::shared_ptr<Servidor::Comun>& comun, Servidor::Escucha& escucha) {
  try {
    // Its event queue takes descriptors of its own, which may be lacking.
    escucha.siguiente = std::make_shared<asio::io_context>();
  } catch (const std::exception&) {
    escucha.siguiente.reset();
    return aceptar_luego(comun, escucha);
  }
  escucha.aceptor.async_accept(*escucha.siguiente, [comun, &escucha](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || comun->parado) return;
    if (ec) return aceptar_luego(comun, escucha);
    sin_herencia(s.native_handle());
    escucha.anterior = escucha.siguiente;
    if (!comun->admitir()) {
      // Every connection is busy with a request: this one is refused.
      beast::error_code e;
      s.close(e);
      return aceptar(comun, escucha);
    }
    auto e = std::make_unique<Entrante>();
    e->contexto = escucha.siguiente;
    e->socket.emplace(std::move(s));
    try {
      std::thread([comun, e = std::move(e)]() mutable { atender_conexion(comun, std::move(e)); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the connection closes with its socket.
      comun->salir(nullptr);
    }
    aceptar(comun, escucha);
  });
}

}  // namespace

void Servidor::servir() {
  auto& e = *escucha_;
#ifndef _WIN32
  std::optional<asio::signal_set> senales;
#endif
  {
    std::lock_guard l(mutex_);
    if (en_servicio_ || comun_->parado) return;
    if (comun_->opciones.senales) {
#ifdef _WIN32
      interrupcion_consola = false;
      SetConsoleCtrlHandler(al_interrumpir, TRUE);
#else
      senales.emplace(e.contexto, SIGINT, SIGTERM);
      senales->async_wait([comun = comun_](beast::error_code ec, int) {
        if (!ec) comun->parado = true;
      });
#endif
    }
    en_servicio_ = true;
    hilo_servicio_ = std::this_thread::get_id();
  }
  aceptar(comun_, e);
  while (!comun_->parado) {
    e.contexto.run_one_for(std::chrono::milliseconds(500));
    // Whatever ran has returned, the moved-from socket of an accept with it.
    e.anterior.reset();
#ifdef _WIN32
    if (comun_->opciones.senales && interrupcion_consola) comun_->parado = true;
#endif
  }

  beast::error_code ec;
  e.aceptor.cancel(ec);
  e.pausa.cancel();
#ifdef _WIN32
  if (comun_->opciones.senales) SetConsoleCtrlHandler(al_interrumpir, FALSE);
#else
  if (senales) senales->cancel(ec);
  senales.reset();
#endif
  comun_->parar();
  e.anterior.reset();
  {
    std::lock_guard l(mutex_);
    en_servicio_ = false;
    hilo_servicio_ = {};
  }
  cambio_.notify_all();
}

bool Servidor::sirviendo() const {
  std::lock_guard l(mutex_);
  return en_servicio_;
}

void Servidor::detener() {
  comun_->parar();
  asio::post(escucha_->contexto, [] {});
  std::unique_lock l(mutex_);
  if (hilo_servicio_ == std::this_thread::get_id()) return;
  cambio_.wait_for(l, std::chrono::seconds(10), [&] { return !en_servicio_; });
}

std::size_t Servidor::conexiones() const {
  std::lock_guard l(comun_->mutex);
  return comun_->vivas;
}

}  // namespace tresol::server
