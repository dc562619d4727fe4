/*
 * Walks the Google Drive authorisation from start to finish against a fake Google, handing
 * requests straight to a Manejador with no socket. A run posts a destination id to the start
 * route, takes the URL from the reply, visits it as the browser would, and feeds the query of the
 * resulting redirect back to /oauth/google. Results are then read from three places: the
 * destination's stored config, the list of notices and the count of pending authorisations. The
 * fake, the URL opener, the notice list and the Google addresses belong to the process rather than
 * to one test, so the fixture sets or resets them and a test that changes the addresses puts them
 * back.
 */
#include "server/google.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/db.h"
#include "base/fichas.h"
#include "base/secretos.h"
#include "comun/comun.h"
#include "destinos/google_falso.h"
#include "destinos/https.h"
#include "destinos/google_auth.h"
#include "server/arranque.h"
#include "servicios/notificar.h"

using namespace tresol;
using namespace tresol::server;

namespace {

const std::string CLIENTE = "123-abc.apps.googleusercontent.com";
const std::string SECRETO = "GOCSPX-secreto";
// Page text for a return whose state is unknown or already spent, when the query brings no error
// of its own.
const std::string NO_VALIDA = "La autorización no es válida o ha caducado. Vuelve a intentarlo desde Tresol.";

class FlujoGoogle : public pruebas::ConDatos {
 protected:
  Manejador m{datos.rutas().STATIC};
  pruebas::FalsoGoogle* g = nullptr;
  // Shared with the opener installed in SetUp, whose lambda holds its own reference to the vector.
  std::shared_ptr<std::vector<std::string>> abiertas = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<servicios::ListaAvisos> avisos = std::make_shared<servicios::ListaAvisos>();
  int64_t did = 0;
  std::size_t ya_pendientes = 0;  // left by earlier tests: the map lives as long as the process

  // Pending count relative to the start of the test: with 2 left over and 3 now, it gives 1. The
  // subtraction is unsigned, so it would wrap if the total ever fell below the starting count.
  std::size_t pendientes() const { return autorizaciones_pendientes() - ya_pendientes; }

  void SetUp() override {
    std::string falta;
    g = pruebas::FalsoGoogle::compartido(falta);
    // A null pointer means the fake could not be had, with the reason in falta. The lines below
    // dereference g.
    if (!g) TRESOL_FALTA_PEER(falta);
    g->reiniciar();
    g->control("cliente", {{"client_id", CLIENTE}, {"client_secret", SECRETO}});
    registrar_google(m);
    // Taken before the test starts any flow, so that pendientes() counts just what the test adds.
    ya_pendientes = autorizaciones_pendientes();
    // Records the URL instead of opening a browser, so tests can compare it with the one in the
    // reply.
    usar_abridor_google([v = abiertas](const std::string& url) { v->push_back(url); });
    servicios::usar_lista_avisos(avisos);
    // The secret goes in ciphered, as the flow expects to find it: the first test sees it in clear
    // in the exchange sent to Google.
    did = nuevo_destino("gdrive", {{"client_id", CLIENTE},
                                   {"client_secret", base::cifrar(SECRETO)},
                                   {"carpeta", "Copias de Tresol"}});
  }
  // The opener and the notice list outlast the fixture, so both are cleared here; otherwise later
  // code would go on writing into this test's objects.
  void TearDown() override {
    usar_abridor_google({});
    servicios::usar_lista_avisos(nullptr);
  }

  // Inserts the row directly, which lets tests store configs that are incomplete or of another
  // type. The result of the insert serves as the new row's id.
  int64_t nuevo_destino(const std::string& tipo, const Json& config) {
    return base::ejecutar("INSERT INTO destinos(nombre, tipo, config, creado) VALUES(?,?,?,?)",
                          {"Mi Drive", tipo, json_texto(config), base::ahora()});
  }
  // Reads the row again on each call, so it shows what the flow has written. The destination must
  // still exist.
  Json config() { return base::destino(did).value().config; }

  // The start is a POST, so it carries the local Host and the X-Tresol header; the tests of the
  // return send Host alone, like a browser following a redirect.
  Respuesta iniciar(const Json& cuerpo) {
    Peticion p{"POST", "/api/destinos/google", {{"Host", "127.0.0.1:8795"}, {"X-Tresol", "1"}}, json_texto(cuerpo)};
    return m.atender(p);
  }
  // The user's consent at Google's page: the query Google sends the browser back with.
  std::string consentir(const std::string& url) {
    // The redirect is not followed: the 302 surfaces as ErrorHttp, and its Location header is the
    // answer wanted here. A normal return from _abrir means no redirect came, which is the failure
    // recorded below.
    try {
      destinos::_abrir(destinos::Peticion("GET", url), 10);
    } catch (const destinos::ErrorHttp& e) {
      EXPECT_EQ(e.estado(), 302);
      const std::string vuelta = destinos::cabecera(e.cabeceras(), "Location").value_or("");
      EXPECT_TRUE(vuelta.starts_with("http://127.0.0.1:" + std::to_string(puerto()) + "/oauth/google?")) << vuelta;
      // Keeps what follows the question mark. If there is none, npos + 1 wraps to 0 and the whole
      // text is returned instead of throwing.
      return vuelta.substr(vuelta.find('?') + 1);
    }
    ADD_FAILURE() << "Google no ha devuelto al navegador";
    return {};
  }
  // Runs start and consent but not the return, so one authorisation stays pending and the caller
  // decides when, how and whether to spend it.
  std::string autorizar() {
    const Respuesta r = iniciar({{"id", did}});
    EXPECT_EQ(r.codigo, 200) << r.cuerpo;
    return consentir(json_leer(r.cuerpo)["url"].get<std::string>());
  }
  Respuesta volver(const std::string& consulta) {
    Peticion p{"GET", "/oauth/google?" + consulta, {{"Host", "127.0.0.1:8795"}}, ""};
    return m.atender(p);
  }
  // For "state=abc&code=x" the value starts at 6 and the ampersand is at 9, giving "abc". When the
  // state comes last, find returns npos and substr stops at the end of the text. The query must
  // contain "state=", or the offset points at unrelated characters.
  static std::string estado_de(const std::string& consulta) {
    const auto i = consulta.find("state=") + 6;
    return consulta.substr(i, consulta.find('&', i) - i);
  }
};

TEST_F(FlujoGoogle, ElFlujoEnteroGuardaElPermisoProtegidoYLaCuenta) {
  // The id goes as text here and as a number in autorizar(); both forms are accepted.
  const Respuesta inicio = iniciar({{"id", std::to_string(did)}});
  ASSERT_EQ(inicio.codigo, 200) << inicio.cuerpo;
  const Json r = json_leer(inicio.cuerpo);
  EXPECT_EQ(r["ok"], true);
  const std::string url = r["url"];
  EXPECT_TRUE(url.starts_with(g->base() + "/o/oauth2/v2/auth?client_id=" + CLIENTE + "&redirect_uri=")) << url;
  ASSERT_EQ(*abiertas, std::vector<std::string>{url});
  EXPECT_EQ(pendientes(), 1u);

  const std::string vuelta = consentir(url);
  EXPECT_EQ(estado_de(vuelta).size(), 22u);
  const Respuesta fin = volver(vuelta);
  EXPECT_EQ(fin.codigo, 200);
  EXPECT_EQ(fin.tipo, "text/html; charset=utf-8");
  EXPECT_EQ(fin.cuerpo, _pagina("Google Drive conectado", "Ya puedes cerrar esta pestaña y volver a Tresol."));
  EXPECT_EQ(pendientes(), 0u);

  // The exchange carried the stored client, the redirect and the verifier.
  const Json canje = pruebas::peticiones(g->registro(), "POST", "/token");
  ASSERT_EQ(canje.size(), 1u);
  const std::string cuerpo = canje[0]["cuerpo"];
  EXPECT_NE(cuerpo.find("client_secret=" + SECRETO), std::string::npos) << cuerpo;
  EXPECT_NE(cuerpo.find("grant_type=authorization_code"), std::string::npos) << cuerpo;

  const Json c = config();
  EXPECT_EQ(c["cuenta_email"], "ana@example.com");
  const std::string token = c["refresh_token"];
  // The two checks work together: the stored value must lack the token's prefix, and deciphering
  // it must bring the prefix back.
  EXPECT_FALSE(token.starts_with("1//")) << "el permiso se guardó en claro";
  EXPECT_TRUE(base::descifrar(token).starts_with("1//"));
  // Fields that the flow does not own survive the write of the token and the account.
  EXPECT_EQ(c["carpeta"], "Copias de Tresol");
  EXPECT_EQ(base::descifrar(c["client_secret"].get<std::string>()), SECRETO);

  const auto a = avisos->desde(0).avisos;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].titulo, "Google Drive conectado");
  EXPECT_EQ(a[0].texto, "Tresol ya puede copiar en ana@example.com.");
  EXPECT_EQ(a[0].nivel, "ok");
  EXPECT_TRUE(a[0].forzar);

  // The same return again finds its state used.
  const Respuesta otra = volver(vuelta);
  EXPECT_EQ(otra.codigo, 400);
  EXPECT_EQ(otra.cuerpo, _pagina("No se ha podido conectar", NO_VALIDA));
  // Reading the log empties it, so the first exchange is already gone and an empty list proves
  // that the repeated return made no second one.
  EXPECT_TRUE(pruebas::peticiones(g->registro(), "POST", "/token").empty());
}

TEST_F(FlujoGoogle, UnaCuentaSinCorreoSeConectaATuDrive) {
  // Nulls the id_token in the fake's exchange reply. The account's address then comes out as an
  // empty string, still stored, and the notice falls back to a general wording.
  g->opciones({{"respuesta_canje", {{"id_token", nullptr}}}});
  ASSERT_EQ(volver(autorizar()).codigo, 200);
  EXPECT_EQ(config()["cuenta_email"], "");
  const auto a = avisos->desde(0).avisos;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].texto, "Tresol ya puede copiar en tu Drive.");
}

TEST_F(FlujoGoogle, DosIniciosDelMismoDestinoSeCompletanAmbos) {
  g->opciones({{"cuenta", "primera@example.com"}});
  const std::string primera = autorizar();
  g->opciones({{"cuenta", "segunda@example.com"}});
  const std::string segunda = autorizar();
  EXPECT_NE(estado_de(primera), estado_de(segunda));
  // Completed in reverse order: each start has its own state, so neither cancels the other, and
  // the return handled last decides the stored account. That is the first one, whose account was
  // fixed at its consent.
  EXPECT_EQ(volver(segunda).codigo, 200);
  EXPECT_EQ(volver(primera).codigo, 200);
  EXPECT_EQ(config()["cuenta_email"], "primera@example.com");
  EXPECT_EQ(avisos->desde(0).avisos.size(), 2u);
}

TEST_F(FlujoGoogle, ElInicioRechazaLoQueNoEsUnDestinoDeGoogleConCliente) {
  // Has a client id, so its type is the one thing wrong with it.
  const int64_t ftp = nuevo_destino("ftp", {{"client_id", CLIENTE}});
  const int64_t sin_cliente = nuevo_destino("gdrive", {{"client_secret", "x"}});
  const int64_t cliente_vacio = nuevo_destino("gdrive", {{"client_id", ""}});
  const std::string guarda = "Guarda primero el destino de Google Drive.";
  const std::string falta = "Falta el ID de cliente de Google (ver ayuda del destino).";
  // An empty error leaves the message unchecked, as for the id "tres", where the status alone
  // matters.
  const struct {
    Json cuerpo;
    int codigo;
    std::string error;
  } casos[] = {
      {Json::object(), 400, guarda},
      {{{"id", nullptr}}, 400, guarda},
      {{{"id", 0}}, 400, guarda},
      {{{"id", did + 100}}, 400, guarda},
      {{{"id", ftp}}, 400, guarda},
      {{{"id", sin_cliente}}, 400, falta},
      {{{"id", cliente_vacio}}, 400, falta},
      {{{"id", "tres"}}, 400, ""},
  };
  for (const auto& c : casos) {
    const Respuesta r = iniciar(c.cuerpo);
    EXPECT_EQ(r.codigo, c.codigo) << c.cuerpo;
    if (!c.error.empty()) {
      EXPECT_EQ(json_leer(r.cuerpo)["error"], c.error) << c.cuerpo;
    }
  }
  // A refused start must stop before it opens the browser or registers a state.
  EXPECT_TRUE(abiertas->empty());
  EXPECT_EQ(pendientes(), 0u);

  // A client id of blanks is Google's to judge.
  const int64_t blancos = nuevo_destino("gdrive", {{"client_id", "  "}});
  EXPECT_EQ(iniciar({{"id", blancos}}).codigo, 200);
  EXPECT_EQ(pendientes(), 1u);
}

TEST_F(FlujoGoogle, UnaVueltaSinPermisoNoGuardaNadaYGastaSuEstado) {
  const std::string vuelta = autorizar();
  const std::string estado = estado_de(vuelta);
  // Another host's page gets nothing and spends nothing.
  Peticion ajena{"GET", "/oauth/google?" + vuelta, {{"Host", "tresol.example.com"}}, ""};
  EXPECT_EQ(m.atender(ajena).codigo, 403);
  EXPECT_EQ(pendientes(), 1u);
  // A refusal at Google comes back with a valid state and an error instead of a code. It spends
  // the state just as a success would.
  const Respuesta r = volver("state=" + estado + "&error=access_denied");
  EXPECT_EQ(r.codigo, 400);
  EXPECT_EQ(r.cuerpo, _pagina("No se ha podido conectar", "access_denied"));
  // Consumed: the code that comes later is of no use, and an unknown state shows Google's error.
  EXPECT_EQ(volver(vuelta).cuerpo, _pagina("No se ha podido conectar", NO_VALIDA));
  // The error is percent-decoded first and escaped by _pagina afterwards, so the markup shows as
  // text.
  EXPECT_EQ(volver("state=otro&error=%3Cb%3Ex%3C%2Fb%3E").cuerpo,
            _pagina("No se ha podido conectar", "<b>x</b>"));
  EXPECT_EQ(volver("").codigo, 400);
  EXPECT_FALSE(config().contains("refresh_token"));
  EXPECT_TRUE(avisos->desde(0).avisos.empty());
  EXPECT_TRUE(pruebas::peticiones(g->registro(), "POST", "/token").empty());
}

TEST_F(FlujoGoogle, UnCanjeFallidoMuestraElErrorYNoGuardaNada) {
  const auto google = destinos::direcciones_google();
  auto sin_red = google;
  // A port found free, with nothing expected to listen on it, so the connection for the exchange
  // fails.
  sin_red.token = "https://127.0.0.1:" + std::to_string(pruebas::puerto_libre()) + "/token";
  const struct {
    const char* nombre;
    Json opciones;
    bool otro_codigo;  // a code Google never gave
    bool red;          // the token endpoint cannot be reached
    std::string texto; // the start of the page's text
  } casos[] = {
      {"rechazo", Json::object(), true, false, "Google no ha aceptado la autorización: el servidor respondió 400"},
      {"sin permiso permanente", {{"respuesta_canje", {{"refresh_token", nullptr}}}}, false, false,
       "Google no ha devuelto el permiso permanente."},
      {"sin red", Json::object(), false, true, ""},
  };
  for (const auto& c : casos) {
    g->opciones(c.opciones);
    std::string vuelta = autorizar();
    // Turns "code=abc" into "code=xabc" and leaves the state intact, so the return is accepted and
    // it is the exchange that fails.
    if (c.otro_codigo) vuelta.insert(vuelta.find("code=") + 5, "x");
    // Set on every pass, so an unreachable address from one case cannot carry over into another.
    destinos::usar_direcciones_google(c.red ? sin_red : google);
    const Respuesta r = volver(vuelta);
    EXPECT_EQ(r.codigo, 400) << c.nombre;
    // Matches the heading and the start of the paragraph. With an empty texto it accepts whatever
    // text the network failure gives.
    EXPECT_NE(r.cuerpo.find("<h1 style=\"font-weight:400\">No se ha podido conectar</h1>\n"
                            "<p style=\"color:#9FB0C8\">" + c.texto),
              std::string::npos)
        << c.nombre << ": " << r.cuerpo;
  }
  // These addresses are process-wide; left changed, they would break the exchange in later tests.
  destinos::usar_direcciones_google(google);
  EXPECT_FALSE(config().contains("refresh_token"));
  EXPECT_TRUE(avisos->desde(0).avisos.empty());
  EXPECT_EQ(pendientes(), 0u);
}

// The destination changes while Google answers the exchange slowly.
class CambioDuranteElCanje : public FlujoGoogle {
 protected:
  // Runs sql while the exchange is in flight. The return runs on its own thread, the fake holds
  // back its /token answer for a second, and the change is made once the fake has logged the
  // request. The statement must take the destination id as its single parameter.
  Respuesta con_cambio(const std::string& sql) {
    const std::string vuelta = autorizar();
    g->opciones({{"demora", {{"/token", 1.0}}}});
    Respuesta r;
    std::thread vuelta_hilo([&] { r = volver(vuelta); });
    // Bounds the wait: if no exchange arrives, the change is made anyway and the test's own checks
    // fail instead of the loop running forever.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pruebas::peticiones(g->control("registro"), "POST", "/token").empty() &&
           std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    base::ejecutar(sql, {did});
    // The thread writes r by reference, so r may be read only after this join.
    vuelta_hilo.join();
    return r;
  }
};

TEST_F(CambioDuranteElCanje, UnFormularioGuardadoEntretantoConservaSusCampos) {
  // The return must merge its fields into the row as it stands after the exchange. Writing back a
  // config read before it would undo both values set here.
  const Respuesta r = con_cambio(
      "UPDATE destinos SET config=json_set(config, '$.carpeta', 'Nueva', '$.raiz_id', 'abc') WHERE id=?");
  EXPECT_EQ(r.codigo, 200) << r.cuerpo;
  const Json c = config();
  EXPECT_EQ(c["carpeta"], "Nueva");
  EXPECT_EQ(c["raiz_id"], "abc");
  EXPECT_TRUE(base::descifrar(c["refresh_token"].get<std::string>()).starts_with("1//"));
  EXPECT_EQ(c["cuenta_email"], "ana@example.com");
}

TEST_F(CambioDuranteElCanje, UnDestinoBorradoEntretantoRecibeUnaPaginaDeError) {
  const Respuesta r = con_cambio("DELETE FROM destinos WHERE id=?");
  EXPECT_EQ(r.codigo, 500);
  EXPECT_EQ(r.tipo, "text/html; charset=utf-8");
  EXPECT_NE(r.cuerpo.find("No se ha podido conectar"), std::string::npos) << r.cuerpo;
  EXPECT_FALSE(base::destino(did));
  EXPECT_TRUE(avisos->desde(0).avisos.empty());

  // Deleted before the return: no exchange at all.
  did = nuevo_destino("gdrive", {{"client_id", CLIENTE}, {"client_secret", base::cifrar(SECRETO)}});
  const std::string vuelta = autorizar();
  base::ejecutar("DELETE FROM destinos WHERE id=?", {did});
  // Empties the log, so the last check sees just what the return below causes.
  g->registro();
  const Respuesta antes = volver(vuelta);
  EXPECT_EQ(antes.codigo, 500);
  EXPECT_EQ(antes.cuerpo, r.cuerpo);
  EXPECT_TRUE(pruebas::peticiones(g->registro(), "POST", "/token").empty());
}

TEST(PaginaGoogle, EscapaTituloYTextoEnCuatroLineas) {
  // The ampersand in the ready-made "&amp;" is escaped again, giving "&amp;amp;": input is always
  // taken as plain text, never as HTML.
  EXPECT_EQ(_pagina("a<b>&\"c'", "<script>&amp;"),
            "<!doctype html><meta charset=\"utf-8\"><title>Tresol</title>\n"
            "<body style=\"font-family:Segoe UI,sans-serif;background:#0B1424;color:#E8EEF7;"
            "display:grid;place-items:center;height:100vh;margin:0\">\n"
            "<div style=\"text-align:center;max-width:460px\"><h1 style=\"font-weight:400\">"
            "a&lt;b&gt;&amp;&quot;c&#x27;</h1>\n"
            "<p style=\"color:#9FB0C8\">&lt;script&gt;&amp;amp;</p></div></body>");
}

}  // namespace
