/*
 * Sends one blocking HTTP request through libcurl and turns its outcome into a Respuesta, an
 * ErrorHttp or an ErrorRed. _abrir checks the address, borrows the thread's curl handle, sets its
 * options and performs; two callbacks meanwhile fill a Transferencia with status, headers and
 * body, or pass the body on to a Receptor. Exceptions thrown inside the callbacks are parked there
 * and rethrown once libcurl has returned. Threads share just the test CA text, under mutex_ca, and
 * the one-time library set-up. The rest is text work: trimming, UTF-8 repair and percent-encoding
 * for addresses and forms.
 */
#include "destinos/https.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/del_hilo.h"

namespace tresol::destinos {

namespace {

bool iguales_sin_caso(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7f can be; hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Blank-only text gives an empty string. In " 404\r\n", i is 1 and f is 3, so the 3 characters
// "404" remain.
std::string recortar_ascii(std::string_view s) {
  const char* blancos = " \t\r\n\f\v";
  const auto i = s.find_first_not_of(blancos);
  if (i == std::string_view::npos) return {};
  const auto f = s.find_last_not_of(blancos);
  return std::string(s.substr(i, f - i + 1));
}

// Python's str.isspace set beyond the ASCII control and blank characters.
constexpr std::string_view BLANCOS_UNICODE[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool blanco_ascii(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= 0x09 && u <= 0x0d) || (u >= 0x1c && u <= 0x1f);
}

// Length of the white-space character that ends (al_final) or starts `s`, 0
// when there is none.
std::size_t blanco(std::string_view s, bool al_final) {
  // front() and back() are undefined on an empty view; this 0 also ends both loops of recortar.
  if (s.empty()) return 0;
  if (blanco_ascii(al_final ? s.back() : s.front())) return 1;
  for (auto l : BLANCOS_UNICODE)
    if (al_final ? s.ends_with(l) : s.starts_with(l)) return l.size();
  return 0;
}

// Cuts whole characters, trailing ones first, so a multi-byte blank such as U+00A0 is never split.
// The result stays valid UTF-8 if the input was.
std::string recortar(std::string s) {
  while (std::size_t n = blanco(s, true)) s.resize(s.size() - n);
  std::size_t i = 0;
  while (std::size_t n = blanco(std::string_view(s).substr(i), false)) i += n;
  return s.substr(i);
}

// Trimming before the full stop matters when the reason is empty: the text ends in "404." and not
// in "404 .".
std::string texto_error_http(long estado, const std::string& razon) {
  return recortar_ascii("El servidor respondió " + std::to_string(estado) + " " + razon) + ".";
}

// --- TLS settings shared by every connection --------------------------------

std::mutex mutex_ca;
std::string ca_blob;  // trust store plus the test CA; empty without a test CA

// A file that cannot be opened gives an empty string, not an error.
std::string leer_fichero(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// --- One request ---------------------------------------------------------------

// What the callbacks of one transfer collect.
struct Transferencia {
  // Both pointers refer to objects of _abrir's caller, which outlive the transfer because _abrir
  // blocks until it ends.
  const Receptor* receptor = nullptr;
  const std::function<void(const Cabeceras&)>* al_empezar = nullptr;
  bool empezado = false;
  // Stays 0 until a status line has been read; _abrir uses that to tell a lost answer from a
  // connection that gave none.
  long estado = 0;
  std::string razon;
  Cabeceras cabeceras;
  std::string cuerpo;
  // C++ exceptions must not unwind through libcurl's C code, so the callbacks store them here and
  // _abrir rethrows.
  std::exception_ptr fallo;

  bool correcto() const { return estado >= 200 && estado <= 299; }
};

// libcurl calls this once for each complete header line, status lines included. The blank line
// that ends the headers has no colon and falls through unused.
size_t al_recibir_cabecera(char* datos, size_t tam, size_t n, void* yo) {
  auto* t = static_cast<Transferencia*>(yo);
  const std::string_view linea(datos, tam * n);
  try {
    if (linea.starts_with("HTTP/")) {
      // A new answer (after a followed redirect): start over.
      t->cabeceras.clear();
      t->cuerpo.clear();
      t->razon.clear();
      t->estado = 0;
      // "HTTP/1.1 404 Not Found" has e1 = 8; resto is then "404 Not Found" with e2 = 3, giving
      // estado 404 and razon "Not Found". Without a second blank, e2 is npos, substr takes all
      // that is left and the reason stays empty.
      const auto e1 = linea.find(' ');
      if (e1 != std::string_view::npos) {
        const auto resto = linea.substr(e1 + 1);
        const auto e2 = resto.find(' ');
        t->estado = std::atol(std::string(resto.substr(0, e2)).c_str());
        if (e2 != std::string_view::npos) t->razon = recortar_ascii(resto.substr(e2 + 1));
      }
    } else if (!linea.empty() && (linea.front() == ' ' || linea.front() == '\t')) {
      // A line that starts with a blank continues the previous header, so its text joins that
      // value after one space.
      if (!t->cabeceras.empty()) t->cabeceras.back().second += " " + recortar_ascii(linea);
    } else if (const auto dp = linea.find(':'); dp != std::string_view::npos) {
      t->cabeceras.emplace_back(recortar_ascii(linea.substr(0, dp)),
                                recortar_ascii(linea.substr(dp + 1)));
    }
  } catch (...) {
    t->fallo = std::current_exception();
    // Any count other than the size received makes libcurl abort the transfer.
    return 0;
  }
  return tam * n;
}

// Splits the body by status: a 2xx body goes to the Receptor or into cuerpo, while an error body
// is kept for the message and never reaches the Receptor.
size_t al_recibir_datos(char* datos, size_t tam, size_t n, void* yo) {
  auto* t = static_cast<Transferencia*>(yo);
  const std::string_view trozo(datos, tam * n);
  try {
    if (t->correcto()) {
      if (!t->empezado) {
        t->empezado = true;
        if (t->al_empezar && *t->al_empezar) (*t->al_empezar)(t->cabeceras);
      }
      if (t->receptor && *t->receptor)
        (*t->receptor)(trozo);
      else
        t->cuerpo.append(trozo);
    } else if (t->cuerpo.size() < LIMITE_CUERPO_ERROR) {
      // With 65000 bytes held and 1000 arriving, only 536 are added.
      t->cuerpo.append(trozo.substr(0, LIMITE_CUERPO_ERROR - t->cuerpo.size()));
    }
  } catch (...) {
    t->fallo = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  // The full size is reported even when bytes were dropped, since a smaller number would end the
  // transfer as a write error.
  return trozo.size();
}

// One easy handle per thread, reset before each request, so that connections
// and TLS sessions are reused by the requests of one thread. A request made
// while the thread's handle is busy (from a Receptor) gets a handle of its own.
struct Asa {
  CURL* h = nullptr;
  bool ocupada = false;
  Asa() = default;
  // Two copies would clean up the same handle twice.
  Asa(const Asa&) = delete;
  Asa& operator=(const Asa&) = delete;
  ~Asa() {
    if (h) curl_easy_cleanup(h);
  }
};

class AsaEnUso {
 public:
  // Chooses the handle and marks it busy. If this throws, the destructor does not run, but ocupada
  // has not been set yet, so the thread's handle can be tried again by the next request.
  AsaEnUso() {
    Asa& del_hilo = base::del_hilo<Asa>();
    asa_ = del_hilo.ocupada ? &propia_ : &del_hilo;
    if (!asa_->h) {
      iniciar_curl();
      asa_->h = curl_easy_init();
      if (!asa_->h) throw ErrorRed(CURLE_FAILED_INIT, "No se ha podido iniciar el cliente HTTPS.");
    } else {
      // Reset clears the options of the previous request but keeps live connections, the DNS cache
      // and TLS sessions.
      curl_easy_reset(asa_->h);
    }
    asa_->ocupada = true;
  }
  ~AsaEnUso() {
    // Nothing of this request may stay on the reused handle.
    curl_easy_setopt(asa_->h, CURLOPT_HTTPHEADER, nullptr);
    // The buffer is a local array of _abrir, and the handle outlives it.
    curl_easy_setopt(asa_->h, CURLOPT_ERRORBUFFER, nullptr);
    asa_->ocupada = false;
  }
  AsaEnUso(const AsaEnUso&) = delete;
  AsaEnUso& operator=(const AsaEnUso&) = delete;
  CURL* h() const { return asa_->h; }

 private:
  // Used only by a nested request; its connection closes with this object.
  Asa propia_;
  Asa* asa_;
};

// Owns the header list. libcurl keeps only the pointer, so the list must live until the transfer
// is over.
struct ListaCabeceras {
  curl_slist* l = nullptr;
  ~ListaCabeceras() { curl_slist_free_all(l); }
  void anadir(const std::string& linea) {
    // On failure the old list is untouched and l still points to it, so the destructor frees it.
    curl_slist* n = curl_slist_append(l, linea.c_str());
    if (!n) throw std::bad_alloc();
    l = n;
  }
};

struct Url {
  CURLU* u = curl_url();
  ~Url() { curl_url_cleanup(u); }
  // Gives an empty string when the address lacks that part. libcurl allocates the text, so it is
  // copied and then released with curl_free.
  std::string parte(CURLUPart p) const {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) != CURLUE_OK) return {};
    std::string r = v;
    curl_free(v);
    return r;
  }
};

bool es_este_equipo(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (host.ends_with(".")) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int partes = 1;
  for (char c : host) {
    if (c == '.') ++partes;
    else if (c < '0' || c > '9') return false;
  }
  return partes == 4;
}

// POST, PUT and PATCH count even with an empty body, so that a length of 0 is sent.
bool lleva_cuerpo(const std::string& metodo, const std::string& cuerpo) {
  return metodo == "POST" || metodo == "PUT" || metodo == "PATCH" || !cuerpo.empty();
}

}  // namespace

// --- Public ----------------------------------------------------------------------

std::optional<std::string> cabecera(const Cabeceras& cabeceras, std::string_view nombre) {
  for (const auto& [k, v] : cabeceras)
    if (iguales_sin_caso(k, nombre)) return v;
  return std::nullopt;
}

// The base class is built before the members, so the message reads razon before it is moved from.
ErrorHttp::ErrorHttp(long estado, std::string razon, Cabeceras cabeceras,
                     std::optional<std::string> cuerpo)
    : std::runtime_error(texto_error_http(estado, razon)),
      estado_(estado),
      razon_(std::move(razon)),
      cabeceras_(std::move(cabeceras)),
      cuerpo_(std::move(cuerpo)) {}

void iniciar_curl() {
  static std::once_flag una_vez;
  // If the set-up throws, call_once leaves the flag unset and the next caller tries again.
  std::call_once(una_vez, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw ErrorRed(CURLE_FAILED_INIT, "No se ha podido iniciar el cliente HTTPS.");
  });
}

// Setting a CA blob replaces libcurl's default CA file, so that file's content goes in first and
// the test CA after it. Only handles prepared by _ctx_ssl afterwards see the change.
void ca_de_pruebas(const std::filesystem::path& pem) {
  std::string blob;
  if (!pem.empty()) {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v && v->cainfo) blob = leer_fichero(v->cainfo);
    // Keeps the first line of the test PEM from being glued to the last line of the store.
    if (!blob.empty() && blob.back() != '\n') blob += '\n';
    blob += leer_fichero(pem);
  }
  std::lock_guard l(mutex_ca);
  ca_blob = std::move(blob);
}

void _ctx_ssl(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // The users' machines trust the Windows certificate stores.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  std::lock_guard l(mutex_ca);
  if (!ca_blob.empty()) {
    // libcurl must take its own copy: the lock ends with this function, and ca_de_pruebas may
    // replace ca_blob during the transfer.
    curl_blob b{ca_blob.data(), ca_blob.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &b);
  }
}

Respuesta _abrir(const Peticion& req, double timeout, const Receptor& receptor) {
  Url url;
  if (!url.u) throw std::bad_alloc();
  if (curl_url_set(url.u, CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK)
    throw ErrorRed(CURLE_URL_MALFORMAT, "La dirección del servidor no es válida.");
  // Checked before a handle is taken, so a refused address opens no connection.
  const std::string esquema = url.parte(CURLUPART_SCHEME);
  const std::string host = url.parte(CURLUPART_HOST);
  if (esquema != "https" && !(esquema == "http" && es_este_equipo(host)))
    throw ErrorDestino("Solo se admiten direcciones https (http solo hacia este equipo): " +
                       host + ".");

  Transferencia t;
  t.receptor = &receptor;
  t.al_empezar = &req.al_empezar_cuerpo;
  char texto_error[CURL_ERROR_SIZE] = {};
  ListaCabeceras lista;
  AsaEnUso asa;  // after the buffers it points to, so it lets them go first
  CURL* h = asa.h();

  // Whole seconds, rounded up and at least 1: 0.2 gives 1 and 2.5 gives 3. A value of 0 would
  // switch the low-speed check off.
  const long espera = std::max(1L, static_cast<long>(std::ceil(timeout)));
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Stops libcurl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Sends "/../" and "/./" in the path as written instead of resolving them.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, texto_error);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
  // Less than 1 byte per second for `espera` seconds ends the transfer as a time-out; there is no
  // limit on its total length.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, espera);
  _ctx_ssl(h);

  if (req.metodo == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.metodo == "HEAD") {
    // Tells libcurl that no body follows; with only the method's name changed it would wait for
    // one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  if (lleva_cuerpo(req.metodo, req.cuerpo)) {
    // PUT and PATCH use the POST machinery too, and CURLOPT_CUSTOMREQUEST below changes just the
    // word sent. The body is not copied, so req must outlive the transfer; the explicit size lets
    // it hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.cuerpo.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.cuerpo.size()));
  }
  if (req.metodo != "GET" && req.metodo != "HEAD" && req.metodo != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.metodo.c_str());
  if (req.seguir_redirecciones && req.metodo == "GET") {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect makes libcurl give up with the 3xx status still in t, so the caller gets an
    // ErrorHttp.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, esquema == "https" ? "https" : "http,https");
  }

  // In libcurl's list syntax "Name:" removes a header and "Name;" sends it with an empty value,
  // hence the two forms.
  for (const auto& [k, v] : req.cabeceras) lista.anadir(v.empty() ? k + ";" : k + ": " + v);
  // libcurl's own additions, which no Part names.
  for (const char* propia : {"Accept", "Expect", "Content-Type"})
    if (!cabecera(req.cabeceras, propia)) lista.anadir(std::string(propia) + ":");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lista.l);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, al_recibir_cabecera);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, al_recibir_datos);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);

  // Comes before rc, which would only say that a callback failed and hide the real cause.
  if (t.fallo) std::rethrow_exception(t.fallo);
  if (rc != CURLE_OK) {
    // The server had already answered with an error status when the connection broke; that status
    // says more than the network failure, so it wins, without a body.
    if (t.estado != 0 && !t.correcto())
      throw ErrorHttp(t.estado, t.razon, std::move(t.cabeceras), std::nullopt);
    std::string detalle = recortar_ascii(texto_error);
    // The buffer stays empty when libcurl has no details to add; the generic text for the code
    // stands in.
    if (detalle.empty()) detalle = curl_easy_strerror(rc);
    if (detalle.ends_with(".")) detalle.pop_back();
    long enviado = 0;
    // Counts the request bytes sent; 0 becomes enviada() == false in the ErrorRed.
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &enviado);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      throw ErrorRed(rc, "Se ha agotado el tiempo de espera con " + host + " (" + detalle + ").", enviado > 0);
    throw ErrorRed(rc, "Error de conexión con " + host + ": " + detalle + ".", enviado > 0);
  }
  if (!t.correcto())
    throw ErrorHttp(t.estado, t.razon, std::move(t.cabeceras), std::move(t.cuerpo));
  return Respuesta{t.estado, std::move(t.razon), std::move(t.cabeceras), std::move(t.cuerpo)};
}

ErrorDestino _error_http(const ErrorHttp& e, const std::string& que) {
  std::string cuerpo;
  try {
    if (e.cuerpo()) cuerpo = texto_utf8(*e.cuerpo(), 400);
  } catch (...) {
    cuerpo.clear();
  }
  // Refused credentials, a service that is down or busy, no answer in time:
  // the service, not the object, is what failed.
  const long s = e.estado();
  const bool del_servicio = s == 401 || s == 403 || s == 407 || s == 408 || s == 429 || s >= 500;
  // With an empty body the text would end in a blank after the full stop, which recortar removes.
  return ErrorDestino(recortar(que + ": el servidor respondió " + std::to_string(e.estado()) +
                               " " + e.razon() + ". " + cuerpo),
                      del_servicio);
}

// Walks the bytes one character at a time; a replaced sequence counts as one towards `limite`, and
// the cut never falls inside a character.
std::string texto_utf8(std::string_view b, std::size_t limite) {
  std::string r;
  std::size_t i = 0, caracteres = 0;
  const std::size_t n = b.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  while (i < n && caracteres < limite) {
    const unsigned char c = byte(i);
    std::size_t largo = 0;
    // Range allowed for the second byte. The narrower limits set below exclude overlong forms
    // (after e0 and f0), surrogates (after ed) and values above U+10FFFF (after f4).
    unsigned char min2 = 0x80, max2 = 0xbf;
    if (c < 0x80) largo = 1;
    else if (c >= 0xc2 && c <= 0xdf) largo = 2;
    else if (c == 0xe0) { largo = 3; min2 = 0xa0; }
    else if (c >= 0xe1 && c <= 0xef) { largo = 3; if (c == 0xed) max2 = 0x9f; }
    else if (c == 0xf0) { largo = 4; min2 = 0x90; }
    else if (c >= 0xf1 && c <= 0xf3) largo = 4;
    else if (c == 0xf4) { largo = 4; max2 = 0x8f; }
    // The longest valid beginning of a sequence is replaced as one unit.
    std::size_t k = 1;
    if (largo > 1) {
      // For e2 82 41, k stops at 2 because 41 is no continuation byte: e2 82 becomes one U+FFFD
      // and the "A" is read next.
      while (k < largo && i + k < n) {
        const unsigned char d = byte(i + k);
        const unsigned char lo = k == 1 ? min2 : 0x80, hi = k == 1 ? max2 : 0xbf;
        if (d < lo || d > hi) break;
        ++k;
      }
    }
    if (largo != 0 && k == largo)
      r.append(b.substr(i, largo));
    else
      r.append("\xef\xbf\xbd");
    // Moves on by at least 1 whatever the byte, so the loop ends.
    i += largo == 0 ? 1 : k;
    ++caracteres;
  }
  return r;
}

namespace {
// Works byte by byte, so "ñ" in UTF-8 becomes "%C3%B1". A zero byte is encoded even if `seguros`
// contains it.
std::string codificar(std::string_view texto, std::string_view seguros, bool mas) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  r.reserve(texto.size());
  for (unsigned char c : texto) {
    const bool alfanumerico =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alfanumerico) r += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '_' || c == '~') r += static_cast<char>(c);
    else if (mas && c == ' ') r += '+';
    else if (c != 0 && seguros.find(static_cast<char>(c)) != std::string_view::npos)
      r += static_cast<char>(c);
    else {
      r += '%';
      // The high half of the byte comes first: 0x2f gives "2" and "F".
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}
}  // namespace

// "a b/c" gives "a%20b/c" with the default `seguros`, while cita_mas gives "a+b%2Fc".
std::string cita(std::string_view texto, std::string_view seguros) {
  return codificar(texto, seguros, false);
}

std::string cita_mas(std::string_view texto) { return codificar(texto, "", true); }

std::string formulario(const std::vector<std::pair<std::string, std::string>>& campos) {
  std::string r;
  for (const auto& [k, v] : campos) {
    // After the first pair r holds at least "=", so even an empty name and value are followed by a
    // separator. Encoding keeps a "&" inside a value apart from it: "a&b" is sent as "a%26b".
    if (!r.empty()) r += '&';
    r += cita_mas(k) + "=" + cita_mas(v);
  }
  return r;
}

}  // namespace tresol::destinos
