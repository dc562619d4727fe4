/*
 * Tests the Google Drive destination against a fake Google, through the shared conformance suite
 * and through tests of its tokens, folder searches, uploads, downloads and deletions. Each test
 * prepares accounts, items or faults in the fake, calls the destination, and then looks at the
 * logged requests and the stored items. Reading the log with registro() empties it, so a read
 * whose result is dropped marks where the observed requests begin. Folder ids are remembered per
 * destination id and account and shared between objects, so tests take a new id unless sharing is
 * what they check.
 */
#include "destinos/google_drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sistema.h"
#include "comun/comun.h"
#include "destinos/conformidad.h"
#include "destinos/google_falso.h"

namespace tresol::destinos {
namespace {

namespace fs = std::filesystem;
using pruebas::cabecera_de;
using pruebas::CarpetaTemporal;
using pruebas::escribir;
using pruebas::FalsoGoogle;
using pruebas::mensaje;
using pruebas::leer;
using pruebas::peticiones;

// A new id keeps folders remembered by an earlier test out of the next one. Tests that want a
// second object of the same destination read the current value right after drive() has increased
// it.
std::atomic<int64_t> ids{1000};

// The contract, on a root folder of its own in a fresh account each time.
std::unique_ptr<Destino> nuevo_drive(std::string& falta) {
  FalsoGoogle* g = FalsoGoogle::compartido(falta);
  if (!g) return nullptr;
  // The id also names the root folder, so two destinations never share one.
  const int64_t id = ++ids;
  return crear("gdrive", g->cuenta("conformidad-" + std::to_string(id)), id);
}

using pruebas::Conformidad;
INSTANTIATE_TEST_SUITE_P(GoogleDrive, Conformidad,
                         ::testing::Values(pruebas::BancoDestino{"google_falso", nuevo_drive}),
                         pruebas::nombre_banco);

// The building blocks, for the tests.
struct Drive : GoogleDrive {
  using GoogleDrive::GoogleDrive;
  using GoogleDrive::_api;
  using GoogleDrive::_buscar;
  using GoogleDrive::_carpeta;
  using GoogleDrive::_token;
};

class ConGoogle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string falta;
    g = FalsoGoogle::compartido(falta);
    if (!g) TRESOL_FALTA_PEER(falta);
    g->reiniciar();
  }
  // The clock installed by reloj() refers to a local variable of the test, so it must not stay in
  // place once the test has ended.
  void TearDown() override { reloj_google({}); }

  // A new destination (new account, new id) with root folder `carpeta`.
  std::unique_ptr<Drive> drive(const std::string& carpeta = "", const std::string& email = "ana@example.com") {
    // Each call replaces `cfg`, which therefore always describes the destination made last.
    cfg = g->cuenta(carpeta, email);
    return std::make_unique<Drive>(cfg, ++ids);
  }
  fs::path fichero(const std::string& nombre, const std::string& contenido) {
    return escribir(local / nombre, contenido);
  }
  // The item of this name (and parent, when given) in the fake.
  Json item(const std::string& nombre, const std::string& padre = "") {
    // Gives the first match, or JSON null when there is none.
    for (const auto& f : g->ficheros())
      if (f["name"] == nombre && (padre.empty() || f["parents"][0] == padre)) return f;
    return nullptr;
  }
  int cuantos(const std::string& nombre) {
    int n = 0;
    for (const auto& f : g->ficheros()) n += f["name"] == nombre;
    return n;
  }
  // Sets the clock of token lifetimes.
  void reloj(double& t) {
    // Held by reference: changing `t` later moves the clock, and `t` must live as long as the
    // clock is in use.
    reloj_google([&t] { return t; });
  }

  FalsoGoogle* g = nullptr;
  Json cfg;
  CarpetaTemporal local;
};

// --- construction and the factory ---------------------------------------------------

TEST(GoogleDriveConstruccion, SinPermisoNoSeConstruye) {
  // Absent, empty and null permissions are all refused by the constructor, and so is a client
  // without one.
  for (const Json& c : {Json::object(), Json{{"refresh_token", ""}}, Json{{"refresh_token", nullptr}},
                        Json{{"client_id", "x"}, {"client_secret", "y"}}}) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(mensaje([&] { GoogleDrive d(c, 1); }),
              "Google Drive no está autorizado. Pulsa el botón Conectar con Google en el destino.");
  }
  // The factory builds this kind; making it sends nothing.
  auto d = crear("gdrive", Json{{"refresh_token", "x"}}, 7);
  EXPECT_NE(dynamic_cast<GoogleDrive*>(d.get()), nullptr);
}

TEST(GoogleDriveConsulta, EscapaBarrasYComillasEnEseOrden) {
  // Backslashes must be doubled before quotes are escaped. The other way round, the backslash
  // added for the quote in "l'été" would itself be doubled and the quote would end the text of the
  // query.
  const std::pair<std::string, std::string> casos[] = {
      {"l'été", "l\\'été"},     {"a\\b", "a\\\\b"},   {"\\'", "\\\\\\'"},
      {"dice \"hola\"", "dice \"hola\""}, {"ñandú", "ñandú"}, {"", ""}};
  for (const auto& [entrada, salida] : casos) EXPECT_EQ(GoogleDrive::_q(entrada), salida) << entrada;
}

// --- access token ---------------------------------------------------------------------

TEST_F(ConGoogle, ElTokenSeRenuevaSoloCercaDeSuCaducidad) {
  struct Caso {
    const char* que;
    Json expires_in;  // null: absent from the answer
    std::vector<double> llamadas;  // clock at each request, from 1000
    int renovaciones;
  };
  // A token is renewed from 60 seconds before its end. Obtained at 1000 with 3599 seconds, it
  // still serves at 4538 and is renewed at 4539, since 1000 + 3599 - 60 = 4539. Without a lifetime
  // 3600 is assumed, which moves the limit to 4540. With 60 seconds the limit is already reached
  // when the token arrives.
  const Caso casos[] = {
      {"dentro de su vida", 3599, {1000, 1001, 4538}, 1},
      {"a 60 s de caducar ya no vale", 3599, {1000, 4539}, 2},
      {"vida de 60 s o menos: siempre", 60, {1000, 1000, 1000}, 3},
      {"sin expires_in vale 3600 s", nullptr, {1000, 4539}, 1},
      {"sin expires_in, a los 3540 s", nullptr, {1000, 4540}, 2},
      {"expires_in como texto", "3599", {1000, 2000}, 1},
      {"expires_in real, sin fracción", 120.9, {1000, 1059}, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    g->opciones({{"respuesta_token", {{"expires_in", c.expires_in}}}});
    double t = 0;
    reloj(t);
    auto d = drive();
    g->registro();
    for (double momento : c.llamadas) {
      // The clock moves before the request, so that the decision to renew sees the new time.
      t = momento;
      d->_api("GET", g->base() + "/drive/v3/about?fields=user,storageQuota");
    }
    const Json r = g->registro();
    EXPECT_EQ(peticiones(r, "POST", "/token").size(), static_cast<size_t>(c.renovaciones));
    EXPECT_EQ(peticiones(r, "GET", "/drive/v3/about").size(), c.llamadas.size());
  }
}

TEST_F(ConGoogle, LaRenovacionEnviaElFormularioDelClienteYNadaMas) {
  auto d = drive();
  g->registro();
  d->_token();
  const Json p = peticiones(g->registro(), "POST", "/token").at(0);
  // The token starts with "1//", whose slashes must be escaped; substr(3) takes what follows them.
  // Comparing the whole body shows that no other parameter is sent.
  EXPECT_EQ(p["cuerpo"], "client_id=" + cita_mas(cfg["client_id"].get<std::string>()) +
                             "&client_secret=" + cfg["client_secret"].get<std::string>() +
                             "&refresh_token=1%2F%2F" +
                             cfg["refresh_token"].get<std::string>().substr(3) +
                             "&grant_type=refresh_token");
  EXPECT_EQ(cabecera_de(p, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(cabecera_de(p, "Authorization"), "");
}

// The refusal is not remembered: two calls make two requests, so a later attempt can succeed.
TEST_F(ConGoogle, UnaRenovacionRechazadaEsUnErrorDestinoYSeReintentaLuego) {
  auto d = drive();
  g->control("revocar", {{"refresh_token", cfg["refresh_token"]}});
  for (int i = 0; i < 2; ++i) {
    try {
      d->_token();
      ADD_FAILURE() << "sin error";
    } catch (const ErrorDestino& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "Google rechazó la autorización (vuelve a conectar la cuenta): el servidor respondió 400 "
          "Bad Request. {"))
          << e.what();
      EXPECT_NE(std::string(e.what()).find("invalid_grant"), std::string::npos);
      EXPECT_TRUE(e.inalcanzable()) << "every file of a run would meet it";
    }
  }
  EXPECT_EQ(peticiones(g->registro(), "POST", "/token").size(), 2u);
}

TEST_F(ConGoogle, UnaRespuestaDeTokenIlegibleNoEsErrorDestinoYNoDejaToken) {
  // All of these come with status 200 but give no usable token or lifetime. A fraction is refused
  // when the lifetime is text, although a JSON number with a fraction is accepted. The faulty page
  // is served twice, once for each call below.
  const Json fallos[] = {
      {{"respuesta_token", {{"access_token", nullptr}}}},
      {{"respuesta_token", {{"access_token", ""}}}},
      {{"respuesta_token", {{"expires_in", "3599.5"}}}},
      {{"respuesta_token", {{"expires_in", "pronto"}}}},
      {{"fallo", {{"metodo", "POST"}, {"ruta", "/token"}, {"estado", 200}, {"veces", 2},
                  {"cuerpo", "<html>hola</html>"}}}},
  };
  for (const auto& f : fallos) {
    SCOPED_TRACE(f.dump());
    // Removes the options of the previous case before the next fault is set.
    g->reiniciar();
    if (f.contains("fallo")) g->fallo(f["fallo"]);
    else g->opciones(f);
    auto d = drive();
    for (int i = 0; i < 2; ++i) {
      try {
        d->_token();
        ADD_FAILURE() << "sin error";
      } catch (const ErrorDestino& e) {
        ADD_FAILURE() << "no es un rechazo de Google: " << e.what();
      } catch (const std::runtime_error&) {
      }
    }
    // Nothing was kept: each call asked again.
    EXPECT_EQ(peticiones(g->registro(), "POST", "/token").size(), 2u);
  }
}

// --- requests -------------------------------------------------------------------------

TEST_F(ConGoogle, CuerposJsonEnFormaPythonConSuTipoYBytesSinTipo) {
  auto d = drive();
  // Fetches the token first, so that the log holds only the two requests under test.
  d->_token();
  g->registro();
  // The caller's content type loses against the JSON one.
  d->_api("POST", g->base() + "/drive/v3/files?fields=id",
          Json{{"name", "Año \"1\""}, {"mimeType", CARPETA_MIME}, {"parents", {"root"}}},
          {{"content-type", "text/plain"}, {"X-Extra", "1"}});
  // The upload id does not exist, so the request fails, but it is logged and its headers can be
  // checked.
  EXPECT_THROW(d->_api("PUT", g->base() + "/upload/drive/v3/files?uploadType=resumable&upload_id=x",
                       std::string("bytes"), {{"Content-Range", "bytes 0-4/5"}}),
               ErrorHttp);
  const Json r = g->registro();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["cuerpo"],
            "{\"name\": \"A\\u00f1o \\\"1\\\"\", \"mimeType\": \"application/vnd.google-apps.folder\", "
            "\"parents\": [\"root\"]}");
  EXPECT_EQ(cabecera_de(r[0], "Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(pruebas::veces_cabecera(r[0], "Content-Type"), 1);
  EXPECT_EQ(cabecera_de(r[0], "X-Extra"), "1");
  for (const auto& p : r) EXPECT_TRUE(cabecera_de(p, "Authorization").starts_with("Bearer ya29."));
  EXPECT_EQ(r[1]["cuerpo"], "bytes");
  EXPECT_EQ(cabecera_de(r[1], "Content-Type"), "");
  // Neither header was asked for, so none may be added on the way.
  EXPECT_EQ(cabecera_de(r[1], "Accept"), "");
  EXPECT_EQ(cabecera_de(r[1], "Expect"), "");
}

// --- name search ------------------------------------------------------------------------

TEST_F(ConGoogle, LaBusquedaDistingueCarpetasFicherosYPapelera) {
  auto d = drive();
  // Puts an item straight into the fake's "root", without going through the destination. `extra`
  // can add marks such as being in the bin.
  auto hacer = [&](const std::string& nombre, bool carpeta, Json extra = Json::object()) {
    Json f{{"name", nombre}, {"parents", {"root"}}};
    if (carpeta) f["mimeType"] = CARPETA_MIME;
    f.update(extra);
    return g->control("fichero", f)["id"].get<std::string>();
  };
  // A folder and a file share the name "x", so only the kind tells them apart.
  const std::string carpeta = hacer("x", true), fichero = hacer("x", false);
  const std::string primero = hacer("doble", false), segundo = hacer("doble", false);
  hacer("borrado", false, {{"trashed", true}});
  hacer("ajeno", false, {{"ajeno", true}});
  const std::string raro = hacer("o'brien \\ \"x\" ñ", false);
  (void)segundo;
  g->registro();

  // Of two files with one name the first created is found. Items in the bin, items made by another
  // program, names that differ in case and items in another folder are not found.
  EXPECT_EQ(d->_buscar("x", "root", true), carpeta);
  EXPECT_EQ(d->_buscar("x", "root", false), fichero);
  EXPECT_EQ(d->_buscar("doble", "root", false), primero);
  EXPECT_EQ(d->_buscar("borrado", "root", false), std::nullopt);
  EXPECT_EQ(d->_buscar("ajeno", "root", false), std::nullopt);
  EXPECT_EQ(d->_buscar("X", "root", true), std::nullopt);
  EXPECT_EQ(d->_buscar("x", carpeta, false), std::nullopt);
  EXPECT_EQ(d->_buscar("o'brien \\ \"x\" ñ", "root", false), raro);

  const Json r = peticiones(g->registro(), "GET", "/drive/v3/files");
  // The parameters are compared in escaped form. The search for files differs in using "!=" for
  // the folder type, seen below as "%21%3D".
  EXPECT_EQ(r[0]["consulta"],
            "q=name%3D%27x%27+and+%27root%27+in+parents+and+trashed%3Dfalse+and+mimeType%3D%27"
            "application%2Fvnd.google-apps.folder%27&fields=files%28id%2Cname%29&pageSize=10&"
            "spaces=drive");
  EXPECT_NE(r[1]["consulta"].get<std::string>().find("mimeType%21%3D%27"), std::string::npos);
}

// --- folder chain -------------------------------------------------------------------------

TEST_F(ConGoogle, LaCadenaDeCarpetasSeCreaUnaVezYSeRecuerda) {
  // An empty path stands for the root folder, which is itself created on first use. Each further
  // piece is searched in its parent and created if missing, so a/b hangs from "Tresol".
  auto d = drive();
  const std::string raiz = d->_carpeta("");
  EXPECT_EQ(item("Tresol")["id"], raiz);
  EXPECT_EQ(item("Tresol")["parents"][0], "root");

  const std::string b = d->_carpeta("a/b");
  EXPECT_EQ(item("a")["parents"][0], raiz);
  EXPECT_EQ(item("b")["parents"][0], item("a")["id"]);
  g->registro();
  // Already resolved, with or without "/" at the ends or doubled: no request.
  EXPECT_EQ(d->_carpeta("a/b"), b);
  EXPECT_EQ(d->_carpeta("/a/b/"), b);
  EXPECT_EQ(d->_carpeta("a//b"), b);
  EXPECT_EQ(d->_carpeta(""), raiz);
  EXPECT_EQ(g->registro().size(), 0u);

  // An extended path asks only for its new piece.
  const std::string c = d->_carpeta("a/b/c");
  const Json r = g->registro();
  // The ids of a and b are remembered, so c costs one search and one creation.
  EXPECT_EQ(peticiones(r, "GET", "/drive/v3/files").size(), 1u);
  EXPECT_EQ(peticiones(r, "POST", "/drive/v3/files").size(), 1u);
  EXPECT_EQ(item("c")["parents"][0], b);

  // Another object of the same destination shares the cache; it only needs a token.
  Drive otro(cfg, ids.load());
  EXPECT_EQ(otro._carpeta("a/b/c"), c);
  EXPECT_EQ(g->registro().size(), 0u);
}

TEST_F(ConGoogle, LaCarpetaRaizDeLaConfiguracion) {
  struct Caso {
    const char* carpeta;
    std::vector<std::string> cadena;  // names from My Drive down
  };
  // Slashes at the ends are dropped, inner ones make nested folders and blanks are kept. "///" has
  // no piece left and falls back to "Tresol".
  const Caso casos[] = {
      {"", {"Tresol"}},         {"/Copias/", {"Copias"}}, {"x/y", {"x", "y"}},
      {" T ", {" T "}},         {"///", {"Tresol"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.carpeta);
    g->reiniciar();
    Json conf = g->cuenta("");
    conf["carpeta"] = c.carpeta;
    Drive d(conf, ++ids);
    const std::string hoja = d._carpeta("z");
    std::string padre = "root";
    for (const auto& nombre : c.cadena) {
      const Json f = item(nombre, padre);
      ASSERT_FALSE(f.is_null()) << nombre;
      EXPECT_EQ(f["mimeType"], CARPETA_MIME);
      padre = f["id"];
    }
    EXPECT_EQ(item("z")["parents"][0], padre);
    EXPECT_EQ(item("z")["id"], hoja);
    // Nothing else may be created: "x/y" must leave three items, x, y and z.
    EXPECT_EQ(g->ficheros().size(), c.cadena.size() + 1);
  }
}

TEST_F(ConGoogle, UnFalloEnMitadDeLaCadenaDejaLoResueltoYElCerrojoLibre) {
  auto d = drive();
  // The second folder creation fails.
  g->fallo({{"metodo", "POST"}, {"ruta", "/drive/v3/files"}, {"saltar", 1}, {"estado", 500},
            {"cuerpo", "roto"}});
  // The creation of "Tresol" is let through and that of "a" fails. The second call would hang here
  // if the error had left the lock taken.
  EXPECT_THROW(d->_carpeta("a/b"), ErrorHttp);
  EXPECT_FALSE(item("Tresol").is_null());
  EXPECT_TRUE(item("a").is_null());
  g->registro();
  d->_carpeta("a/b");
  const Json r = g->registro();
  // Resumed after the cached root: a and b are searched and created.
  EXPECT_EQ(peticiones(r, "GET", "/drive/v3/files").size(), 2u);
  EXPECT_EQ(peticiones(r, "POST", "/drive/v3/files").size(), 2u);
}

TEST_F(ConGoogle, UnaCarpetaQueNoCreoElProgramaNoSeVeYSeCreaOtra) {
  // The access asked of Google covers only what this program created, so a folder of the same name
  // made by others stays invisible and a second one appears.
  g->control("fichero", {{"name", "Tresol"}, {"mimeType", CARPETA_MIME}, {"ajeno", true}});
  auto d = drive();
  d->_carpeta("");
  EXPECT_EQ(cuantos("Tresol"), 2);
}

TEST_F(ConGoogle, VariosHilosCreanCadaCarpetaUnaSolaVez) {
  // Made only to set up the account and the id that the threads share.
  auto primero = drive();
  const int64_t id = ids.load();
  // Each thread has its own object, but all have the same id and account. They need the same three
  // missing folders at once, and Drive allows repeated names, so a search and creation that were
  // not serialised would leave duplicates. Each thread writes a local file of its own.
  std::vector<std::thread> hilos;
  std::atomic<int> fallos{0};
  for (int i = 0; i < 6; ++i)
    hilos.emplace_back([&, i] {
      // An exception that left a thread would end the whole program.
      try {
        Drive d(cfg, id);
        d.subir(fichero("f" + std::to_string(i), "hilo " + std::to_string(i)),
                "uno/dos/f" + std::to_string(i) + ".txt");
      } catch (const std::exception& e) {
        ++fallos;
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(fallos, 0);
  EXPECT_EQ(cuantos("Tresol"), 1);
  EXPECT_EQ(cuantos("uno"), 1);
  EXPECT_EQ(cuantos("dos"), 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(item("f" + std::to_string(i) + ".txt")["parents"][0], item("dos")["id"]);
}

// The id stays the same and only the account changes. Reusing the remembered ids would aim at
// folders of the first account, so the three items must be created again for the second.
TEST_F(ConGoogle, OtraCuentaEnElMismoDestinoNoUsaLasCarpetasDeLaAnterior) {
  auto d = drive("", "ana@example.com");
  const int64_t id = ids.load();
  d->subir(fichero("a", "de ana"), "x/a.txt");
  // The destination is connected again, to another account.
  Json otra = g->cuenta("", "luis@example.com");
  Drive luis(otra, id);
  luis.subir(fichero("b", "de luis"), "x/b.txt");
  int en_luis = 0;
  for (const auto& f : g->ficheros()) en_luis += f["cuenta"] == "luis@example.com";
  EXPECT_EQ(en_luis, 3);  // Tresol, x, b.txt
}

// --- probar ---------------------------------------------------------------------------------

TEST_F(ConGoogle, ProbarDiceLaCuentaLaCarpetaYElEspacio) {
  struct Caso {
    const char* que;
    Json about;
    std::string fin;  // what follows "…)."
    std::string email = "ana@example.com";
  };
  const long long GiB = 1073741824;
  // Limit and usage come as texts in bytes, and the free space is their difference in units of
  // 1073741824: 15 less 5 gives 10.0. A missing usage counts as 0, and a quarter of a unit is
  // 0.25, printed as 0.2. Without a limit nothing is said about space, and it may turn negative
  // when usage exceeds the limit.
  const Caso casos[] = {
      {"con límite", {{"user", {{"emailAddress", "ana@example.com"}}},
                      {"storageQuota", {{"limit", std::to_string(15 * GiB)}, {"usage", std::to_string(5 * GiB)}}}},
       " Libre: 10.0 GB."},
      {"sin límite", {{"user", {{"emailAddress", "ana@example.com"}}}, {"storageQuota", {{"usage", "12"}}}}, ""},
      {"límite vacío", {{"user", {{"emailAddress", "ana@example.com"}}}, {"storageQuota", {{"limit", ""}}}}, ""},
      {"sin uso", {{"user", {{"emailAddress", "ana@example.com"}}}, {"storageQuota", {{"limit", std::to_string(GiB / 4)}}}},
       " Libre: 0.2 GB."},
      {"uso sobre el límite", {{"user", {{"emailAddress", "ana@example.com"}}},
                               {"storageQuota", {{"limit", std::to_string(GiB)}, {"usage", std::to_string(3 * GiB)}}}},
       " Libre: -2.0 GB."},
      {"sin usuario", {{"storageQuota", {{"limit", std::to_string(2 * GiB)}, {"usage", "0"}}}}, " Libre: 2.0 GB.", "?"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    g->opciones({{"about", c.about}});
    auto d = drive();
    const std::string texto = d->probar();
    const std::string raiz = item("Tresol")["id"];
    // Only the first eight characters of the root folder's id are shown.
    EXPECT_EQ(texto, "Conectado como " + c.email + ". Carpeta lista (" + raiz.substr(0, 8) + "…)." + c.fin);
  }
}

TEST_F(ConGoogle, ProbarConvierteLosErroresHttpPeroNoElDelToken) {
  auto d = drive();
  g->fallo({{"metodo", "GET"}, {"ruta", "/drive/v3/about"}, {"estado", 500},
            {"cuerpo", std::string(1000, 'x')}});
  const std::string m = mensaje([&] { d->probar(); });
  // Of the 1000 characters in the answer only the first 400 reach the message.
  EXPECT_EQ(m, "Google Drive: el servidor respondió 500 Internal Server Error. " + std::string(400, 'x'));

  // A new object is needed because the first already holds a token and would not ask for another.
  // The revocation therefore uses the `cfg` of this one.
  auto e = drive();
  g->control("revocar", {{"refresh_token", cfg["refresh_token"]}});
  EXPECT_TRUE(mensaje([&] { e->probar(); }).starts_with("Google rechazó la autorización"));
}

// --- subir ----------------------------------------------------------------------------------

TEST_F(ConGoogle, SubirEnTrozosDeOchoMegasConSusRangos) {
  struct Caso {
    std::size_t tam;
    std::vector<std::string> rangos;
  };
  // A piece has 8388608 bytes and ranges include both ends, so one extra byte gives a second piece
  // from 8388608 to 8388608. An empty file still needs one PUT, without a range, to complete the
  // upload.
  const Caso casos[] = {
      {0, {""}},
      {1, {"bytes 0-0/1"}},
      {TROZO, {"bytes 0-8388607/8388608"}},
      {TROZO + 1, {"bytes 0-8388607/8388609", "bytes 8388608-8388608/8388609"}},
  };
  auto d = drive();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.tam);
    std::string datos(c.tam, '\0');
    // The second term shifts the pattern every 4096 bytes, so that a lost or repeated block
    // changes the content.
    for (std::size_t i = 0; i < c.tam; ++i) datos[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string rel = "t/f" + std::to_string(c.tam);
    g->registro();
    d->subir(fichero("f", datos), rel);
    const Json r = g->registro();
    const Json apertura = peticiones(r, "POST", "/upload/").at(0);
    EXPECT_EQ(cabecera_de(apertura, "X-Upload-Content-Length"), std::to_string(c.tam));
    EXPECT_EQ(cabecera_de(apertura, "X-Upload-Content-Type"), "application/octet-stream");
    const Json puts = peticiones(r, "PUT");
    ASSERT_EQ(puts.size(), c.rangos.size());
    for (std::size_t i = 0; i < puts.size(); ++i) {
      EXPECT_EQ(cabecera_de(puts[i], "Content-Range"), c.rangos[i]);
      EXPECT_EQ(cabecera_de(puts[i], "Content-Type"), "");
      EXPECT_EQ(pruebas::veces_cabecera(puts[i], "Content-Length"), 1);
    }
    if (c.tam == 0) {
      EXPECT_EQ(cabecera_de(puts[0], "Content-Length"), "0");
    }
    EXPECT_TRUE(g->contenido(item("f" + std::to_string(c.tam))["id"]) == datos);
  }
}

TEST_F(ConGoogle, LaPeticionDeAperturaLlevaLosMetadatosYLaFecha) {
  struct Caso {
    std::optional<double> mtime;
    Json fecha;  // null: no modifiedTime
  };
  // No time and a time of 0 both leave the date out. Fractions are rounded to microseconds and
  // written only when not zero, so 1.9999996 becomes 2 seconds flat. Negative times count back
  // from 1970: -1.5 is half past second 58 of the day before.
  const Caso casos[] = {
      {std::nullopt, nullptr},
      {0.0, nullptr},
      {1.5, "1970-01-01T00:00:01.500000Z"},
      {1.0, "1970-01-01T00:00:01Z"},
      {1.9999996, "1970-01-01T00:00:02Z"},
      {1700000000.25, "2023-11-14T22:13:20.250000Z"},
      {-1.5, "1969-12-31T23:59:58.500000Z"},
  };
  auto d = drive();
  // Creates the root folder beforehand, as its id is part of the expected body.
  const std::string raiz = d->_carpeta("");
  int n = 0;
  for (const auto& c : casos) {
    const std::string nombre = "m" + std::to_string(n++) + ".txt";
    SCOPED_TRACE(nombre);
    g->registro();
    d->subir(fichero("m", "x"), nombre, c.mtime);
    // The body is compared as text, so the keys must be added in the order in which they are sent.
    Json esperado{{"name", nombre}};
    if (!c.fecha.is_null()) esperado["modifiedTime"] = c.fecha;
    esperado["parents"] = {raiz};  // a new file, in the root folder itself
    EXPECT_EQ(peticiones(g->registro(), "POST", "/upload/").at(0)["cuerpo"], json_python(esperado));
    EXPECT_EQ(item(nombre)["modifiedTime"], c.fecha);
  }
}

// Replacing the content keeps the id. The request leaves out the parents, as the file stays where
// it is, and the second file of that name is not touched.
TEST_F(ConGoogle, UnFicheroQueExisteSeActualizaConPatchYConservaSuId) {
  auto d = drive();
  d->subir(fichero("v1", "uno"), "c/f.txt", 10.0);
  const std::string id = item("f.txt")["id"];
  // Two files of the same name: the first found is the one replaced.
  g->control("fichero", {{"name", "f.txt"}, {"parents", {item("c")["id"]}}, {"contenido", "otro"}});
  g->registro();
  d->subir(fichero("v2", "dos"), "c/f.txt", 20.0);
  const Json r = g->registro();
  EXPECT_TRUE(peticiones(r, "POST", "/upload/").empty());
  const Json patch = peticiones(r, "PATCH", "/upload/drive/v3/files/" + id).at(0);
  EXPECT_EQ(patch["consulta"], "uploadType=resumable");
  EXPECT_EQ(patch["cuerpo"], "{\"name\": \"f.txt\", \"modifiedTime\": \"1970-01-01T00:00:20Z\"}");
  EXPECT_EQ(g->contenido(id), "dos");
  EXPECT_EQ(cuantos("f.txt"), 2);
}

TEST_F(ConGoogle, RespuestasDeLosTrozos) {
  // That is 16777217 bytes: two full pieces and one of a single byte.
  const std::size_t tres_trozos = 2 * TROZO + 1;
  const std::string datos(tres_trozos, 'd');
  struct Caso {
    const char* que;
    Json fallo;
    bool completa;
    std::size_t puts;
    std::string error;  // start of the message
  };
  // The end of the data decides when an upload is complete, not an early 200. A 308 asks for more,
  // so as an answer to the last piece it means failure. A 503 ends the upload at once: two PUTs
  // and no repetition.
  const Caso casos[] = {
      {"un 200 antes del final no la termina", {{"accion", "exito"}}, true, 3, ""},
      {"un 308 al último trozo es un fallo", {{"accion", "308"}, {"saltar", 2}}, false, 3,
       "Google Drive no ha completado la subida: el servidor respondió 308 Resume Incomplete."},
      {"un 503 al segundo acaba la subida", {{"estado", 503}, {"saltar", 1}, {"cuerpo", "ocupado"}},
       false, 2, "Google Drive: el servidor respondió 503 Service Unavailable. ocupado"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    g->reiniciar();
    auto d = drive();
    // An earlier version exists so that the failing cases can show that it survives.
    d->subir(fichero("antes", "antes"), "s/obj.bin");
    Json f = c.fallo;
    f["metodo"] = "PUT";
    g->fallo(f);
    g->registro();
    const std::string m = mensaje([&] { d->subir(fichero("grande", datos), "s/obj.bin"); });
    EXPECT_EQ(peticiones(g->registro(), "PUT").size(), c.puts);
    const std::string contenido = g->contenido(item("obj.bin")["id"]);
    if (c.completa) {
      EXPECT_EQ(m, "(sin error)");
      // Comparing inside EXPECT_TRUE keeps 16 MiB of content out of a failure report.
      EXPECT_TRUE(contenido == datos);
    } else {
      EXPECT_TRUE(m.starts_with(c.error)) << m;
      EXPECT_EQ(contenido, "antes");
    }
  }
}

// An interrupted upload is not resumed. The next one opens a new session and sends from byte 0,
// with a total of 8388608 + 10 = 8388618.
TEST_F(ConGoogle, TrasUnFalloLaSiguienteSubidaEmpiezaDeNuevo) {
  auto d = drive();
  g->fallo({{"metodo", "PUT"}, {"saltar", 1}, {"estado", 503}});
  const std::string datos(TROZO + 10, 'n');
  EXPECT_THROW(d->subir(fichero("n", datos), "nuevo.bin"), ErrorDestino);
  EXPECT_TRUE(item("nuevo.bin").is_null());
  g->registro();
  d->subir(fichero("n", datos), "nuevo.bin");
  const Json r = g->registro();
  EXPECT_EQ(peticiones(r, "POST", "/upload/").size(), 1u);
  EXPECT_EQ(cabecera_de(peticiones(r, "PUT").at(0), "Content-Range"), "bytes 0-8388607/8388618");
  EXPECT_TRUE(g->contenido(item("nuevo.bin")["id"]) == datos);
}

TEST_F(ConGoogle, LaDireccionDeSubidaHaDeSerDeGoogle) {
  // Searching from the end skips the colon after the scheme; the result keeps its own colon.
  const std::string puerto = g->base().substr(g->base().rfind(':'));
  // Each address has one thing wrong: another host, no encryption, another port, or no host at
  // all. The data must go only where the opening request went, so no PUT may follow.
  const Json casos[] = {
      {{"accion", "sin_location"}},
      {{"accion", "location"}, {"location", "https://otro.example" + puerto + "/upload/drive/v3/files?upload_id=x"}},
      {{"accion", "location"}, {"location", "http://127.0.0.1" + puerto + "/upload/drive/v3/files?upload_id=x"}},
      {{"accion", "location"}, {"location", "https://127.0.0.1:1/upload/drive/v3/files?upload_id=x"}},
      {{"accion", "location"}, {"location", "/upload/drive/v3/files?upload_id=x"}},
  };
  auto d = drive();
  for (Json f : casos) {
    SCOPED_TRACE(f.dump());
    f["metodo"] = "POST";
    f["ruta"] = "/upload/";
    g->fallo(f);
    g->registro();
    EXPECT_THROW(d->subir(fichero("x", "secreto"), "x.txt"), ErrorDestino);
    EXPECT_TRUE(peticiones(g->registro(), "PUT").empty());
  }
}

TEST_F(ConGoogle, UnFicheroLocalQueFaltaNoHaceNingunaPeticion) {
  auto d = drive();
  // With the token already held, an empty log proves that the local file is opened before any
  // folder is searched or created.
  d->_token();
  g->registro();
  try {
    d->subir(local / "no-existe", "a/b.txt");
    ADD_FAILURE() << "sin error";
  } catch (const base::ErrorSO& e) {
    EXPECT_EQ(e.tipo(), base::TipoErrorSO::no_encontrado);
  }
  EXPECT_EQ(g->registro().size(), 0u);
}

// --- descargar y borrar -----------------------------------------------------------------------

TEST_F(ConGoogle, DescargarLoQueNoEstaNoTocaElFicheroLocal) {
  auto d = drive();
  // Unlike a file that is downloaded, this one must keep its content, because the search fails
  // before anything is written to it.
  const fs::path destino = fichero("previo", "lo de antes");
  EXPECT_EQ(mensaje([&] { d->descargar("a/b.txt.xz", destino); }), "No está en Google Drive: a/b.txt.xz");
  EXPECT_EQ(leer(destino), "lo de antes");
  // Looking it up made the folder.
  EXPECT_EQ(item("a")["parents"][0], item("Tresol")["id"]);
  // A folder is no file.
  EXPECT_THROW(d->descargar("a", destino), ErrorDestino);
}

TEST_F(ConGoogle, LosErroresDeDescargaLleganSinConvertir) {
  auto d = drive();
  d->subir(fichero("o", std::string(100000, 'o')), "o.bin");
  const fs::path nuevo = local / "bajado";
  // An error status arrives before any content, so the local file is not even created.
  g->fallo({{"metodo", "GET"}, {"ruta", "/drive/v3/files/"}, {"estado", 500}});
  EXPECT_THROW(d->descargar("o.bin", nuevo), ErrorHttp);
  EXPECT_FALSE(fs::exists(nuevo));
  // Here the connection breaks during the content, which must come out as a network error and not
  // as a refusal by the destination.
  g->fallo({{"metodo", "GET"}, {"ruta", "/drive/v3/files/"}, {"accion", "corte"}});
  try {
    d->descargar("o.bin", nuevo);
    ADD_FAILURE() << "sin error";
  } catch (const ErrorDestino& e) {
    ADD_FAILURE() << e.what();
  } catch (const ErrorRed&) {
  }
}

TEST_F(ConGoogle, BorrarLoQueNoEsUnFicheroNoHaceNada) {
  auto d = drive();
  d->subir(fichero("x", "x"), "c/x.txt");
  g->registro();
  d->borrar("c/no.txt");
  // This names a folder. The search for files does not find it, so the folder and what it holds
  // are left alone.
  d->borrar("c");
  EXPECT_TRUE(peticiones(g->registro(), "DELETE").empty());
  EXPECT_FALSE(item("c").is_null());
  // Deleted by someone else between the search and the deletion.
  g->fallo({{"metodo", "DELETE"}, {"estado", 404}, {"cuerpo", "File not found"}});
  try {
    d->borrar("c/x.txt");
    ADD_FAILURE() << "sin error";
  } catch (const ErrorHttp& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos);
  }
  // The fault applied to one request only, so this deletion goes through.
  d->borrar("c/x.txt");
  EXPECT_TRUE(item("x.txt").is_null());
}

}  // namespace
}  // namespace tresol::destinos
