/*
 * Builds the address of Google's consent page and later trades the code that comes back for a
 * refresh token and an e-mail address. The two halves are tied by the verifier: the address
 * carries its SHA-256 digest and the exchange sends the verifier itself, so both calls must
 * receive the same text. Random values and digests share one base64url encoder. The state kept
 * here is the set of addresses, which is copied out under a mutex.
 */
#include "destinos/google_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "base/secretos.h"
#include "destinos/https.h"

namespace tresol::destinos {

namespace {

std::mutex mutex_direcciones;

DireccionesGoogle& direcciones_en_uso() {
  static DireccionesGoogle d;
  return d;
}

// Starts from ordinary base64, drops the padding and swaps the two characters that have a meaning
// in URLs: the single byte 0xFB becomes "+w==" and then "-w".
std::string base64url(std::string_view bytes) {
  std::string r = base::codificar_base64(bytes);
  while (!r.empty() && r.back() == '=') r.pop_back();
  for (char& c : r) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return r;
}

// The e-mail claim of an ID token's payload, read without checking the
// signature: the token comes straight from the token endpoint over TLS.
// Anything unreadable gives empty text.
std::string email_del_token(const std::string& id_token) {
  const auto p1 = id_token.find('.');
  if (p1 == std::string::npos) return {};
  const auto p2 = id_token.find('.', p1 + 1);
  // The payload lies between the first two dots; without a second dot, everything after the first
  // is taken.
  std::string carga = id_token.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1);
  // Puts back the padding that base64url leaves out: 6 characters get two "=", and the outer
  // remainder makes 8 characters get none instead of four.
  carga.append((4 - carga.size() % 4) % 4, '=');
  for (char& c : carga) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  try {
    const Json datos = json_leer(base::descodificar_base64(carga));
    if (!datos.is_object()) return {};
    const auto e = datos.find("email");
    return e != datos.end() && e->is_string() ? e->get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// Returns a copy, so the lock is released before the caller starts a request and a later change
// cannot alter the text it holds.
DireccionesGoogle direcciones_google() {
  std::lock_guard l(mutex_direcciones);
  return direcciones_en_uso();
}

void usar_direcciones_google(const DireccionesGoogle& direcciones) {
  std::lock_guard l(mutex_direcciones);
  direcciones_en_uso() = direcciones;
}

std::string azar_base64url(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  // Asking for zero bytes skips the generator and gives empty text.
  if (bytes && RAND_bytes(b.data(), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("No se ha podido obtener un valor aleatorio seguro.");
  return base64url(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string google_desafio(std::string_view verificador) {
  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  if (EVP_Digest(verificador.data(), verificador.size(), resumen, &largo, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("No se ha podido calcular el resumen SHA-256.");
  return base64url(std::string_view(reinterpret_cast<const char*>(resumen), largo));
}

std::string google_url_autorizacion(const std::string& client_id, const std::string& redirect,
                                    const std::string& estado, const std::string& verificador) {
  // Google gives a refresh token for "offline" access, and "consent" makes it show the page again,
  // so an account that has already granted access gets a new token too.
  return direcciones_google().autorizacion + "?" +
         formulario({{"client_id", client_id},
                     {"redirect_uri", redirect},
                     {"response_type", "code"},
                     {"scope", std::string(GOOGLE_ALCANCE)},
                     {"access_type", "offline"},
                     {"prompt", "consent"},
                     {"state", estado},
                     {"code_challenge", google_desafio(verificador)},
                     {"code_challenge_method", "S256"}});
}

PermisoGoogle google_canjear(const std::string& client_id, const std::string& client_secret,
                             const std::string& codigo, const std::string& redirect,
                             const std::string& verificador) {
  // The redirect address must repeat the one used for the authorization page, although no browser
  // is sent there now: Google compares the two.
  Peticion req("POST", direcciones_google().token,
               {{"Content-Type", "application/x-www-form-urlencoded"}},
               formulario({{"client_id", client_id},
                           {"client_secret", client_secret},
                           {"code", codigo},
                           {"redirect_uri", redirect},
                           {"grant_type", "authorization_code"},
                           {"code_verifier", verificador}}));
  Respuesta r;
  try {
    r = _abrir(req, 30);
  } catch (const ErrorHttp& e) {
    throw _error_http(e, "Google no ha aceptado la autorización");
  }
  Json datos = json_leer(r.cuerpo);
  if (datos.is_discarded())
    throw std::runtime_error("Google ha respondido a la autorización con un texto que no es JSON.");
  // Valid JSON of another type, such as a list, becomes an empty object, so it ends in the
  // missing-token error below.
  if (!datos.is_object()) datos = Json::object();

  PermisoGoogle permiso;
  // The e-mail is optional: without a readable ID token it stays empty and the exchange still
  // succeeds.
  if (auto i = datos.find("id_token"); i != datos.end() && i->is_string())
    permiso.email = email_del_token(i->get<std::string>());
  // A token that is absent, not text or empty leaves this field empty, and the one check below
  // covers the three cases.
  if (auto i = datos.find("refresh_token"); i != datos.end() && i->is_string())
    permiso.refresh_token = i->get<std::string>();
  if (permiso.refresh_token.empty())
    throw ErrorDestino(
        "Google no ha devuelto el permiso permanente. Quita el acceso de Tresol en tu cuenta de "
        "Google y vuelve a conectar.");
  return permiso;
}

}  // namespace tresol::destinos
