/*
 * Checks the OAuth steps that turn a user's consent into a lasting Google permission: the PKCE
 * values, the authorization address and the exchange of the code. The exchange tests talk to a
 * fake Google that is reset before each one. consentir() plays the browser and extracts the code,
 * google_canjear() trades it in with the same redirect address and verifier, and the fake's log
 * shows what was sent. Reading that log with registro() empties it, so tests read it once
 * beforehand to drop the consent request.
 */
#include "destinos/google_auth.h"

#include <gtest/gtest.h>

#include <set>

#include "base/secretos.h"
#include "destinos/google_drive.h"
#include "destinos/google_falso.h"
#include "destinos/https.h"

namespace tresol::destinos {
namespace {

using pruebas::cabecera_de;
using pruebas::FalsoGoogle;
using pruebas::mensaje;
using pruebas::peticiones;

// The same value has to be used for the consent and for the exchange; a different one is refused.
const std::string REDIRECT = "http://127.0.0.1:8795/oauth/google";

// The fixed pair is the example of the PKCE standard. The lengths follow from six bits per
// character without padding: 16 bytes give 22 characters, 48 give 64, and the 32 bytes of a
// SHA-256 digest give 43. A verifier of 64 lies within the 43 to 128 the standard allows.
TEST(GooglePkce, ElDesafioEsElDelRfc) {
  EXPECT_EQ(google_desafio("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> vistos;
  for (int i = 0; i < 50; ++i) {
    const std::string estado = azar_base64url(16), verificador = azar_base64url(48);
    EXPECT_EQ(estado.size(), 22u);
    ASSERT_EQ(verificador.size(), 64u);
    const std::string desafio = google_desafio(verificador);
    EXPECT_EQ(desafio.size(), 43u);
    for (const std::string& t : {estado, verificador, desafio})
      EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << t;
    // insert() reports false for a value already present, so a repeated verifier fails here.
    EXPECT_TRUE(vistos.insert(verificador).second);
  }
}

TEST(GooglePkce, LaDireccionDeAutorizacionLlevaSusNueveParametrosEnOrden) {
  // Selects the default addresses, since the fake used by other tests lives at a different one.
  usar_direcciones_google({});
  const std::string v = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // Compared as one text, so order counts too. In the state the blank becomes "+" and "&" becomes
  // "%26"; left bare, the "&" would start another parameter. Offline access together with the
  // consent prompt is what makes Google hand out a refresh token.
  EXPECT_EQ(google_url_autorizacion("123-abc.apps.googleusercontent.com", REDIRECT, "e st&ado", v),
            "https://accounts.google.com/o/oauth2/v2/auth?"
            "client_id=123-abc.apps.googleusercontent.com"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8795%2Foauth%2Fgoogle"
            "&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file+openid+email"
            "&access_type=offline&prompt=consent&state=e+st%26ado"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256");
}

// base64url of a text, without "=".
std::string b64url(const std::string& s) {
  std::string r = base::codificar_base64(s);
  while (!r.empty() && r.back() == '=') r.pop_back();
  // The two characters of plain base64 that have a meaning in addresses are replaced.
  for (char& c : r) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return r;
}

class GoogleCanje : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string falta;
    g = FalsoGoogle::compartido(falta);
    if (!g) TRESOL_FALTA_PEER(falta);
    g->reiniciar();
    // Registered after the reset, so that the reset cannot undo it.
    g->control("cliente", {{"client_id", cliente}, {"client_secret", secreto}});
  }

  // The user's consent at the authorization page: the code Google sends back.
  std::string consentir(const std::string& estado = "estado-1") {
    const std::string url = google_url_autorizacion(cliente, REDIRECT, estado, verificador);
    try {
      // The redirect is not followed: it arrives as an ErrorHttp with status 302, and the code is
      // in its Location header. A normal return means that the page did not redirect.
      _abrir(Peticion("GET", url), 10);
    } catch (const ErrorHttp& e) {
      EXPECT_EQ(e.estado(), 302);
      const std::string vuelta = cabecera(e.cabeceras(), "Location").value_or("");
      EXPECT_TRUE(vuelta.starts_with(REDIRECT + "?state=" + cita_mas(estado) + "&code=")) << vuelta;
      // Six is the length of "&code=". If nothing follows the code, find() gives npos and substr()
      // takes the rest.
      const auto i = vuelta.find("&code=") + 6;
      std::string codigo = vuelta.substr(i, vuelta.find('&', i) - i);
      // The code contains slashes that arrive escaped. Left so, the form would escape them a
      // second time and the code would not match.
      for (std::size_t p; (p = codigo.find("%2F")) != std::string::npos;) codigo.replace(p, 3, "/");
      return codigo;
    }
    ADD_FAILURE() << "la página de autorización no ha redirigido";
    return {};
  }

  FalsoGoogle* g = nullptr;
  std::string cliente = "77-xyz.apps.googleusercontent.com", secreto = "GOCSPX-secreto";
  // Made anew for every test, as each runs on its own fixture object.
  std::string verificador = azar_base64url(48);
};

TEST_F(GoogleCanje, ElCodigoDaElPermisoPermanenteYElCorreoQueSirvenParaDrive) {
  const std::string codigo = consentir();
  g->registro();
  const PermisoGoogle p = google_canjear(cliente, secreto, codigo, REDIRECT, verificador);
  EXPECT_EQ(p.email, "ana@example.com");
  EXPECT_TRUE(p.refresh_token.starts_with("1//"));

  const Json peticion = peticiones(g->registro(), "POST", "/token").at(0);
  // The client's identity travels in the form, which is why no Authorization header is expected.
  EXPECT_EQ(peticion["cuerpo"], formulario({{"client_id", cliente},
                                            {"client_secret", secreto},
                                            {"code", codigo},
                                            {"redirect_uri", REDIRECT},
                                            {"grant_type", "authorization_code"},
                                            {"code_verifier", verificador}}));
  EXPECT_EQ(cabecera_de(peticion, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(cabecera_de(peticion, "Authorization"), "");

  // The grant works for a destination of this client.
  GoogleDrive d(Json{{"client_id", cliente}, {"client_secret", secreto}, {"refresh_token", p.refresh_token}});
  EXPECT_TRUE(d.probar().starts_with("Conectado como ana@example.com. Carpeta lista ("));
}

// A code works only once, so each case asks for a new one. In the repeated case everything matches
// and only the earlier use can cause the refusal. The expected text ends in "40" to accept both
// 400 and 401.
TEST_F(GoogleCanje, GoogleRechazaCodigosUsadosVerificadoresYRedireccionesQueNoCasan) {
  struct Caso {
    const char* que;
    std::string secreto, redirect, verificador;
    bool repetir = false;
  };
  const Caso casos[] = {
      {"otro verificador", secreto, REDIRECT, azar_base64url(48)},
      {"otra redirección", secreto, "http://127.0.0.1:8796/oauth/google", verificador},
      {"otro secreto", "malo", REDIRECT, verificador},
      {"código ya usado", secreto, REDIRECT, verificador, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const std::string codigo = consentir();
    if (c.repetir) google_canjear(cliente, secreto, codigo, REDIRECT, verificador);
    try {
      google_canjear(cliente, c.secreto, codigo, c.redirect, c.verificador);
      ADD_FAILURE() << "sin error";
    } catch (const ErrorDestino& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "Google no ha aceptado la autorización: el servidor respondió 40"))
          << e.what();
    }
  }
}

TEST_F(GoogleCanje, UnSecretoVacioSeEnviaVacio) {
  g->control("cliente", {{"client_id", cliente}, {"client_secret", ""}});
  const std::string codigo = consentir();
  g->registro();
  EXPECT_NO_THROW(google_canjear(cliente, "", codigo, REDIRECT, verificador));
  const std::string cuerpo = peticiones(g->registro(), "POST", "/token").at(0)["cuerpo"];
  // The parameter must be present with nothing after its "=", and not be left out.
  EXPECT_NE(cuerpo.find("&client_secret=&code="), std::string::npos) << cuerpo;
}

TEST_F(GoogleCanje, ElCorreoSaleDelIdTokenSiSePuedeLeer) {
  const std::string cabeza = b64url("{\"alg\":\"RS256\"}") + ".";
  // Payloads whose base64url text leaves a remainder of 2, 3 and 0 by 4.
  const std::string resto3 = b64url("{\"email\":\"a@b.c\"}"), resto0 = b64url("{\"email\": \"a@b.c\"}"),
                    resto2 = b64url("{\"email\":  \"a@b.c\"}");
  ASSERT_EQ(resto2.size() % 4, 2u);
  ASSERT_EQ(resto3.size() % 4, 3u);
  ASSERT_EQ(resto0.size() % 4, 0u);
  struct Caso {
    const char* que;
    Json id_token;  // null: absent from the answer
    std::string email;
  };
  // Only the middle piece is read, so the signature may be absent. Base64 never leaves a remainder
  // of 1, which the added "A" forces. Whatever cannot be read gives an empty address and no error.
  const Caso casos[] = {
      {"sin id_token", nullptr, ""},
      {"resto 2", cabeza + resto2 + ".firma", "a@b.c"},
      {"resto 3", cabeza + resto3 + ".firma", "a@b.c"},
      {"resto 0, sin firma", cabeza + resto0, "a@b.c"},
      {"resto 1", cabeza + resto0 + "A.firma", ""},
      {"sin puntos", resto2, ""},
      {"sin email", cabeza + b64url("{\"sub\":\"1\"}") + ".f", ""},
      {"email que no es texto", cabeza + b64url("{\"email\":7}") + ".f", ""},
      {"carga que no es objeto", cabeza + b64url("[1,2]") + ".f", ""},
      {"carga que no es JSON", cabeza + b64url("hola") + ".f", ""},
      {"id_token vacío", "", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    g->opciones({{"respuesta_canje", {{"id_token", c.id_token}}}});
    const PermisoGoogle p = google_canjear(cliente, secreto, consentir(), REDIRECT, verificador);
    EXPECT_EQ(p.email, c.email);
    // The address is only informative; failing to read it must not lose the permission.
    EXPECT_FALSE(p.refresh_token.empty());
  }
}

// A null, empty or non-text permission gives the same message, because without it the destination
// could not renew its access later.
TEST_F(GoogleCanje, SinPermisoPermanenteFallaAunqueHayaCorreo) {
  for (const Json& r : {Json(nullptr), Json(""), Json(5)}) {
    SCOPED_TRACE(r.dump());
    g->opciones({{"respuesta_canje", {{"refresh_token", r}}}});
    EXPECT_EQ(mensaje([&] { google_canjear(cliente, secreto, consentir(), REDIRECT, verificador); }),
              "Google no ha devuelto el permiso permanente. Quita el acceso de Tresol en tu cuenta "
              "de Google y vuelve a conectar.");
  }
}

TEST_F(GoogleCanje, UnaRespuestaQueNoEsJsonNoEsUnRechazo) {
  // The status is 200, so Google refused nothing. The error must be a plain runtime_error, and the
  // ErrorDestino clause comes first to tell the two apart.
  g->fallo({{"metodo", "POST"}, {"ruta", "/token"}, {"estado", 200}, {"cuerpo", "<html></html>"}});
  try {
    google_canjear(cliente, secreto, consentir(), REDIRECT, verificador);
    ADD_FAILURE() << "sin error";
  } catch (const ErrorDestino& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace
}  // namespace tresol::destinos
