#pragma once
// Google's addresses, and the OAuth 2.0 authorisation-code flow with PKCE
// (RFC 7636, S256) through which the server obtains the refresh token of a
// Google Drive destination.
//
// The flow, driven by the server:
//   1. estado = azar_base64url(16), verificador = azar_base64url(48); remember
//      both with the redirect address (the server's own /oauth/google return);
//   2. open google_url_autorizacion(client_id, redirect, estado, verificador);
//   3. when the browser comes back with `state` and `code` (each state serves
//      once), call google_canjear with the same client, redirect and verifier;
//   4. store the refresh token protected as `refresh_token` and the e-mail as
//      `cuenta_email` in the destination's configuration.
//
// The OAuth client is always the user's own desktop client, the destination's
// `client_id` and `client_secret`: the program has no client of its own.
// Neither function keeps state, and both may run on any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace tresol::destinos {

// Google's OAuth 2.0 authorization page and token endpoint, and the host of
// the Drive v3 API and its upload endpoint.
inline constexpr std::string_view GOOGLE_AUTH = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view GOOGLE_TOKEN = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view GOOGLE_API = "https://www.googleapis.com";
// The scopes asked for: Drive's per-file scope (only what this program
// creates), the identity and the e-mail address.
inline constexpr std::string_view GOOGLE_ALCANCE =
    "https://www.googleapis.com/auth/drive.file openid email";

// The addresses in use: Google's own unless a test has set others.
struct DireccionesGoogle {
  std::string autorizacion{GOOGLE_AUTH};
  std::string token{GOOGLE_TOKEN};
  // Base of "/drive/v3/..." and "/upload/drive/v3/...", without a final "/".
  std::string api{GOOGLE_API};
};
DireccionesGoogle direcciones_google();
// Test seam (a fake Google on this computer); reachable from no setting,
// request or environment variable. The default value restores Google's.
void usar_direcciones_google(const DireccionesGoogle& direcciones);

// base64url text without "=" of `bytes` bytes from the secure random source
// (16 bytes give 22 characters, 48 give 64). Throws when the source fails.
std::string azar_base64url(std::size_t bytes);

// The S256 challenge of a verifier: base64url of its SHA-256, without "="
// (43 characters).
std::string google_desafio(std::string_view verificador);

// The full address of Google's authorization page for this client, redirect,
// state and verifier. Makes no request.
std::string google_url_autorizacion(const std::string& client_id, const std::string& redirect,
                                    const std::string& estado, const std::string& verificador);

// What the exchange of a code gives: the permanent grant and the account's
// e-mail address (empty when the answer does not tell it).
struct PermisoGoogle {
  std::string refresh_token;
  std::string email;
};

// Exchanges an authorization code at the token endpoint (one request, 30 s).
// Google's refusal: ErrorDestino "Google no ha aceptado la autorización: el
// servidor respondió {code} {reason}. {answer}"; an answer without a refresh
// token: ErrorDestino "Google no ha devuelto el permiso permanente. ...".
// Network failures (ErrorRed) and an answer that is not JSON
// (std::runtime_error) reach the caller as they are.
PermisoGoogle google_canjear(const std::string& client_id, const std::string& client_secret,
                             const std::string& codigo, const std::string& redirect,
                             const std::string& verificador);

}  // namespace tresol::destinos
