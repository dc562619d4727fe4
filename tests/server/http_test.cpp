/*
 * Tests the HTTP server over real connections: a Servidor listens on a free port in a thread of
 * its own while the tests talk to it from outside. Ordinary requests go through the curl-based
 * helpers, and raw sockets are used where the exact bytes, the order of replies or the closing of
 * the connection matter. The Http fixture supplies small test routes and a folder of interface
 * files; Arrancado starts servers with other options to test stopping, time-outs and signals. In
 * both, the server has to be serving before a test begins, and it is stopped and its thread joined
 * before the object goes away.
 */
#include "server/http.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/db.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/wine.h"
#include "server/cliente.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tresol;
using namespace tresol::server;
using tresol::pruebas::Conversacion;
using tresol::pruebas::crudo;
using tresol::pruebas::Pedido;
using tresol::pruebas::Recibido;

namespace {

const Json PROHIBIDO = {{"error", "Prohibido"}};
const Json NO_ENCONTRADO = {{"error", "No encontrado"}};
const Json NO_VALIDA = {{"error", "Petición no válida."}};

// Standard error as the server threads write it, kept for the test.
class CapturaErrores {
 public:
  // Replaces the buffer of std::cerr for the whole process; the destructor must put the old one
  // back before buf_ disappears.
  CapturaErrores() : anterior_(std::cerr.rdbuf(&buf_)) {}
  ~CapturaErrores() { std::cerr.rdbuf(anterior_); }
  // Returns a copy made under the lock, since server threads may be writing at the same time.
  std::string texto() {
    std::lock_guard l(buf_.mutex);
    return buf_.texto;
  }

 private:
  // Overrides both ways a stream hands over text, single characters and runs. The lock covers one
  // call, so the string stays whole although pieces from two threads may interleave.
  struct Buf : std::streambuf {
    std::mutex mutex;
    std::string texto;
    int_type overflow(int_type c) override {
      std::lock_guard l(mutex);
      if (c != traits_type::eof()) texto += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard l(mutex);
      texto.append(s, static_cast<size_t>(n));
      return n;
    }
  } buf_;
  // Declared after buf_, so the buffer is already built when the constructor installs it and saves
  // the previous one here.
  std::streambuf* anterior_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT": A upper case, a lower case, 9 a digit.
bool es_fecha_http(const std::string& s) {
  // Checks the shape alone: "Xyz, 99 Abc 9999 99:99:99 GMT" passes too. Characters that are not A,
  // a or 9 in the pattern must match exactly, which covers the commas, colons and GMT.
  const std::string forma = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  if (s.size() != forma.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char f = forma[i], c = s[i];
    // The casts are needed because the cctype functions are undefined for negative char values,
    // which non-ASCII bytes can be.
    const bool ok = f == 'A' ? std::isupper(static_cast<unsigned char>(c)) != 0
                    : f == 'a' ? std::islower(static_cast<unsigned char>(c)) != 0
                    : f == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                               : c == f;
    if (!ok) return false;
  }
  return true;
}

// What the failing route throws, by name.
[[noreturn]] void lanzar(const std::string& tipo) {
  if (tipo == "api") throw ErrorApi("No existe.", 404);
  if (tipo == "api400") throw ErrorApi("Elige el destino.");
  if (tipo == "ejecucion") throw std::runtime_error("El correo no ha salido.");
  if (tipo == "valor") throw std::invalid_argument("Esa copia no existe.");
  if (tipo == "rango") throw std::out_of_range("Número fuera de rango.");
  // For this type and the next, what() adds the system's own wording to the text given, so the
  // test does not fix the full message.
  if (tipo == "sistema") throw std::system_error(EACCES, std::generic_category(), "Sin permiso");
  if (tipo == "ficheros") throw fs::filesystem_error("No se puede leer", std::make_error_code(std::errc::io_error));
  if (tipo == "almacen") throw base::ErrorSQLite(5, "database is locked");
  // Asking an array for a key makes the JSON library throw an exception of its own.
  if (tipo == "json") (void)Json::array().at("clave");
  if (tipo == "logica") throw std::logic_error("fallo del programa");
  // Not a std::exception, so there is no message to pass on. Any name not listed above, such as
  // "otro", ends here.
  throw 7;
}

// A server on a free port with test routes and an interface folder reached
// through a link (as in the build tree), with a sibling folder beside it.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Links need a privilege there: the folder itself, and no links in it.
    const fs::path real = t / "instalado" / "static";
#else
    const fs::path real = t / "fuentes" / "static";
#endif
    pruebas::escribir(real / "index.html", "<h1>Tresol</h1>");
    pruebas::escribir(real / "estilo.css", "body{}");
    pruebas::escribir(real / "app.js", "let a=1;");
    // The length is given because the content has two NUL bytes at the end, where a plain C string
    // would stop. The ten bytes are checked again when the file is served.
    pruebas::escribir(real / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    pruebas::escribir(real / "dibujo.svg", "<svg/>");
    pruebas::escribir(real / "foto.webp", "RIFF");
    // An upper-case extension, to check that types are found without regard to case.
    pruebas::escribir(real / "GRANDE.PNG", "png");
    pruebas::escribir(real / "datos.xyz", "xyz");
    pruebas::escribir(real / "sub" / "pagina.html", "<p>sub</p>");
#ifdef _WIN32
    secreto = pruebas::escribir(t / "instalado" / "static2" / "secreto.txt", "SECRETO");
#else
    fs::create_directories(t / "instalado");
    fs::create_directory_symlink(real, t / "instalado" / "static");
    // The sibling's name begins with the interface folder's name, so comparing paths as plain text
    // prefixes would wrongly take static2 as being inside static.
    secreto = pruebas::escribir(t / "instalado" / "static2" / "secreto.txt", "SECRETO");
    // A second copy beside the real folder, because ".." taken after resolving the link leads to
    // fuentes and not to instalado.
    pruebas::escribir(t / "fuentes" / "static2" / "secreto.txt", "SECRETO");
    // Two links that lead out of the folder, which must give 404, and below them one that stays
    // inside, which must be served.
    fs::create_symlink(secreto, real / "fuera.txt");
    fs::create_directory_symlink(t / "instalado" / "static2", real / "carpeta_fuera");
    fs::create_symlink(real / "estilo.css", real / "dentro.css");
#endif

    auto m = std::make_shared<Manejador>(t / "instalado" / "static");
    m->get("eco", [](const Consulta& q) { return Json{{"q", q}}; });
    m->get("falla", [](const Consulta&) -> Json { throw std::invalid_argument("El valor «abc» no es un número."); });
    m->get("no_existe", [](const Consulta&) -> Json { throw ErrorApi("No existe.", 404); });
    m->post("eco", [](const Json& d) { return Json{{"d", d}}; });
    m->post("lanza", [](const Json& d) -> Json { lanzar(d.at("tipo").get<std::string>()); });
    // A meeting point: the handler counts its arrival and waits until esperadas_ requests are
    // inside at once. If the server handled them one by one, the first would wait 20 seconds and
    // answer false.
    m->post("espera", [this](const Json&) {
      std::unique_lock l(mutex_);
      ++llegadas_;
      llegada_.notify_all();
      const bool todas = llegada_.wait_for(l, 20s, [&] { return llegadas_ >= esperadas_; });
      return Json{{"todas", todas}};
    });
    m->pagina("/oauth/google", [](const Consulta& q) {
      return respuesta(200, "<p>" + (q.count("state") ? q.at("state") : std::string()) + "</p>",
                       "text/html; charset=utf-8");
    });
    OpcionesServidor o = opciones();
    // Port 0 lets the system choose a free one; the real number is known once the server is built.
    servidor = std::make_unique<Servidor>(m, 0, o);
    puerto = servidor->puerto();
    hilo = std::thread([this] { servidor->servir(); });
    // Waits at most 400 times 5 ms, about two seconds, for the loop to start, so that no test
    // connects too early.
    for (int i = 0; i < 400 && !servidor->sirviendo(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(servidor->sirviendo());
  }

  // The order matters: stopping lets servir() return, the join waits for that, and only then may
  // the server the thread was using be destroyed.
  void TearDown() override {
    servidor->detener();
    if (hilo.joinable()) hilo.join();
    servidor.reset();
  }

  // A short wait keeps the test of an incomplete body quick, and a limit of 65536 bytes makes
  // oversized bodies cheap to build. It is called from SetUp, not a constructor, so a derived
  // fixture can override it.
  virtual OpcionesServidor opciones() {
    OpcionesServidor o;
    o.espera_cuerpo = 400ms;
    o.limite_cuerpo = 64 * 1024;
    return o;
  }

  // A raw request with a good Host; `resto` holds further header lines.
  std::string bruto(const std::string& linea, const std::string& resto = "", const std::string& cuerpo = "") {
    // Further header lines must each bring their own line ending, as the blank line that closes
    // the headers is added right after them. No Content-Length is added: a caller that sends a
    // body announces it itself.
    return linea + "\r\nHost: 127.0.0.1:" + std::to_string(puerto) + "\r\n" + resto + "\r\n" + cuerpo;
  }

  pruebas::CarpetaTemporal t;
  fs::path secreto;
  std::unique_ptr<Servidor> servidor;
  std::thread hilo;
  int puerto = 0;
  // Guards llegadas_ and, in the waiting route, the reading of esperadas_; a test sets the latter
  // before sending its requests.
  std::mutex mutex_;
  std::condition_variable llegada_;
  int llegadas_ = 0;
  int esperadas_ = 0;
};

TEST_F(Http, SoloSeAtiendeAlHostLocalConOSinPuerto) {
  struct Caso {
    const char* host;  // header line for curl ("Host:" leaves it out)
    bool pasa;
  };
  // Port 8795 is not the one this server listens on, so the port in the header is not compared.
  // The name must match whole, in any case: "127.0.0.1.ejemplo.com" fails despite its beginning.
  // In curl, "Host;" sends the header with an empty value.
  const Caso casos[] = {
      {"Host: 127.0.0.1", true},           {"Host: 127.0.0.1:8795", true},
      {"Host: LOCALHOST:8795", true},      {"Host: localhost", true},
      {"Host: 127.0.0.1.ejemplo.com", false}, {"Host: ejemplo.com", false},
      {"Host: 127.0.0.2", false},          {"Host: [::1]:8795", false},
      {"Host: [::1]", false},              {"Host:", false},
      {"Host;", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.host);
    for (const char* ruta : {"/api/eco", "/", "/oauth/google?state=x"}) {
      SCOPED_TRACE(ruta);
      const Recibido r = pruebas::get(puerto, ruta, {c.host});
      if (c.pasa) {
        EXPECT_EQ(r.codigo, 200);
      } else {
        EXPECT_EQ(r.codigo, 403);
        EXPECT_EQ(r.json(), PROHIBIDO);
      }
    }
    const Recibido r = pruebas::post(puerto, "/api/eco", "{}", {c.host});
    EXPECT_EQ(r.codigo, c.pasa ? 200 : 403);
  }
}

TEST_F(Http, UnPostSinXTresolSeRechazaSinLeerSuCuerpo) {
  Pedido p;
  p.metodo = "POST";
  p.ruta = "/api/eco";
  p.cuerpo = "{}";
  EXPECT_EQ(pruebas::pedir(puerto, p).codigo, 403);
  // With a semicolon curl sends the header empty, which counts as not having it. Below, any value
  // that is not blank is enough, and the name may be in lower case.
  p.cabeceras = {"X-Tresol;"};
  EXPECT_EQ(pruebas::pedir(puerto, p).json(), PROHIBIDO);
  p.cabeceras = {"x-tresol: cualquier cosa"};
  EXPECT_EQ(pruebas::pedir(puerto, p).json(), (Json{{"d", Json::object()}}));

  const Conversacion blancos = crudo(puerto, bruto("POST /api/eco HTTP/1.1", "X-Tresol:   \r\n"), 1);
  ASSERT_EQ(blancos.respuestas.size(), 1u);
  EXPECT_EQ(blancos.respuestas[0].codigo, 403);

  // The unread body holds a request of its own: it must never be answered.
  const std::string oculto = bruto("GET /api/eco?oculto=1 HTTP/1.1");
  // The length announced is correct, so if the connection stayed open with the body unread, those
  // bytes would be parsed as the next request. Hence one reply, "Connection: close" and a closed
  // socket.
  const Conversacion c = crudo(
      puerto, bruto("POST /api/eco HTTP/1.1", "Content-Length: " + std::to_string(oculto.size()) + "\r\n", oculto));
  ASSERT_EQ(c.respuestas.size(), 1u);
  EXPECT_EQ(c.respuestas[0].codigo, 403);
  EXPECT_EQ(c.respuestas[0].cabecera("Connection"), "close");
  EXPECT_TRUE(c.cerrada);
}

TEST_F(Http, LosCuerposSonObjetosJsonEnUtf8) {
  struct Caso {
    std::string cuerpo;
    int codigo;
    Json respuesta;
  };
  // The invalid ones cover a stray byte, a surrogate encoded as UTF-8 (ED A0 80), a byte order
  // mark, valid JSON that is not an object, and text after the object. An empty body counts as an
  // empty object.
  const Caso casos[] = {
      {"", 200, {{"d", Json::object()}}},
      {R"({"a": "ñ", "n": [1, 2.5]})", 200, {{"d", {{"a", "ñ"}, {"n", {1, 2.5}}}}}},
      {"{", 400, NO_VALIDA},
      {"{\"a\": \"\xff\"}", 400, NO_VALIDA},
      {"{\"a\": \"\xed\xa0\x80\"}", 400, NO_VALIDA},
      {"\xef\xbb\xbf{}", 400, NO_VALIDA},
      {"[1, 2]", 400, NO_VALIDA},
      {"42", 400, NO_VALIDA},
      {"{} {}", 400, NO_VALIDA},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    const Recibido r = pruebas::post(puerto, "/api/eco", c.cuerpo);
    EXPECT_EQ(r.codigo, c.codigo);
    EXPECT_EQ(r.json(), c.respuesta);
  }
  // No Content-Length at all: an empty body.
  const Conversacion sin = crudo(puerto, bruto("POST /api/eco HTTP/1.1", "X-Tresol: 1\r\nConnection: close\r\n"));
  ASSERT_EQ(sin.respuestas.size(), 1u);
  EXPECT_EQ(sin.respuestas[0].json(), (Json{{"d", Json::object()}}));

  // The body is read before the route is looked for.
  EXPECT_EQ(pruebas::post(puerto, "/api/nada", "{}").json(), NO_ENCONTRADO);
  // The same missing route gives 400 here instead of 404, because the broken JSON is noticed
  // first.
  EXPECT_EQ(pruebas::post(puerto, "/api/nada", "{").json(), NO_VALIDA);
  for (const char* fuera : {"/otra", "/api", "/"}) {
    const Recibido r = pruebas::post(puerto, fuera, "{}");
    EXPECT_EQ(r.codigo, 404) << fuera;
    EXPECT_EQ(r.json(), NO_ENCONTRADO) << fuera;
  }
}

TEST_F(Http, UnCuerpoAnidadoSinFinSeRechazaSinCaer) {
  // Builds nested text: two levels of "[" and "]" give "[[1]]".
  const auto anidado = [](size_t niveles, const std::string& abre, const std::string& cierra) {
    std::string s;
    for (size_t i = 0; i < niveles; ++i) s += abre;
    s += "1";
    for (size_t i = 0; i < niveles; ++i) s += cierra;
    return s;
  };
  struct Caso {
    std::string cuerpo;
    int codigo;
  };
  // The first body is 6 + 60001 + 1 = 60008 bytes, under the limit of 65536, so it is refused for
  // its depth and not its size. Refusing 600 levels and accepting 100 places the allowed depth
  // between the two, and the 5000 brackets inside a string do not count as levels.
  const Caso casos[] = {
      // Within this server's 64 KiB body limit.
      {"{\"a\": " + anidado(30000, "[", "]") + "}", 400},
      {"{\"a\": " + anidado(5000, "{\"b\": ", "}") + "}", 400},
      {"{\"a\": " + anidado(600, "[", "]") + "}", 400},
      // Deep but reasonable, and brackets inside texts, are fine.
      {"{\"a\": " + anidado(100, "[", "]") + "}", 200},
      {"{\"a\": \"" + std::string(5000, '[') + "\"}", 200},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo.substr(0, 20) + " (" + std::to_string(c.cuerpo.size()) + " bytes)");
    const Recibido r = pruebas::post(puerto, "/api/eco", c.cuerpo);
    EXPECT_EQ(r.codigo, c.codigo);
    if (c.codigo == 400) {
      EXPECT_EQ(r.json(), NO_VALIDA);
    }
  }
  // The server must still answer: a parser that ran out of stack would have taken the whole
  // process down.
  EXPECT_EQ(pruebas::get(puerto, "/api/eco").codigo, 200);
}

TEST_F(Http, UnTextoConUnCaracterNuloSeRechaza) {
  // Every path of every form reaches the system as a C string: the part
  // before a NUL would be taken for the whole.
  struct Caso {
    const char* cuerpo;
    const char* campo;
  };
  // The error names the top-level field even if the NUL lies deeper: {"config": {"ruta": ...}} is
  // reported as "config". When the name itself holds the NUL, it is shown as a question mark.
  const Caso casos[] = {
      {R"({"origenes": ["/home/ana\u0000"]})", "origenes"},
      {R"({"carpeta": "/tmp/x\u0000y"})", "carpeta"},
      {R"({"config": {"ruta": "\u0000"}})", "config"},
      {R"({"ruta": "a\u0000", "que": "x"})", "ruta"},
      {R"({"a\u0000": 1})", "a?"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cuerpo);
    const Recibido r = pruebas::post(puerto, "/api/eco", c.cuerpo);
    EXPECT_EQ(r.codigo, 400);
    const std::string error = r.json().value("error", "");
    EXPECT_NE(error.find(std::string("«") + c.campo + "»"), std::string::npos) << error;
    EXPECT_NE(error.find("carácter nulo"), std::string::npos) << error;
  }
  EXPECT_EQ(pruebas::post(puerto, "/api/eco", R"({"ruta": "/tmp/x"})").codigo, 200);
}

TEST_F(Http, LongitudesMalasOGrandesSeRechazanYCierran) {
  const Json longitud = {{"error", "La longitud del cuerpo (Content-Length) no es un número entero."}};
  // "5, 6" is a list of two lengths, which cannot be read as one whole number.
  for (const char* valor : {"abc", "-5", "1.5", "5, 6"}) {
    SCOPED_TRACE(valor);
    const Conversacion c =
        crudo(puerto, bruto("POST /api/eco HTTP/1.1", std::string("X-Tresol: 1\r\nContent-Length: ") + valor + "\r\n"));
    ASSERT_EQ(c.respuestas.size(), 1u);
    EXPECT_EQ(c.respuestas[0].codigo, 400);
    EXPECT_EQ(c.respuestas[0].json(), longitud);
    // Without a usable length there is no telling where the next request would begin, so the
    // connection cannot be kept.
    EXPECT_TRUE(c.cerrada);
  }
  // Blanks around the digits are fine.
  const Conversacion blancos =
      crudo(puerto, bruto("POST /api/eco HTTP/1.1", "X-Tresol: 1\r\nContent-Length:   7  \r\n", R"({"a":1})"), 1);
  ASSERT_EQ(blancos.respuestas.size(), 1u);
  EXPECT_EQ(blancos.respuestas[0].json(), (Json{{"d", {{"a", 1}}}}));

  // Past the limit: refused from the header alone, before the body comes.
  const Json grande = {{"error", "La petición es demasiado grande."}};
  // One byte over 65536, with no body sent. A server that waited for the body would run into its
  // 400 ms limit and give no reply, as UnCuerpoQueNoLlegaEntero shows.
  const Conversacion c = crudo(puerto, bruto("POST /api/eco HTTP/1.1", "X-Tresol: 1\r\nContent-Length: 65537\r\n"));
  ASSERT_EQ(c.respuestas.size(), 1u);
  EXPECT_EQ(c.respuestas[0].codigo, 413);
  EXPECT_EQ(c.respuestas[0].json(), grande);
  EXPECT_TRUE(c.cerrada);
  // Exactly at the limit passes.
  std::string justo = R"({"a": ")" + std::string(64 * 1024 - 10, 'x') + "\"}";
  EXPECT_EQ(pruebas::post(puerto, "/api/eco", justo).codigo, 200);

  // Chunks: read as sent, and limited the same way.
  Pedido p;
  p.metodo = "POST";
  p.ruta = "/api/eco";
  p.cabeceras = {"X-Tresol: 1"};
  p.troceado = true;
  p.cuerpo = R"({"ids": [)" + std::string(2000, ' ') + "3, 5]}";
  const Recibido troceado = pruebas::pedir(puerto, p);
  EXPECT_EQ(troceado.codigo, 200);
  EXPECT_EQ(troceado.json(), (Json{{"d", {{"ids", {3, 5}}}}}));
  // 70 * 1024 is 71680 characters, past the limit. A chunked body announces no total, so the
  // excess can be noticed only while reading.
  p.cuerpo = R"({"a": ")" + std::string(70 * 1024, 'x') + "\"}";
  const Recibido demasiado = pruebas::pedir(puerto, p);
  // Status 0 means that curl got no reply at all.
  if (pruebas::bajo_wine() && demasiado.codigo == 0) {
    // Wine, with the machine loaded, now and then breaks the client's sending once
    // the server has answered and stopped reading; the body is still refused.
    EXPECT_EQ(demasiado.estado, "curl: Failed sending data to the peer");
    return;
  }
  EXPECT_EQ(demasiado.codigo, 413) << demasiado.estado;
  EXPECT_EQ(demasiado.json(), grande);
}

TEST_F(Http, LaSeguridadSeJuzgaAntesQueLaLongitud) {
  const std::string local = "Host: 127.0.0.1:" + std::to_string(puerto) + "\r\n";
  const std::string ajeno = "Host: ejemplo.com\r\n";
  struct Caso {
    const char* nombre;
    std::string peticion;
    int estado;
  };
  // Each request also has a bad length, so the status shows which check won: 403 if Host or
  // X-Tresol fails, 400 once both are in order. Some put the length before the other headers, so
  // the server must not answer it until it has seen them all.
  const Caso casos[] = {
      {"POST de otro Host", "POST /api/eco HTTP/1.1\r\n" + ajeno + "X-Tresol: 1\r\nContent-Length: abc\r\n\r\n", 403},
      {"POST de otro Host dicho tras la longitud",
       "POST /api/eco HTTP/1.1\r\nContent-Length: -5\r\nX-Tresol: 1\r\n" + ajeno + "\r\n", 403},
      {"POST sin Host", "POST /api/eco HTTP/1.1\r\nX-Tresol: 1\r\nContent-Length: 1.5\r\n\r\n", 403},
      {"POST sin X-Tresol", "POST /api/eco HTTP/1.1\r\n" + local + "Content-Length: abc\r\n\r\n", 403},
      {"POST con X-Tresol vacío tras la longitud",
       "POST /api/eco HTTP/1.1\r\n" + local + "Content-Length: 5, 6\r\nX-Tresol:  \r\n\r\n", 403},
      {"GET de otro Host", "GET /api/eco HTTP/1.1\r\nContent-Length: x\r\n" + ajeno + "\r\n", 403},
      {"POST permitido", "POST /api/eco HTTP/1.1\r\nContent-Length: abc\r\n" + local + "X-Tresol: 1\r\n\r\n", 400},
      {"GET permitido", "GET /api/eco HTTP/1.1\r\n" + local + "Content-Length: x\r\n\r\n", 400},
  };
  const Json longitud = {{"error", "La longitud del cuerpo (Content-Length) no es un número entero."}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const Conversacion r = crudo(puerto, c.peticion);
    ASSERT_EQ(r.respuestas.size(), 1u);
    EXPECT_EQ(r.respuestas[0].codigo, c.estado);
    EXPECT_EQ(r.respuestas[0].json(), c.estado == 403 ? PROHIBIDO : longitud);
    EXPECT_TRUE(r.cerrada);
  }
}

TEST_F(Http, UnCuerpoQueNoLlegaEntero) {
  // Announced 50 bytes, sent 3: the wait ends and the connection closes.
  const Conversacion c = crudo(puerto, bruto("POST /api/eco HTTP/1.1", "X-Tresol: 1\r\nContent-Length: 50\r\n", "{\"a"));
  EXPECT_TRUE(c.respuestas.empty());
  EXPECT_TRUE(c.cerrada);
}

TEST_F(Http, ContinuarSeContestaAntesDelCuerpo) {
  pruebas::Socket s(puerto);
  s.enviar(bruto("POST /api/eco HTTP/1.1", "X-Tresol: 1\r\nContent-Length: 8\r\nExpect: 100-continue\r\n"));
  // Reads just the interim reply, before a single byte of the body has been sent; a server that
  // waited for the body first would leave both sides waiting. Interim replies are counted apart
  // from the final ones.
  const Conversacion interina = s.leer(0, 10s, true);
  EXPECT_EQ(interina.provisionales, 1u);
  EXPECT_TRUE(interina.respuestas.empty());
  // Seven bytes of JSON and a blank make up the 8 announced.
  s.enviar(R"({"b":2})" " ");
  const Conversacion c = s.leer(1);
  ASSERT_EQ(c.respuestas.size(), 1u);
  EXPECT_EQ(c.respuestas[0].json(), (Json{{"d", {{"b", 2}}}}));

  // And with curl's own behaviour for a larger body.
  Pedido p;
  p.metodo = "POST";
  p.ruta = "/api/eco";
  p.cabeceras = {"X-Tresol: 1"};
  p.espera_continuar = true;
  p.cuerpo = R"({"a": ")" + std::string(5000, 'y') + "\"}";
  EXPECT_EQ(pruebas::pedir(puerto, p).codigo, 200);
}

TEST_F(Http, CadaFalloDaSuEstadoYSuTexto) {
  // Installed before the first request, so that what the failing routes print can be checked.
  CapturaErrores errores;
  struct CasoGet {
    const char* ruta;
    int codigo;
    Json cuerpo;
  };
  // The same kind of exception is treated differently by method: std::invalid_argument from a GET
  // route gives 500 and is printed, while from a POST it gives 400 and is not.
  const CasoGet gets[] = {
      {"/api/no_existe", 404, {{"error", "No existe."}}},
      {"/api/falla", 500, {{"error", "El valor «abc» no es un número."}}},
      {"/api/", 404, NO_ENCONTRADO},
      {"/api/nada", 404, NO_ENCONTRADO},
      {"/api/ec%6f", 404, NO_ENCONTRADO},  // the path is not decoded
  };
  for (const auto& c : gets) {
    const Recibido r = pruebas::get(puerto, c.ruta);
    EXPECT_EQ(r.codigo, c.codigo) << c.ruta;
    EXPECT_EQ(r.json(), c.cuerpo) << c.ruta;
  }
  EXPECT_NE(errores.texto().find("El valor «abc» no es un número."), std::string::npos);

  struct CasoPost {
    const char* tipo;
    int codigo;
    const char* texto;
    bool impreso;
  };
  // Runtime errors and invalid arguments count as messages for the user and give 400; storage,
  // library and logic errors give 500 and are also printed. ErrorApi brings its own status, 400
  // unless another is given. A null texto leaves the wording unchecked because part of it comes
  // from the system or a library.
  const CasoPost posts[] = {
      {"api", 404, "No existe.", false},
      {"api400", 400, "Elige el destino.", false},
      {"ejecucion", 400, "El correo no ha salido.", false},
      {"valor", 400, "Esa copia no existe.", false},
      {"rango", 400, "Número fuera de rango.", false},
      {"sistema", 400, nullptr, false},
      {"ficheros", 400, nullptr, false},
      {"almacen", 500, "database is locked", true},
      {"json", 500, nullptr, true},
      {"logica", 500, "fallo del programa", true},
      {"otro", 500, "Error interno.", true},
  };
  for (const auto& c : posts) {
    SCOPED_TRACE(c.tipo);
    // Growth of the captured text during this one request shows whether it was printed. The check
    // relies on the server writing the message before it sends the reply.
    const size_t antes = errores.texto().size();
    const Recibido r = pruebas::post(puerto, "/api/lanza", Json{{"tipo", c.tipo}}.dump());
    EXPECT_EQ(r.codigo, c.codigo);
    const Json j = r.json();
    ASSERT_TRUE(j.contains("error"));
    EXPECT_EQ(j.size(), 1u);
    if (c.texto) {
      EXPECT_EQ(j["error"], c.texto);
    }
    EXPECT_EQ(errores.texto().size() > antes, c.impreso);
  }
}

TEST_F(Http, TodaRespuestaLlevaLasCabecerasEnSuOrden) {
  // One reply of each kind: JSON, refusals, errors, a file, a page and a rejected body. The checks
  // after the loop pick them by position, 0, 6 and 7, so new cases belong at the end.
  std::vector<Recibido> rs = {
      pruebas::get(puerto, "/api/eco?x=%C3%B1"),
      pruebas::get(puerto, "/api/eco", {"Host: otro"}),
      pruebas::get(puerto, "/api/nada"),
      pruebas::get(puerto, "/api/falla"),
      pruebas::get(puerto, "/no-hay"),
      pruebas::get(puerto, "/estilo.css"),
      pruebas::get(puerto, "/oauth/google?state=%C3%B1"),
      pruebas::post(puerto, "/api/eco", "{"),
  };
  for (const auto& r : rs) {
    SCOPED_TRACE(r.estado);
    std::vector<std::string> nombres;
    for (const auto& [n, v] : r.cabeceras) nombres.push_back(n);
    // Comparing the whole list fixes the order and also rules out any extra header.
    EXPECT_EQ(nombres, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                                 "X-Content-Type-Options", "X-Frame-Options",
                                                 "Content-Security-Policy"}));
    EXPECT_EQ(r.cabecera("Server").value_or("").rfind("Tresol", 0), 0u);
    EXPECT_TRUE(es_fecha_http(r.cabecera("Date").value_or(""))) << r.cabecera("Date").value_or("");
    // The length counts bytes, not characters, since cuerpo holds the raw UTF-8.
    EXPECT_EQ(r.cabecera("Content-Length"), std::to_string(r.cuerpo.size()));
    EXPECT_EQ(r.cabecera("Cache-Control"), "no-store");
    EXPECT_EQ(r.cabecera("X-Content-Type-Options"), "nosniff");
    // No other site may show the interface inside a frame of its own.
    EXPECT_EQ(r.cabecera("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.cabecera("Content-Security-Policy"), "frame-ancestors 'none'");
  }
  // Non-ASCII goes as itself; "ñ" is two bytes of the length.
  EXPECT_EQ(rs[0].cuerpo, "{\"q\": {\"x\": \"ñ\"}}");
  EXPECT_EQ(rs[7].cuerpo, "{\"error\": \"Petición no válida.\"}");
  EXPECT_EQ(rs[0].cabecera("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rs[6].cabecera("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rs[6].cuerpo, "<p>ñ</p>");
}

TEST_F(Http, OtrosMetodosNoSeAdmitenNiDanPermisos) {
  for (const char* metodo : {"HEAD", "PUT", "OPTIONS", "DELETE", "PATCH"}) {
    SCOPED_TRACE(metodo);
    Pedido p;
    p.metodo = metodo;
    p.ruta = "/api/eco";
    // These are the headers of a browser's preflight. A page on another site needs it approved
    // before it can send X-Tresol, so a reply with no Access-Control header keeps such pages from
    // posting.
    p.cabeceras = {"Origin: https://ejemplo.com", "Access-Control-Request-Method: POST",
                   "Access-Control-Request-Headers: x-tresol", "X-Tresol: 1"};
    const Recibido r = pruebas::pedir(puerto, p);
    EXPECT_EQ(r.codigo, 501);
    for (const auto& [n, v] : r.cabeceras) EXPECT_NE(n.rfind("Access-Control", 0), 0u) << n;
    // HEAD must carry no body, yet its length states what the body would have measured.
    if (std::string(metodo) == "HEAD") {
      EXPECT_TRUE(r.cuerpo.empty());
      EXPECT_NE(r.cabecera("Content-Length"), "0");
    }
  }
  // No CORS header on an ordinary answer either.
  const Recibido r = pruebas::get(puerto, "/api/eco", {"Origin: https://ejemplo.com"});
  EXPECT_EQ(r.codigo, 200);
  for (const auto& [n, v] : r.cabeceras) EXPECT_NE(n.rfind("Access-Control", 0), 0u) << n;
}

TEST_F(Http, FicherosDeLaInterfazConSuTipo) {
  struct Caso {
    const char* ruta;
    const char* tipo;
    const char* cuerpo;
  };
  // The query is ignored, repeated slashes count as one, and ".." is allowed as long as the path
  // stays inside the folder. An unknown extension is served as plain bytes. The null body marks
  // the PNG, whose NUL bytes do not fit a C string comparison.
  const Caso casos[] = {
      {"/", "text/html; charset=utf-8", "<h1>Tresol</h1>"},
      {"/?x=1", "text/html; charset=utf-8", "<h1>Tresol</h1>"},
      {"/index.html", "text/html; charset=utf-8", "<h1>Tresol</h1>"},
      {"/estilo.css", "text/css; charset=utf-8", "body{}"},
      {"/app.js", "application/javascript; charset=utf-8", "let a=1;"},
      {"/logo.png", "image/png", nullptr},
      {"/dibujo.svg", "image/svg+xml; charset=utf-8", "<svg/>"},
      {"/foto.webp", "image/webp", "RIFF"},
      {"/GRANDE.PNG", "image/png", "png"},
      {"/datos.xyz", "application/octet-stream", "xyz"},
      {"/sub/pagina.html", "text/html; charset=utf-8", "<p>sub</p>"},
      {"//sub//pagina.html", "text/html; charset=utf-8", "<p>sub</p>"},
      {"/sub/../estilo.css", "text/css; charset=utf-8", "body{}"},
#ifndef _WIN32
      {"/dentro.css", "text/css; charset=utf-8", "body{}"},
#endif
  };
  for (const auto& c : casos) {
    const Recibido r = pruebas::get(puerto, c.ruta);
    EXPECT_EQ(r.codigo, 200) << c.ruta;
    EXPECT_EQ(r.cabecera("Content-Type"), c.tipo) << c.ruta;
    if (c.cuerpo) {
      EXPECT_EQ(r.cuerpo, c.cuerpo) << c.ruta;
    }
  }
  EXPECT_EQ(pruebas::get(puerto, "/logo.png").cuerpo, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  // Without the slash it is not the API: the plain 404.
  const Recibido api = pruebas::get(puerto, "/api");
  EXPECT_EQ(api.codigo, 404);
  EXPECT_EQ(api.cuerpo, "No encontrado");
  EXPECT_EQ(api.cabecera("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Http, NingunaRutaSaleDeLaCarpetaDeLaInterfaz) {
  const std::string absoluto = base::texto_de(secreto);
  // Ways out tried here: "..", its percent-encoded form, backslashes, absolute paths and links.
  // Folders and missing files are in the list too, and must give the very same answer, so a reply
  // does not reveal whether something exists outside. On Windows the links are not created, and
  // their paths simply do not exist.
  const std::string intentos[] = {
      "/../static2/secreto.txt",
      "/sub/../../static2/secreto.txt",
      "/./../static2/secreto.txt",
      "/%2e%2e/static2/secreto.txt",
      "/..%2fstatic2%2fsecreto.txt",
      "/..\\static2\\secreto.txt",
      "/sub\\..\\..\\static2\\secreto.txt",
      "/" + absoluto,
      "//" + absoluto,
      "/../../../../../../../../../.." + absoluto,
      "/fuera.txt",
      "/carpeta_fuera/secreto.txt",
      "/sub",
      "/sub/",
      "/no-existe.html",
  };
  for (const auto& ruta : intentos) {
    SCOPED_TRACE(ruta);
    // Sent raw because curl would tidy up the ".." before sending, and the server would never see
    // it.
    const Conversacion c = crudo(puerto, bruto("GET " + ruta + " HTTP/1.1", "Connection: close\r\n"));
    ASSERT_EQ(c.respuestas.size(), 1u);
    EXPECT_EQ(c.respuestas[0].codigo, 404);
    EXPECT_EQ(c.respuestas[0].cuerpo, "No encontrado");
  }
}

TEST_F(Http, LaConsultaSeDecodificaCampoACampo) {
  const Recibido r = pruebas::get(puerto, "/api/eco?a=1&a=2&b=&c&d=x+y&e=%C3%B1&f=%FF&g=%zz&h=%4&=v&i=a%3Db&&j=%E2%82");
  EXPECT_EQ(r.codigo, 200);
  // Of a repeated name the first value stays, and fields with no value, b and c, are dropped. The
  // text is split before decoding, so "i=a%3Db" gives "a=b". Broken escapes such as "%zz" and "%4"
  // stay as written, and bytes that are not valid UTF-8 become U+FFFD, one for the cut-off
  // sequence in j. A field with an empty name is kept.
  EXPECT_EQ(r.json()["q"], (Json{{"", "v"},
                                 {"a", "1"},
                                 {"d", "x y"},
                                 {"e", "ñ"},
                                 {"f", "\xEF\xBF\xBD"},
                                 {"g", "%zz"},
                                 {"h", "%4"},
                                 {"i", "a=b"},
                                 {"j", "\xEF\xBF\xBD"}}));
}

TEST_F(Http, LaApiNoContestaALasPaginasDeOtrosSitios) {
  struct Caso {
    const char* ruta;
    const char* sitio;
    int codigo;
  };
  // GET requests to the API need no X-Tresol, so this browser header is what tells other sites
  // apart; requests without it pass, as the other tests show. The return page has to accept
  // "cross-site", since that is how a browser arrives when redirected from another site.
  const Caso casos[] = {
      {"/api/eco", "cross-site", 403},  {"/api/eco", "same-site", 403},
      {"/api/eco", "same-origin", 200}, {"/api/eco", "none", 200},
      {"/", "cross-site", 200},         {"/oauth/google?state=s", "cross-site", 200},
  };
  for (const auto& c : casos) {
    const Recibido r = pruebas::get(puerto, c.ruta, {std::string("Sec-Fetch-Site: ") + c.sitio});
    EXPECT_EQ(r.codigo, c.codigo) << c.ruta << " " << c.sitio;
  }
  EXPECT_EQ(pruebas::get(puerto, "/api/eco", {"Sec-Fetch-Site: cross-site"}).json(), PROHIBIDO);
}

TEST_F(Http, CadaConexionTieneSuHilo) {
  constexpr int n = 16;
  // Set before any request leaves, so that no handler can find the old value and return early.
  esperadas_ = n;
  std::vector<std::future<Recibido>> rs;
  // The async policy is essential: deferred calls would run one at a time inside get() and the
  // sixteen would never meet in the handler.
  for (int i = 0; i < n; ++i)
    rs.push_back(std::async(std::launch::async, [this] { return pruebas::post(puerto, "/api/espera", "{}"); }));
  for (auto& f : rs) {
    const Recibido r = f.get();
    EXPECT_EQ(r.codigo, 200);
    EXPECT_EQ(r.json(), (Json{{"todas", true}}));
  }
}

TEST_F(Http, UnaConexionSirveUnaPeticionTrasOtra) {
  // Two requests in one write: two replies, in order, on the same connection.
  pruebas::Socket s(puerto);
  // The blank after the JSON is part of the 8 bytes announced. The body must be consumed to
  // exactly that length, or the third request would start in the wrong place.
  s.enviar(bruto("GET /api/eco?n=1 HTTP/1.1") + bruto("POST /api/eco HTTP/1.1", "X-Tresol: 1\r\nContent-Length: 8\r\n",
                                                       R"({"n":2})" " ") +
           bruto("GET /estilo.css HTTP/1.1"));
  const Conversacion c = s.leer(3);
  ASSERT_EQ(c.respuestas.size(), 3u);
  EXPECT_EQ(c.respuestas[0].json(), (Json{{"q", {{"n", "1"}}}}));
  EXPECT_EQ(c.respuestas[1].json(), (Json{{"d", {{"n", 2}}}}));
  EXPECT_EQ(c.respuestas[2].cuerpo, "body{}");
  // The connection stays open by default, and the next request uses the same socket.
  EXPECT_FALSE(c.cerrada);
  // A client that asks to close gets its reply and the close.
  s.enviar(bruto("GET /api/eco HTTP/1.1", "Connection: close\r\n"));
  const Conversacion fin = s.leer(0);
  ASSERT_EQ(fin.respuestas.size(), 1u);
  EXPECT_TRUE(fin.cerrada);
}

TEST_F(Http, PeticionesIlegiblesDan400YCierran) {
  // A line that is not a request, a header without a colon, and a path of 70 KiB. The first has no
  // Host either and still gets 400 and not 403: a request that cannot be parsed never reaches that
  // check.
  for (const std::string& bytes : std::vector<std::string>{
           "ESTO NO ES HTTP\r\n\r\n", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSin dos puntos\r\n\r\n",
                                  "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}) {
    const Conversacion c = crudo(puerto, bytes);
    ASSERT_EQ(c.respuestas.size(), 1u);
    EXPECT_EQ(c.respuestas[0].codigo, 400);
    EXPECT_EQ(c.respuestas[0].json(), NO_VALIDA);
    EXPECT_TRUE(c.cerrada);
  }
}

// Servers with their own options, started and stopped by the test.
struct Arrancado {
  // The folder is meant not to exist, since these tests need a reply but not its content. The
  // thread starts in the body, when the members are already built.
  explicit Arrancado(OpcionesServidor o = {}, int puerto = 0)
      : servidor(std::make_shared<Manejador>(fs::temp_directory_path() / "no-hay-interfaz"), puerto, o) {
    hilo = std::thread([this] { servidor.servir(); });
    for (int i = 0; i < 400 && !servidor.sirviendo(); ++i) std::this_thread::sleep_for(5ms);
  }
  // The join is conditional because some tests have already joined the thread themselves; a
  // repeated detener() does no harm.
  ~Arrancado() {
    servidor.detener();
    if (hilo.joinable()) hilo.join();
  }
  // Waits (bounded) until no connection thread runs.
  bool sin_conexiones() {
    // A client sees the close slightly before the connection's thread has finished, so the count
    // is polled, for up to about ten seconds.
    for (int i = 0; i < 1000 && servidor.conexiones() > 0; ++i) std::this_thread::sleep_for(10ms);
    return servidor.conexiones() == 0;
  }
  Servidor servidor;
  std::thread hilo;
};

TEST(Servidor, DetenerTerminaElBucleYLasConexiones) {
  OpcionesServidor o;
  o.espera_peticion = 60s;  // the stop, not the time-out, must close it
  Arrancado a(o);
  ASSERT_TRUE(a.servidor.sirviendo());
  pruebas::Socket s(a.servidor.puerto());
  s.enviar("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Having read a reply proves that the connection was accepted and has its thread; without it,
  // the count checked next could still be 0.
  ASSERT_EQ(s.leer(1).respuestas.size(), 1u);
  ASSERT_EQ(a.servidor.conexiones(), 1u);

  auto parada = std::async(std::launch::async, [&] { a.servidor.detener(); });
  // Stopping must not wait for the idle connection, whose own limit is a minute; ten seconds tells
  // the two apart.
  ASSERT_EQ(parada.wait_for(10s), std::future_status::ready);
  a.hilo.join();
  EXPECT_FALSE(a.servidor.sirviendo());
  // The client, which never asked to close, finds its connection ended by the stop.
  EXPECT_TRUE(s.leer(0).cerrada);
  EXPECT_TRUE(a.sin_conexiones());
  // Later calls return at once, and serving again does nothing.
  a.servidor.detener();
  a.servidor.servir();
}

// Each connection ends on its own thread while the next is accepted: nothing of
// one may outlive what it needs (a socket its context, on Windows above all).
TEST(Servidor, MuchasConexionesSeguidasSeAtiendenTodas) {
  Arrancado a;
  for (int i = 0; i < 300; ++i) {
    pruebas::Socket s(a.servidor.puerto());
    s.enviar("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const Conversacion c = s.leer(1);
    // Stops at the first connection without a reply and gives its number, since the failure may
    // depend on timing.
    ASSERT_EQ(c.respuestas.size(), 1u) << "conexión " << i;
  }
  EXPECT_TRUE(a.sin_conexiones());
}

TEST(Servidor, UnaConexionCalladaSeCierraAlCaboDeSuEspera) {
  OpcionesServidor o;
  o.espera_peticion = 300ms;
  Arrancado a(o);
  pruebas::Socket s(a.servidor.puerto());
  // The client sends nothing. It would wait up to ten seconds, far more than the server's 300 ms,
  // so the close has to come from the server.
  const Conversacion c = s.leer(0, 10s);
  EXPECT_TRUE(c.respuestas.empty());
  EXPECT_TRUE(c.cerrada);
  EXPECT_TRUE(a.sin_conexiones());
}

TEST(Servidor, UnPuertoOcupadoNoSePuedeTomar) {
  Arrancado a;
  auto m = std::make_shared<Manejador>(fs::temp_directory_path());
  // The port is taken in the constructor, so the failure appears there and servir() is never
  // reached.
  EXPECT_THROW(Servidor(m, a.servidor.puerto()), std::system_error);
}

TEST(Servidor, ConSenalesUnaInterrupcionTerminaElBucle) {
  OpcionesServidor o;
  o.senales = true;
  Arrancado a(o);
  // The signal must not be sent before the server is running with its handling in place: by
  // default it would end the whole test process.
  ASSERT_TRUE(a.servidor.sirviendo());
#ifdef _WIN32
  // Ctrl+Break to every process of this console: the handler takes it.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    // No signal will come in this case, so the server is stopped by hand; the join would otherwise
    // wait forever.
    a.servidor.detener();
    a.hilo.join();
    GTEST_SKIP() << "sin consola a la que enviar Ctrl+Break";
  }
#else
  ::kill(::getpid(), SIGTERM);
#endif
  // Nobody calls detener() on this path, so the join returns only if the signal itself ended the
  // loop.
  a.hilo.join();
  EXPECT_FALSE(a.servidor.sirviendo());
}

}  // namespace
