/*
 * Stores, fetches and deletes backup files in Google Drive, where objects are addressed by id and
 * not by path. Each operation walks the folders of a relative path, creating those that are
 * missing, and then searches for the file by name in the last one. Folder ids are shared through a
 * process-wide cache between objects with the same destination and grant, while file ids are
 * looked up every time. Requests to Drive go through one method that adds an access token, renewed
 * from the refresh token shortly before it expires. Uploads open a session first and then send the
 * content in consecutive pieces.
 */
#include "destinos/google_drive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/sistema.h"
#include "base/texto_ruta.h"

namespace tresol::destinos {

namespace {

namespace fs = std::filesystem;

// The folder-id cache of the whole process: per destination and grant, a map
// from folder path (root folder's name first) to Drive id. Entries are only
// added. Keyed by the grant too, so a destination reconnected to another
// account never reuses the ids of the first one.
using ClaveCache = std::pair<std::optional<int64_t>, std::string>;
using CacheDrive = std::map<ClaveCache, std::map<std::string, std::string>>;

// Not reentrant; held across the network requests of a folder walk.
std::mutex _drive_mutex;

CacheDrive& _drive_cache() {
  static auto* cache = new CacheDrive();  // never destroyed: outlives every thread
  return *cache;
}

std::mutex mutex_reloj;
std::function<double()> reloj_pruebas;

double ahora() {
  {
    // The replacement clock runs with this mutex held, so it must not call reloj_google, which
    // takes the same one.
    std::lock_guard l(mutex_reloj);
    if (reloj_pruebas) return reloj_pruebas();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A fingerprint of the grant, so the cache keeps no secret.
std::string huella(const std::string& refresh_token) {
  unsigned char r[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(refresh_token.data(), refresh_token.size(), r, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("No se ha podido calcular el resumen SHA-256.");
  // These are the raw digest bytes, not hexadecimal text, and may include zeros; they serve as
  // part of a map key.
  return std::string(reinterpret_cast<const char*>(r), n);
}

// Text of a configuration value: absent and null give empty text.
std::string texto(const Json& c, const char* clave) {
  auto i = c.find(clave);
  if (i == c.end() || i->is_null()) return {};
  // Other types give their JSON text, so the number 12 becomes "12".
  return i->is_string() ? i->get<std::string>() : i->dump();
}

// Strips slashes from both ends and keeps the inner ones: "/a//b/" gives "a//b" and "///" gives
// empty text.
std::string sin_barras(const std::string& s) {
  const auto i = s.find_first_not_of('/');
  if (i == std::string::npos) return {};
  return s.substr(i, s.find_last_not_of('/') - i + 1);
}

// Turns the parser's discarded result into an exception. Any valid JSON passes, so callers still
// check that they got an object.
Json leer_json(const std::string& cuerpo) {
  Json j = json_leer(cuerpo);
  if (j.is_discarded())
    throw std::runtime_error("Google ha respondido con un texto que no es JSON.");
  return j;
}

std::string inesperado() { return "Google Drive ha respondido algo inesperado."; }

std::string api() { return direcciones_google().api; }

// A Drive id as one path segment (Drive's ids never need encoding).
std::string segmento(const std::string& id) { return cita(id, ""); }

bool iguales_sin_caso(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
    // casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Sets a header, replacing one of the same name.
void poner(Cabeceras& cab, const std::string& nombre, const std::string& valor) {
  for (auto& [k, v] : cab)
    if (iguales_sin_caso(k, nombre)) {
      k = nombre;
      v = valor;
      return;
    }
  cab.emplace_back(nombre, valor);
}

// "scheme://host:port" of an address, lower-cased; empty when it is not one.
std::string origen(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) throw std::bad_alloc();
  std::string r;
  char *esquema = nullptr, *host = nullptr, *puerto = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &esquema, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &puerto, CURLU_DEFAULT_PORT) == CURLUE_OK)
    r = std::string(esquema) + "://" + host + ":" + puerto;
  curl_free(esquema);
  curl_free(host);
  curl_free(puerto);
  curl_url_cleanup(u);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// Seconds of an `expires_in` the way Google may write it: a number (a
// fraction is cut) or decimal text.
long long segundos(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  // 3599.9 gives 3599; infinity and NaN have no whole value and fall through to the exception.
  if (v.is_number_float() && std::isfinite(v.get<double>()))
    return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Text made only of blanks ends up empty here and is refused below.
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    // from_chars does not accept a leading "+", so it is removed first.
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    long long n = 0;
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The number must take up the whole text: "3600" passes and "3600s" does not.
    if (ec == std::errc() && fin == s.data() + s.size() && !s.empty()) return n;
  }
  throw std::runtime_error("Google ha devuelto una caducidad del permiso que no se entiende.");
}

// A whole number of bytes written as a JSON number or as decimal text.
long long bytes(const Json& v) {
  // Drive writes 64-bit sizes as text in its JSON, so both forms are accepted. Blanks and a
  // leading "+" are refused here, unlike in segundos.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    long long n = 0;
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && fin == s.data() + s.size() && !s.empty()) return n;
  }
  throw std::runtime_error(inesperado());
}

// An instant in UTC as Drive takes it, rounded to the microsecond:
// "1970-01-01T00:00:01.500000Z", without the fraction when it is zero.
std::string fecha_iso(double mtime) {
  double entero = 0;
  // modf cuts towards zero and gives the fraction the sign of the time, so the branches below
  // bring it into 0 to 999999. For 1.9999999 the rounding reaches 1000000 and carries to second 2;
  // for -0.25 the fraction is -250000, which becomes second -1 plus 750000, that is
  // "1969-12-31T23:59:59.750000Z".
  double micro = std::nearbyint(std::modf(mtime, &entero) * 1e6);  // ties to even
  if (micro >= 1e6) {
    entero += 1;
    micro -= 1e6;
  } else if (micro < 0) {
    entero -= 1;
    micro += 1e6;
  }
  using namespace std::chrono;
  const auto s = static_cast<long long>(entero);
  // Division rounds towards zero, so negative times need this form to round down: second -1 gives
  // day -1, and the second within that day is then -1 + 86400 = 86399, or 23:59:59.
  const sys_days dia{days{s >= 0 ? s / 86400 : -((-s + 86399) / 86400)}};
  const long long en_dia = s - static_cast<long long>(dia.time_since_epoch().count()) * 86400;
  const year_month_day f{dia};
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(f.year()),
                static_cast<unsigned>(f.month()), static_cast<unsigned>(f.day()), en_dia / 3600,
                en_dia / 60 % 60, en_dia % 60);
  std::string r = b;
  if (micro != 0) {
    std::snprintf(b, sizeof b, ".%06d", static_cast<int>(micro));
    r += b;
  }
  return r + "Z";
}

// Parent path and name of a relative path (its empty parts skipped).
std::pair<std::string, std::string> partir(const std::string& rel) {
  // "a/b/c.txt" gives "a/b" and "c.txt"; "c.txt" gives an empty parent. The path must have at
  // least one non-empty part, because the last one is taken as the name.
  std::vector<std::string> partes = partes_ruta(rel);
  std::string padre;
  for (std::size_t i = 0; i + 1 < partes.size(); ++i) padre += (i ? "/" : "") + partes[i];
  return {padre, partes.back()};
}

}  // namespace

// An empty function brings back the system clock.
void reloj_google(std::function<double()> reloj) {
  std::lock_guard l(mutex_reloj);
  reloj_pruebas = std::move(reloj);
}

GoogleDrive::GoogleDrive(const Json& cfg_, std::optional<int64_t> did_)
    : cfg(cfg_.is_object() ? cfg_ : Json::object()), did(did_) {
  // The refresh token is checked before the cache is touched, so an unauthorized destination adds
  // no entry. No request is made here.
  const std::string permiso = texto(cfg, "refresh_token");
  if (permiso.empty())
    throw ErrorDestino(
        "Google Drive no está autorizado. Pulsa el botón Conectar con Google en el destino.", true);
  ClaveCache clave{did, huella(permiso)};
  std::lock_guard l(_drive_mutex);
  // The pointer stays valid while other destinations are added, because a std::map does not move
  // its elements and none is removed. The lock is needed because this lookup may insert.
  carpetas = &_drive_cache()[std::move(clave)];
}

// Escapes text for a quoted literal in a Drive search: the name O'Brien is sent as O\'Brien.
// Without this, a quote in a name would end the literal and change the query.
std::string GoogleDrive::_q(std::string_view t) {
  std::string r;
  r.reserve(t.size());
  for (char c : t) {
    if (c == '\\') r += "\\\\";
    else if (c == '\'') r += "\\'";
    else r += c;
  }
  return r;
}

std::string GoogleDrive::_token() {
  // The 60 seconds of margin keep a token from expiring while a request is under way. One received
  // at second 1000 for 3600 seconds is reused until second 4540.
  if (token && !token->empty() && ahora() < caduca - 60) return *token;
  Peticion req("POST", direcciones_google().token,
               {{"Content-Type", "application/x-www-form-urlencoded"}},
               formulario({{"client_id", texto(cfg, "client_id")},
                           {"client_secret", texto(cfg, "client_secret")},
                           {"refresh_token", texto(cfg, "refresh_token")},
                           {"grant_type", "refresh_token"}}));
  Respuesta r;
  try {
    r = _abrir(req, 30);
  } catch (const ErrorHttp& e) {
    throw ErrorDestino(
        _error_http(e, "Google rechazó la autorización (vuelve a conectar la cuenta)").what(), true);
  }
  const Json datos = leer_json(r.cuerpo);
  if (!datos.is_object()) throw std::runtime_error(inesperado());
  const auto acceso = datos.find("access_token");
  if (acceso == datos.end() || !acceso->is_string() || acceso->get<std::string>().empty())
    throw std::runtime_error("Google no ha devuelto el permiso de acceso a Google Drive.");
  const auto vida = datos.find("expires_in");
  // An answer without a lifetime is taken as one hour.
  const long long duracion = vida == datos.end() ? 3600 : segundos(*vida);
  // Both values read: only now does the token change.
  token = acceso->get<std::string>();
  caduca = ahora() + static_cast<double>(duracion);
  return *token;
}

Respuesta GoogleDrive::_api(const std::string& metodo, const std::string& url, CuerpoApi cuerpo,
                            const Cabeceras& cabeceras, double timeout, const Receptor& receptor) {
  // Getting the token may itself make a request, so any call here can fail with an authorization
  // error before its own request starts.
  Cabeceras cab{{"Authorization", "Bearer " + _token()}};
  // Headers from the caller replace those of the same name, whatever their case, so none is sent
  // twice.
  for (const auto& [k, v] : cabeceras) poner(cab, k, v);
  std::string datos;
  // A JSON body is serialized and sets its own content type, text is sent as it is, and any other
  // alternative leaves the body empty.
  if (auto* j = std::get_if<Json>(&cuerpo)) {
    datos = json_python(*j, true);
    poner(cab, "Content-Type", "application/json; charset=UTF-8");
  } else if (auto* b = std::get_if<std::string>(&cuerpo)) {
    datos = std::move(*b);
  }
  return _abrir(Peticion(metodo, url, std::move(cab), std::move(datos)), timeout, receptor);
}

std::optional<std::string> GoogleDrive::_buscar(const std::string& nombre, const std::string& padre,
                                                bool carpeta) {
  // The type condition tells folders from files, so a folder and a file with the same name in one
  // parent are not confused. The parent goes in unescaped because it is a Drive id or the alias
  // "root".
  const std::string q = "name='" + _q(nombre) + "' and '" + padre +
                        "' in parents and trashed=false and mimeType" + (carpeta ? "=" : "!=") +
                        "'" + std::string(CARPETA_MIME) + "'";
  const std::string url = api() + "/drive/v3/files?" +
                          formulario({{"q", q},
                                      {"fields", "files(id,name)"},
                                      {"pageSize", "10"},
                                      {"spaces", "drive"}});
  const Json datos = leer_json(_api("GET", url, {}, {}, 60).cuerpo);
  if (!datos.is_object()) throw std::runtime_error(inesperado());
  const auto ficheros = datos.find("files");
  // A missing or null list counts as "not found"; any other value that is not a list is an error.
  if (ficheros == datos.end() || ficheros->is_null()) return std::nullopt;
  if (!ficheros->is_array()) throw std::runtime_error(inesperado());
  if (ficheros->empty()) return std::nullopt;
  // Drive allows several items with the same name in one folder; the first in the answer is used.
  const Json& primero = ficheros->front();
  const auto id = primero.is_object() ? primero.find("id") : primero.end();
  if (!primero.is_object() || id == primero.end() || !id->is_string())
    throw std::runtime_error(inesperado());
  return id->get<std::string>();
}

std::string GoogleDrive::_carpeta(const std::string& ruta) {
  std::string raiz = texto(cfg, "carpeta");
  if (raiz.empty()) raiz = "Tresol";
  raiz = sin_barras(raiz);
  // A setting made only of "/" names no folder: the default one, rather than
  // a folder without a name.
  if (raiz.empty()) raiz = "Tresol";
  const std::string resto = sin_barras(ruta);
  // The configured folder may have several levels: "Copias/2024" with "bd/diario" gives
  // "Copias/2024/bd/diario", and each level is found or created in turn.
  const std::string completa = resto.empty() ? raiz : raiz + "/" + resto;

  // Held for the whole walk, so two threads cannot both miss a folder and create it twice. Nothing
  // called from here may take this mutex again.
  std::lock_guard l(_drive_mutex);
  if (auto i = carpetas->find(completa); i != carpetas->end()) return i->second;
  // "root" is Drive's alias for the top folder of the account.
  std::string padre = "root", actual;
  std::size_t inicio = 0;
  // After the last part the start is one past the length, which ends the loop.
  while (inicio <= completa.size()) {
    std::size_t fin = completa.find('/', inicio);
    if (fin == std::string::npos) fin = completa.size();
    const std::string parte = completa.substr(inicio, fin - inicio);
    inicio = fin + 1;
    // An empty part, as in "a//b", leaves this path at "a", which was cached one step before, so
    // the walk goes on from the same parent without a request.
    actual = sin_barras(actual + "/" + parte);
    if (auto i = carpetas->find(actual); i != carpetas->end()) {
      padre = i->second;
      continue;
    }
    // The search comes before the creation because Drive would accept a second folder with the
    // same name.
    std::optional<std::string> fid = _buscar(parte, padre, true);
    if (!fid) {
      const Json datos = leer_json(
          _api("POST", api() + "/drive/v3/files?fields=id",
               Json{{"name", parte}, {"mimeType", CARPETA_MIME}, {"parents", Json::array({padre})}})
              .cuerpo);
      const auto id = datos.is_object() ? datos.find("id") : datos.end();
      if (!datos.is_object() || id == datos.end() || !id->is_string() || id->get<std::string>().empty())
        throw std::runtime_error(inesperado());
      // The id is cached level by level, so if a deeper folder fails, the next attempt starts from
      // the ones already resolved.
      fid = id->get<std::string>();
    }
    (*carpetas)[actual] = *fid;
    padre = *fid;
  }
  return padre;
}

std::string GoogleDrive::probar() {
  try {
    // This finds or creates the root folder, so a successful test leaves it ready for the first
    // upload.
    const std::string raiz = _carpeta("");
    const Json datos = leer_json(_api("GET", api() + "/drive/v3/about?fields=user,storageQuota").cuerpo);
    if (!datos.is_object()) throw std::runtime_error(inesperado());
    std::string email = "?";
    if (auto u = datos.find("user"); u != datos.end() && u->is_object())
      if (auto e = u->find("emailAddress"); e != u->end() && e->is_string()) email = e->get<std::string>();
    std::string libre;
    if (auto c = datos.find("storageQuota"); c != datos.end() && c->is_object()) {
      // Accounts without a storage limit have no free space to report, and the message then leaves
      // that part out.
      if (auto limite = c->find("limit"); limite != c->end() && verdadero(*limite)) {
        const auto uso = c->find("usage");
        const long long usado = uso == c->end() ? 0 : bytes(*uso);
        // A limit of 16106127360 bytes with 5368709120 used gives 10.0.
        const double gib = static_cast<double>(bytes(*limite) - usado) / 1073741824.0;
        char b[64];
        // to_chars writes a decimal point whatever the locale.
        auto [fin, ec] = std::to_chars(b, b + sizeof b, gib, std::chars_format::fixed, 1);
        libre = " Libre: " + std::string(b, fin) + " GB.";
      }
    }
    return "Conectado como " + email + ". Carpeta lista (" + texto_utf8(raiz, 8) + "…)." + libre;
  } catch (const ErrorHttp& e) {
    throw _error_http(e, "Google Drive");
  }
}

void GoogleDrive::_subir(const fs::path& local, const std::string& rel, std::optional<double> mtime) {
  const auto [ruta_padre, nombre] = partir(rel);
  // The local file first: a missing one costs no request.
  std::error_code ec;
  const auto tam = static_cast<unsigned long long>(fs::file_size(local, ec));
  if (ec) throw base::error_so(ec, base::texto_de(local));
  // Cleared first so that an error left by an earlier call is not reported; a stream need not set
  // errno, hence the fallback to EIO.
  errno = 0;
  std::ifstream fichero(local, std::ios::binary);
  if (!fichero) throw base::error_so(errno ? errno : EIO, base::texto_de(local));

  try {
    const std::string padre = _carpeta(ruta_padre);
    // An existing file is updated under its own id, which avoids a second file with the same name.
    const std::optional<std::string> fid = _buscar(nombre, padre, false);

    Json meta{{"name", nombre}};
    // Without a usable time (absent, zero or not finite) the field is left out and Drive sets its
    // own.
    if (mtime && *mtime != 0 && std::isfinite(*mtime)) meta["modifiedTime"] = fecha_iso(*mtime);
    std::string metodo = "PATCH", url = api() + "/upload/drive/v3/files";
    if (fid) {
      url += "/" + segmento(*fid);
    } else {
      metodo = "POST";
      // The parent is sent just for a new file: Drive does not take this field in the body of an
      // update.
      meta["parents"] = Json::array({padre});
    }
    // This request carries the metadata and announces the size; the content goes afterwards to the
    // session address in the Location header.
    const Respuesta apertura =
        _api(metodo, url + "?uploadType=resumable", meta,
             {{"X-Upload-Content-Type", "application/octet-stream"},
              {"X-Upload-Content-Length", std::to_string(tam)}});
    const std::optional<std::string> sesion = cabecera(apertura.cabeceras, "Location");
    if (!sesion || sesion->empty())
      throw ErrorDestino("Google Drive no ha devuelto la dirección de subida del fichero.");
    // Every request carries the access token: it never goes to another host.
    if (origen(*sesion).empty() || origen(*sesion) != origen(api()))
      throw ErrorDestino(
          "Google Drive ha devuelto una dirección de subida que no es de Google; no se ha "
          "enviado el fichero.");

    // Drive keeps the file only once it has all of it: the last answer must
    // be a success, a 308 there means the upload is not complete.
    auto enviar = [&](std::string datos, const Cabeceras& cab, double espera, bool ultimo) {
      try {
        _api("PUT", *sesion, std::move(datos), cab, espera);
      } catch (const ErrorHttp& e) {
        // For a piece that is not the last, 308 is Drive's normal acknowledgement, so it is
        // swallowed and the loop continues.
        if (e.estado() != 308) throw;
        if (ultimo) throw _error_http(e, "Google Drive no ha completado la subida");
      }
    };
    // The loop below does not run for an empty file, so a single PUT without content completes the
    // session.
    if (tam == 0) enviar({}, {{"Content-Length", "0"}}, 120, true);
    for (unsigned long long inicio = 0; inicio < tam;) {
      // Each piece has TROZO bytes except perhaps the last: a file of 2 × TROZO + 5 bytes goes as
      // two full pieces and one of 5. Drive requires the earlier pieces to be multiples of 256
      // KiB, so TROZO must stay one.
      const auto largo = static_cast<std::size_t>(std::min<unsigned long long>(TROZO, tam - inicio));
      std::string trozo(largo, '\0');
      fichero.read(trozo.data(), static_cast<std::streamsize>(largo));
      // A short read means the file no longer holds the bytes announced when the session was
      // opened, so the upload stops before sending this piece.
      if (static_cast<std::size_t>(fichero.gcount()) != largo)
        throw ErrorDestino("El fichero " + base::texto_de(local) +
                           " ha cambiado de tamaño mientras se subía a Google Drive.");
      // The end of a range is inclusive: a 10-byte file sent in one piece is "bytes 0-9/10", and 9
      // + 1 == 10 marks it as the last.
      const unsigned long long fin = inicio + largo - 1;
      enviar(std::move(trozo),
             {{"Content-Range", "bytes " + std::to_string(inicio) + "-" + std::to_string(fin) + "/" +
                                    std::to_string(tam)}},
             300, fin + 1 == tam);
      inicio = fin + 1;
    }
  } catch (const ErrorHttp& e) {
    throw _error_http(e, "Google Drive");
  }
}

std::optional<std::string> GoogleDrive::_id(const std::string& rel) {
  const auto [ruta_padre, nombre] = partir(rel);
  // Resolving the parent goes through _carpeta, so missing parent folders are created during a
  // lookup as well.
  return _buscar(nombre, _carpeta(ruta_padre), false);
}

void GoogleDrive::_descargar(const std::string& rel, const fs::path& local) {
  const std::optional<std::string> fid = _id(rel);
  // A missing file is an error for a download, whereas _borrar accepts it silently.
  if (!fid || fid->empty()) throw ErrorDestino("No está en Google Drive: " + rel);
  // The local file is opened only once a successful answer is arriving.
  std::ofstream fichero;
  auto abrir = [&] {
    errno = 0;
    fichero.open(local, std::ios::binary | std::ios::trunc);
    if (!fichero) throw base::error_so(errno ? errno : EIO, base::texto_de(local));
  };
  // Called for each block as it arrives, so the file is not held whole in memory. The first block
  // opens the local file.
  auto escribir = [&](std::string_view datos) {
    if (!fichero.is_open()) abrir();
    fichero.write(datos.data(), static_cast<std::streamsize>(datos.size()));
    if (!fichero) throw base::error_so(errno ? errno : EIO, base::texto_de(local));
  };
  _api("GET", api() + "/drive/v3/files/" + segmento(*fid) + "?alt=media", {}, {}, 300, escribir);
  // An empty object may deliver no block at all; opening here still creates the local file, or
  // empties an old one.
  if (!fichero.is_open()) abrir();
  // Closing writes out what is still buffered, so a full disk may show up only now; the state is
  // checked once more for that reason.
  fichero.close();
  if (!fichero) throw base::error_so(errno ? errno : EIO, base::texto_de(local));
}

void GoogleDrive::_borrar(const std::string& rel) {
  const std::optional<std::string> fid = _id(rel);
  // A file that is not there counts as deleted, so repeating a deletion does no harm.
  if (!fid || fid->empty()) return;
  // Drive deletes by id at once, without passing through the trash.
  _api("DELETE", api() + "/drive/v3/files/" + segmento(*fid));
}

}  // namespace tresol::destinos
