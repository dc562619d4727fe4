/*
 * Links a Google Drive destination to an account in two requests that share one in-memory map
 * behind a mutex. The first checks the stored destination, saves a pending entry under a random
 * state and opens the consent page. The second arrives from the browser, takes that entry out,
 * trades the code for a refresh token and writes it, encrypted, into the destination's config. The
 * start must come first, in the same process, because the return finds its destination, verifier
 * and redirect only through the map.
 */
#include "server/google.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/db.h"
#include "base/fichas.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "destinos/google_auth.h"
#include "server/api.h"
#include "server/arranque.h"
#include "server/errores.h"
#include "servicios/correo.h"
#include "servicios/notificar.h"

namespace tresol::server {

namespace {

const char* const NO_CONECTADO = "No se ha podido conectar";
const char* const CONECTADO = "Google Drive conectado";
const char* const NO_VALIDA = "La autorización no es válida o ha caducado. Vuelve a intentarlo desde Tresol.";
const char* const YA_NO_EXISTE =
    "El destino de Google Drive ya no existe. Créalo de nuevo y vuelve a conectarlo desde Tresol.";
const char* const HTML = "text/html; charset=utf-8";

// OAUTH: adding and taking out are each one step under the lock; nothing
// slow runs while it is held. Never destroyed: request threads may outlive main.
struct Pendientes {
  std::mutex mutex;
  std::map<std::string, AutorizacionPendiente> mapa;
  // Guarded by the same mutex as the map; while empty, the start falls back to base::abrir_url.
  std::function<void(const std::string&)> abrir;
};

Pendientes& pendientes() {
  static Pendientes* p = new Pendientes();
  return *p;
}

// Finds and erases under one lock, so of two returns with the same state only one gets the entry.
std::optional<AutorizacionPendiente> sacar(const std::string& estado) {
  Pendientes& p = pendientes();
  std::lock_guard<std::mutex> cierre(p.mutex);
  const auto it = p.mapa.find(estado);
  if (it == p.mapa.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element the iterator points to.
  AutorizacionPendiente a = std::move(it->second);
  p.mapa.erase(it);
  return a;
}

// A text field of a config; "" when missing or not a text.
std::string campo(const Json& config, const char* clave) {
  const auto it = config.find(clave);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Respuesta pagina(int codigo, const std::string& titulo, const std::string& texto) {
  return respuesta(codigo, _pagina(titulo, texto), HTML);
}

// Null marks an absent key; otherwise the pointer reaches into q and is good only while q lives.
const std::string* valor(const Consulta& q, const char* clave) {
  const auto it = q.find(clave);
  return it == q.end() ? nullptr : &it->second;
}

}  // namespace

std::string _pagina(const std::string& titulo, const std::string& texto) {
  return "<!doctype html><meta charset=\"utf-8\"><title>Tresol</title>\n"
         "<body style=\"font-family:Segoe UI,sans-serif;background:#0B1424;color:#E8EEF7;"
         "display:grid;place-items:center;height:100vh;margin:0\">\n"
         "<div style=\"text-align:center;max-width:460px\"><h1 style=\"font-weight:400\">" +
         servicios::escapar_html(titulo) +
         "</h1>\n"
         "<p style=\"color:#9FB0C8\">" +
         servicios::escapar_html(texto) + "</p></div></body>";
}

Json _google_iniciar(const Json& d) {
  // An id of 0 skips the lookup and ends in the same error as an unknown destination.
  const int64_t did = entero_cuerpo(d, "id");
  const std::optional<base::FichaDestino> destino = did ? base::destino(did) : std::nullopt;
  if (!destino || destino->tipo != "gdrive") throw ErrorApi("Guarda primero el destino de Google Drive.");
  // Only an empty id counts as missing: Google judges the rest.
  const std::string client_id = campo(destino->config, "client_id");
  if (client_id.empty()) throw ErrorApi("Falta el ID de cliente de Google (ver ayuda del destino).");

  const std::string estado = destinos::azar_base64url(16);
  const std::string verificador = destinos::azar_base64url(48);
  // Kept in the pending entry because OAuth wants the exchange to repeat the redirect of the
  // request; its path must match the page set in registrar_google.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(puerto()) + "/oauth/google";
  const std::string url = destinos::google_url_autorizacion(client_id, redirect, estado, verificador);
  std::function<void(const std::string&)> abrir;
  {
    Pendientes& p = pendientes();
    std::lock_guard<std::mutex> cierre(p.mutex);
    // Stored before the browser opens, so even an immediate return finds its state.
    p.mapa[estado] = AutorizacionPendiente{did, verificador, redirect};
    // Copied here so that the call below runs after the lock is released.
    abrir = p.abrir;
  }
  if (abrir)
    abrir(url);
  else
    base::abrir_url(url);
  return Json{{"ok", true}, {"url", url}};
}

Respuesta _oauth_google(const Consulta& q) {
  const std::string* estado = valor(q, "state");
  const std::string* codigo = valor(q, "code");
  const std::string* error = valor(q, "error");
  // Consumed whatever happens next, so a replayed return never exchanges again.
  const std::optional<AutorizacionPendiente> a = sacar(estado ? *estado : std::string());
  // A known state without a code, as when consent is refused, also ends here, showing the error
  // text if one came.
  if (!a || !codigo) return pagina(400, NO_CONECTADO, error ? *error : NO_VALIDA);

  const std::optional<base::FichaDestino> antes = base::destino(a->destino_id);
  if (!antes) return pagina(500, NO_CONECTADO, YA_NO_EXISTE);
  destinos::PermisoGoogle permiso;
  // Decrypting the client secret is inside the try as well, so its failure gives the same 400 page
  // as a failed exchange.
  try {
    // The client is the one stored now, not the one of the start.
    permiso = destinos::google_canjear(campo(antes->config, "client_id"),
                                       base::descifrar(campo(antes->config, "client_secret")), *codigo,
                                       a->redirect, a->verificador);
  } catch (const std::exception& e) {
    return pagina(400, NO_CONECTADO, e.what());
  }
  // Done before the transaction opens, so encryption does not lengthen the write lock; an
  // exception here goes up to do_GET.
  const base::TextoProtegido token = base::cifrar(permiso.refresh_token);

  {
    // Read again under the write lock: a form saved during the exchange keeps
    // its fields, and a row deleted meanwhile is not written as connected.
    base::Transaccion t;
    std::optional<base::FichaDestino> ahora = base::destino(a->destino_id);
    if (!ahora) return pagina(500, NO_CONECTADO, YA_NO_EXISTE);
    ahora->config["refresh_token"] = token;
    ahora->config["cuenta_email"] = permiso.email;
    // Replaces the whole config column, which is why the two fields are set on the row just read
    // and not on the earlier copy.
    base::ejecutar("UPDATE destinos SET config=? WHERE id=?", {json_python(ahora->config, true), a->destino_id});
    t.confirmar();
  }
  // Sent once the transaction's block has closed, so success is announced only after the commit;
  // without an e-mail the text says "tu Drive".
  servicios::avisar(CONECTADO,
                    "Tresol ya puede copiar en " + (permiso.email.empty() ? std::string("tu Drive") : permiso.email) +
                        ".",
                    "ok", true);
  return pagina(200, CONECTADO, "Ya puedes cerrar esta pestaña y volver a Tresol.");
}

void registrar_google(Manejador& m) {
  m.post("destinos/google", [](const Json& d) { return _google_iniciar(d); });
  // Registered outside "/api/": the browser comes back from another site, and rechazar answers 403
  // to API requests whose Sec-Fetch-Site says so.
  m.pagina("/oauth/google", [](const Consulta& q) { return _oauth_google(q); });
}

// Affects later starts only; one already past its lock holds its own copy.
void usar_abridor_google(std::function<void(const std::string&)> abrir) {
  Pendientes& p = pendientes();
  std::lock_guard<std::mutex> cierre(p.mutex);
  p.abrir = std::move(abrir);
}

std::size_t autorizaciones_pendientes() {
  Pendientes& p = pendientes();
  std::lock_guard<std::mutex> cierre(p.mutex);
  return p.mapa.size();
}

}  // namespace tresol::server
