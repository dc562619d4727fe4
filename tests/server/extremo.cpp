/*
 * Waits for the server under test to finish its work, then checks what it left in a destination
 * against the source files. Stored objects are read through a Lector, either from a folder on disk
 * or from Azure blobs over HTTP, so the checks are written once and serve both. The functions near
 * the end prepare a Banco for each kind of destination: the form that describes it and a Lector
 * aimed at the same job folder by another way. A null Banco means that its peer server could not
 * be had.
 */
#include "extremo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "cliente.h"
#include "comun/comun.h"
#include "comun/tls.h"
#include "destinos/azure.h"
#include "destinos/servidores.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {

// Returns the first row for trabajo with an id above despues_de that is no longer en_curso, or
// null when limite passes. The id keeps an earlier run from being taken for the new one: with 7,
// run 7 is passed over and run 8 awaited. With progreso, each pass first stores the job's current
// progress, so equal snapshots can repeat.
Json esperar_ejecucion(int puerto, int64_t trabajo, int64_t despues_de, std::chrono::seconds limite,
                       std::vector<Json>* progreso) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (progreso) {
      const auto p = get(puerto, "/api/progreso");
      if (p.codigo == 200) {
        const Json actual = p.json()["actual"];
        if (actual.is_object() && actual.value("trabajo_id", Json()) == trabajo) progreso->push_back(actual);
      }
    }
    const auto r = get(puerto, "/api/ejecuciones?trabajo=" + std::to_string(trabajo));
    if (r.codigo == 200) {
      for (const auto& fila : r.json())
        if (fila["id"].get<int64_t>() > despues_de && fila["estado"] != "en_curso") return fila;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(progreso ? 10 : 100));
  }
  return nullptr;
}

// When the time runs out this gives the last state seen, not null, so the caller must look at fase
// to tell an ending from a wait cut short.
Json esperar_recuperacion(int puerto, const std::string& clave, std::chrono::seconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  Json estado;
  while (std::chrono::steady_clock::now() < fin) {
    estado = get(puerto, "/api/recuperacion?clave=" + clave).json();
    const std::string fase = estado.value("fase", "");
    if (fase == "Terminado" || fase == "Error" || fase == "Desconocida") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return estado;
}

namespace {

std::string salida_de(const std::string& orden) {
  std::string r;
  FILE* f = ::popen(orden.c_str(), "r");
  if (!f) return r;
  char buf[65536];
  // Read to the end before pclose, or the command could fail writing to a closed pipe. The length
  // goes with each append because the output may hold zero bytes.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.append(buf, n);
  if (::pclose(f) != 0) ADD_FAILURE() << "falló: " << orden;
  return r;
}

// Single quotes for the shell; the test's own temporary paths only.
std::string entrecomillado(const fs::path& p) {
  std::string r = "'";
  for (char c : p.string()) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

bool es_temporal(const std::string& nombre) { return nombre.ends_with(".tresol-tmp"); }

const char* const INDICE = "tresol-indice.json.xz";

// Percent-encoding of a blob name for its address: unreserved bytes and "/" kept.
std::string por_ciento(const std::string& s) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string r;
  // The unsigned type matters for the table lookups: the two UTF-8 bytes of "ñ", C3 and B1, give
  // %C3%B1, while a negative char would make c >> 4 a negative index.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += HEX[c >> 4];
      r += HEX[c & 15];
    }
  }
  return r;
}

std::string sin_entidades(std::string s) {
  // &amp; is last, so that the & it yields is not taken for the start of one of the others:
  // "&amp;lt;" ends as "&lt;" and not "<".
  static const std::pair<const char*, const char*> ENTIDADES[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [e, c] : ENTIDADES)
    for (size_t p; (p = s.find(e)) != std::string::npos;) s.replace(p, std::strlen(e), c);
  return s;
}

// The text between the first `abre` at or after `desde` and the next `cierra`;
// `desde` moves past it. Empty optional when there is none.
std::optional<std::string> entre(const std::string& xml, const std::string& abre, const std::string& cierra,
                                 size_t& desde) {
  const size_t a = xml.find(abre, desde);
  if (a == std::string::npos) return std::nullopt;
  const size_t b = xml.find(cierra, a + abre.size());
  if (b == std::string::npos) return std::nullopt;
  desde = b + cierra.size();
  return xml.substr(a + abre.size(), b - a - abre.size());
}

}  // namespace

std::vector<std::string> LectorCarpeta::nombres() const {
  std::vector<std::string> r;
  if (!fs::exists(carpeta_)) return r;
  for (const auto& e : fs::recursive_directory_iterator(carpeta_))
    if (e.is_regular_file()) r.push_back(e.path().lexically_relative(carpeta_).generic_string());
  std::sort(r.begin(), r.end());
  return r;
}

std::string LectorCarpeta::bytes(const std::string& nombre) const { return leer(carpeta_ / nombre); }

LectorAzure::LectorAzure(int puerto, std::string contenedor, std::string prefijo, std::string firma)
    : puerto_(puerto), contenedor_(std::move(contenedor)), prefijo_(std::move(prefijo)), firma_(std::move(firma)) {}

std::vector<std::string> LectorAzure::nombres() const {
  std::vector<std::string> r;
  std::string marca;
  // The listing comes in pages: each carries the marker that asks for the next, and an empty or
  // absent one ends the loop.
  do {
    std::string ruta = "/" + CUENTA_DESARROLLO + "/" + contenedor_ + "?restype=container&comp=list&prefix=" +
                       por_ciento(prefijo_) + "&" + firma_;
    if (!marca.empty()) ruta += "&marker=" + por_ciento(marca);
    const auto respuesta = get(puerto_, ruta);
    if (respuesta.codigo != 200) {
      ADD_FAILURE() << "listar el contenedor " << contenedor_ << ": " << respuesta.codigo << " " << respuesta.cuerpo;
      return r;
    }
    size_t i = 0;
    while (auto nombre = entre(respuesta.cuerpo, "<Name>", "</Name>", i)) {
      const std::string n = sin_entidades(*nombre);
      if (n.starts_with(prefijo_)) r.push_back(n.substr(prefijo_.size()));
    }
    i = 0;
    marca = sin_entidades(entre(respuesta.cuerpo, "<NextMarker>", "</NextMarker>", i).value_or(""));
  } while (!marca.empty());
  std::sort(r.begin(), r.end());
  return r;
}

std::string LectorAzure::bytes(const std::string& nombre) const {
  const auto respuesta =
      get(puerto_, "/" + CUENTA_DESARROLLO + "/" + contenedor_ + "/" + por_ciento(prefijo_ + nombre) + "?" + firma_);
  if (respuesta.codigo != 200)
    ADD_FAILURE() << "leer el blob " << prefijo_ << nombre << ": " << respuesta.codigo << " " << respuesta.cuerpo;
  return respuesta.cuerpo;
}

std::string contenido_objeto(const fs::path& objeto) {
  if (objeto.extension() == ".xz") return salida_de("xz -dc -- " + entrecomillado(objeto));
  return leer(objeto);
}

std::string contenido_objeto(const Lector& l, const std::string& nombre) {
  if (!nombre.ends_with(".xz")) return l.bytes(nombre);
  // xz runs on a file, so the bytes go to disk first. The name must end in .xz, as the other
  // overload chooses by extension, and t has to live until that call has read it.
  CarpetaTemporal t;
  return contenido_objeto(escribir(t / "objeto.xz", l.bytes(nombre)));
}

Json leer_indice(const Lector& l) { return Json::parse(contenido_objeto(l, INDICE)); }
Json leer_indice(const fs::path& carpeta_trabajo) { return leer_indice(LectorCarpeta(carpeta_trabajo)); }

// The same arguments give the same files on each run, since the generator starts from semilla.
// Files are spread over seven folders, f9.txt going to "2", yet the map is keyed by bare name;
// that works because the number in the name is unique.
std::map<std::string, std::string> fuentes_de_texto(const fs::path& carpeta, int cuantos, size_t tam,
                                                    uint32_t semilla) {
  static const char* const PALABRAS[] = {"copia", "fichero", "informe", "datos", "año",
                                         "línea", "pedido",  "albarán", "total", "\n"};
  std::mt19937 g(semilla);
  std::map<std::string, std::string> r;
  for (int i = 0; i < cuantos; ++i) {
    std::string d;
    // The last pass can overshoot by 11 bytes at most ("albarán" is 8 bytes, plus 3 digits and a
    // space, from tam - 1), so 16 spare bytes avoid a reallocation; resize then cuts to exactly
    // tam.
    d.reserve(tam + 16);
    while (d.size() < tam) {
      d += PALABRAS[g() % std::size(PALABRAS)];
      d += std::to_string(g() % 1000);
      d += ' ';
    }
    d.resize(tam);
    const std::string nombre = "f" + std::to_string(i) + ".txt";
    escribir(carpeta / std::to_string(i % 7) / nombre, d);
    r[nombre] = std::move(d);
  }
  return r;
}

// Checks each object against the source whose file name it carries and returns how many there
// were, leaving out temporaries and the index. A source without an object is no failure here, so
// this also suits a copy that was cut short; the caller judges the count.
int objetos_completos(const Lector& l, const std::map<std::string, std::string>& fuentes) {
  int n = 0;
  for (const auto& objeto : l.nombres()) {
    if (es_temporal(objeto)) continue;
    if (objeto == INDICE) {
      EXPECT_NO_THROW(leer_indice(l)) << "índice a medio escribir";
      continue;
    }
    ++n;
    std::string nombre = fs::path(objeto).filename().string();
    if (nombre.ends_with(".xz")) nombre.resize(nombre.size() - 3);
    const auto f = fuentes.find(nombre);
    if (f == fuentes.end()) {
      ADD_FAILURE() << "objeto sin origen: " << objeto;
      continue;
    }
    // Compared as a bool so that a failure does not print two whole files.
    EXPECT_TRUE(contenido_objeto(l, objeto) == f->second) << "objeto incompleto: " << objeto;
  }
  return n;
}

int objetos_completos(const fs::path& carpeta_trabajo, const std::map<std::string, std::string>& fuentes) {
  return objetos_completos(LectorCarpeta(carpeta_trabajo), fuentes);
}

// Stricter than objetos_completos: the index must list every source and nothing else. Each entry
// holds the path, the object's name and the size, in that order.
void indice_completo(const Lector& l, const std::map<std::string, std::string>& fuentes) {
  const Json indice = leer_indice(l);
  ASSERT_TRUE(indice["ficheros"].is_array()) << indice;
  std::map<std::string, std::string> vistos;
  for (const auto& e : indice["ficheros"]) {
    const fs::path ruta = e[0].get<std::string>();
    const std::string nombre = ruta.filename().string();
    const auto f = fuentes.find(nombre);
    if (f == fuentes.end()) {
      ADD_FAILURE() << "el índice lista un fichero que ya no existe: " << ruta;
      continue;
    }
    EXPECT_EQ(e[2].get<int64_t>(), static_cast<int64_t>(f->second.size())) << ruta;
    EXPECT_TRUE(contenido_objeto(l, e[1].get<std::string>()) == f->second) << "el objeto no es el origen: " << e[1];
    // Keyed by name, so a file listed twice counts once and cannot hide a missing one in the final
    // count.
    vistos[nombre] = e[1];
  }
  EXPECT_EQ(vistos.size(), fuentes.size());
}

void indice_completo(const fs::path& carpeta_trabajo, const std::map<std::string, std::string>& fuentes) {
  indice_completo(LectorCarpeta(carpeta_trabajo), fuentes);
}

namespace {

// The counter is shared by all the bases, so each call in this process gets its own number and
// tests that use one server keep to separate folders or containers.
std::string nuevo_nombre(const std::string& base) {
  static std::atomic<int> n{0};
  return base + std::to_string(++n);
}

std::string consulta(const std::string& direccion) { return direccion.substr(direccion.find('?') + 1); }

std::unique_ptr<Banco> en_carpeta(const fs::path& carpeta, const std::string& trabajo, std::string&) {
  const auto destino = carpeta / "destino";
  fs::create_directories(destino);
  auto b = std::make_unique<Banco>();
  b->formulario = {{"tipo", "local"}, {"nombre", "Disco"}, {"config", {{"ruta", destino.string()}}}};
  b->lector = std::make_unique<LectorCarpeta>(destino / trabajo);
  return b;
}

// An FTPS destination: the program that also trusts the tests' CA, and the
// job folder read in the server's own folder on disk.
std::unique_ptr<Banco> en_ftp(const std::string& nombre, const Json& config, const fs::path& en_disco) {
  auto b = std::make_unique<Banco>();
  b->formulario = {{"tipo", "ftp"}, {"nombre", nombre}, {"config", config}};
  b->lector = std::make_unique<LectorCarpeta>(en_disco);
  // These two settings go together: this program is the one that reads TRESOL_PRUEBAS_CA, and
  // without that file it would not trust the server's certificate.
  b->programa = TRESOL_PROGRAMA_CA;
  b->entorno["TRESOL_PRUEBAS_CA"] = autoridad_pruebas().ca().string();
  b->secreto = config.value("clave", "");
  return b;
}

std::unique_ptr<Banco> en_ftps(const fs::path&, const std::string& trabajo, std::string& falta) {
  Pyftpdlib* s = pyftpdlib_tls(falta);
  if (!s) return nullptr;
  const std::string remota = nuevo_nombre("copias/extremo");
  // The slash is for the server's config only: joined to raiz, a path that starts with one would
  // replace it instead of going below it.
  return en_ftp("Servidor FTP", s->config("/" + remota), s->raiz / remota / trabajo);
}

// The second FTPS peer: vsftpd, anonymous, TLS 1.2.
std::unique_ptr<Banco> en_vsftpd(const fs::path&, const std::string& trabajo, std::string& falta) {
  Vsftpd* s = vsftpd_tls(falta);
  if (!s) return nullptr;
  const std::string remota = nuevo_nombre("copias/extremo");
  return en_ftp("Servidor vsftpd", s->config(remota), s->carpeta / "vsftpd" / "raiz" / "subida" / remota / trabajo);
}

std::unique_ptr<Banco> en_azure(const fs::path&, const std::string& trabajo, std::string& falta) {
  Azurite* a = azurite(falta);
  if (!a) return nullptr;
  const std::string contenedor = nuevo_nombre("extremo");
  auto b = std::make_unique<Banco>();
  b->formulario = {{"tipo", "azure"},
                   {"nombre", "Azure"},
                   {"config", {{"cadena", a->cadena()}, {"contenedor", contenedor}, {"carpeta", "copias"}}}};
  // The prefix must repeat the carpeta given in the form. Its closing slash keeps job "uno" from
  // also matching the blobs of "uno2". The signature asked for here covers just reading and
  // listing.
  b->lector = std::make_unique<LectorAzure>(a->puerto, contenedor, "copias/" + trabajo + "/",
                                            consulta(a->sas(contenedor, "rl")));
  b->secreto = CLAVE_DESARROLLO;
  return b;
}

// A container signature pasted into the form in the place of a connection
// string; the container exists already (a signature cannot make one).
std::unique_ptr<Banco> en_azure_con_firma(const fs::path&, const std::string& trabajo, std::string& falta) {
  Azurite* a = azurite(falta);
  if (!a) return nullptr;
  const std::string contenedor = nuevo_nombre("firmado");
  destinos::Azure(Json{{"cadena", a->cadena()}, {"contenedor", contenedor}}).probar();
  const std::string escritura = a->sas(contenedor, "rcwdl");
  auto b = std::make_unique<Banco>();
  b->formulario = {{"tipo", "azure"},
                   {"nombre", "Azure con firma"},
                   {"config", {{"cadena", escritura}, {"carpeta", "equipo/copias"}}}};
  b->lector = std::make_unique<LectorAzure>(a->puerto, contenedor, "equipo/copias/" + trabajo + "/",
                                            consulta(a->sas(contenedor, "rl")));
  b->secreto = escritura.substr(escritura.find("sig="));
  return b;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held, and the
// list can be used while other statics are still being set up.
const std::vector<ClaseDestino>& clases_de_destino() {
  static const std::vector<ClaseDestino> clases{
      {"carpeta", en_carpeta}, {"ftps", en_ftps},           {"vsftpd", en_vsftpd},
      {"azure", en_azure},     {"azure_firma", en_azure_con_firma}};
  return clases;
}

// GoogleTest accepts only letters, digits and underscores in these names, and no repeats; a new
// entry in the list must keep to that.
std::string nombre_clase(const ::testing::TestParamInfo<ClaseDestino>& i) { return i.param.nombre; }

}  // namespace tresol::pruebas
