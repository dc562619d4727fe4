/*
 * Checks the https client, _abrir, against real servers on this machine, and then its error texts
 * and encoders without any server. The Https suite shares three servers: one with a valid
 * certificate, one whose certificate names another host, and one speaking plain http. Most checks
 * send a request to /eco and compare the JSON description that comes back with what was asked. The
 * test CA is global state, so SetUp installs it before each test and the suite's teardown clears
 * it.
 */
#include "destinos/https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "comun/comun.h"
#include "comun/tls.h"

namespace tresol::destinos {
namespace {

namespace fs = std::filesystem;
using pruebas::CarpetaTemporal;
using pruebas::Proceso;

// One instance of tests/peers/servidor_https.py.
struct Servidor {
  int puerto = 0;
  std::unique_ptr<Proceso> proceso;

  // A null `cert` starts the server on plain http. The constructor returns only once the port
  // answers and throws otherwise, so a built Servidor can take requests straight away.
  Servidor(const fs::path& carpeta, const std::string& nombre,
           const pruebas::CertificadoTls* cert) {
    puerto = pruebas::puerto_libre();
    std::vector<std::string> argv{pruebas::PYTHON_DEBIAN,
                                  pruebas::ruta_unix(pruebas::carpeta_peers() / "servidor_https.py"),
                                  "--puerto", std::to_string(puerto)};
    if (cert) argv.insert(argv.end(), {"--cert", pruebas::ruta_unix(cert->cert), "--clave", pruebas::ruta_unix(cert->clave)});
    proceso = std::make_unique<Proceso>(argv, carpeta / (nombre + ".log"));
    if (!pruebas::esperar_puerto(puerto)) throw std::runtime_error("el servidor no arranca");
  }
};

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves `bueno` null when a peer is absent; SetUp tests that pointer to tell whether the
    // suite can run.
    if (!pruebas::hay_openssl() || !fs::exists(pruebas::PYTHON_DEBIAN)) return;
    carpeta = new CarpetaTemporal();
    auto& ca = pruebas::autoridad_pruebas();
    const auto propio = ca.emitir("https");
    const auto ajeno = ca.emitir("ajeno", {"otro.example"});
    bueno = new Servidor(carpeta->ruta(), "bueno", &propio);
    otro_nombre = new Servidor(carpeta->ruta(), "ajeno", &ajeno);
    plano = new Servidor(carpeta->ruta(), "plano", nullptr);
  }
  static void TearDownTestSuite() {
    // Servers go before the folder their logs are in. Deleting null pointers is harmless, which
    // covers the case where set-up returned early.
    delete bueno;
    delete otro_nombre;
    delete plano;
    delete carpeta;
    bueno = otro_nombre = plano = nullptr;
    carpeta = nullptr;
    ca_de_pruebas({});
  }
  void SetUp() override {
    if (!bueno) TRESOL_FALTA_PEER("openssl y " + std::string(pruebas::PYTHON_DEBIAN));
    // Repeated for each test because one of them clears the CA midway.
    ca_de_pruebas(pruebas::autoridad_pruebas().ca());
  }

  static std::string url(const std::string& ruta, const Servidor* s = nullptr) {
    return "https://127.0.0.1:" + std::to_string((s ? s : bueno)->puerto) + ruta;
  }
  // The request as the server saw it.
  static Json eco(const Peticion& p) {
    // _abrir throws on an answer outside 2xx, so parsing is reached only with a real echo.
    Respuesta r = _abrir(p, 10);
    return json_leer(r.cuerpo);
  }
  static std::string hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string r;
    // The unsigned char in the loop keeps both indexes within 0..15: byte 0xff gives "ff", where a
    // negative char would index before the table.
    for (unsigned char c : bytes) r += {d[c >> 4], d[c & 15]};
    return r;
  }
  static std::vector<std::string> nombres(const Json& e) {
    std::vector<std::string> n;
    for (const auto& c : e["cabeceras"]) n.push_back(c[0].get<std::string>());
    return n;
  }

  static inline CarpetaTemporal* carpeta = nullptr;
  static inline Servidor* bueno = nullptr;
  static inline Servidor* otro_nombre = nullptr;
  static inline Servidor* plano = nullptr;
};

TEST_F(Https, EnviaExactamenteLasCabecerasDadas) {
  // 3 MiB is large enough for libcurl to add Expect: 100-continue by default over HTTP/1.1, which
  // the exact header list would reveal.
  const std::string grande(3 * 1024 * 1024, 'z');
  struct Caso {
    std::string metodo;
    Cabeceras cabeceras;
    std::string cuerpo;
    std::vector<std::string> esperadas;  // header names on the wire, in order
  };
  // An empty body still needs Content-Length on POST and PUT, but not on GET or DELETE. A caller's
  // own Content-Length must appear once, not next to a second one.
  const Caso casos[] = {
      {"GET", {{"X-Uno", "1"}}, "", {"Host", "X-Uno"}},
      {"DELETE", {}, "", {"Host"}},
      {"HEAD", {{"Authorization", "Bearer t"}}, "", {"Host", "Authorization"}},
      {"POST",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1",
       {"Host", "Content-Type", "Content-Length"}},
      // No Expect and no form Content-Type of libcurl's own on a PUT.
      {"PUT", {}, "abc", {"Host", "Content-Length"}},
      {"PUT", {{"Content-Length", "0"}}, "", {"Host", "Content-Length"}},
      {"PUT", {{"x-ms-blob-type", "BlockBlob"}}, grande, {"Host", "x-ms-blob-type", "Content-Length"}},
      {"PATCH", {{"Content-Type", "application/json"}}, "{}", {"Host", "Content-Type", "Content-Length"}},
      {"POST", {}, "", {"Host", "Content-Length"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.metodo + " " + std::to_string(c.cuerpo.size()));
    Peticion p{c.metodo, url("/eco"), c.cabeceras, c.cuerpo};
    // An answer to HEAD has no body, so there is no echo to parse and the case ends here.
    if (c.metodo == "HEAD") {
      Respuesta r = _abrir(p, 10);
      EXPECT_EQ(r.estado, 200);
      EXPECT_TRUE(r.cuerpo.empty());
      continue;
    }
    const Json e = eco(p);
    EXPECT_EQ(e["metodo"], c.metodo);
    // Comparing whole lists also catches additions such as libcurl's usual Accept, as well as a
    // changed order.
    EXPECT_EQ(nombres(e), c.esperadas);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing the large body, which is over
    // six million hex digits.
    EXPECT_TRUE(e["cuerpo"] == hex(c.cuerpo)) << "el cuerpo no llega tal cual";
    for (const auto& [k, v] : e["cabeceras"].get<std::vector<std::pair<std::string, std::string>>>()) {
      if (k == "Content-Length") {
        EXPECT_EQ(v, std::to_string(c.cuerpo.size()));
      }
    }
  }
}

TEST_F(Https, LaRutaSaleTalCual) {
  const Json e = eco({"GET", url("/eco?a=%3D&b=x/./y/../z")});
  // Escapes and dot segments must reach the server as written, neither decoded nor collapsed.
  EXPECT_EQ(e["ruta"], "/eco?a=%3D&b=x/./y/../z");
}

TEST_F(Https, UnaRespuestaFueraDe2xxEsErrorHttp) {
  struct Caso {
    std::string metodo;
    long codigo;
    std::string razon, cuerpo;
  };
  const Caso casos[] = {
      {"GET", 403, "Forbidden", ""},
      {"GET", 404, "Not Found", "<Error>BlobNotFound</Error>"},
      {"PUT", 308, "Resume Incomplete", ""},  // a 308 to a PUT is not followed
      {"POST", 500, "Internal Server Error", "fallo\xff"},
      {"GET", 302, "Found", ""},  // redirects are not followed unless asked
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.codigo);
    // The wanted answer is described in the query. The body travels as hex so that a byte such as
    // 0xff, which is not valid UTF-8, can be requested: "fallo\xff" becomes 66616c6c6fff.
    const std::string ruta = "/estado?codigo=" + std::to_string(c.codigo) + "&razon=" +
                             cita_mas(c.razon) + "&cuerpo=" + hex(c.cuerpo) +
                             "&cabecera=Range:bytes%3D0-9&cabecera=X-Dos:2";
    try {
      _abrir({c.metodo, url(ruta), {}, c.metodo == "GET" ? "" : "x"}, 10);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "sin error";
    } catch (const ErrorHttp& e) {
      EXPECT_EQ(e.estado(), c.codigo);
      EXPECT_EQ(e.razon(), c.razon);
      // An empty body is still a value; nullopt is kept for a body that could not be read. The
      // assertion must stop the test here, since the next check dereferences it.
      ASSERT_TRUE(e.cuerpo().has_value());
      EXPECT_EQ(*e.cuerpo(), c.cuerpo);
      // Looked up in another case than the one sent, because header names are case-insensitive.
      EXPECT_EQ(cabecera(e.cabeceras(), "range"), "bytes=0-9");
      EXPECT_EQ(cabecera(e.cabeceras(), "X-DOS"), "2");
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.codigo)), std::string::npos);
    }
  }
}

TEST_F(Https, ErrorHttpConCuerpoIlegible) {
  try {
    _abrir({"GET", url("/corte?codigo=503")}, 10);
    FAIL() << "sin error";
  } catch (const ErrorHttp& e) {
    EXPECT_EQ(e.estado(), 503);
    // The status arrived before the body broke off, so the failure is still an ErrorHttp with its
    // code, just without a body.
    EXPECT_FALSE(e.cuerpo().has_value());
    EXPECT_EQ(std::string(_error_http(e, "Azure").what()),
              "Azure: el servidor respondió 503 Fallo.");
  }
  // The thread's connection is still usable afterwards.
  EXPECT_EQ(eco({"GET", url("/eco")})["metodo"], "GET");
}

TEST_F(Https, RedireccionesSoloSiSePiden) {
  Peticion p{"GET", url("/redirige?a=/eco")};
  p.seguir_redirecciones = true;
  EXPECT_EQ(eco(p)["ruta"], "/eco");
  // Never from https down to plain http.
  p.url = url("/redirige?a=" + cita_mas("http://127.0.0.1:" + std::to_string(plano->puerto) + "/eco"));
  try {
    _abrir(p, 10);
    FAIL() << "seguida";
  } catch (const ErrorHttp& e) {
    // A refused redirect surfaces as the 302 itself, not as a network error.
    EXPECT_EQ(e.estado(), 302);
  }
}

TEST_F(Https, CertificadoDeOtroNombreOSinCaDePruebasSeRechaza) {
  try {
    _abrir({"GET", url("/eco", otro_nombre)}, 10);
    FAIL() << "aceptado";
  } catch (const ErrorRed& e) {
    EXPECT_EQ(e.codigo(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos);
  }
  // With no test CA the good server's certificate has no trusted issuer, so the name match no
  // longer helps.
  ca_de_pruebas({});
  try {
    _abrir({"GET", url("/eco")}, 10);
    FAIL() << "aceptado sin la CA de pruebas";
  } catch (const ErrorRed& e) {
    EXPECT_EQ(e.codigo(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
  }
}

TEST_F(Https, HttpSoloHaciaEsteEquipoYSoloHttpOHttps) {
  EXPECT_EQ(eco({"GET", "http://127.0.0.1:" + std::to_string(plano->puerto) + "/eco"})["metodo"],
            "GET");
  // 127.0.0.1.example.com begins like the loopback address but is another host, so comparing only
  // the start of the name would let it through.
  for (std::string u : {"http://example.com/x", "http://10.0.0.1/x", "http://127.0.0.1.example.com/",
                        "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(u);
    EXPECT_THROW(_abrir({"GET", u}, 5), ErrorDestino);
  }
}

TEST_F(Https, ElLimiteEsPorEsperaNoPorTransferencia) {
  // The limit also covers the TLS handshake: leave it room on a loaded machine.
  const auto inicio = std::chrono::steady_clock::now();
  try {
    _abrir({"GET", url("/lento?segundos=12")}, 3);
    FAIL() << "sin error";
  } catch (const ErrorRed& e) {
    EXPECT_TRUE(e.tiempo_agotado()) << e.what();
  }
  // The server stays silent for 12 seconds, so ending in under 10 shows that the client gave up by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
  // Six bytes over about four and a half seconds, with a three-second limit:
  // it keeps moving, so it is not cut.
  EXPECT_EQ(_abrir({"GET", url("/goteo?trozos=6&pausa=0.75")}, 3).cuerpo, "xxxxxx");
}

TEST_F(Https, RedCaidaEsErrorRed) {
  // Nothing listens on a port just found free, so the connection fails.
  const int libre = pruebas::puerto_libre();
  EXPECT_THROW(_abrir({"GET", "https://127.0.0.1:" + std::to_string(libre) + "/"}, 5), ErrorRed);
}

TEST_F(Https, ElReceptorRecibeElCuerpoYSusFallosLlegan) {
  // 20 MiB plus 7 bytes, 20971527 in all, so the transfer does not end on a round block size.
  const std::size_t n = 20 * 1024 * 1024 + 7;
  std::size_t recibidos = 0;
  bool en_orden = true;
  Respuesta r = _abrir({"GET", url("/datos?bytes=" + std::to_string(n))}, 10,
                       [&](std::string_view d) {
                         // Byte i of the stream is i % 256. The counter runs on across calls, so a
                         // lost, repeated or swapped piece shows up wherever the chunks are split.
                         for (char c : d)
                           en_orden &= static_cast<unsigned char>(c) == recibidos++ % 256;
                       });
  EXPECT_EQ(recibidos, n);
  EXPECT_TRUE(en_orden);
  EXPECT_TRUE(r.cuerpo.empty());

  // A request made from a receptor has a connection of its own.
  std::string dentro;
  _abrir({"GET", url("/datos?bytes=10")}, 10, [&](std::string_view) {
    // The receptor can be called more than once per transfer; the guard makes the inner request
    // only until it has an answer.
    if (dentro.empty()) dentro = eco({"GET", url("/eco")})["metodo"];
  });
  EXPECT_EQ(dentro, "GET");

  // Has no base class, so catching it as Propio proves that the receptor's own exception comes
  // out, not a translated one.
  struct Propio {};
  EXPECT_THROW(_abrir({"GET", url("/datos?bytes=100000")}, 10, [](std::string_view) { throw Propio{}; }),
               Propio);
  // An error answer's body never reaches the receptor.
  bool llamado = false;
  EXPECT_THROW(_abrir({"GET", url("/nada")}, 10, [&](std::string_view) { llamado = true; }), ErrorHttp);
  EXPECT_FALSE(llamado);
}

// --- Without a server ------------------------------------------------------------

ErrorHttp error(long codigo, std::string razon, std::optional<std::string> cuerpo) {
  return ErrorHttp(codigo, std::move(razon), {}, std::move(cuerpo));
}

TEST(ErrorHttpADestino, Mensajes) {
  std::string largo;
  // Each ñ takes two bytes, so the expected 400 characters are 800 bytes; a limit counted in bytes
  // would keep only 200 of them.
  for (int i = 0; i < 1000; ++i) largo += "ñ";
  std::string cuatrocientas;
  for (int i = 0; i < 400; ++i) cuatrocientas += "ñ";
  struct Caso {
    ErrorHttp e;
    std::string esperado;
  };
  // Empty, unread and blank bodies add nothing after the status, and a no-break space counts as
  // blank. Surrounding whitespace is trimmed, as with the newline after invalid_grant. The literal
  // "a\xff" "b" is split because b would otherwise be taken as another hex digit.
  const Caso casos[] = {
      {error(403, "Forbidden", ""), "Google Drive: el servidor respondió 403 Forbidden."},
      {error(403, "Forbidden", std::nullopt), "Google Drive: el servidor respondió 403 Forbidden."},
      {error(400, "Bad Request", "{\"error\": \"invalid_grant\"}\n"),
       "Google Drive: el servidor respondió 400 Bad Request. {\"error\": \"invalid_grant\"}"},
      {error(500, "Error", largo), "Google Drive: el servidor respondió 500 Error. " + cuatrocientas},
      {error(500, "Error", "a\xff" "b\xe2\x82"), "Google Drive: el servidor respondió 500 Error. a\uFFFDb\uFFFD"},
      {error(502, "Bad Gateway", " \u00a0"), "Google Drive: el servidor respondió 502 Bad Gateway."},
  };
  for (const auto& c : casos) EXPECT_EQ(std::string(_error_http(c.e, "Google Drive").what()), c.esperado);
  EXPECT_EQ(std::string(error(404, "Not Found", "").what()), "El servidor respondió 404 Not Found.");
}

// Refused credentials, a time-out, throttling and a failing service concern
// the whole destination; a refusal of one request's object does not.
TEST(ErrorHttpADestino, LoQueFallaEsElServicioOElObjeto) {
  for (long s : {401L, 403L, 407L, 408L, 429L, 500L, 502L, 503L, 504L})
    EXPECT_TRUE(_error_http(error(s, "X", ""), "Azure").inalcanzable()) << s;
  for (long s : {400L, 404L, 409L, 411L, 412L, 413L, 416L})
    EXPECT_FALSE(_error_http(error(s, "X", ""), "Azure").inalcanzable()) << s;
  // The free function accepts other exceptions too: a network error counts as unreachable, while a
  // bad path or an unrelated error does not.
  EXPECT_FALSE(inalcanzable(ErrorDestino("La ruta \"..\" no es válida en el destino.")));
  EXPECT_TRUE(inalcanzable(ErrorRed(CURLE_COULDNT_CONNECT, "Error de conexión con h: no.")));
  EXPECT_FALSE(inalcanzable(std::runtime_error("otra cosa")));
}

TEST(TextoUtf8, SustituyeCadaSecuenciaInvalidaYCuentaCaracteres) {
  struct Caso {
    std::string bytes;
    std::size_t limite;
    std::string esperado;
  };
  const std::string R = "\uFFFD";
  // One replacement stands for the longest valid start of a sequence. F0 9F 98 is a good start cut
  // short, so it gives one; ED cannot be followed by A0, so each of the three bytes gives its own.
  // The limit counts characters after replacement: two of "ñññ" are four bytes, and two of three
  // FF bytes are two marks.
  const Caso casos[] = {
      {"año €", std::string::npos, "año €"},
      {"\xe0\x80", std::string::npos, R + R},          // E0 wants A0..BF next
      {"\xf0\x9f\x98", std::string::npos, R},          // one truncated sequence
      {"\xed\xa0\x80", std::string::npos, R + R + R},  // a surrogate
      {"\xc0\xaf", std::string::npos, R + R},          // overlong
      {"\xf4\x90\x80\x80", std::string::npos, R + R + R + R},
      {"a\xc3", std::string::npos, "a" + R},
      {"\xf0\x9f\x98\x80!", std::string::npos, "\xf0\x9f\x98\x80!"},
      {"ñññ", 2, "ññ"},
      {"\xff\xff\xff", 2, R + R},
  };
  for (const auto& c : casos) EXPECT_EQ(texto_utf8(c.bytes, c.limite), c.esperado);
}

TEST(Codificacion, ComoLaDePython) {
  // cita leaves "/" alone unless the second argument, the characters to keep, says otherwise.
  // cita_mas escapes it and writes a space as "+".
  EXPECT_EQ(cita("a b/ñ~*"), "a%20b/%C3%B1~%2A");
  EXPECT_EQ(cita("a/b", ""), "a%2Fb");
  EXPECT_EQ(cita_mas("a b/+=&"), "a+b%2F%2B%3D%26");
  // An empty value keeps its key and equals sign, and pairs stay in the order given.
  EXPECT_EQ(formulario({{"client_secret", ""}, {"scope", "https://x/y openid"}}),
            "client_secret=&scope=https%3A%2F%2Fx%2Fy+openid");
}

}  // namespace
}  // namespace tresol::destinos
