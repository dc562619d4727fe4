#include "destinos/ftp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "destinos/fichero_local.h"
#include "destinos/https.h"

namespace tresol::destinos {

namespace fs = std::filesystem;

namespace {

// Transfers move this much per block in both directions.
constexpr long BLOQUE = 262144;
constexpr double ESPERA = 60;
std::atomic<double> espera_fijada{0};

double espera() {
  const double e = espera_fijada.load();
  return e > 0 ? e : ESPERA;
}

std::string texto(const Json& c, const char* clave) {
  auto i = c.find(clave);
  if (i == c.end() || i->is_null()) return {};
  if (i->is_string()) return i->get<std::string>();
  return i->dump();
}

bool tiene_salto(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool es_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool tiene_control(std::string_view s) { return std::any_of(s.begin(), s.end(), es_control); }

std::string para_mensaje(std::string_view s) {
  std::string r;
  for (char c : s) r += es_control(c) ? '?' : c;
  return r;
}

// The control port: a whole number or its decimal text; 21 when the value is
// absent or empty. Throws the text that follows "No se ha podido conectar".
long leer_puerto(const Json& cfg) {
  auto i = cfg.find("puerto");
  if (i == cfg.end() || !tresol::verdadero(*i)) return 21;
  long n = -1;
  if (i->is_number_integer()) {
    n = i->get<int64_t>() > 65535 || i->get<int64_t>() < 0 ? -1 : static_cast<long>(i->get<int64_t>());
  } else if (i->is_number_float()) {
    const double d = i->get<double>();
    if (d == std::floor(d) && d >= 0 && d <= 65535) n = static_cast<long>(d);
  } else if (i->is_string()) {
    std::string s = i->get<std::string>();
    const auto a = s.find_first_not_of(" \t");
    const auto b = s.find_last_not_of(" \t");
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    if (!s.empty() && s.size() <= 5 &&
        s.find_first_not_of("0123456789") == std::string::npos)
      n = std::stol(s);
  }
  if (n < 1 || n > 65535)
    throw std::runtime_error("el puerto \"" + para_mensaje(texto(cfg, "puerto")) +
                             "\" no es un número de puerto válido");
  return n;
}

// One reply of the server: its code and its lines joined with line feeds.
struct Replica {
  int codigo = 0;
  std::string texto;
};

// Splits what libcurl passes to the header callback (every reply line of the
// control connection) into replies.
struct Lector {
  std::vector<Replica>* respuestas = nullptr;
  Replica abierta;  // a reply of several lines still open
  bool en_curso = false;

  static int codigo_de(std::string_view l) {
    if (l.size() < 3) return 0;
    for (int k = 0; k < 3; ++k)
      if (!std::isdigit(static_cast<unsigned char>(l[k]))) return 0;
    return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  }

  void linea(std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    const int c = codigo_de(l);
    if (en_curso) {
      abierta.texto += "\n";
      abierta.texto += l;
      if (c == abierta.codigo && (l.size() == 3 || l[3] == ' ')) {
        respuestas->push_back(std::move(abierta));
        abierta = {};
        en_curso = false;
      }
      return;
    }
    if (c == 0) return;  // not a reply line (libcurl's own header lines)
    if (l.size() > 3 && l[3] == '-') {
      abierta = {c, std::string(l)};
      en_curso = true;
    } else {
      respuestas->push_back({c, std::string(l)});
    }
  }
};

size_t al_recibir_linea(char* datos, size_t tam, size_t n, void* yo) {
  static_cast<Lector*>(yo)->linea(std::string_view(datos, tam * n));
  return tam * n;
}

size_t descartar(char*, size_t tam, size_t n, void*) { return tam * n; }

// The local end of a transfer, and what failed in it (libcurl's callbacks
// cannot throw).
struct ExtremoLocal {
  FicheroLocal fichero;
  std::exception_ptr fallo;
};

size_t al_leer_local(char* destino, size_t tam, size_t n, void* yo) {
  auto* l = static_cast<ExtremoLocal*>(yo);
  try {
    return l->fichero.leer_algo(destino, tam * n);
  } catch (...) {
    l->fallo = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

size_t al_escribir_local(char* datos, size_t tam, size_t n, void* yo) {
  auto* l = static_cast<ExtremoLocal*>(yo);
  try {
    l->fichero.escribir(std::string_view(datos, tam * n));
    return tam * n;
  } catch (...) {
    l->fallo = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

struct ListaComandos {
  curl_slist* l = nullptr;
  ~ListaComandos() { curl_slist_free_all(l); }
  void anadir(const std::string& c) {
    curl_slist* n = curl_slist_append(l, c.c_str());
    if (!n) throw std::bad_alloc();
    l = n;
  }
};

// Failures that are the server's answer, not the network's.
bool es_de_respuesta(CURLcode rc) {
  switch (rc) {
    case CURLE_QUOTE_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_LOGIN_DENIED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_FTP_PRET_FAILED:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_REMOTE_FILE_EXISTS:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

}  // namespace

void espera_ftp_de_pruebas(double segundos) { espera_fijada.store(segundos > 0 ? segundos : 0); }

// One round on the control connection: the commands, then at most one
// transfer of `ruta`.
struct Ftp::Orden {
  enum class Tipo { ninguna, subida, bajada };
  Orden() = default;
  explicit Orden(std::vector<std::string> c) : comandos(std::move(c)) {}
  std::vector<std::string> comandos;  // a leading "*" makes a refusal harmless
  Tipo tipo = Tipo::ninguna;
  std::string ruta;                   // absolute path of the transfer
  ExtremoLocal* local = nullptr;
  curl_off_t tamano = -1;
};

struct Ftp::Resultado {
  CURLcode rc = CURLE_OK;
  std::vector<Replica> respuestas;
  bool nueva = false;  // the round opened a new connection
  std::string detalle;
  std::exception_ptr fallo;

  bool ok() const { return rc == CURLE_OK; }
  const Replica* ultima() const { return respuestas.empty() ? nullptr : &respuestas.back(); }
};

Ftp::Ftp(const Json& config, std::optional<int64_t>)
    : cfg_(config.is_object() ? config : Json::object()), servidor_(texto(cfg_, "servidor")) {
  // "/" and the base folder's parts; blanks stay, only slashes go.
  std::string carpeta = texto(cfg_, "carpeta");
  std::size_t i = 0;
  while (i <= carpeta.size()) {
    std::size_t f = carpeta.find('/', i);
    if (f == std::string::npos) f = carpeta.size();
    if (f > i) base_ += "/" + carpeta.substr(i, f - i);
    i = f + 1;
  }
  if (base_.empty()) base_ = "/";
}

Ftp::~Ftp() { cerrar(); }

void Ftp::comprobar(const std::string& rel) const {
  Destino::comprobar(rel);
  if (tiene_control(rel)) throw RutaNoValida(rel);
}

std::string Ftp::_abs(const std::string& rel) const {
  comprobar(rel);
  std::string r = base_ == "/" ? "" : base_;
  for (const auto& p : partes_ruta(rel)) r += "/" + p;
  return r;
}

std::string Ftp::url(const std::string& ruta) const {
  std::string host = servidor_;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string u = "ftp://" + host + ":" + std::to_string(puerto_) + "/";
  // "%2F" first: the path is taken from the server's root, not the login folder.
  if (!ruta.empty()) u += "%2F" + cita(std::string_view(ruta).substr(1), "/");
  return u;
}

Ftp::Resultado Ftp::ejecutar(const Orden& o) {
  Resultado r;
  Lector lector;
  lector.respuestas = &r.respuestas;
  char error[CURL_ERROR_SIZE] = {};
  ListaComandos comandos;
  for (const auto& c : o.comandos) comandos.anadir(c);

  CURL* h = h_;
  curl_easy_reset(h);
  const double e = espera();
  const long segundos = std::max(1L, static_cast<long>(std::ceil(e)));
  curl_easy_setopt(h, CURLOPT_URL, url(o.ruta).c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const std::string usuario = texto(cfg_, "usuario");
  const std::string clave = texto(cfg_, "clave");
  curl_easy_setopt(h, CURLOPT_USERNAME, usuario.empty() ? "anonymous" : usuario.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, clave.c_str());
  if (pide_cuenta_) {
    // An empty ACCT, only for a server that has asked for one. libcurl 7.88
    // leaks the account's copy whenever it reuses a connection, so such a
    // server gets a connection of its own for every round.
    curl_easy_setopt(h, CURLOPT_FTP_ACCOUNT, "");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (tresol::verdadero(cfg_.value("tls", Json()))) {
    // Never a silent fall back to plain FTP, which would send the password.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    _ctx_ssl(h);
  }
  curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  const auto pasivo = cfg_.find("pasivo");
  if (pasivo == cfg_.end() || tresol::verdadero(*pasivo)) {
    // PASV (EPSV only over IPv6), connecting to the control connection's peer.
    curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 0L);
    curl_easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(h, CURLOPT_FTP_USE_EPRT, 0L);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(e * 1000)));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, segundos);
  curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(std::ceil(e * 1000)));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, segundos);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, BLOQUE);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, BLOQUE);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, al_recibir_linea);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &lector);
  if (comandos.l) curl_easy_setopt(h, CURLOPT_QUOTE, comandos.l);

  switch (o.tipo) {
    case Orden::Tipo::ninguna:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, descartar);
      break;
    case Orden::Tipo::subida:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, al_leer_local);
      curl_easy_setopt(h, CURLOPT_READDATA, o.local);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, o.tamano);
      break;
    case Orden::Tipo::bajada:
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, al_escribir_local);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, o.local);
      break;
  }

  r.rc = curl_easy_perform(h);
  long conexiones = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &conexiones);
  r.nueva = conexiones > 0;
  r.detalle = error;
  if (o.local && o.local->fallo) r.fallo = o.local->fallo;
  // Nothing of this round may stay on the handle; only what ending the
  // connection needs is set again, so that its QUIT waits a bounded time.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, segundos);
  return r;
}

void Ftp::fallar(const Resultado& r) const {
  if (r.fallo) std::rethrow_exception(r.fallo);
  const Replica* u = r.ultima();
  if (es_de_respuesta(r.rc)) {
    if (u && u->codigo >= 400) throw ErrorFtp(u->codigo, u->texto);
    if (r.rc != CURLE_PARTIAL_FILE)
      throw ErrorFtp(0, r.detalle.empty() ? curl_easy_strerror(r.rc) : r.detalle);
  }
  std::string detalle = r.detalle.empty() ? curl_easy_strerror(r.rc) : r.detalle;
  while (!detalle.empty() && (detalle.back() == '.' || detalle.back() == ' ')) detalle.pop_back();
  if (r.rc == CURLE_OPERATION_TIMEDOUT)
    throw ErrorRed(r.rc, "Se ha agotado el tiempo de espera con " + servidor_ + " (" + detalle + ").");
  throw ErrorRed(r.rc, "Error de conexión con " + servidor_ + ": " + detalle + ".");
}

void Ftp::_conectar() {
  if (h_) {
    Resultado r = ejecutar(Orden({"NOOP"}));
    if (r.ok()) {
      // libcurl may have replaced a connection it found closed.
      if (r.nueva && !r.respuestas.empty()) bienvenida_ = r.respuestas.front().texto;
      return;
    }
    cerrar();
  }
  try {
    if (servidor_.empty()) throw std::runtime_error("falta el nombre o la dirección del servidor");
    if (servidor_.find_first_of(std::string_view(" /\\@?#\r\n\t\0", 11)) != std::string::npos)
      throw std::runtime_error("el nombre del servidor \"" + para_mensaje(servidor_) +
                               "\" no es válido");
    if (tiene_salto(texto(cfg_, "usuario")) || tiene_salto(texto(cfg_, "clave")))
      throw std::runtime_error("el usuario o la contraseña contienen un salto de línea");
    if (tiene_control(base_))
      throw std::runtime_error("la carpeta \"" + para_mensaje(base_) + "\" no es válida");
    puerto_ = leer_puerto(cfg_);
    iniciar_curl();
    h_ = curl_easy_init();
    if (!h_) throw std::runtime_error("no se ha podido iniciar el cliente FTP");
    Resultado r = ejecutar(Orden({"NOOP"}));
    if (!r.ok() && !pide_cuenta_ && r.rc == CURLE_LOGIN_DENIED && r.ultima() &&
        r.ultima()->codigo == 332) {
      // The server wants an account after the password: log in once more
      // and give it an empty one.
      pide_cuenta_ = true;
      curl_easy_cleanup(h_);
      h_ = curl_easy_init();
      if (!h_) throw std::runtime_error("no se ha podido iniciar el cliente FTP");
      r = ejecutar(Orden({"NOOP"}));
    }
    if (!r.ok()) fallar(r);
    bienvenida_ = r.respuestas.empty() ? std::string() : r.respuestas.front().texto;
  } catch (const std::exception& e) {
    if (h_) curl_easy_cleanup(h_);
    h_ = nullptr;
    throw ErrorDestino("No se ha podido conectar al FTP: " + std::string(e.what()), true);
  }
}

void Ftp::_mkdirs(const std::string& carpeta) {
  if (carpeta.empty() || carpeta == "/" || creadas_.count(carpeta)) return;
  _conectar();
  std::vector<std::string> caminos;
  std::string camino;
  std::size_t i = 0;
  while (i <= carpeta.size()) {
    std::size_t f = carpeta.find('/', i);
    if (f == std::string::npos) f = carpeta.size();
    if (f > i) {
      camino += "/" + carpeta.substr(i, f - i);
      if (!creadas_.count(camino)) caminos.push_back(camino);
    }
    i = f + 1;
  }
  Orden o;
  for (const auto& c : caminos) o.comandos.push_back("*MKD " + c);
  if (o.comandos.empty()) return;
  Resultado r = ejecutar(o);
  // Refusals are ignored; only a failure of the connection itself stops here,
  // and then the folders count as not tried.
  if (!r.ok()) fallar(r);
  creadas_.insert(caminos.begin(), caminos.end());
}

std::string Ftp::probar() {
  _conectar();
  _mkdirs(base_);
  Resultado r = ejecutar(Orden({"CWD " + base_}));
  if (!r.ok()) fallar(r);
  return "Conectado a " + servidor_ + ". Carpeta " + base_ + " lista. " +
         texto_utf8(bienvenida_, 80);
}

void Ftp::_subir(const fs::path& local, const std::string& rel, std::optional<double>) {
  const std::string destino = _abs(rel);
  _conectar();
  _mkdirs(destino.substr(0, destino.rfind('/')));

  ExtremoLocal origen;
  origen.fichero.abrir_lectura(local);

  const std::string temporal = destino + ".tresol-tmp";
  Orden stor;
  stor.tipo = Orden::Tipo::subida;
  stor.ruta = temporal;
  stor.local = &origen;
  stor.tamano = origen.fichero.tamano();
  Resultado r = ejecutar(stor);
  origen.fichero.cerrar();
  if (!r.ok()) fallar(r);

  // The new copy takes the old one's place in one rename; only a server that
  // will not rename over a file gets the old object deleted first.
  r = ejecutar(Orden({"RNFR " + temporal, "RNTO " + destino}));
  if (r.ok()) return;
  const auto& v = r.respuestas;
  const bool rnto_rechazado = r.rc == CURLE_QUOTE_ERROR && v.size() >= 2 &&
                              v[v.size() - 2].codigo == 350 && v.back().codigo >= 400;
  if (rnto_rechazado) {
    r = ejecutar(Orden({"*DELE " + destino, "RNFR " + temporal, "RNTO " + destino}));
    if (r.ok()) return;
  }
  fallar(r);
}

void Ftp::_descargar(const std::string& rel, const fs::path& local) {
  const std::string objeto = _abs(rel);
  _conectar();
  ExtremoLocal copia;
  copia.fichero.abrir_escritura(local);
  Orden retr;
  retr.tipo = Orden::Tipo::bajada;
  retr.ruta = objeto;
  retr.local = &copia;
  Resultado r = ejecutar(retr);
  if (!r.ok()) fallar(r);
  copia.fichero.cerrar();
}

void Ftp::_borrar(const std::string& rel) {
  const std::string objeto = _abs(rel);
  _conectar();
  Resultado r = ejecutar(Orden({"DELE " + objeto}));
  if (r.ok()) return;
  // Servers answer 550 for a missing file, with varying texts.
  if (r.rc == CURLE_QUOTE_ERROR && r.ultima() && r.ultima()->codigo >= 500) return;
  fallar(r);
}

void Ftp::cerrar() {
  if (!h_) return;
  // Sends QUIT and closes; a connection already gone is simply closed.
  curl_easy_cleanup(h_);
  h_ = nullptr;
}

}  // namespace tresol::destinos
