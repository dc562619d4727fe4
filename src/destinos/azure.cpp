/*
 * Stores backup files as blobs in one container, building each REST request by hand. The
 * constructor parses the settings once: text beginning with "http" is split into base_, container
 * and sas_, while other text is read as a connection string that yields the account, clave_ and
 * base_. The connection test, uploads, downloads and deletions then all go through _pedir, which
 * completes the headers and, depending on whether sas_ is empty, appends that query or asks _firma
 * for an Authorization header. The callers turn ErrorHttp into a message for the user, and what a
 * 404 means depends on the operation.
 */
#include "destinos/azure.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "base/secretos.h"
#include "destinos/fichero_local.h"

namespace tresol::destinos {

namespace fs = std::filesystem;

namespace {

// Seconds; replaces the default of 120 in _pedir, since a download's answer carries the whole
// blob.
constexpr double ESPERA_DESCARGA = 300;
// Zero means no override. Atomic because it is shared by all Azure objects and read on each
// request.
std::atomic<double> espera_fijada{0};

// A missing key and a JSON null both give an empty string; a value of another type gives its JSON
// text, so the number 5 becomes "5".
std::string texto(const Json& c, const char* clave) {
  auto i = c.find(clave);
  if (i == c.end() || i->is_null()) return {};
  if (i->is_string()) return i->get<std::string>();
  return i->dump();
}

std::string recortar(const std::string& s) {
  const char* blancos = " \t\r\n\f\v";
  const auto a = s.find_first_not_of(blancos);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(blancos) - a + 1);
}

std::string minusculas(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string sin_barras(const std::string& s) {
  const auto a = s.find_first_not_of('/');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of('/') - a + 1);
}

// Failures of a request that never reached the service: a time-out while
// connecting or in the TLS handshake too, but not one while waiting for the
// answer.
bool no_enviada(const ErrorRed& e) {
  // This flag is enough by itself, so a time-out before sending counts although its code is not in
  // the list below.
  if (!e.enviada()) return true;
  switch (e.codigo()) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_URL_MALFORMAT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string id_bloque(unsigned n) {
  char cifras[16];
  // The zero padding keeps the ids of a blob equally long, as the service requires: block 7
  // encodes "tresol00000007", 14 bytes, as 20 Base64 characters.
  std::snprintf(cifras, sizeof cifras, "%08u", n);
  return base::codificar_base64(std::string("tresol") + cifras);
}

std::string fecha_http(std::optional<int64_t> segundos) {
  static const char* const DIAS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MESES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = segundos ? static_cast<std::time_t>(*segundos) : std::time(nullptr);
  std::tm u{};
  gmtime_r(&t, &u);
  char r[40];
  std::snprintf(r, sizeof r, "%s, %02d %s %04d %02d:%02d:%02d GMT", DIAS[u.tm_wday], u.tm_mday,
                MESES[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return r;
}

std::string hmac_sha256(std::string_view clave, std::string_view datos) {
  unsigned char r[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), clave.data(), static_cast<int>(clave.size()),
            reinterpret_cast<const unsigned char*>(datos.data()), datos.size(), r, &n))
    throw std::runtime_error("No se ha podido firmar la petición.");
  // The digest is raw bytes and may contain zeros, so the string is built with the length n (32
  // for SHA-256).
  return std::string(reinterpret_cast<const char*>(r), n);
}

Azure::Azure(const Json& config, std::optional<int64_t>) {
  const Json c = config.is_object() ? config : Json::object();
  const std::string cadena = recortar(texto(c, "cadena"));
  const std::string cont = texto(c, "contenedor");
  contenedor_ = minusculas(recortar(cont.empty() ? "tresol" : cont));
  prefijo_ = sin_barras(texto(c, "carpeta"));

  // Also matches "https" in any letter case.
  if (minusculas(cadena.substr(0, 4)) == "http") {
    // A container address with a signature: scheme, host, path, query, fragment.
    std::string resto = cadena;
    std::string esquema;
    if (const auto dp = resto.find(':'); dp != std::string::npos) {
      esquema = minusculas(resto.substr(0, dp));
      resto = resto.substr(dp + 1);
    }
    std::string host;
    if (resto.starts_with("//")) {
      // The search starts at 2 to step over the "//"; the host ends at the first "/", "?" or "#",
      // or at the end of the text, and keeps its port.
      const auto fin = resto.find_first_of("/?#", 2);
      host = resto.substr(2, fin == std::string::npos ? std::string::npos : fin - 2);
      resto = fin == std::string::npos ? "" : resto.substr(fin);
    }
    if (const auto almohadilla = resto.find('#'); almohadilla != std::string::npos)
      resto = resto.substr(0, almohadilla);
    std::string ruta = resto;
    if (const auto q = resto.find('?'); q != std::string::npos) {
      ruta = resto.substr(0, q);
      sas_ = resto.substr(q + 1);
    }
    base_ = esquema + "://" + host;
    const std::string segmentos = sin_barras(ruta);
    const std::string primero = segmentos.substr(0, segmentos.find('/'));
    // The first path segment overrides the configured container: "/copias/x" selects "copias" and
    // drops "x". Without a path, the value of `contenedor` stays.
    if (!primero.empty()) contenedor_ = primero;
    // The account is the host's first label; in this mode it serves for the messages of probar,
    // not for signing.
    cuenta_ = host.substr(0, host.find('.'));
    return;
  }

  std::map<std::string, std::string> claves;
  std::size_t i = 0;
  // With no ";" left, f becomes the size and i ends one past it, which stops the loop; a final ";"
  // merely adds an empty piece, which has no "=" and is skipped.
  while (i <= cadena.size()) {
    std::size_t f = cadena.find(';', i);
    if (f == std::string::npos) f = cadena.size();
    const std::string pieza = cadena.substr(i, f - i);
    // Splits at the first "=" alone, because a Base64 key may end in "=": "AccountKey=QUI=" gives
    // the value "QUI=". A repeated name keeps its last value.
    if (const auto igual = pieza.find('='); igual != std::string::npos)
      claves[pieza.substr(0, igual)] = pieza.substr(igual + 1);
    i = f + 1;
  }
  auto valor = [&](const char* k) -> std::optional<std::string> {
    auto it = claves.find(k);
    if (it == claves.end()) return std::nullopt;
    return it->second;
  };
  cuenta_ = valor("AccountName").value_or("");
  try {
    clave_ = base::descodificar_base64(valor("AccountKey").value_or(""));
  } catch (const base::ErrorDescodificar&) {
    throw ErrorDestino("La clave de la cuenta de Azure no es válida.");
  }
  if (cuenta_.empty() || clave_.empty())
    throw ErrorDestino(
        "Pega la cadena de conexión de la cuenta de almacenamiento o una URL SAS del contenedor.");
  const std::string sufijo = valor("EndpointSuffix").value_or(SUFIJO_AZURE);
  const std::string proto = valor("DefaultEndpointsProtocol").value_or("https");
  // An explicit BlobEndpoint wins over the address composed from protocol, account and suffix.
  base_ = valor("BlobEndpoint").value_or(proto + "://" + cuenta_ + ".blob." + sufijo);
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // The endpoint's own path is part of every signed path (the emulator's
  // addresses carry the account there).
  if (const auto d = base_.find("://"); d != std::string::npos)
    if (const auto barra = base_.find('/', d + 3); barra != std::string::npos)
      ruta_base_ = base_.substr(barra);
}

std::string Azure::_blob(const std::string& rel) const {
  const std::string nombre = prefijo_.empty() ? rel : prefijo_ + "/" + rel;
  // The "/" passed to cita keeps the folder separators: container "c", prefix "a" and rel "b.sql"
  // give "/c/a/b.sql". The same encoded path goes into the URL and the signature, which must
  // agree.
  return "/" + contenedor_ + "/" + cita(nombre, "/");
}

std::string Azure::_firma(const std::string& metodo, const std::string& ruta,
                          const Consulta& consulta, const Cabeceras& cab) const {
  std::string largo = cabecera(cab, "Content-Length").value_or("");
  // This API version expects an empty field, not "0", for a request without content.
  if (largo == "0") largo.clear();
  // The blank lines hold the places of standard headers that are left empty, such as Content-MD5,
  // Date and Range. Their number and order are fixed, so a caller that starts sending one of them
  // must also put its value here.
  std::string s = metodo + "\n\n\n" + largo + "\n\n" + cabecera(cab, "Content-Type").value_or("") +
                  "\n\n\n\n\n\n\n";
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : cab) {
    const std::string n = minusculas(k);
    if (n.starts_with("x-ms-")) ms.emplace_back(n, recortar(v));
  }
  // The service rebuilds this text with the x-ms- headers sorted by lower-case name, so another
  // order would give a different signature.
  std::stable_sort(ms.begin(), ms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  // With account "acc", endpoint path "/acc" and blob path "/c/f", this adds "/acc/acc/c/f": the
  // account comes first even when the endpoint repeats it.
  s += "/" + cuenta_ + ruta_base_ + ruta;
  std::vector<std::pair<std::string, std::string>> q;
  // The signature takes the parameter values unencoded, as they stand in consulta, whereas the URL
  // gets the text made by formulario.
  for (const auto& [k, v] : consulta) q.emplace_back(minusculas(k), v);
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : q) s += "\n" + k + ":" + v;
  return "SharedKey " + cuenta_ + ":" + base::codificar_base64(hmac_sha256(clave_, s));
}

Respuesta Azure::_pedir(const std::string& metodo, const std::string& ruta,
                        const Consulta& consulta, std::string cuerpo,
                        const Cabeceras& cabeceras, double timeout,
                        const Receptor& receptor) const {
  Cabeceras cab{{"x-ms-date", fecha_http()}, {"x-ms-version", VERSION_API}};
  // Replaces a header whatever its letter case, so a caller's value overrides a default instead of
  // being sent twice.
  auto poner = [&cab](const std::string& k, const std::string& v) {
    for (auto& [nombre, valor] : cab)
      if (minusculas(nombre) == minusculas(k)) {
        valor = v;
        return;
      }
    cab.emplace_back(k, v);
  };
  for (const auto& [k, v] : cabeceras) poner(k, v);
  const bool con_cuerpo = metodo == "PUT" || metodo == "POST";
  // Must come before signing, as _firma reads this header, and before cuerpo is moved away below.
  if (con_cuerpo) poner("Content-Length", std::to_string(cuerpo.size()));

  std::string qs = formulario(consulta);
  if (!sas_.empty())
    qs = qs.empty() ? sas_ : qs + "&" + sas_;
  else
    cab.emplace_back("Authorization", _firma(metodo, ruta, consulta, cab));
  Peticion p(metodo, base_ + ruta + (qs.empty() ? "" : "?" + qs), std::move(cab),
             con_cuerpo ? std::move(cuerpo) : std::string());
  const double limite = espera_fijada.load();
  // The override can shorten a wait but not lengthen it: with 5 set, 120 becomes 5; with 500 set,
  // it stays 120.
  return _abrir(p, limite > 0 ? std::min(timeout, limite) : timeout, receptor);
}

void espera_azure_de_pruebas(double segundos) { espera_fijada.store(segundos > 0 ? segundos : 0); }

std::string Azure::probar() {
  const std::string ruta = "/" + contenedor_;
  bool falta = false;
  try {
    _pedir("GET", ruta, {{"restype", "container"}, {"comp", "list"}, {"maxresults", "1"}});
  } catch (const ErrorHttp& e) {
    // Only a 404 in shared-key mode leads to creating the container; with a signed address it is
    // reported like other refusals.
    if (e.estado() != 404 || !sas_.empty()) throw _error_http(e, "Azure");
    falta = true;
  } catch (const ErrorRed& e) {
    if (no_enviada(e))
      throw ErrorDestino("No se ha podido conectar con Azure: " + std::string(e.what()), true);
    // The request may have reached the service, so the network error goes on unchanged.
    throw;
  }
  if (!falta) return "Conectado a la cuenta " + cuenta_ + ", contenedor " + contenedor_ + ".";
  try {
    _pedir("PUT", ruta, {{"restype", "container"}});
  } catch (const ErrorHttp& e) {
    throw _error_http(e, "No se ha podido crear el contenedor");
  }
  return "Contenedor \"" + contenedor_ + "\" creado en la cuenta " + cuenta_ + ".";
}

void Azure::_subir(const fs::path& local, const std::string& rel, std::optional<double>) {
  const std::string ruta = _blob(rel);
  FicheroLocal f;
  f.abrir_lectura(local);
  std::string trozo;
  try {
    // A file of exactly TROZO bytes still goes up in one request, and so does an empty one.
    if (f.tamano() <= static_cast<int64_t>(TROZO)) {
      f.leer(trozo, TROZO);
      _pedir("PUT", ruta, {}, std::move(trozo),
             {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/octet-stream"}});
      return;
    }
    std::string lista = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // Each pass refills trozo, whose contents the previous request took over; a read of 0 bytes
    // ends the file.
    for (unsigned n = 0; f.leer(trozo, TROZO) > 0; ++n) {
      const std::string id = id_bloque(n);
      _pedir("PUT", ruta, {{"comp", "block"}, {"blockid", id}}, std::move(trozo));
      // The list follows reading order, which sets the order of the blocks in the finished blob.
      lista += "<Latest>" + id + "</Latest>";
    }
    lista += "</BlockList>";
    // Until this request succeeds, the uploaded blocks are not part of the blob.
    _pedir("PUT", ruta, {{"comp", "blocklist"}}, std::move(lista),
           {{"Content-Type", "application/xml"}});
  } catch (const ErrorHttp& e) {
    // A blob being written cannot be missing: its container is.
    if (e.estado() == 404) throw ErrorDestino(_error_http(e, "Azure").what(), true);
    throw _error_http(e, "Azure");
  }
}

void Azure::_descargar(const std::string& rel, const fs::path& local) {
  FicheroLocal f;
  // Created only once the service has accepted the request.
  auto abrir = [&] {
    // Runs for each piece received, so only the first call may open the file; opening again would
    // start it over.
    if (!f.abierto()) f.abrir_escritura(local);
  };
  try {
    _pedir("GET", _blob(rel), {}, {}, {}, ESPERA_DESCARGA, [&](std::string_view datos) {
      abrir();
      f.escribir(datos);
    });
  } catch (const ErrorHttp& e) {
    throw _error_http(e, "Azure");
  }
  // An empty blob may deliver no piece at all; this call still creates its local file.
  abrir();
  f.cerrar();
}

void Azure::_borrar(const std::string& rel) {
  try {
    _pedir("DELETE", _blob(rel));
  } catch (const ErrorHttp& e) {
    // A blob that is already gone counts as deleted, so a deletion can be repeated.
    if (e.estado() == 404) return;
    throw _error_http(e, "Azure");
  }
}

}  // namespace tresol::destinos
