#pragma once
// Connecting a Google Drive destination: the OAuth 2.0 authorisation-code
// flow with PKCE and a loopback return to this server.
//
//   POST /api/destinos/google {"id": N}: the destination must be a saved
//   "gdrive" one with a client id. A fresh state and code verifier are
//   remembered in memory only (never stored, never logged), Google's consent
//   page opens in the browser, and its address is answered {"ok": true, "url"}.
//
//   GET /oauth/google?state=..&code=..: the pending entry of that state is
//   taken out (each state serves once, whatever happens next), the code is
//   exchanged with the client read again from the store, and the refresh
//   token (protected) and the account's e-mail are written into the
//   destination's config; a desktop notice follows and the browser tab gets a
//   small result page. The row is read again inside the write, so a form
//   saved during the exchange keeps its fields, and a destination deleted
//   meanwhile gets an error page with nothing stored.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"
#include "server/http.h"

namespace tresol::server {

// One pending authorisation, under its state text.
struct AutorizacionPendiente {
  int64_t destino_id = 0;
  std::string verificador;  // the PKCE code verifier
  std::string redirect;     // the redirect address sent in the request
};

// The start: {"ok": true, "url": consent address}. ErrorApi (400) for a
// destination that is not a saved Google Drive one or has no client id.
Json _google_iniciar(const Json& d);
// The return: an HTML page, 200 when connected, 400 when refused, invalid or
// the exchange failed; 500 when the destination is gone. A store or
// protection failure reaches the handler (500).
Respuesta _oauth_google(const Consulta& q);
// The result page, both texts escaped for HTML.
std::string _pagina(const std::string& titulo, const std::string& texto);

// POST destinos/google and the page /oauth/google.
void registrar_google(Manejador& m);

// Test seam: what opens the consent page (the default browser unless set;
// an empty function restores it).
void usar_abridor_google(std::function<void(const std::string&)> abrir);
// How many authorisations are pending.
std::size_t autorizaciones_pendientes();

}  // namespace tresol::server
