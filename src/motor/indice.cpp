#include "motor/indice.h"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/db.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "destinos/ftp.h"
#include "motor/ficheros.h"
#include "motor/motor.h"
#include "motor/preparar.h"
#include "motor/tipos.h"

namespace tresol::motor {

namespace {

// Preset 6 as it stands: its own dictionary, 8 MiB.
constexpr FiltroXz FILTRO_INDICE{6, 8u << 20};

// Decoding needs about 9 MiB for preset 6; the limits only stop a damaged or
// hostile file from taking the machine's memory.
constexpr uint64_t MEMORIA_DECODIFICADOR = 256u << 20;
constexpr size_t TEXTO_MAXIMO = size_t{1} << 30;

const char* const NO_ES_INDICE = "El fichero no es un índice de copia válido.";

const Json& campo(const Json& d, const char* clave) {
  auto it = d.find(clave);
  if (it == d.end()) throw std::runtime_error(NO_ES_INDICE);
  return *it;
}

std::string texto(const Json& v) {
  if (!v.is_string()) throw std::runtime_error(NO_ES_INDICE);
  return v.get<std::string>();
}

int64_t entero_indice(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  throw std::runtime_error(NO_ES_INDICE);
}

[[noreturn]] void fallo_temporal(int e, const std::string& ruta) {
  throw ErrorTemporal(e, "No se ha podido escribir el fichero temporal " + ruta + ": " +
                             texto_error_sistema(e), ruta);
}

// The index of a large job is compressed in blocks of at least this size on
// up to four cores: at preset 6 one core takes more than half a second per
// MiB of it, as much as the rest of a first copy of many small files.
constexpr size_t BLOQUE_INDICE = size_t{512} << 10;

// Writes the compressed text into the (existing, empty) temporary.
void escribir_indice(const std::string& ruta, const std::string& texto_json) {
  const size_t largo = texto_json.size();
  const size_t nucleos = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  const auto hilos =
      static_cast<uint32_t>(std::clamp<size_t>((largo + BLOQUE_INDICE - 1) / BLOQUE_INDICE, 1, nucleos));
  const uint64_t bloque = hilos > 1 ? (largo + hilos - 1) / hilos : 0;
  try {
    Fichero f(ruta, Fichero::Modo::escribir_nuevo);
    {
      CompresorXz xz(
          FILTRO_INDICE, [&](const char* datos, size_t n) { f.escribir(datos, n); }, hilos, bloque);
      xz.escribir(texto_json.data(), texto_json.size());
      xz.terminar();
    }
    f.cerrar();
  } catch (const ErrorTemporal&) {
    throw;
  } catch (const base::ErrorSO& e) {
    fallo_temporal(e.codigo(), ruta);
  }
}

// The whole text, or, given `hasta`, at least up to its first occurrence
// (the rest is not decoded).
std::string descomprimir(const std::filesystem::path& fichero, std::string_view hasta = {}) {
  Fichero f(base::texto_de(fichero), Fichero::Modo::leer);
  std::vector<char> bloque(1 << 16);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, MEMORIA_DECODIFICADOR, 0) != LZMA_OK) throw std::bad_alloc();
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guarda(&s, lzma_end);
  std::string r;
  std::string entrada;
  auto fuera = std::make_unique_for_overwrite<char[]>(1 << 16);
  bool fin_entrada = false;
  for (;;) {
    if (s.avail_in == 0 && !fin_entrada) {
      entrada.assign(bloque.data(), f.leer(bloque.data(), bloque.size()));
      fin_entrada = entrada.empty();
      s.next_in = reinterpret_cast<const uint8_t*>(entrada.data());
      s.avail_in = entrada.size();
    }
    s.next_out = reinterpret_cast<uint8_t*>(fuera.get());
    s.avail_out = 1 << 16;
    const lzma_ret rc = lzma_code(&s, fin_entrada ? LZMA_FINISH : LZMA_RUN);
    const size_t antes = r.size();
    r.append(fuera.get(), (1 << 16) - s.avail_out);
    if (!hasta.empty() && r.find(hasta, antes >= hasta.size() ? antes - hasta.size() : 0) != std::string::npos)
      break;
    if (r.size() > TEXTO_MAXIMO) throw std::runtime_error("El índice de la copia es demasiado grande.");
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) throw std::runtime_error(NO_ES_INDICE);
  }
  return r;
}

}  // namespace

Json IndiceTrabajo::a_json() const {
  Json lista = Json::array();
  for (const auto& e : ficheros) lista.push_back(Json::array({e.ruta, e.nombre_destino, e.tam, e.mtime_ns}));
  Json d = Json::object();
  d["producto"] = producto;
  d["version"] = version;
  d["equipo"] = equipo;
  d["trabajo"] = trabajo;
  d["origenes"] = origenes;
  d["actualizado"] = actualizado;
  d["ficheros"] = std::move(lista);
  return d;
}

IndiceTrabajo IndiceTrabajo::desde_json(const Json& d) {
  if (!d.is_object()) throw std::runtime_error(NO_ES_INDICE);
  IndiceTrabajo i;
  i.producto = texto(campo(d, "producto"));
  i.version = texto(campo(d, "version"));
  i.equipo = texto(campo(d, "equipo"));
  i.trabajo = texto(campo(d, "trabajo"));
  i.origenes = campo(d, "origenes");
  const Json& actualizado = campo(d, "actualizado");
  if (!actualizado.is_number()) throw std::runtime_error(NO_ES_INDICE);
  i.actualizado = actualizado.get<double>();
  const Json& lista = campo(d, "ficheros");
  if (!lista.is_array()) throw std::runtime_error(NO_ES_INDICE);
  for (const auto& e : lista) {
    if (!e.is_array() || e.size() != 4) throw std::runtime_error(NO_ES_INDICE);
    i.ficheros.push_back({texto(e[0]), texto(e[1]), entero_indice(e[2]), entero_indice(e[3])});
  }
  return i;
}

IndiceTrabajo indice_de(const base::FichaTrabajo& t, const std::vector<base::Fila>& filas,
                        double actualizado) {
  IndiceTrabajo i;
  i.version = base::version();
  i.equipo = base::nombre_equipo();
  i.trabajo = t.nombre;
  i.origenes = t.origenes;
  i.actualizado = actualizado;
  i.ficheros.reserve(filas.size());
  for (const auto& f : filas)
    i.ficheros.push_back({f.at("ruta").get<std::string>(), f.at("nombre_destino").get<std::string>(),
                          f.at("tam").get<int64_t>(), f.at("mtime_ns").get<int64_t>()});
  return i;
}

std::string texto_indice(const IndiceTrabajo& indice) { return json_python(indice.a_json(), false); }

double subir_indice(const base::FichaTrabajo& t, destinos::Destino& conexion, const std::string& base) {
  const auto filas =
      base::filas("SELECT ruta, tam, mtime_ns, nombre_destino FROM ficheros WHERE trabajo_id=?", {t.id});
  const double actualizado = base::ahora();
  const std::string texto_json = texto_indice(indice_de(t, filas, actualizado));

  const std::string ruta = temporal_nuevo(base::texto_de(base::rutas().TEMPORAL), ".idx");
  try {
    escribir_indice(ruta, texto_json);
    conexion.subir(base::ruta_de(ruta), base + "/" + INDICE, base::ahora());
    conexion.asegurar();
  } catch (...) {
    quitar_fichero(ruta);
    throw;
  }
  base::ejecutar("INSERT INTO indices_subidos(trabajo_id, actualizado) VALUES(?,?) "
                 "ON CONFLICT(trabajo_id) DO UPDATE SET actualizado=excluded.actualizado",
                 {t.id, actualizado});
  quitar_fichero_o_fallar(ruta);
  return actualizado;
}

std::optional<double> indice_subido(int64_t tid) {
  const auto f = base::fila("SELECT actualizado FROM indices_subidos WHERE trabajo_id=?", {tid});
  if (!f) return std::nullopt;
  return f->at("actualizado").get<double>();
}

// Whether a failed download of `rel` into the local file `local` is the
// destination's answer that there is no such object, and nothing else: a
// missing file below a folder destination, a 550 reply to RETR, Azure's
// BlobNotFound, Google Drive finding no file of that name. A missing drive or
// share, a refused login, a lost connection and the like are other failures.
bool falta_el_objeto(const std::exception& e, const std::string& rel, const std::string& local) {
  if (const auto* so = dynamic_cast<const base::ErrorSO*>(&e)) {
    if (so->tipo() != base::TipoErrorSO::no_encontrado || so->ruta() == local) return false;
#ifdef _WIN32
    return so->codigo() == 2 || so->codigo() == 3;  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
#else
    return so->codigo() == ENOENT;
#endif
  }
  if (const auto* ftp = dynamic_cast<const destinos::ErrorFtp*>(&e)) return ftp->codigo() == 550;
  if (dynamic_cast<const destinos::ErrorDestino*>(&e)) {
    const std::string texto = e.what();
    if (texto == "No está en Google Drive: " + rel) return true;
    return texto.starts_with("Azure: el servidor respondió 404 ") &&
           texto.find("BlobNotFound") != std::string::npos;
  }
  return false;
}


double actualizado_del_indice(const std::filesystem::path& fichero) {
  // The list comes last in the stored order: the head tells the moment
  // without decoding and reading every entry.
  constexpr std::string_view LISTA = "\"ficheros\": ";
  std::string cabeza = descomprimir(fichero, LISTA);
  const size_t lista = cabeza.find(LISTA);
  if (lista == std::string::npos) return leer_indice(fichero).actualizado;
  cabeza.resize(lista);
  cabeza += "\"ficheros\": []}";
  const Json d = json_leer(cabeza);
  try {
    if (!d.is_discarded()) return IndiceTrabajo::desde_json(d).actualizado;
  } catch (const std::runtime_error&) {
    // Another order of keys: read whole.
  }
  return leer_indice(fichero).actualizado;
}

IndiceTrabajo leer_indice(const std::filesystem::path& fichero) {
  Json d = json_leer(descomprimir(fichero));
  if (d.is_discarded()) throw std::runtime_error(NO_ES_INDICE);
  return IndiceTrabajo::desde_json(d);
}

// ---- Whether a job's index is due ---------------------------------------------------

bool Motor::indice_pendiente(int64_t tid) const {
  std::lock_guard<std::mutex> g(mutex);
  return !indices_al_dia_.contains(tid);
}

void Motor::marcar_indice(int64_t tid, bool pendiente) {
  std::lock_guard<std::mutex> g(mutex);
  if (pendiente)
    indices_al_dia_.erase(tid);
  else
    indices_al_dia_.insert(tid);
}

}  // namespace tresol::motor
