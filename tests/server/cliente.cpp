#include "server/cliente.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tresol::pruebas {

namespace {

std::string minusculas(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string recortar(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

size_t al_cuerpo(char* p, size_t t, size_t n, void* u) {
  static_cast<Recibido*>(u)->cuerpo.append(p, t * n);
  return t * n;
}

size_t a_cabecera(char* p, size_t t, size_t n, void* u) {
  auto* r = static_cast<Recibido*>(u);
  const std::string linea(p, t * n);
  if (linea.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say): start again.
    r->estado = recortar(linea);
    r->cabeceras.clear();
  } else if (const auto dos = linea.find(':'); dos != std::string::npos) {
    r->cabeceras.emplace_back(linea.substr(0, dos), recortar(linea.substr(dos + 1)));
  }
  return t * n;
}

// Read position of a chunked upload. datos is not owned: it must be non-null and outlive
// curl_easy_perform.
struct Lectura {
  const std::string* datos;
  size_t hecho = 0;
};

// With room for 700 in the buffer, 1500 bytes go out as 700, 700 and 100, and the 0 that follows
// tells curl the body has ended.
size_t a_leer(char* p, size_t t, size_t n, void* u) {
  auto* l = static_cast<Lectura*>(u);
  // Small pieces, so that the body really goes in several chunks.
  const size_t k = std::min({t * n, l->datos->size() - l->hecho, size_t{700}});
  std::memcpy(p, l->datos->data() + l->hecho, k);
  l->hecho += k;
  return k;
}

// One complete reply at the start of `b`, taken out of it.
std::optional<Recibido> sacar_respuesta(std::string& b) {
  const auto fin = b.find("\r\n\r\n");
  if (fin == std::string::npos) return std::nullopt;
  Recibido r;
  std::string cabecera = b.substr(0, fin);
  size_t pos = cabecera.find("\r\n");
  r.estado = cabecera.substr(0, pos);
  // In "HTTP/1.1 404 Not Found" the code is the three characters from index 9. A line too short
  // for that leaves codigo at 0.
  if (r.estado.size() > 12) r.codigo = std::stol(r.estado.substr(9, 3));
  while (pos != std::string::npos) {
    const size_t sig = cabecera.find("\r\n", pos + 2);
    // pos is the line break before this header, hence the 2 to step over it; the last header has
    // none after it, since fin cut it off.
    const std::string linea = cabecera.substr(pos + 2, sig == std::string::npos ? std::string::npos : sig - pos - 2);
    if (const auto dos = linea.find(':'); dos != std::string::npos)
      r.cabeceras.emplace_back(linea.substr(0, dos), recortar(linea.substr(dos + 1)));
    pos = sig;
  }
  size_t largo = 0;
  // An interim reply has no body; the next one follows.
  if (r.codigo >= 200)
    if (const auto l = r.cabecera("Content-Length")) largo = std::stoul(*l);
  // With fin at 100 and a body of 20, 124 bytes are needed. Until they are there b is left whole,
  // so the caller can append more and try again.
  if (b.size() < fin + 4 + largo) return std::nullopt;
  r.cuerpo = b.substr(fin + 4, largo);
  b.erase(0, fin + 4 + largo);
  return r;
}

#ifdef _WIN32
using Zocalo = SOCKET;
void cerrar_zocalo(Zocalo s) { ::closesocket(s); }
constexpr int SIN_SENAL = 0;
#else
using Zocalo = int;
void cerrar_zocalo(Zocalo s) { ::close(s); }
// A send to a connection the peer has closed then fails with an error instead of raising SIGPIPE,
// which would end the test process.
constexpr int SIN_SENAL = MSG_NOSIGNAL;
#endif

Zocalo conectar(int puerto) {
#ifdef _WIN32
  static std::once_flag winsock;
  std::call_once(winsock, [] {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  });
  const Zocalo s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  const Zocalo s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Closed by hand: when this throws, the Socket constructor has not finished and its destructor
    // will not run.
    cerrar_zocalo(s);
    throw std::runtime_error("no se pudo conectar");
  }
  return s;
}

}  // namespace

// Names compare without regard to case, as HTTP has it; with a repeated header the first one wins.
std::optional<std::string> Recibido::cabecera(const std::string& nombre) const {
  for (const auto& [n, v] : cabeceras)
    if (minusculas(n) == minusculas(nombre)) return v;
  return std::nullopt;
}

Recibido pedir(int puerto, const Pedido& p) {
  CURL* c = curl_easy_init();
  Recibido r;
  const std::string url = "http://127.0.0.1:" + std::to_string(puerto) + p.ruta;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this curl would resolve "/../" and "/./" before sending, and the server would see
  // another path.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, al_cuerpo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, a_cabecera);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_slist* lista = curl_slist_append(nullptr, "Accept:");
  if (!p.espera_continuar) lista = curl_slist_append(lista, "Expect:");
  Lectura lectura{p.cuerpo ? &*p.cuerpo : nullptr};
  if (p.metodo == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl adds a form content type to a POST by default; a test that wants one gives it in
    // p.cabeceras.
    lista = curl_slist_append(lista, "Content-Type:");
    if (p.troceado) {
      lista = curl_slist_append(lista, "Transfer-Encoding: chunked");
      curl_easy_setopt(c, CURLOPT_READFUNCTION, a_leer);
      curl_easy_setopt(c, CURLOPT_READDATA, &lectura);
    } else {
      const std::string& cuerpo = p.cuerpo ? *p.cuerpo : std::string();
      // The size goes first: COPYPOSTFIELDS copies that many bytes, so zero bytes in the body
      // survive. The copy matters too, as cuerpo may be a temporary that ends with this block.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cuerpo.size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, cuerpo.c_str());
    }
  } else if (p.metodo == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (p.metodo != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  }
  for (const auto& h : p.cabeceras) lista = curl_slist_append(lista, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lista);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.codigo);
  curl_slist_free_all(lista);
  curl_easy_cleanup(c);
  // codigo may already hold a real status here, for instance when the time ran out in the middle
  // of the body.
  if (rc != CURLE_OK) r.estado = std::string("curl: ") + curl_easy_strerror(rc);
  return r;
}

Recibido get(int puerto, const std::string& ruta, std::vector<std::string> cabeceras) {
  Pedido p;
  p.ruta = ruta;
  p.cabeceras = std::move(cabeceras);
  return pedir(puerto, p);
}

Recibido post(int puerto, const std::string& ruta, const std::string& cuerpo, std::vector<std::string> cabeceras) {
  Pedido p;
  p.metodo = "POST";
  p.ruta = ruta;
  p.cuerpo = cuerpo;
  p.cabeceras = std::move(cabeceras);
  p.cabeceras.insert(p.cabeceras.begin(), "X-Tresol: 1");
  return pedir(puerto, p);
}

Socket::Socket(int puerto) : fd_(conectar(puerto)) {}
Socket::~Socket() { cerrar_zocalo(static_cast<Zocalo>(fd_)); }

void Socket::enviar(const std::string& bytes) {
  size_t hecho = 0;
  while (hecho < bytes.size()) {
    const auto n = ::send(static_cast<Zocalo>(fd_), bytes.data() + hecho, static_cast<int>(bytes.size() - hecho),
                          SIN_SENAL);
    if (n <= 0) return;  // the server may close early; the replies tell
    hecho += static_cast<size_t>(n);
  }
}

Conversacion Socket::leer(size_t cuantas, std::chrono::milliseconds espera, bool provisional) {
  Conversacion c;
  const auto fin = std::chrono::steady_clock::now() + espera;
  while (true) {
    // Drained before waiting, so replies left over from an earlier call can come back without
    // touching the socket. More than cuantas are returned if they arrived together.
    while (auto r = sacar_respuesta(pendiente_)) {
      if (r->codigo >= 200) c.respuestas.push_back(std::move(*r));
      else ++c.provisionales;
    }
    if (cuantas > 0 && c.respuestas.size() >= cuantas) return c;
    if (provisional && c.provisionales > 0) return c;
    // Worked out anew on each pass, so espera bounds the whole call and not each wait.
    const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (queda.count() <= 0) return c;
#ifdef _WIN32
    WSAPOLLFD p{static_cast<Zocalo>(fd_), POLLIN, 0};
    if (::WSAPoll(&p, 1, static_cast<int>(queda.count())) <= 0) return c;
#else
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(queda.count())) <= 0) return c;
#endif
    char b[65536];
    const auto n = ::recv(static_cast<Zocalo>(fd_), b, sizeof b, 0);
    if (n <= 0) {
      while (auto r = sacar_respuesta(pendiente_))
        if (r->codigo >= 200) c.respuestas.push_back(std::move(*r));
      c.cerrada = true;
      return c;
    }
    pendiente_.append(b, static_cast<size_t>(n));
  }
}

Conversacion crudo(int puerto, const std::string& bytes, size_t cuantas, std::chrono::milliseconds espera) {
  Socket s(puerto);
  s.enviar(bytes);
  return s.leer(cuantas, espera);
}

}  // namespace tresol::pruebas
