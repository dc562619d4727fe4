/*
 * Turns a destination's kind and settings into a working `Destino`, and guards the object names
 * handed to it. `crear` decrypts the secrets in a copy of the settings, then calls a maker, where
 * one added through `registrar` wins over the built-in one. Each transfer or deletion first passes
 * the virtual `comprobar`, and only then reaches the kind's own `_subir`, `_descargar` or
 * `_borrar`. `descripcion` works from the settings as stored and decrypts nothing.
 */
#include "destinos/destino.h"

#include <map>
#include <mutex>

#include "base/secretos.h"
#include "destinos/azure.h"
#include "destinos/carpeta.h"
#include "destinos/ftp.h"
#include "destinos/google_drive.h"
#include "destinos/https.h"

namespace tresol::destinos {

namespace {

// The built-in maker of each kind. A kind whose module is not part of this
// build has none, and `crear` refuses it with a sentence of its own.
Fabricante fabricante_propio(std::string_view tipo) {
  if (tipo == "local" || tipo == "red")
    return [](const Json& c, std::optional<int64_t> id) { return std::make_unique<Local>(c, id); };
  if (tipo == "ftp")
    return [](const Json& c, std::optional<int64_t> id) { return std::make_unique<Ftp>(c, id); };
  if (tipo == "azure")
    return [](const Json& c, std::optional<int64_t> id) { return std::make_unique<Azure>(c, id); };
  if (tipo == "gdrive")
    return [](const Json& c, std::optional<int64_t> id) {
      return std::make_unique<GoogleDrive>(c, id);
    };
  // An empty maker tests false, which is how `crear` recognises a kind it cannot build.
  return {};
}

// Guards `registro`, which `registrar` may change while another thread is creating a destination.
std::mutex mutex_registro;
std::map<std::string, Fabricante, std::less<>> registro;

Fabricante fabricante(std::string_view tipo) {
  {
    std::lock_guard l(mutex_registro);
    // The maker is returned by value, so the lock is released before `crear` runs it: a slow maker
    // blocks nobody, and one that calls `registrar` does not deadlock.
    if (auto i = registro.find(tipo); i != registro.end()) return i->second;
  }
  return fabricante_propio(tipo);
}

// A config as a map: absent, null or any other non-map counts as empty.
Json mapa(const Json& config) { return config.is_object() ? config : Json::object(); }

// Text of a stored value; absent and null give empty text.
std::string texto(const Json& c, const char* clave) {
  auto i = c.find(clave);
  if (i == c.end() || i->is_null()) return {};
  if (i->is_string()) return i->get<std::string>();
  // Other values appear as their JSON text, so a stored number 21 reads "21".
  return i->dump();
}

bool verdadero(const Json& c, const char* clave) {
  auto i = c.find(clave);
  return i != c.end() && tresol::verdadero(*i);
}

std::string sin_barras(std::string s) {
  // "/copias/diarias/" gives "copias/diarias"; the inner slashes stay. Slashes alone give empty
  // text.
  const auto i = s.find_first_not_of('/');
  if (i == std::string::npos) return {};
  return s.substr(i, s.find_last_not_of('/') - i + 1);
}

// Control characters are shown as "?".
std::string para_mensaje(const std::string& rel) {
  std::string r;
  // The cast keeps the bytes of accented UTF-8 letters, negative where char is signed, from being
  // taken for control characters.
  for (char c : rel) r += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return r;
}

}  // namespace

std::string_view etiqueta_tipo(std::string_view tipo) {
  for (const auto& t : TIPOS)
    if (t.tipo == tipo) return t.etiqueta;
  return {};
}

bool es_secreto(std::string_view campo) {
  for (auto c : CAMPOS_SECRETOS)
    if (c == campo) return true;
  return false;
}

RutaNoValida::RutaNoValida(const std::string& rel)
    : ErrorDestino("La ruta \"" + para_mensaje(rel) + "\" no es válida en el destino.") {}

// Called for its exception alone; the parts are thrown away.
void comprobar_ruta(const std::string& rel) { partes_ruta(rel); }

void Destino::comprobar(const std::string& rel) const { comprobar_ruta(rel); }

// Splits at "/" and drops empty parts, so "/a//b/" gives "a" and "b" and a leading slash never
// makes the name absolute. A NUL byte, a "." or ".." part, or a name with no part left throws
// RutaNoValida; the result is therefore never empty.
std::vector<std::string> partes_ruta(const std::string& rel) {
  std::vector<std::string> partes;
  bool valida = rel.find('\0') == std::string::npos;
  std::size_t i = 0;
  while (valida && i <= rel.size()) {
    std::size_t f = rel.find('/', i);
    if (f == std::string::npos) f = rel.size();
    std::string parte = rel.substr(i, f - i);
    if (parte == "." || parte == "..") valida = false;
    else if (!parte.empty()) partes.push_back(std::move(parte));
    i = f + 1;
  }
  if (!valida || partes.empty()) throw RutaNoValida(rel);
  return partes;
}

bool inalcanzable(const std::exception& fallo) {
  // An ErrorDestino answers for itself, and its answer is final; of the other exceptions, only an
  // ErrorRed counts as unreachable.
  if (const auto* d = dynamic_cast<const ErrorDestino*>(&fallo)) return d->inalcanzable();
  return dynamic_cast<const ErrorRed*>(&fallo) != nullptr;
}

void Destino::subir(const std::filesystem::path& local, const std::string& rel,
                    std::optional<double> mtime) {
  // The call is virtual, so a kind's stricter rules, such as those `Local` adds on Windows, apply
  // before any of its own code sees the name.
  comprobar(rel);
  _subir(local, rel, mtime);
}

void Destino::descargar(const std::string& rel, const std::filesystem::path& local) {
  comprobar(rel);
  _descargar(rel, local);
}

void Destino::borrar(const std::string& rel) {
  comprobar(rel);
  _borrar(rel);
}

void registrar(std::string_view tipo, Fabricante f) {
  // Registering a kind again replaces its maker. An empty maker removes the entry, after which the
  // built-in one, if there is one, serves that kind again.
  std::lock_guard l(mutex_registro);
  if (f)
    registro.insert_or_assign(std::string(tipo), std::move(f));
  else if (auto i = registro.find(tipo); i != registro.end())
    registro.erase(i);
}

std::unique_ptr<Destino> crear(std::string_view tipo, const Json& config,
                               std::optional<int64_t> id) {
  Json copia = mapa(config);
  // Only the copy is revealed; an empty secret is never passed on.
  for (auto campo : CAMPOS_SECRETOS) {
    auto i = copia.find(campo);
    if (i != copia.end() && tresol::verdadero(*i))
      *i = base::descifrar(i->is_string() ? i->get<std::string>() : i->dump());
  }
  // The kind must be listed in TIPOS even when a maker has been registered for it, since this test
  // comes before the lookup.
  if (etiqueta_tipo(tipo).empty())
    throw ErrorDestino("Tipo de destino desconocido: " + std::string(tipo));
  Fabricante f = fabricante(tipo);
  if (!f)
    throw ErrorDestino("Este programa no incluye el tipo de destino \"" +
                       std::string(etiqueta_tipo(tipo)) + "\".");
  return f(copia, id);
}

std::unique_ptr<Destino> crear(const base::FichaDestino& destino) {
  // An id of 0 stands for "no id" and is passed on as nullopt.
  return crear(destino.tipo, destino.config,
               destino.id != 0 ? std::optional<int64_t>(destino.id) : std::nullopt);
}

std::string descripcion(std::string_view t, const Json& config) {
  const Json c = mapa(config);
  if (t == "local" || t == "red") return texto(c, "ruta");
  if (t == "ftp")
    return std::string(verdadero(c, "tls") ? "ftps" : "ftp") + "://" + texto(c, "usuario") + "@" +
           texto(c, "servidor") + "/" + sin_barras(texto(c, "carpeta"));
  if (t == "azure") {
    std::string cuenta = texto(c, "cuenta");
    return "Azure · " + (cuenta.empty() ? "SAS" : cuenta) + " / " + texto(c, "contenedor");
  }
  if (t == "gdrive") {
    std::string email = texto(c, "cuenta_email");
    // The default name appears only when `carpeta` is absent; an empty one is shown empty.
    return "Google Drive · " + (email.empty() ? "sin autorizar" : email) + " / " +
           (c.contains("carpeta") ? texto(c, "carpeta") : "Tresol");
  }
  return {};
}

std::string descripcion(const base::FichaDestino& destino) {
  return descripcion(destino.tipo, destino.config);
}

}  // namespace tresol::destinos
