/*
 * Checks a published version document against the running version and, when it is newer,
 * downloads, verifies and launches the installer. A check reads the document from the cache or the
 * network and compares the versions as number sequences. An accepted installation moves to a
 * detached worker, which writes a .part file while hashing it, renames it after the digest
 * matches, waits for the engine and launches. Worker, watcher and callers meet in the state under
 * mutex_; mutex_instalar_ makes the test for a running installation and the change to
 * "descargando" one step. Threads are counted so that the destructor can wait for them, and
 * vigilar must run before an installation if that is to wait for the engine.
 */
#include "servicios/actualizar.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <thread>

#include "base/del_hilo.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "basesdatos/procesos.h"
#include "destinos/https.h"
#include "servicios/actualizar_plataforma.h"

namespace fs = std::filesystem;

namespace tresol::servicios::actualizar {

namespace {

// These pauses are in seconds. The cache age applies to unforced checks alone; the watcher and
// instalar always force theirs.
constexpr double FRESCURA_CACHE = 1800;
constexpr double PRIMERA_PAUSA = 120;
constexpr double PAUSA_NORMAL = 21600;
constexpr double PAUSA_TRAS_FALLO = 3600;
constexpr double PAUSA_OCIOSO = 5;
// With PAUSA_OCIOSO this bounds the watcher's wait for an idle engine: 720 waits of 5 s are 3600
// s, one hour. After that it goes on to instalar even if the engine is still busy, and the
// worker's own wait, which has no such limit, takes over.
constexpr int ESPERAS_OCIOSO = 720;
constexpr double PAUSA_COPIAS = 3;

const char* const NO_INSTALADO =
    "Esta copia de Tresol no se instaló con el instalador; la actualización automática solo "
    "funciona en la versión instalada.";
const char* const SHA_DISTINTO =
    "El instalador descargado no coincide con el publicado (SHA-256). No se instala.";
const char* const DOCUMENTO_NO_VALIDO = "El archivo version.json del servidor no es válido.";
const char* const ESPERANDO =
    "Esperando a que termine la copia en marcha. Después se instala sola.";
const char* const CERRANDO = "Tresol se está cerrando.";
const char* const INSTALANDO =
    "Instalando. Tresol se cerrará y volverá a abrirse solo en unos segundos.";

// Lets an error text stand inside parentheses in a longer sentence: "timed out. " becomes "timed
// out", and the caller adds ")." itself.
std::string sin_punto_final(std::string texto) {
  while (!texto.empty() && (texto.back() == '.' || texto.back() == ' ')) texto.pop_back();
  return texto;
}

std::string recortar_ascii(const std::string& s) {
  const char* blancos = " \t\r\n\f\v";
  const auto i = s.find_first_not_of(blancos);
  if (i == std::string::npos) return {};
  return s.substr(i, s.find_last_not_of(blancos) - i + 1);
}

// "error" is not among these phases, so a failed installation can be started again, while
// "instalando" keeps blocking a second one.
bool en_curso(const std::string& fase) {
  return fase == "descargando" || fase == "esperando" || fase == "instalando";
}

// The value of a key of the document, `defecto` when the key is absent.
Json campo(const Json& info, const char* clave, const Json& defecto) {
  const auto it = info.find(clave);
  return it == info.end() ? defecto : *it;
}

// The request every call to the feed makes.
destinos::Peticion peticion_feed(const std::string& url) {
  destinos::Peticion p(
      "GET", url, {{"User-Agent", "Tresol/" + base::version()}, {"Cache-Control", "no-cache"}});
  // Redirects of the feed are followed, never from https to another scheme.
  p.seguir_redirecciones = true;
  return p;
}

// Running digest, fed block by block so that the installer never has to be in memory whole. The
// object owns the OpenSSL context through a raw pointer, hence no copies: two owners would free it
// twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw ErrorActualizacion("No se ha podido calcular el SHA-256 del instalador.");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void anadir(std::string_view datos) {
    if (EVP_DigestUpdate(ctx_, datos.data(), datos.size()) != 1)
      throw ErrorActualizacion("No se ha podido calcular el SHA-256 del instalador.");
  }
  // 64 lower-case hexadecimal digits.
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalising ends the context, so hex() is called once, after the last anadir().
    if (EVP_DigestFinal_ex(ctx_, d, &n) != 1)
      throw ErrorActualizacion("No se ha podido calcular el SHA-256 del instalador.");
    static const char* cifras = "0123456789abcdef";
    std::string r;
    // High half of the byte first: 0x3f gives "3f", and a byte below 16 keeps its leading zero.
    for (unsigned int i = 0; i < n; ++i) r += {cifras[d[i] >> 4], cifras[d[i] & 15]};
    return r;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The installer's file name is made of the published version, so the version
// must not lead the path out of the temporary folder.
bool nombre_seguro(const std::string& nombre) {
  return std::none_of(nombre.begin(), nombre.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

// Runs its action when the thread's own objects are destroyed at its end.
// Made first in a thread, it goes last, after the thread's store connection
// (on Windows too: its key is made at its first use, after the store's, since
// start-up opens the store before any thread of ours).
struct FinDeHilo {
  std::function<void()> accion;
  // The action is empty between the object's creation and its assignment in lanzar_hilo; calling
  // an empty std::function would throw from a destructor.
  ~FinDeHilo() {
    if (accion) accion();
  }
};

}  // namespace

// --- Records ------------------------------------------------------------------

Json comprobacion_json(const ComprobacionVersion& c) {
  Json j = Json::object();
  j["actual"] = c.actual;
  j["ultima"] = c.ultima;
  j["disponible"] = c.disponible;
  j["notas"] = c.notas;
  j["fecha"] = c.fecha;
  j["instalable"] = c.instalable;
  return j;
}

Json estado_json(const EstadoActualizacion& e) {
  Json j = Json::object();
  j["fase"] = e.fase;
  j["progreso"] = e.progreso;
  j["mensaje"] = e.mensaje;
  j["version"] = e.version ? Json(*e.version) : Json(nullptr);
  return j;
}

std::string texto_version(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_discarded()) return "";
  return json_python(v, false);
}

std::vector<std::uint64_t> _tupla(const Json& v) {
  const std::string texto = recortar_ascii(texto_version(v));
  constexpr std::uint64_t MAXIMO = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> r;
  std::size_t inicio = 0;
  while (true) {
    const std::size_t fin = texto.find('.', inicio);
    const std::string pieza =
        texto.substr(inicio, fin == std::string::npos ? std::string::npos : fin - inicio);
    std::uint64_t n = 0;
    for (char c : pieza) {
      if (c < '0' || c > '9') continue;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // The test comes before the multiplication because unsigned overflow would wrap silently to
      // a small number. For d = 5 the largest n that still fits is 1844674407370955161, and for d
      // = 6 it is one less. Once at MAXIMO, n stays there for the remaining digits.
      n = n > (MAXIMO - d) / 10 ? MAXIMO : n * 10 + d;
    }
    r.push_back(n);
    if (fin == std::string::npos) break;
    inicio = fin + 1;
  }
  while (r.size() < 4) r.push_back(0);
  return r;
}

std::vector<std::string> argumentos_instalador(bool abrir, const fs::path& log) {
  std::vector<std::string> a;
  for (std::string_view p : PARAMETROS_SILENCIOSO)
    if (!(abrir && p == "/SEGUNDOPLANO")) a.emplace_back(p);
  // This lands in sixth place because "/SEGUNDOPLANO" is the last entry of the array; a switch
  // added after it would shift the order.
  if (abrir) a.emplace_back("/ABRIR");
  a.push_back("/LOG=" + base::texto_de(log));
  return a;
}

std::string linea_instalador(const fs::path& exe, const std::vector<std::string>& args) {
  // The program path goes through the same quoting as the arguments, so a folder name with spaces
  // remains one argument.
  std::vector<std::string> todos{base::texto_de(exe)};
  todos.insert(todos.end(), args.begin(), args.end());
  return basesdatos::linea_de_ordenes_windows(todos);
}

std::vector<std::string> orden_crear_por_wmi(const std::string& linea) {
  // PowerShell also closes a quoted text at the typographic single quotes
  // U+2018..U+201B; each is doubled like the apostrophe.
  std::string citada;
  // Works on UTF-8 bytes. A path holding O'Neil becomes O''Neil, which PowerShell reads back as
  // one apostrophe.
  for (size_t i = 0; i < linea.size(); ++i) {
    if (linea[i] == '\'') {
      citada += "''";
    } else if (linea.compare(i, 2, "\xE2\x80") == 0 && i + 2 < linea.size() &&
               static_cast<unsigned char>(linea[i + 2]) >= 0x98 && static_cast<unsigned char>(linea[i + 2]) <= 0x9B) {
      // These quotes are the three bytes E2 80 98 to E2 80 9B, so the whole sequence is copied
      // twice; doubling single bytes would spoil the encoding. The loop's own increment skips the
      // third byte.
      citada.append(linea, i, 3).append(linea, i, 3);
      i += 2;
    } else {
      citada += linea[i];
    }
  }
  // Inside single quotes PowerShell expands neither "$" nor backticks, so the quote characters are
  // the only ones that need escaping.
  return {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
          "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='" + citada +
              "'}"};
}

void escribir_novedades(const fs::path& datos, const Json& info, const std::string& de) {
  Json n = Json::object();
  n["version"] = campo(info, "version", nullptr);
  n["notas"] = campo(info, "notas", "");
  n["de"] = de;
  const std::string texto = json_python(n, false);
  const fs::path destino = datos / "novedades.json";
  const fs::path temporal = datos / "novedades.json.tmp";
  try {
    // The text is finished under the temporary name before the rename, so a failure while writing
    // leaves an earlier novedades.json as it was. Both names are in the same folder, which keeps
    // the rename within one file system.
    plataforma::FicheroNuevo f(temporal, "escribir");
    f.escribir(texto);
    f.terminar();
    plataforma::renombrar(temporal, destino, "escribir");
  } catch (...) {
    // Removes the partial temporary file, then lets the caller decide: the worker ignores the
    // failure and carries on installing.
    plataforma::borrar(temporal);
    throw;
  }
}

// --- Environment -----------------------------------------------------------------

EntornoActualizar EntornoActualizar::real() {
  EntornoActualizar e;
  // Wall-clock time, which can jump when the clock is set. It dates the cache and also makes the
  // query value of the document's URL.
  e.reloj = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  e.carpeta_temporal = [] {
    return carpeta_temporal_privada(plataforma::temporal_del_sistema());
  };
  e.lanzar = _lanzar_fuera_del_job;
  return e;
}

// --- The updater -------------------------------------------------------------------

Actualizador::Actualizador(EntornoActualizar entorno) : entorno_(std::move(entorno)) {}

// The threads use this object through a plain `this`, so it may not go away before them. After 60
// s without the count reaching zero, the process is aborted rather than left with threads that use
// freed memory.
Actualizador::~Actualizador() {
  if (!esperar_hilos(std::chrono::seconds(60))) {
    std::cerr << "El actualizador se destruye con hilos en marcha." << std::endl;
    std::abort();
  }
}

bool Actualizador::esperar_hilos(std::chrono::milliseconds limite) {
  std::unique_lock<std::mutex> g(mutex_hilos_);
  return fin_hilo_.wait_for(g, limite, [this] { return hilos_ == 0; });
}

// Runs cuerpo in a detached thread and keeps hilos_ right on each way out. The count rises before
// the thread exists, so a wait that begins just after this call cannot find zero too early; if the
// thread cannot be created, the count is taken back and the exception passed on.
void Actualizador::lanzar_hilo(const char* nombre, std::function<void()> cuerpo) {
  {
    std::lock_guard<std::mutex> g(mutex_hilos_);
    ++hilos_;
  }
  try {
    std::thread([this, nombre, cuerpo = std::move(cuerpo)] {
      // Has to stay the first statement of the thread: the count must drop only after the other
      // per-thread objects are gone, since the owner may tear things down as soon as it reads
      // zero.
      FinDeHilo& fin = base::del_hilo<FinDeHilo>();
      fin.accion = [this] {
        // Notifying with the mutex held matters: the waiter needs that mutex to return, so it
        // cannot destroy fin_hilo_ before notify_all has been called.
        std::lock_guard<std::mutex> g(mutex_hilos_);
        --hilos_;
        fin_hilo_.notify_all();
      };
      plataforma::nombrar_hilo(nombre);
      // An exception that left the thread's function would end the whole process through
      // std::terminate.
      try {
        cuerpo();
      } catch (const std::exception& e) {
        std::cerr << "Fallo en el hilo " << nombre << ": " << e.what() << std::endl;
      } catch (...) {
        std::cerr << "Fallo en el hilo " << nombre << "." << std::endl;
      }
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> g(mutex_hilos_);
    --hilos_;
    throw;
  }
}

EstadoActualizacion Actualizador::estado() const {
  std::lock_guard<std::mutex> g(mutex_);
  return estado_;
}

void Actualizador::poner_estado(const EstadoActualizacion& e) {
  std::lock_guard<std::mutex> g(mutex_);
  estado_ = e;
}

// Phase and message change under one lock, so estado() never pairs a new phase with an old
// message. Without progreso the percentage stays, which is how an error keeps showing how far the
// download got.
void Actualizador::poner_fase(const std::string& fase, const std::string& mensaje,
                              std::optional<int> progreso) {
  std::lock_guard<std::mutex> g(mutex_);
  estado_.fase = fase;
  estado_.mensaje = mensaje;
  if (progreso) estado_.progreso = *progreso;
}

void Actualizador::poner_progreso(int progreso) {
  std::lock_guard<std::mutex> g(mutex_);
  estado_.progreso = progreso;
}

// Asks the disk at each call and keeps no answer. The error code turns a failed lookup into false;
// the catch covers exceptions from obtaining or building the path.
bool Actualizador::instalado() const {
  std::error_code ec;
  try {
    return fs::exists(base::rutas().RAIZ / "unins000.exe", ec);
  } catch (...) {
    return false;
  }
}

Json Actualizador::leer_documento() {
  // Whole seconds go into the query, so the URL differs from one second to the next and a cache on
  // the way has no stored answer under that address.
  const auto t = static_cast<long long>(std::trunc(entorno_.reloj()));
  const std::string url = base::rutas().URL_DESCARGAS + "version.json?t=" + std::to_string(t);
  Json doc;
  try {
    std::string cuerpo = destinos::_abrir(peticion_feed(url), entorno_.limite_comprobar).cuerpo;
    if (cuerpo.starts_with("\xef\xbb\xbf")) cuerpo.erase(0, 3);
    // Strict parse: bytes that are not UTF-8 fail it too.
    doc = Json::parse(cuerpo);
  } catch (const destinos::ErrorHttp& e) {
    // Handlers are tried in order, so this one has to precede the general one for the status
    // number to reach the message. A JSON parse error ends in the second handler, with the
    // connection text.
    throw ErrorActualizacion("El servidor de actualizaciones ha respondido con un error (" +
                             std::to_string(e.estado()) + ").");
  } catch (const std::exception& e) {
    throw ErrorActualizacion("No se ha podido conectar con el servidor de actualizaciones (" +
                             sin_punto_final(e.what()) + ").");
  }
  if (!doc.is_object() || !verdadero(campo(doc, "version", nullptr)))
    throw ErrorActualizacion(DOCUMENTO_NO_VALIDO);
  return doc;
}

ComprobacionVersion Actualizador::comprobar(bool forzar) { return comprobar_con(forzar, nullptr); }

// The common path of comprobar and instalar; the latter also wants the document itself, so that it
// installs exactly what was compared. The lock is released during the fetch, so two callers may
// fetch at once and the last to finish fills the cache. If leer_documento throws, the cache has
// not been touched yet.
ComprobacionVersion Actualizador::comprobar_con(bool forzar, Json* documento) {
  std::optional<Json> doc;
  if (!forzar) {
    const double ahora = entorno_.reloj();
    std::lock_guard<std::mutex> g(mutex_);
    // A time in the future (the clock was set back) counts as fresh.
    if (cache_datos_ && ahora - cache_cuando_ < FRESCURA_CACHE) doc = *cache_datos_;
  }
  if (!doc) {
    doc = leer_documento();
    // Read again after the fetch, so the age counts from the arrival of the document and not from
    // the start of a slow request.
    const double ahora = entorno_.reloj();
    std::lock_guard<std::mutex> g(mutex_);
    cache_cuando_ = ahora;
    cache_datos_ = *doc;
  }
  ComprobacionVersion c;
  c.actual = base::version();
  c.ultima = campo(*doc, "version", nullptr);
  // Compared as numbers: 1.10.0 is newer than 1.9.5 because 10 > 9, whereas as text it would be
  // older. Equal or older published versions give false.
  c.disponible = _tupla(c.ultima) > _tupla(c.actual);
  c.notas = campo(*doc, "notas", "");
  c.fecha = campo(*doc, "fecha", "");
  c.instalable = instalado();
  // Moved out last, since the lines above still read from it.
  if (documento) *documento = std::move(*doc);
  return c;
}

EstadoActualizacion Actualizador::instalar(bool abrir) {
  std::lock_guard<std::mutex> instalacion(mutex_instalar_);
  // A second caller that waited for the lock finds "descargando" here and returns without fetching
  // anything.
  if (EstadoActualizacion e = estado(); en_curso(e.fase)) return e;
  if (!instalado()) throw ErrorActualizacion(NO_INSTALADO);
  Json info;
  const ComprobacionVersion c = comprobar_con(true, &info);
  if (!c.disponible) throw ErrorActualizacion("Ya tienes la última versión (" + c.actual + ").");
  // Kept for the case where the thread cannot start. The new state is set before the launch: set
  // afterwards, it could overwrite a phase the worker had already reached.
  EstadoActualizacion anterior = estado();
  EstadoActualizacion nuevo;
  nuevo.fase = "descargando";
  nuevo.version = texto_version(info["version"]);
  poner_estado(nuevo);
  try {
    lanzar_hilo("actualizar", [this, info, abrir] { _descargar_e_instalar(info, abrir); });
  } catch (const std::exception&) {
    // Without this the phase would stay at "descargando" with no worker behind it, and each later
    // call would return at the test above.
    poner_estado(anterior);
    throw ErrorActualizacion("No se ha podido empezar la descarga del instalador.");
  }
  return estado();
}

// Writes the body to parte and hashes the same blocks on the way, so the file is not read again.
// On return the digest has matched; every other outcome is an exception, and the caller must not
// rename parte before then.
void Actualizador::descargar(const std::string& url, const fs::path& parte,
                             const std::string& sha256) {
  plataforma::FicheroNuevo f(parte, "guardar el instalador en");
  Sha256 suma;
  std::uint64_t esperado = 0, recibido = 0;
  int progreso = 0;
  destinos::Peticion p = peticion_feed(url);
  // Runs before the first block of the body. A missing or non-numeric length leaves esperado at 0,
  // which turns progress reports off but not the download.
  p.al_empezar_cuerpo = [&](const destinos::Cabeceras& cabeceras) {
    const auto largo = destinos::cabecera(cabeceras, "Content-Length");
    if (!largo || largo->empty() ||
        !std::all_of(largo->begin(), largo->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    try {
      // Digits alone can still exceed the type; stoull then throws, and the length counts as
      // unknown.
      esperado = std::stoull(*largo);
    } catch (...) {
      esperado = 0;
    }
  };
  try {
    destinos::_abrir(p, entorno_.limite_descarga, [&](std::string_view datos) {
      f.escribir(datos);
      suma.anadir(datos);
      recibido += datos.size();
      if (esperado != 0) {
        // The product is formed in long double because recibido * 100 could overflow 64 bits. 30
        // MB of 120 MB gives 25; the cap at 100 covers a body longer than announced.
        const int nuevo = static_cast<int>(std::min<std::uint64_t>(
            100, static_cast<std::uint64_t>(static_cast<long double>(recibido) * 100 / esperado)));
        // Takes the state lock only when the whole percentage changes, not for each block
        // received.
        if (nuevo != progreso) poner_progreso(progreso = nuevo);
      }
    });
  } catch (const destinos::ErrorHttp& e) {
    throw ErrorActualizacion("El servidor de actualizaciones ha respondido con un error (" +
                             std::to_string(e.estado()) + ").");
  } catch (const destinos::ErrorRed& e) {
    throw ErrorActualizacion("No se ha podido descargar el instalador (" +
                             sin_punto_final(e.what()) + ").");
  }
  f.terminar();
  const std::string calculado = suma.hex();
  // A document without a digest is refused just like a wrong one, and the downloaded file is
  // deleted in both cases.
  if (sha256.empty() || sha256 != calculado) {
    plataforma::borrar(parte);
    throw ErrorActualizacion(SHA_DISTINTO);
  }
}

// Since it is noexcept, an exception that got out would end the process; both handlers turn
// failures into the phase "error", which also allows a new attempt. The order is fixed: the final
// name appears only after the digest check, and the launch comes after the wait for the engine.
void Actualizador::_descargar_e_instalar(const Json& info, bool abrir) noexcept {
  try {
    const std::string version = texto_version(campo(info, "version", nullptr));
    const Json instalador = campo(info, "instalador", nullptr);
    const std::string url = base::rutas().URL_DESCARGAS +
                            (instalador.is_null() ? "Tresol_Setup.exe" : texto_version(instalador));
    const std::string nombre = "Tresol_Setup_" + version + ".exe";
    // Checked before the folder or a file is touched. Fixed text surrounds the version, so a
    // version of ".." cannot become a parent folder by itself.
    if (!nombre_seguro(nombre)) throw ErrorActualizacion(DOCUMENTO_NO_VALIDO);

    std::string sha256 = recortar_ascii(texto_version(campo(info, "sha256", nullptr)));
    // hex() gives lower-case digits and the comparison is exact, so a digest published in capitals
    // would otherwise fail.
    std::transform(sha256.begin(), sha256.end(), sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    poner_fase("descargando", "Descargando la versión " + version, 0);
    const fs::path carpeta = entorno_.carpeta_temporal();
    const fs::path ruta = carpeta / base::ruta_de(nombre);
    const fs::path parte = base::ruta_de(base::texto_de(ruta) + ".part");
    descargar(url, parte, sha256);

    // rename replaces an installer left by an earlier attempt in one step.
    plataforma::renombrar(parte, ruta, "guardar el instalador en");
    plataforma::preparar_ejecutable(ruta);

    try {
      escribir_novedades(base::rutas().DATOS, info, base::version());
    } catch (const std::exception&) {
      // The news are a courtesy; the installation goes on without them.
    }

    // Placed after the download, so a long backup and the download can overlap and only the launch
    // is held back.
    _esperar_copias();

    const fs::path log = carpeta / "Tresol_actualizacion.log";
    // The phase stays "instalando" after lanzar returns, which keeps instalar from starting a
    // second installer while this process waits to be closed.
    poner_fase("instalando", INSTALANDO, 100);
    entorno_.lanzar(ruta, argumentos_instalador(abrir, log));
  } catch (const std::exception& e) {
    poner_fase("error", e.what());
  } catch (...) {
    poner_fase("error", "No se ha podido instalar la actualización.");
  }
}

void Actualizador::_esperar_copias() {
  VistaMotor* motor = nullptr;
  {
    // Only the pointer is read under the lock; the engine's own methods are called outside it, so
    // a wait of 3 s does not block estado().
    std::lock_guard<std::mutex> g(mutex_);
    motor = motor_;
  }
  if (!motor || motor->ocioso()) return;
  poner_fase("esperando", ESPERANDO);
  while (!motor->ocioso())
    if (motor->esperar_parada(PAUSA_COPIAS)) throw ErrorActualizacion(CERRANDO);
}

// The engine is stored before the thread starts, so an installation begun by the watcher already
// finds it in _esperar_copias. The thread refers to the engine without owning it.
void Actualizador::vigilar(VistaMotor& motor, Avisar avisar, std::function<bool()> automatico) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    motor_ = &motor;
  }
  lanzar_hilo("actualizaciones",
              [this, &motor, avisar = std::move(avisar), automatico = std::move(automatico)] {
                bucle(motor, avisar, automatico);
              });
}

void Actualizador::bucle(VistaMotor& motor, const Avisar& avisar,
                         const std::function<bool()>& automatico) {
  double pausa = PRIMERA_PAUSA;
  while (!motor.esperar_parada(pausa)) {
    // Set at the top of each cycle, so one failed check shortens only the next pause. Each
    // `continue` below goes back through esperar_parada, so no path loops without waiting.
    pausa = PAUSA_NORMAL;
    try {
      ComprobacionVersion c;
      try {
        c = comprobar(true);
      } catch (const ErrorActualizacion& e) {
        std::cout << "No se ha podido comprobar si hay una versión nueva: " << e.what()
                  << std::endl;
        pausa = PAUSA_TRAS_FALLO;
        continue;
      }
      if (!c.disponible) continue;
      const std::string ultima = texto_version(c.ultima);
      if (!automatico() || !c.instalable) {
        avisar("Hay una versión nueva de Tresol",
               "Versión " + ultima + ". Instálala desde Ajustes.", "info");
        continue;
      }
      // Not in the middle of a copy if it can be helped; the worker waits
      // again before it launches.
      for (int i = 0; i < ESPERAS_OCIOSO && !motor.ocioso(); ++i)
        if (motor.esperar_parada(PAUSA_OCIOSO)) return;
      avisar("Actualizando Tresol", "Se instala la versión " + ultima + " en segundo plano.",
             "info");
      try {
        // false selects "/SEGUNDOPLANO". If the user has started an installation meanwhile, this
        // just returns its state. Failures inside the worker do not arrive here; they appear in
        // the phase "error".
        instalar(false);
      } catch (const std::exception& e) {
        avisar("No se ha podido actualizar", e.what(), "aviso");
      }
    } catch (const std::exception& e) {
      // Catches what avisar, automatico or the engine may throw, so that one bad cycle does not
      // end the watcher.
      std::cerr << "Fallo en la comprobación de versiones: " << e.what() << std::endl;
    }
  }
}

// --- Process-wide updater ------------------------------------------------------------

namespace {

// This and the two objects below are allocated and never freed, so detached threads can still use
// them while static objects are destroyed at exit.
std::mutex& mutex_global() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<Actualizador>& en_uso() {
  static auto* a = new std::shared_ptr<Actualizador>();
  return *a;
}
const std::shared_ptr<Actualizador>& por_defecto() {
  static auto* a = new std::shared_ptr<Actualizador>(std::make_shared<Actualizador>());
  return *a;
}

}  // namespace

// Returns a shared_ptr copied under the lock, so the caller's updater stays alive even if
// usar_actualizador replaces it during the call. The default one is created on the first call that
// finds no replacement.
std::shared_ptr<Actualizador> actualizador() {
  std::lock_guard<std::mutex> g(mutex_global());
  return en_uso() ? en_uso() : por_defecto();
}

void usar_actualizador(std::shared_ptr<Actualizador> a) {
  std::lock_guard<std::mutex> g(mutex_global());
  en_uso() = std::move(a);
}

ComprobacionVersion comprobar(bool forzar) { return actualizador()->comprobar(forzar); }
EstadoActualizacion estado() { return actualizador()->estado(); }
bool instalado() { return actualizador()->instalado(); }
EstadoActualizacion instalar(bool abrir) { return actualizador()->instalar(abrir); }
void vigilar(VistaMotor& motor, Avisar avisar, std::function<bool()> automatico) {
  actualizador()->vigilar(motor, std::move(avisar), std::move(automatico));
}

}  // namespace tresol::servicios::actualizar
