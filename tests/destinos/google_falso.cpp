/*
 * Runs a local https fake of Google as a child process and lets tests drive it. The first call to
 * compartido launches it, and each successful call points the destination code's CA and Google
 * addresses at it again. Orders are requests under /__falso/, and cuenta registers credentials
 * there before returning the matching configuration. The free functions read the request log that
 * registro returns.
 */
#include "destinos/google_falso.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "comun/tls.h"
#include "destinos/google_auth.h"
#include "destinos/https.h"

namespace tresol::pruebas {

namespace fs = std::filesystem;

FalsoGoogle* FalsoGoogle::compartido(std::string& falta) {
  static std::unique_ptr<FalsoGoogle> falso;
  // Set before anything can fail, so start-up is tried once: after a failure falso stays null and
  // later calls return at once instead of waiting for the port again.
  static bool intentado = false;
  if (!intentado) {
    intentado = true;
    if (!hay_openssl() || !fs::exists(PYTHON_DEBIAN)) {
      falta = "openssl y " + std::string(PYTHON_DEBIAN);
      return nullptr;
    }
    std::unique_ptr<FalsoGoogle> f(new FalsoGoogle());
    const CertificadoTls cert = autoridad_pruebas().emitir("google");
    const int puerto = puerto_libre();
    f->proceso_ = std::make_unique<Proceso>(
        std::vector<std::string>{PYTHON_DEBIAN, ruta_unix(carpeta_peers() / "google_falso.py"),
                                 "--puerto", std::to_string(puerto), "--cert", ruta_unix(cert.cert),
                                 "--clave", ruta_unix(cert.clave)},
        f->carpeta_ / "google_falso.log");
    if (!esperar_puerto(puerto)) {
      falta = "el Google de pruebas no arranca (" + (f->carpeta_ / "google_falso.log").string() + ")";
      return nullptr;
    }
    f->base_ = "https://127.0.0.1:" + std::to_string(puerto);
    falso = std::move(f);
  }
  if (!falso) {
    falta = "el Google de pruebas no está";
    return nullptr;
  }
  // Other tests of this program may have set other values.
  destinos::ca_de_pruebas(autoridad_pruebas().ca());
  destinos::usar_direcciones_google(
      {falso->base_ + "/o/oauth2/v2/auth", falso->base_ + "/token", falso->base_});
  return falso.get();
}

// Members go in reverse order of declaration, so the process is destroyed before the folder that
// holds its log.
FalsoGoogle::~FalsoGoogle() = default;

Json FalsoGoogle::control(const std::string& orden, const Json& datos) {
  // Matched by prefix because an order may carry its query, as in "registro?vaciar=1". These go
  // out as GET and `datos` is dropped; any other order is a POST with `datos` as JSON.
  const bool lectura = orden == "ficheros" || orden.starts_with("registro") || orden.starts_with("contenido");
  destinos::Peticion p(lectura ? "GET" : "POST", base_ + "/__falso/" + orden,
                       {{"Content-Type", "application/json"}}, lectura ? "" : json_texto(datos));
  const std::string cuerpo = destinos::_abrir(p, 20).cuerpo;
  return json_leer(cuerpo);
}

Json FalsoGoogle::registro() { return control("registro?vaciar=1"); }

Json FalsoGoogle::ficheros() { return control("ficheros"); }

// Bypasses control, which would parse the answer as JSON: an item's bytes can be anything.
std::string FalsoGoogle::contenido(const std::string& id) {
  destinos::Peticion p("GET", base_ + "/__falso/contenido?id=" + destinos::cita_mas(id));
  return destinos::_abrir(p, 20).cuerpo;
}

Json FalsoGoogle::cuenta(const std::string& carpeta, const std::string& email) {
  // Numbered from 1, so accounts made on the same fake never share credentials: the first gets
  // "secreto-1" and "1//permiso-1".
  const std::string n = std::to_string(++cuentas_);
  Json c{{"client_id", "cliente-" + n + ".apps.googleusercontent.com"},
         {"client_secret", "secreto-" + n},
         {"refresh_token", "1//permiso-" + n}};
  control("cliente", {{"client_id", c["client_id"]}, {"client_secret", c["client_secret"]}});
  control("permiso",
          {{"refresh_token", c["refresh_token"]}, {"client_id", c["client_id"]}, {"email", email}});
  if (!carpeta.empty()) c["carpeta"] = carpeta;
  return c;
}

Json peticiones(const Json& registro, const std::string& metodo, const std::string& ruta) {
  Json r = Json::array();
  for (const auto& p : registro)
    if (p["metodo"] == metodo && p["ruta"].get<std::string>().starts_with(ruta)) r.push_back(p);
  return r;
}

namespace {
bool iguales(std::string a, std::string b) {
  auto bajar = [](std::string& s) {
    // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  bajar(a);
  bajar(b);
  return a == b;
}
}  // namespace

std::string cabecera_de(const Json& peticion, const std::string& nombre) {
  // Headers are logged as [name, value] pairs, so repeated ones survive and can be counted.
  for (const auto& c : peticion["cabeceras"])
    if (iguales(c[0].get<std::string>(), nombre)) return c[1].get<std::string>();
  return {};
}

int veces_cabecera(const Json& peticion, const std::string& nombre) {
  int n = 0;
  for (const auto& c : peticion["cabeceras"])
    if (iguales(c[0].get<std::string>(), nombre)) ++n;
  return n;
}

// Catches only what derives from std::exception; anything else thrown by `f` goes on to the
// caller.
std::string mensaje(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(sin error)";
}

}  // namespace tresol::pruebas
