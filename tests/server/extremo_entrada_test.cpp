// Bad input against every route of the real program, for a bounded time:
// random and malformed bodies, headers and query strings. The program must
// stay up, never answer 500 to a client's mistake, and keep its store sound.
#include <gtest/gtest.h>

#include <random>

#include "base/db.h"
#include "base/texto_ruta.h"
#include "cliente.h"
#include "comun/comun.h"
#include "comun/wine.h"
#include "programa.h"

using namespace tresol;
using namespace tresol::pruebas;
namespace fs = std::filesystem;

namespace {

const char* const RUTAS_GET[] = {"estado", "panel", "trabajos", "trabajo", "destinos", "progreso",
                                 "ejecuciones", "ejecucion", "ficheros", "fs", "fs/comprobar", "unidades",
                                 "bd/servidores", "volcados", "actualizacion", "notificaciones", "ajustes",
                                 "novedades", "sugerencias", "no-existe", "", "trabajos/"};
// Left out: the routes that stop the program, open a window, install an
// update or send mail somewhere.
const char* const RUTAS_POST[] = {"trabajos/borrar", "trabajos/ejecutar", "trabajos/activar",
                                  "trabajos/olvidar", "cancelar", "pausar", "destinos/borrar",
                                  "aviso-prueba", "ajustes", "novedades/vistas", "bienvenida",
                                  "trabajos/guardar", "destinos/guardar", "recuperar", "no-existe"};
const char* const CLAVES[] = {"id", "ids", "trabajo", "ruta", "desde", "limite", "minutos", "activo",
                              "tipo", "config", "nombre", "origenes", "destino_id", "q", "todos"};

// All randomness comes from one generator, so a seed replays the same sequence of requests. Each
// draw shifts the ones after it: adding or moving a call to hasta changes what an old seed
// produces.
class Azar {
 public:
  explicit Azar(uint32_t semilla) : g_(semilla) {}
  // Gives 0 to n - 1, so n must not be 0. Used as a condition it sets odds: "if (hasta(6))" holds
  // five times in six.
  size_t hasta(size_t n) { return g_() % n; }
  std::string bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(g_() & 0xFF));
    return s;
  }
  // Joins zero to three pairs without escaping them. One separator in five is doubled, which
  // leaves an empty pair, and one key in six has no "=", as in "id=abc&&limite".
  std::string texto_consulta() {
    static const char* const V[] = {"", "-1", "0", "1", "abc", "99999999999999999999", "1e309", "%00",
                                    "%ff%fe", "%", "%zz", "..%2f..%2fetc", "/", "/proc/self", "1.5",
                                    "[1]", "null", "%C3%B1", "+"};
    std::string s;
    for (size_t i = 0, n = hasta(4); i < n; ++i) {
      if (i) s += hasta(5) ? "&" : "&&";
      s += CLAVES[hasta(std::size(CLAVES))];
      if (hasta(6)) s += std::string("=") + V[hasta(std::size(V))];
    }
    return s;
  }
  // Past depth 2 only the seven scalar cases can be drawn, which ends the recursion: containers
  // nest three deep at most, with up to three children each.
  Json valor(int profundidad = 0) {
    switch (hasta(profundidad > 2 ? 7 : 9)) {
      case 0: return nullptr;
      case 1: return hasta(2) == 1;
      case 2: return static_cast<int64_t>(g_()) - (1LL << 31);
      case 3: return INT64_MAX;
      case 4: return -1.5e300;
      case 5: return std::string("../") + std::to_string(hasta(100));
      case 6: return "";
      case 7: {
        Json a = Json::array();
        for (size_t i = 0, n = hasta(4); i < n; ++i) a.push_back(valor(profundidad + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (size_t i = 0, n = hasta(4); i < n; ++i) o[CLAVES[hasta(std::size(CLAVES))]] = valor(profundidad + 1);
        return o;
      }
    }
  }
  // Two draws in six give a well-formed object, so route code past the parser is reached too. The
  // other four give raw bytes, cut JSON, unclosed brackets and a string that isn't UTF-8.
  std::string cuerpo() {
    switch (hasta(6)) {
      case 0: return bytes(hasta(64));
      case 1: {
        std::string s = valor().dump();
        // The + 1 lets the cut fall at the very end, so the whole value can go out too; a cut at 0
        // gives an empty body.
        return s.substr(0, hasta(s.size() + 1));  // cut short
      }
      case 2: return std::string(hasta(3000) + 1, '[');
      case 3: return "\"\xff\xfe\"";
      default: {
        Json o = Json::object();
        for (size_t i = 0, n = hasta(4); i < n; ++i) o[CLAVES[hasta(std::size(CLAVES))]] = valor();
        return o.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    }
  }

 private:
  std::mt19937 g_;
};

// Tells whether a raw query value, not percent-decoded, is a whole number: spaces around it, at
// most one sign, then 1 to 18 digits. "-1" passes; "", "1.5", "%00" and a lone "+" don't.
bool es_entero(const std::string& v) {
  size_t i = v.find_first_not_of(' ');
  if (i == std::string::npos) return false;
  if (v[i] == '+' || v[i] == '-') ++i;
  const size_t fin = v.find_last_not_of(' ');
  if (i > fin) return false;
  for (; i <= fin; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  // Both ends count, so a difference below 18 means at most 18 digits, which fits in int64_t. A
  // 20-digit value gives 19 and fails.
  return fin - v.find_first_not_of(" +-") < 18;
}

// The program's own rules answer 500 to a few mistakes of a client: a GET
// whose whole-number parameter is not a number, a body that is JSON but not
// an object, a value of another kind where a whole number or a list goes, and "activar" or
// "olvidar" without an id or with a null one. Anything else that answers 500 is a fault.
bool quinientos_previsto(const Pedido& pd) {
  const size_t q = pd.ruta.find('?');
  if (pd.metodo == "GET") {
    if (q == std::string::npos) return false;
    std::string consulta = pd.ruta.substr(q + 1);
    size_t inicio = 0;
    // The <= allows a last pass with an empty pair after a trailing "&" or for an empty query. Its
    // key is "", which matches nothing. When no "&" is left, fin + 1 goes past the end and stops
    // the loop.
    while (inicio <= consulta.size()) {
      size_t fin = consulta.find('&', inicio);
      if (fin == std::string::npos) fin = consulta.size();
      const std::string par = consulta.substr(inicio, fin - inicio);
      const size_t igual = par.find('=');
      const std::string clave = par.substr(0, igual);
      // A key without "=" reads as an empty value, which es_entero refuses, so "?id" counts as a
      // mistake just like "?id=abc".
      const std::string valor = igual == std::string::npos ? "" : par.substr(igual + 1);
      static const char* const ENTERAS[] = {"id", "trabajo", "desde", "limite"};
      for (const char* c : ENTERAS)
        if (clave == c && !es_entero(valor)) return true;
      inicio = fin + 1;
    }
    return false;
  }
  const std::string texto = pd.cuerpo.value_or("");
  const Json d = texto.empty() ? Json::object() : Json::parse(texto, nullptr, false);
  if (d.is_discarded()) return false;
  if (!d.is_object()) return true;
  const std::string ruta = pd.ruta.substr(0, q);
  // A required id that is missing or null is a 500 by the route's own rule.
  if ((ruta == "/api/trabajos/activar" || ruta == "/api/trabajos/olvidar") &&
      (!d.contains("id") || d["id"].is_null()))
    return true;
  if (ruta == "/api/trabajos/ejecutar" && d.contains("ids") && !d["ids"].is_array()) return true;
  // Only lists and objects at the top level excuse a 500 here. A scalar of the wrong kind, such as
  // {"id": "../5"}, doesn't, so for that the answer must stay below 500.
  for (const auto& [clave, valor] : d.items())
    if (valor.is_structured()) return true;
  return false;
}

TEST(ExtremoEntrada, DatosMalosEnTodasLasRutas) {
  EntornoPrograma e;
  e.guardar_trabajo_local("T", e.carpeta() / "nada", e.carpeta() / "destino");
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();

  // The seed is new on each run and the trace prints it with a failure, so it can be put here to
  // replay the sequence. The clock decides how far the sequence gets.
  const uint32_t semilla = std::random_device{}();
  SCOPED_TRACE("semilla " + std::to_string(semilla));
  Azar azar(semilla);
  int pedidos = 0;
  // Wine answers some routes (the drives, the suggestions) far more slowly.
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(pruebas::bajo_wine() ? 30 : 4);
  while (std::chrono::steady_clock::now() < fin) {
    ++pedidos;
    Pedido pd;
    const size_t forma = azar.hasta(10);
    if (forma == 0) {
      // Raw bytes: a broken request line, headers or chunked body.
      static const char* const CRUDOS[] = {
          "GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
          "POST /api/cancelar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tresol: 1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
          "GET /api/estado HTTP/9.9\r\n\r\n", "\r\n\r\n", "GET\r\n\r\n",
          "POST /api/trabajos/ejecutar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tresol: 1\r\nContent-Length: 10\r\n\r\n{",
          "GET /api/fs?ruta=%2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
      std::string b = azar.hasta(2) ? CRUDOS[azar.hasta(std::size(CRUDOS))] : azar.bytes(azar.hasta(200));
      const auto c = crudo(puerto, b, 1, std::chrono::milliseconds(500));
      // The connection may end without an answer: an empty list passes, and only the answers that
      // came are checked. No 500 is excused here.
      for (const auto& r : c.respuestas) EXPECT_LT(r.codigo, 500) << b;
      continue;
    }
    const bool es_post = azar.hasta(2);
    const std::string ruta =
        es_post ? RUTAS_POST[azar.hasta(std::size(RUTAS_POST))] : RUTAS_GET[azar.hasta(std::size(RUTAS_GET))];
    pd.metodo = es_post ? "POST" : "GET";
    pd.ruta = "/api/" + ruta;
    if (azar.hasta(3)) pd.ruta += "?" + azar.texto_consulta();
    if (es_post) {
      pd.cuerpo = azar.cuerpo();
      if (azar.hasta(8)) pd.cabeceras.push_back("X-Tresol: 1");
      if (azar.hasta(3) == 0) pd.cabeceras.push_back("Content-Type: text/plain");
    }
    // These three are drawn separately, each one time in ten, so a request can carry several at
    // once. The last one's value is up to 4999 bytes long.
    if (azar.hasta(10) == 0) pd.cabeceras.push_back("Host: otro.example");
    if (azar.hasta(10) == 0) pd.cabeceras.push_back("Sec-Fetch-Site: cross-site");
    if (azar.hasta(10) == 0) pd.cabeceras.push_back("X-Basura: " + std::string(azar.hasta(5000), 'x'));
    const Recibido r = pedir(puerto, pd);
    // Code 0 stands for no answer. It is checked before the excuse below, so a request that may
    // get a 500 still has to get something, and the test stops at the first silence.
    ASSERT_NE(r.codigo, 0) << "el programa no contesta a " << pd.metodo << " " << pd.ruta << " "
                           << pd.cuerpo.value_or("") << p.errores();
    if (r.codigo == 500 && quinientos_previsto(pd)) continue;
    EXPECT_LT(r.codigo, 500) << pd.metodo << " " << pd.ruta << " " << pd.cuerpo.value_or("") << " -> "
                             << r.cuerpo;
    // Stops after an unexpected 500 so the log doesn't fill with repeats, but only once past 20
    // requests, or the count check after the loop would fail as well.
    if (r.codigo >= 500 && ::testing::Test::HasFailure() && pedidos > 20) break;
  }
  EXPECT_GT(pedidos, 20);

  // Still up and whole: it answers, and shuts down cleanly.
  EXPECT_EQ(get(puerto, "/api/estado").codigo, 200);
  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0) << p.errores();
  // The store is opened only after the process has ended, so these checks read what it left on
  // disk once it can no longer write.
  base::Almacen a(e.datos() / "tresol.db");
  EXPECT_EQ(a.fila("PRAGMA integrity_check")->begin().value(), "ok");
  EXPECT_TRUE(a.filas("SELECT id FROM ejecuciones WHERE estado='en_curso'").empty());
}

// Every route that changes something, the ones that stop the program or
// reach outside included: a body nested past any sense is refused before the
// route runs, and the program stays up.
TEST(ExtremoEntrada, UnCuerpoAnidadoSinFinNoTumbaNingunaRuta) {
  EntornoPrograma e;
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();
  // "apagar" goes first: if its route ran, the program would stop and the requests after it would
  // fail.
  const char* const rutas[] = {"apagar", "trabajos/guardar", "trabajos/borrar", "trabajos/ejecutar",
                               "trabajos/activar", "trabajos/olvidar", "cancelar", "pausar",
                               "destinos/guardar", "destinos/borrar", "destinos/probar", "destinos/google",
                               "ajustes", "correo/probar", "actualizacion/instalar", "bd/probar",
                               "recuperar", "abrir", "aviso-prueba", "bienvenida", "novedades/vistas"};
  // The brackets match, so the JSON is well formed and only its depth, 100000 lists inside an
  // object, gives a reason to refuse it.
  const std::string profundo = std::string(100000, '[') + std::string(100000, ']');
  for (const char* ruta : rutas) {
    SCOPED_TRACE(ruta);
    const Recibido r = post(puerto, std::string("/api/") + ruta, "{\"smtp_servidor\": " + profundo + "}");
    ASSERT_EQ(r.codigo, 400) << p.errores();
    EXPECT_EQ(r.json(), (Json{{"error", "Petición no válida."}}));
  }
  EXPECT_EQ(get(puerto, "/api/estado").codigo, 200);
  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0) << p.errores();
}

// A path is a C string for the system: "/home/ana\0" would stand for
// "/home/ana". Every path field of every form refuses it, and nothing is
// stored.
TEST(ExtremoEntrada, UnaRutaConUnNuloSeRechaza) {
  EntornoPrograma e;
  const fs::path origen = e.carpeta() / "origen";
  fs::create_directories(origen);
  const int64_t tid = e.guardar_trabajo_local("T", origen, e.carpeta() / "destino");
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();
  const std::string carpeta = base::texto_de(origen);
  const Json trabajo = {{"nombre", "Nuevo"}, {"origenes", {carpeta}}, {"destino_id", 1}};
  // j is a copy, so "trabajo" stays clean for the valid request near the end. Writing through a
  // pointer creates a missing member such as carpeta_destino and replaces an existing one such as
  // the first source.
  const auto con = [](Json j, const Json::json_pointer& donde, const Json& valor) {
    j[donde] = valor;
    return j;
  };
  // campo is the form's outer field that the error has to name: for a bad path inside config it is
  // "config", not "ruta".
  struct Caso {
    const char* ruta;
    Json cuerpo;
    const char* campo;
  };
  // The length is needed: without it the constructor would stop at the NUL and give an empty
  // string, and the cases below would send clean paths.
  const std::string nulo("\0", 1);
  const Caso casos[] = {
      {"trabajos/guardar", con(trabajo, "/origenes/0"_json_pointer, carpeta + nulo), "origenes"},
      {"trabajos/guardar", con(trabajo, "/origenes/0"_json_pointer, carpeta + nulo + "/x"), "origenes"},
      {"trabajos/guardar", con(trabajo, "/carpeta_destino"_json_pointer, "copia" + nulo), "carpeta_destino"},
      {"trabajos/guardar", con(trabajo, "/exclusiones"_json_pointer, {"*.tmp" + nulo}), "exclusiones"},
      {"destinos/guardar", {{"tipo", "local"}, {"config", {{"ruta", carpeta + nulo}}}}, "config"},
      {"destinos/guardar", {{"tipo", "ftp"}, {"config", {{"servidor", "h"}, {"carpeta", "c" + nulo}}}}, "config"},
      {"destinos/probar", {{"tipo", "local"}, {"config", {{"ruta", carpeta + nulo}}}}, "config"},
      {"recuperar", {{"trabajo_id", tid}, {"carpeta", carpeta + nulo}}, "carpeta"},
      {"abrir", {{"ruta", carpeta + nulo}}, "ruta"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.ruta) + " " + c.campo);
    const Recibido r = post(puerto, std::string("/api/") + c.ruta, c.cuerpo.dump());
    EXPECT_EQ(r.codigo, 400) << r.cuerpo;
    const std::string error = r.json().value("error", "");
    // Looking for the quoted field name tells this refusal from a 400 given for some other reason.
    EXPECT_NE(error.find(std::string("«") + c.campo + "»"), std::string::npos) << error;
  }
  // These counts come before the valid form is sent, since that one adds a second job.
  EXPECT_EQ(get(puerto, "/api/trabajos").json().size(), 1u);
  EXPECT_EQ(get(puerto, "/api/destinos").json()["destinos"].size(), 1u);
  // The same form without the NUL is taken.
  EXPECT_EQ(post(puerto, "/api/trabajos/guardar", trabajo.dump()).codigo, 200);
  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0) << p.errores();
}

}  // namespace
