#include "motor/preparar.h"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/del_hilo.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "motor/ficheros.h"
#include "motor/tipos.h"

namespace tresol::motor {

static_assert(PRESET_EXTREMO == LZMA_PRESET_EXTREME);

// ---- Decisions --------------------------------------------------------------------

uint32_t diccionario_xz(int64_t tam) {
  const auto n = static_cast<uint64_t>(std::max<int64_t>(1, tam - 1));
  const int exponente = std::clamp(static_cast<int>(std::bit_width(n)), 16, 26);
  return 1u << exponente;
}

FiltroXz filtros_xz(int64_t tam) {
  return {tam <= LIMITE_EXTREMO ? 9u | PRESET_EXTREMO : 9u, diccionario_xz(tam)};
}

FiltroXz filtro_volcado(int64_t tam) {
  const uint32_t nivel = tam <= 268435456 ? 9u : tam <= 2147483648 ? 6u : 3u;
  return {nivel, diccionario_xz(tam)};
}

bool _comprimible(std::string_view ruta, int64_t tam) {
  if (tam < 512) return false;
  // On Windows either separator ends a folder's name.
  const size_t barra = ruta.find_last_of(base::ES_WINDOWS ? std::string_view("/\\") : std::string_view("/"));
  const std::string_view nombre = barra == std::string_view::npos ? ruta : ruta.substr(barra + 1);
  // Dots that start the name do not begin an extension (".zip" has none).
  const size_t inicio = nombre.find_first_not_of('.');
  const size_t punto = nombre.rfind('.');
  if (inicio == std::string_view::npos || punto == std::string_view::npos || punto < inicio)
    return true;
  std::string ext(nombre.substr(punto));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !EXT_COMPRIMIDAS.contains(ext);
}

// ---- xz -------------------------------------------------------------------------------

namespace {

// A worker compresses many small files in a row: keeping its last encoder
// lets liblzma reuse its tables instead of allocating and clearing them for
// every file, as the xz tool does. Only small dictionaries are kept, so a
// long-lived thread never holds more than a few MiB.
constexpr uint32_t DICCIONARIO_RESERVABLE = 256 * 1024;

struct Reserva {
  lzma_stream flujo = LZMA_STREAM_INIT;
  bool en_uso = false;
  ~Reserva() { lzma_end(&flujo); }
};
Reserva& del_hilo() { return base::del_hilo<Reserva>(); }

}  // namespace

namespace {

// The memory of the encoders alive at once, across every worker: a large
// dictionary at preset 9e takes hundreds of MiB, and several workers must
// not push the computer into swap. One encoder is always let through.
class PresupuestoXz {
 public:
  void tomar(uint64_t bytes) {
    std::unique_lock<std::mutex> g(mutex_);
    ++esperando_;
    cambio_.notify_all();
    cambio_.wait(g, [&] { return activos_ == 0 || usado_ + bytes <= limite(); });
    --esperando_;
    usado_ += bytes;
    ++activos_;
  }
  void soltar(uint64_t bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    usado_ -= bytes;
    --activos_;
    cambio_.notify_all();
  }
  void fijar(std::optional<uint64_t> bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    fijado_ = bytes;
    cambio_.notify_all();
  }
  EstadoPresupuestoXz estado() {
    std::lock_guard<std::mutex> g(mutex_);
    return {limite(), usado_, activos_, esperando_};
  }

 private:
  uint64_t limite() const {
    if (fijado_) return *fijado_;
    // A quarter of the computer's memory; 1 GiB when it cannot be told.
    static const uint64_t cuarto = [] {
      const uint64_t total = base::memoria_fisica();
      return total ? total / 4 : uint64_t{1} << 30;
    }();
    return cuarto;
  }

  std::mutex mutex_;
  std::condition_variable cambio_;
  std::optional<uint64_t> fijado_;
  uint64_t usado_ = 0;
  int activos_ = 0;
  int esperando_ = 0;
};

PresupuestoXz& presupuesto() {
  static auto* p = new PresupuestoXz;
  return *p;
}

}  // namespace

void fijar_presupuesto_xz(std::optional<uint64_t> bytes) { presupuesto().fijar(bytes); }
EstadoPresupuestoXz presupuesto_xz() { return presupuesto().estado(); }

namespace {

// The budget an encoder holds for its life.
struct Reservado {
  uint64_t bytes = 0;
  explicit Reservado(uint64_t b) : bytes(b) { presupuesto().tomar(bytes); }
  ~Reservado() { presupuesto().soltar(bytes); }
  Reservado(const Reservado&) = delete;
  Reservado& operator=(const Reservado&) = delete;
};

}  // namespace

struct CompresorXz::Estado {
  std::optional<Reservado> memoria;
  lzma_stream propio = LZMA_STREAM_INIT;
  lzma_stream* flujo = &propio;
  Salida salida;
  std::unique_ptr<uint8_t[]> fuera;
  static constexpr size_t TAM_FUERA = 256 * 1024;

  ~Estado() {
    if (flujo == &del_hilo().flujo) {
      del_hilo().en_uso = false;
    } else {
      lzma_end(&propio);
    }
  }

  void codificar(lzma_action accion) {
    for (;;) {
      flujo->next_out = fuera.get();
      flujo->avail_out = TAM_FUERA;
      const lzma_ret r = lzma_code(flujo, accion);
      const size_t hecho = TAM_FUERA - flujo->avail_out;
      if (hecho) salida(reinterpret_cast<const char*>(fuera.get()), hecho);
      if (r == LZMA_STREAM_END) return;
      if (r != LZMA_OK) {
        if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
        throw std::runtime_error("No se ha podido comprimir con xz (error " + std::to_string(r) + ").");
      }
      // With LZMA_RUN the input is all taken once output stops filling the
      // buffer; with LZMA_FINISH only LZMA_STREAM_END ends.
      if (accion == LZMA_RUN && flujo->avail_in == 0 && flujo->avail_out != 0) return;
    }
  }
};

CompresorXz::CompresorXz(const FiltroXz& filtro, Salida salida, uint32_t hilos, uint64_t bloque)
    : e_(new Estado) {
  std::unique_ptr<Estado> e(e_);
  e->salida = std::move(salida);
  lzma_options_lzma opciones{};
  if (lzma_lzma_preset(&opciones, filtro.preset))
    throw std::invalid_argument("Nivel de compresión xz no válido.");
  opciones.dict_size = filtro.dict_size;
  lzma_filter filtros[] = {{LZMA_FILTER_LZMA2, &opciones}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_mt varios{};
  varios.threads = hilos;
  varios.block_size = bloque;
  varios.filters = filtros;
  varios.check = LZMA_CHECK_CRC64;
  // Waits, when need be, for other workers' encoders to end.
  const uint64_t necesita =
      hilos > 1 ? lzma_stream_encoder_mt_memusage(&varios) : lzma_raw_encoder_memusage(filtros);
  e->memoria.emplace(necesita == UINT64_MAX ? 0 : necesita);
  e->fuera = std::make_unique_for_overwrite<uint8_t[]>(Estado::TAM_FUERA);
  if (hilos <= 1 && filtro.dict_size <= DICCIONARIO_RESERVABLE && !del_hilo().en_uso) {
    del_hilo().en_uso = true;
    e->flujo = &del_hilo().flujo;
  }
  const lzma_ret r = hilos > 1 ? lzma_stream_encoder_mt(e->flujo, &varios)
                               : lzma_stream_encoder(e->flujo, filtros, LZMA_CHECK_CRC64);
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK)
    throw std::runtime_error("No se ha podido preparar la compresión xz (error " + std::to_string(r) + ").");
  e.release();
}

CompresorXz::~CompresorXz() { delete e_; }

void CompresorXz::escribir(const char* datos, std::size_t n) {
  if (n == 0) return;
  e_->flujo->next_in = reinterpret_cast<const uint8_t*>(datos);
  e_->flujo->avail_in = n;
  e_->codificar(LZMA_RUN);
}

void CompresorXz::terminar() {
  e_->flujo->next_in = nullptr;
  e_->flujo->avail_in = 0;
  e_->codificar(LZMA_FINISH);
}

// ---- Temporaries ------------------------------------------------------------------

ErrorTemporal::ErrorTemporal(int codigo, const std::string& mensaje, std::string ruta)
    : base::ErrorSO(base::TipoErrorSO::otro, codigo, mensaje, std::move(ruta)) {}

namespace {

// A new temporary, removed when the object goes unless it was handed over.
class Temporal {
 public:
  explicit Temporal(const std::string& carpeta) : ruta_(temporal_nuevo(carpeta, ".vtr")) {}
  ~Temporal() {
    f_ = Fichero();
    if (!ruta_.empty()) quitar_fichero(ruta_);
  }
  Temporal(const Temporal&) = delete;
  Temporal& operator=(const Temporal&) = delete;

  // Opened for writing once the source is open.
  void abrir() {
    try {
      f_ = Fichero(ruta_, Fichero::Modo::escribir_nuevo);
    } catch (const base::ErrorSO& e) {
      fallo_de_escritura(e.codigo());
    }
  }

  void escribir(const char* datos, size_t n) {
    try {
      f_.escribir(datos, n);
    } catch (const base::ErrorSO& e) {
      fallo_de_escritura(e.codigo());
    }
    tam_ += static_cast<int64_t>(n);
  }

  // Up to n bytes of `fuente` in the kernel; -1 when it cannot (see
  // copiar_en_nucleo).
  int64_t copiar_de(const base::FlujoLectura& fuente, const std::string& ruta_fuente, size_t n) {
    int64_t r;
    try {
      r = copiar_en_nucleo(fuente.descriptor(), ruta_fuente, f_, n);
    } catch (const base::ErrorSO& e) {
      if (e.ruta() == ruta_) fallo_de_escritura(e.codigo());
      throw;
    }
    if (r > 0) tam_ += r;
    return r;
  }

  void cerrar() {
    try {
      f_.cerrar();
    } catch (const base::ErrorSO& e) {
      fallo_de_escritura(e.codigo());
    }
  }

  // Removes it now; the error code of a failed removal, 0 when it went well.
  int quitar() {
    f_ = Fichero();
    const int e = quitar_fichero(ruta_);
    ruta_.clear();
    return e;
  }

  std::string entregar() { return std::exchange(ruta_, std::string()); }
  const std::string& ruta() const { return ruta_; }
  int64_t tam() const { return tam_; }

 private:
  [[noreturn]] void fallo_de_escritura(int e) {
    throw ErrorTemporal(e, "No se ha podido escribir el fichero temporal " + ruta_ + ": " +
                               texto_error_sistema(e), ruta_);
  }

  std::string ruta_;
  Fichero f_;
  int64_t tam_ = 0;
};

std::mutex mutex_abridor;
AbridorFuentes abridor_de_pruebas;

base::FlujoLectura abrir_fuente(const std::string& ruta) {
  AbridorFuentes abridor;
  {
    std::lock_guard<std::mutex> g(mutex_abridor);
    abridor = abridor_de_pruebas;
  }
  return abridor ? abridor(ruta) : base::abrir_compartido(base::ruta_de(ruta));
}

void comprobar(const base::Evento* cancelar) {
  if (cancelar && cancelar->puesto()) throw Cancelado();
}

// Reads the whole source into the temporary, through xz when `filtro` is given.
template <typename Fuente>
void leer_en(Fuente& fuente, const std::string& ruta_fuente, Temporal& tmp, const FiltroXz* filtro,
             const base::Evento* cancelar) {
  if (filtro) {
    auto trozo = std::make_unique_for_overwrite<char[]>(TROZO);
    CompresorXz xz(*filtro, [&tmp](const char* d, size_t n) { tmp.escribir(d, n); });
    for (;;) {
      comprobar(cancelar);
      const size_t n = fuente.leer(trozo.get(), TROZO);
      if (n == 0) break;
      xz.escribir(trozo.get(), n);
    }
    xz.terminar();
  } else {
    // A plain copy of a source file goes through the kernel where it can.
    bool en_nucleo = std::is_same_v<Fuente, base::FlujoLectura>;
    if constexpr (std::is_same_v<Fuente, base::FlujoLectura>) {
      while (en_nucleo) {
        comprobar(cancelar);
        const int64_t n = tmp.copiar_de(fuente, ruta_fuente, 4 * TROZO);
        if (n == 0) return;
        if (n < 0) en_nucleo = false;
      }
    }
    auto trozo = std::make_unique_for_overwrite<char[]>(4 * TROZO);
    for (;;) {
      comprobar(cancelar);
      const size_t n = fuente.leer(trozo.get(), 4 * TROZO);
      if (n == 0) break;
      tmp.escribir(trozo.get(), n);
    }
  }
}

}  // namespace

void fijar_abridor_fuentes(AbridorFuentes abridor) {
  std::lock_guard<std::mutex> g(mutex_abridor);
  abridor_de_pruebas = std::move(abridor);
}

// ---- Preparation ------------------------------------------------------------------

Preparado preparar(const std::string& ruta, const EstadoFichero& st, bool comprimir,
                   const std::string& tmpdir, const base::Evento* cancelar) {
  const bool comp = comprimir && _comprimible(ruta, st.st_size);
  Temporal tmp(tmpdir);
  {
    // The source first: a file held by another program fails before anything
    // is written.
    base::FlujoLectura fuente = abrir_fuente(ruta);
    tmp.abrir();
    const FiltroXz filtro = filtros_xz(st.st_size);
    leer_en(fuente, ruta, tmp, comp ? &filtro : nullptr, cancelar);
    fuente.cerrar();
    tmp.cerrar();
  }
  const EstadoFichero ahora = estado_o_fallar(ruta);
  if (ahora.st_size != st.st_size || ahora.st_mtime_ns != st.st_mtime_ns)
    throw CambiandoError();
  // A compressed form is kept only when it is under 97 % of the file; else
  // the file is read again, plain, with its own change test.
  if (comp && static_cast<double>(tmp.tam()) >= 0.97 * static_cast<double>(st.st_size)) {
    tmp.quitar();
    return preparar(ruta, st, false, tmpdir, cancelar);
  }
  const int64_t tam = tmp.tam();
  return {tmp.entregar(), comp, tam};
}

std::string comprimir_volcado(const std::string& ruta, int64_t tam, const std::string& tmpdir,
                              const base::Evento* cancelar) {
  const FiltroXz filtro = filtro_volcado(tam);
  Temporal tmp(tmpdir);
  try {
    // An ordinary open: the engine itself has just written the dump.
    Fichero fuente(ruta, Fichero::Modo::leer);
    tmp.abrir();
    leer_en(fuente, ruta, tmp, &filtro, cancelar);
    fuente.cerrar();
    tmp.cerrar();
  } catch (const std::exception&) {
    const std::string nombre = tmp.ruta();
    if (const int e = tmp.quitar()) lanzar_error_sistema(e, nombre);
    throw;
  }
  return tmp.entregar();
}

}  // namespace tresol::motor
