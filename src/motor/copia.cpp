// The mirror copy run: selection, comparison with the catalogue, the copy of
// each changed file with its retries, the deletion pass and the index.
#include "motor/copia.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ajustes.h"
#include "base/db.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "destinos/carpeta.h"
#include "destinos/destino.h"
#include "motor/ficheros.h"
#include "motor/indice.h"
#include "motor/preparar.h"
#include "motor/recorrido.h"

namespace tresol::motor {

namespace {

using std::chrono::milliseconds;

// Files in a row whose every attempt the destination itself failed: then it
// has gone, and the run stops rather than try each file left.
constexpr int FALLOS_SEGUIDOS_DEL_DESTINO = 5;

const char* const GUARDAR_FICHERO =
    "INSERT INTO ficheros(trabajo_id, ruta, tam, mtime_ns, nombre_destino, tam_destino, copiado) "
    "VALUES(?,?,?,?,?,?,?) ON CONFLICT(trabajo_id, ruta) DO UPDATE SET tam=excluded.tam, "
    "mtime_ns=excluded.mtime_ns, nombre_destino=excluded.nombre_destino, "
    "tam_destino=excluded.tam_destino, copiado=excluded.copiado";

Json valor(const Json& mapa, const char* clave) {
  auto it = mapa.find(clave);
  return it == mapa.end() ? Json() : *it;
}

// The texts of a list setting or field; anything that is not a list is none.
std::vector<std::string> textos(const Json& lista) {
  std::vector<std::string> r;
  if (!lista.is_array()) return r;
  for (const auto& v : lista)
    if (v.is_string()) r.push_back(v.get<std::string>());
  return r;
}

bool utf8_valido(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int largo = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (largo == 0 || i + largo > s.size()) return false;
    char32_t c = largo == 1 ? b : b & (0x7F >> largo);
    for (int k = 1; k < largo; ++k) {
      const auto x = static_cast<unsigned char>(s[i + k]);
      if ((x & 0xC0) != 0x80) return false;
      c = (c << 6) | (x & 0x3F);
    }
    if ((largo == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (largo == 4 && (c < 0x10000 || c > 0x10FFFF)))
      return false;
    i += largo;
  }
  return true;
}

// A failure that concerns every file of the run, found by one of them: the
// run stops and ends with it.
class FinDeLaCopia : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Previo {
  std::string ruta;
  int64_t tam = 0;
  int64_t mtime_ns = 0;
  std::string nombre_destino;
  int64_t tam_destino = 0;
  bool visto = false;  // produced by this run's selection
};

// One thread's destination object (none: make a new one at next use).
struct Hueco {
  destinos::Destino* c = nullptr;
};

// A copied file whose row waits for the flush that makes its object durable.
struct Hecho {
  std::string ruta;  // the source, for an incident
  std::string rel;
  int64_t tam = 0;
  int64_t mtime_ns = 0;
  std::string nombre;
  int64_t tam_destino = 0;
  double copiado = 0;
  std::string otra_forma;  // the object of its other form, removed once the row is stored
};

// A temporary removed when the attempt ends, whatever way it ends.
struct TemporalDeIntento {
  std::string ruta;
  ~TemporalDeIntento() {
    if (!ruta.empty()) quitar_fichero(ruta);
  }
};

// The walk of a full run, on a thread of its own: it lists and looks at the
// sources' folders while the catalogue is read and each file compared, so a
// run that finds little changed costs the longer of the two, not their sum.
// What it finds waits in blocks, a bounded number of them.
class RecorridoAdelantado {
 public:
  // The walk stops at its next folder once this object goes; `cancelar` is
  // looked at before each file handed over.
  RecorridoAdelantado(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                      const base::Evento& cancelar)
      : cancelar_(cancelar), r_(recorrer(std::move(origenes), patrones, &parar_, &sin_leer_, &largas_)) {
    // Listing folders and looking at their files is mostly waiting on the
    // system: a few threads more do it ahead of the walk.
    r_.adelantar(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)) - 1);
    try {
      hilo_ = std::thread([this] { correr(); });
    } catch (const std::system_error&) {
      en_linea_ = true;  // no thread to be had: walked as it is read
    }
  }
  ~RecorridoAdelantado() {
    {
      // Under the lock, so a walker between its test and its wait sees it.
      std::lock_guard<std::mutex> g(mutex_);
      parar_.poner();
    }
    hueco_.notify_all();
    if (hilo_.joinable()) hilo_.join();
  }
  RecorridoAdelantado(const RecorridoAdelantado&) = delete;
  RecorridoAdelantado& operator=(const RecorridoAdelantado&) = delete;

  // The next file, nothing at the end; the walk's own failure (Cancelado)
  // comes out here.
  std::optional<ElementoRecorrido> siguiente() {
    if (cancelar_.puesto()) throw Cancelado();
    if (en_linea_) return r_.siguiente();
    if (pos_ == actual_.size()) {
      std::unique_lock<std::mutex> g(mutex_);
      listo_.wait(g, [&] { return !bloques_.empty() || fin_; });
      if (bloques_.empty()) {
        if (fallo_) std::rethrow_exception(fallo_);
        return std::nullopt;
      }
      actual_ = std::move(bloques_.front());
      bloques_.pop_front();
      pos_ = 0;
      g.unlock();
      hueco_.notify_one();
    }
    return std::move(actual_[pos_++]);
  }
  // Complete once siguiente() has given nothing.
  const std::vector<std::string>& carpetas_sin_leer() const { return sin_leer_; }
  const std::vector<std::string>& carpetas_largas() const { return largas_; }

 private:
  static constexpr size_t POR_BLOQUE = 256;
  static constexpr size_t BLOQUES = 64;

  void correr() {
    pthread_setname_np(pthread_self(), "recorrido");
    std::exception_ptr fallo;
    try {
      std::vector<ElementoRecorrido> bloque;
      for (bool mas = true; mas;) {
        auto item = r_.siguiente();
        mas = item.has_value();
        if (mas) bloque.push_back(std::move(*item));
        if (bloque.size() < POR_BLOQUE && mas) continue;
        std::unique_lock<std::mutex> g(mutex_);
        hueco_.wait(g, [&] { return bloques_.size() < BLOQUES || parar_.puesto(); });
        if (parar_.puesto()) return;
        if (!bloque.empty()) bloques_.push_back(std::move(bloque));
        bloque = {};
        g.unlock();
        listo_.notify_one();
      }
    } catch (...) {
      fallo = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      fin_ = true;
      fallo_ = fallo;
    }
    listo_.notify_one();
  }

  const base::Evento& cancelar_;
  base::Evento parar_;
  std::vector<std::string> sin_leer_;
  std::vector<std::string> largas_;
  Recorrido r_;
  bool en_linea_ = false;
  std::vector<ElementoRecorrido> actual_;
  size_t pos_ = 0;
  std::mutex mutex_;
  std::condition_variable listo_;  // a block or the end is there
  std::condition_variable hueco_;  // room for a block, or stop
  std::deque<std::vector<ElementoRecorrido>> bloques_;
  bool fin_ = false;
  std::exception_ptr fallo_;
  std::thread hilo_;  // last: started once everything it uses exists
};

class Copia {
 public:
  Copia(Motor& motor, const base::FichaTrabajo& t, const base::FichaDestino& d, Ejecucion& e,
        const Solo& solo)
      : motor_(motor), t_(t), d_(d), e_(e), solo_(solo) {}

  Resultado ejecutar();
  // Closes every destination object of the run, ignoring their failures.
  void cerrar_conexiones() noexcept;

 private:
  // What an attempt that failed leads to.
  struct Decision {
    bool reintentar = false;
    milliseconds espera{0};
    bool nueva_conexion = false;  // the next attempt works through a new object
    bool nuevo_estado = false;    // ... and with the file's fresh status
  };

  void leer_catalogo();
  // A full run starts from what the destination really holds: when it lacks
  // the index this computer last uploaded (another disk, a folder emptied by
  // hand), the catalogue becomes the index found there, or nothing.
  void comprobar_catalogo(Hueco& hueco);
  void seleccionar();
  void comparar(ElementoRecorrido item);
  void copiar_en_el_hilo(Hueco& hueco);
  void copiar_con_hilos(int hilos);
  void quitar_lo_borrado(Hueco& hueco);

  void uno(const ElementoRecorrido& item, Hueco& hueco);
  // The batch of copied files whose rows wait: a file joins it once its
  // object is uploaded; `confirmar_lote` flushes the destination once and
  // then stores the rows of the whole batch in one transaction, and only
  // then removes the objects of their other forms. So every stored row names
  // an object that is already durable, and a kill loses only rows, whose
  // files the next run copies again.
  void al_lote(Hecho h);
  bool lote_vencido();
  void confirmar_lote(Hueco& hueco);
  void guardar_filas(const std::vector<Hecho>& lote);
  Decision fallo_ordinario(const std::exception& fallo, const ElementoRecorrido& item, int intento,
                           Hueco& hueco);
  void detener_por(std::exception_ptr fallo);
  std::string no_disponible() const;
  void comprobar_raiz(destinos::Destino& c) const;
  std::string otra_forma(const std::string& rel, const std::string& nombre) const;
  bool de_otro(const std::string& nombre, const std::string& rel) const;
  destinos::Destino& conexion(Hueco& hueco);
  void soltar(Hueco& hueco) noexcept;
  void contar(const std::function<void(ContadoresEjecucion&)>& cambio);
  void publicar();

  Motor& motor_;
  const base::FichaTrabajo& t_;
  const base::FichaDestino& d_;
  Ejecucion& e_;
  const Solo& solo_;

  Json ajustes_;
  std::vector<std::string> patrones_;
  Exclusiones exclusiones_;
  bool comprimir_ = true;
  std::string base_;
  std::string tmpdir_;

  // Read once at the start, never refreshed; only read while workers exist.
  std::vector<Previo> previos_;                       // in catalogue order
  std::unordered_map<std::string, size_t> por_ruta_;  // rel -> index in previos_
  std::unordered_set<std::string> vistos_nuevos_;     // produced, and not in the catalogue
  std::vector<ElementoRecorrido> pendientes_;
  std::unordered_set<std::string> pendientes_rel_;
  std::unordered_set<std::string> recopiar_;  // unchanged, yet to be stored again

  // Full runs: the non-empty sources and what the deletion pass leaves alone.
  std::vector<std::string> origenes_;
  std::unique_ptr<RecorridoAdelantado> recorrido_;
  std::vector<std::string> faltan_rel_;
  std::vector<std::string> carpetas_sin_leer_;
  struct CarpetaOrigen {
    std::string rel;
    bool con_ficheros = false;
  };
  std::vector<CarpetaOrigen> carpetas_origen_;

  // Guarded by the run's lock.
  std::vector<std::unique_ptr<destinos::Destino>> conexiones_;
  std::exception_ptr fallo_;
  std::atomic<bool> detenida_{false};
  std::optional<uint64_t> volumen_;
  // Files ended in a row, across workers, by a failure of the destination.
  std::atomic<int> fallos_del_destino_{0};

  // The batch: lote_ and its first file's time under mutex_lote_; one
  // commit at a time under mutex_confirmar_ (held across the flush and the
  // store, never while a file is copied).
  std::mutex mutex_lote_;
  std::vector<Hecho> lote_;
  std::chrono::steady_clock::time_point primero_lote_;
  std::mutex mutex_confirmar_;
};

// ---- The run ------------------------------------------------------------------------

Resultado Copia::ejecutar() {
  ajustes_ = base::ajustes();
  patrones_ = textos(valor(ajustes_, "exclusiones_globales"));
  for (auto& p : textos(t_.exclusiones)) patrones_.push_back(std::move(p));
  exclusiones_ = Exclusiones(patrones_);
  comprimir_ = t_.compresion == "max";
  base_ = carpeta_base(t_);
  tmpdir_ = base::texto_de(base::rutas().TEMPORAL);
  struct Cierre {
    Copia& c;
    ~Cierre() { c.cerrar_conexiones(); }
  } cierre{*this};
  Hueco propio;
  // The volume of a folder destination's root as the run's test found it.
  if (d_.tipo == "local" || d_.tipo == "red")
    if (auto* l = dynamic_cast<destinos::Local*>(&conexion(propio))) volumen_ = l->volumen_raiz();
  if (!solo_) {
    for (auto& o : textos(t_.origenes))
      if (!o.empty()) origenes_.push_back(std::move(o));
    recorrido_ = std::make_unique<RecorridoAdelantado>(origenes_, patrones_, motor_.cancelar);
  }
  leer_catalogo();
  if (!solo_ && !previos_.empty()) comprobar_catalogo(propio);

  {
    std::lock_guard<std::mutex> g(e_.mutex);
    e_.prog.fase = "Buscando cambios";
  }
  seleccionar();
  {
    std::lock_guard<std::mutex> g(e_.mutex);
    e_.prog.total = static_cast<int64_t>(pendientes_.size());
    e_.prog.fase = "Copiando";
  }
  const int hilos = static_cast<int>(
      std::min<int64_t>(hilos_copia(d_.tipo, valor(ajustes_, "hilos_red")),
                        std::max<int64_t>(1, static_cast<int64_t>(pendientes_.size()))));

  // From the first copy on, the catalogue may differ from the stored index.
  if (!pendientes_.empty()) motor_.marcar_indice(t_.id, true);
  try {
    if (hilos <= 1)
      copiar_en_el_hilo(propio);
    else
      copiar_con_hilos(hilos);
  } catch (...) {
    // Cancelled or stopped: what was copied is still recorded.
    confirmar_lote(propio);
    throw;
  }
  // Before the deletion pass and the index, which read the catalogue.
  confirmar_lote(propio);

  if (motor_.cancelar.puesto()) throw Cancelado();
  if (fallo_) std::rethrow_exception(fallo_);

  if (!solo_ && t_.borrar_en_destino && !origenes_.empty()) quitar_lo_borrado(propio);

  ContadoresEjecucion c;
  {
    std::lock_guard<std::mutex> g(e_.mutex);
    c = e_.ej;
  }
  if (c.copiados > 0 || c.borrados > 0 || motor_.indice_pendiente(t_.id)) {
    {
      std::lock_guard<std::mutex> g(e_.mutex);
      e_.prog.fase = "Guardando el índice";
    }
    subir_indice(t_, conexion(propio), base_);
    motor_.marcar_indice(t_.id, false);
  }
  return resultado_copia(c);
}

// The one query of a run that grows with the number of files: read straight
// from the statement rather than through rows of JSON.
void Copia::leer_catalogo() {
  sqlite3* c = base::conexion();
  sqlite3_stmt* st = nullptr;
  auto fallar = [c](int codigo) { throw base::ErrorSQLite(codigo, sqlite3_errmsg(c)); };
  if (const int rc = sqlite3_prepare_v2(
          c, "SELECT ruta, tam, mtime_ns, nombre_destino, tam_destino FROM ficheros WHERE trabajo_id=?",
          -1, &st, nullptr);
      rc != SQLITE_OK)
    fallar(rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guarda(st, sqlite3_finalize);
  if (const int rc = sqlite3_bind_int64(st, 1, t_.id); rc != SQLITE_OK) fallar(rc);
  auto texto = [st](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : std::string();
  };
  {
    // Sized once: growing a map of many thousand names costs about as much
    // as reading them.
    const auto n = base::fila("SELECT count(*) AS n FROM ficheros WHERE trabajo_id=?", {t_.id});
    const auto cuantos = static_cast<size_t>(n ? n->at("n").get<int64_t>() : 0);
    previos_.reserve(cuantos);
    por_ruta_.reserve(cuantos);
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Previo p;
    p.ruta = texto(0);
    p.tam = sqlite3_column_int64(st, 1);
    p.mtime_ns = sqlite3_column_int64(st, 2);
    p.nombre_destino = texto(3);
    p.tam_destino = sqlite3_column_int64(st, 4);
    por_ruta_.emplace(p.ruta, previos_.size());
    previos_.push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) fallar(rc);
}

void Copia::comprobar_catalogo(Hueco& hueco) {
  // Before this computer has uploaded any index of the job (its first runs
  // cut short, or an older store), a destination without one is no change.
  const std::optional<double> nuestro = indice_subido(t_.id);
  if (!nuestro) return;
  const std::string rel = base_ + "/" + INDICE;
  TemporalDeIntento tmp{temporal_nuevo(tmpdir_, ".idx")};
  std::optional<IndiceTrabajo> hallado;
  try {
    conexion(hueco).descargar(rel, base::ruta_de(tmp.ruta));
    try {
      // Most runs find their own index: only its moment is read then.
      if (actualizado_del_indice(base::ruta_de(tmp.ruta)) == *nuestro) return;
      hallado = leer_indice(base::ruta_de(tmp.ruta));
    } catch (const std::runtime_error&) {
      // Damaged: it describes nothing this computer can rely on.
    }
  } catch (const std::exception& e) {
    if (!falta_el_objeto(e, rel, tmp.ruta)) throw;
  }

  // What that destination holds is what the comparison must start from.
  base::Transaccion tx;
  base::ejecutar("DELETE FROM ficheros WHERE trabajo_id=?", {t_.id});
  if (hallado) {
    const double ahora = base::ahora();
    for (const auto& f : hallado->ficheros) {
      // The stored size of an object we had recorded the same way.
      int64_t tam_destino = 0;
      if (auto it = por_ruta_.find(f.ruta); it != por_ruta_.end()) {
        const Previo& p = previos_[it->second];
        if (p.nombre_destino == f.nombre_destino && p.tam == f.tam && p.mtime_ns == f.mtime_ns)
          tam_destino = p.tam_destino;
      }
      base::ejecutar(GUARDAR_FICHERO,
                     {t_.id, f.ruta, f.tam, f.mtime_ns, f.nombre_destino, tam_destino, ahora});
    }
  }
  tx.confirmar();
  e_.anotar({rel, INCIDENCIA_ERROR, DETALLE_OTRO_DESTINO});
  previos_.clear();
  por_ruta_.clear();
  leer_catalogo();
  motor_.marcar_indice(t_.id, true);
}

void Copia::seleccionar() {
  if (solo_) {
    // Listed paths: regular files only, every part of the name tested
    // against the patterns, nothing reported for what is passed over. A link
    // is passed over too, as the walk passes over every link below a source
    // (and sources are read without following a final link).
    // A link that is itself one of the job's sources is read as the walk
    // reads it (the retry of such a source lists it).
    std::vector<std::string> de_origen;
    for (const auto& o : textos(t_.origenes))
      if (!o.empty()) de_origen.push_back(ruta_absoluta(o));
    for (const auto& ruta : *solo_) {
      std::optional<ElementoRecorrido> item;
      if (!es_enlace(ruta)) {
        if (auto st = estado_fichero(ruta)) item = ElementoRecorrido{ruta, nombre_relativo(ruta), *st};
      } else if (std::find(de_origen.begin(), de_origen.end(), ruta_absoluta(ruta)) != de_origen.end()) {
        item = fichero_de_origen(ruta);
      }
      if (!item) continue;
      const std::string& rel = item->rel;
      bool fuera = false;
      for (size_t i = 0; !fuera && i < rel.size();) {
        const size_t barra = std::min(rel.find('/', i), rel.size());
        fuera = exclusiones_.excluido(std::string_view(rel).substr(i, barra - i), rel);
        i = barra + 1;
      }
      if (!fuera) comparar(std::move(*item));
    }
    return;
  }

  std::vector<std::string> faltan;
  for (const auto& o : origenes_) {
    if (!existe(o)) {
      faltan.push_back(o);
      faltan_rel_.push_back(nombre_relativo(o));
    } else if (!estado_fichero(o)) {
      carpetas_origen_.push_back({nombre_relativo(o)});
    }
  }
  if (!origenes_.empty() && faltan.size() == origenes_.size()) {
    std::string lista;
    for (const auto& f : faltan) lista += (lista.empty() ? "" : ", ") + f;
    throw std::runtime_error("No se encuentra ninguna de las carpetas de origen: " + lista);
  }
  for (const auto& f : faltan) {
    e_.anotar({f, INCIDENCIA_ERROR, DETALLE_ORIGEN_NO_EXISTE});
    contar([](ContadoresEjecucion& c) { c.errores += 1; });
  }
  while (auto item = recorrido_->siguiente()) comparar(std::move(*item));
  carpetas_sin_leer_ = recorrido_->carpetas_sin_leer();
  const std::vector<std::string> largas = recorrido_->carpetas_largas();
  recorrido_.reset();
  // Unread, so kept as they are; but never in silence.
  for (const auto& l : largas) {
    e_.anotar({l, INCIDENCIA_ERROR, DETALLE_RUTA_LARGA});
    contar([](ContadoresEjecucion& c) { c.errores += 1; });
  }
}

void Copia::comparar(ElementoRecorrido item) {
  for (auto& c : carpetas_origen_)
    if (!c.con_ficheros &&
        (c.rel.empty() || (item.rel.size() > c.rel.size() && item.rel.starts_with(c.rel) &&
                           item.rel[c.rel.size()] == '/')))
      c.con_ficheros = true;
  // Seen already (overlapping sources, a path listed twice)? One lookup for
  // a catalogued file, whose mark lives in its entry.
  auto previo = por_ruta_.find(item.rel);
  if (previo != por_ruta_.end()) {
    if (std::exchange(previos_[previo->second].visto, true)) return;
  } else if (!vistos_nuevos_.insert(item.rel).second) {
    return;
  }
  contar([](ContadoresEjecucion& c) { c.revisados += 1; });

  const bool reservado = nombre_reservado(item.rel);
  if (reservado || !utf8_valido(item.rel)) {
    e_.anotar({item.ruta, INCIDENCIA_ERROR, reservado ? DETALLE_NOMBRE_RESERVADO : DETALLE_NOMBRE_NO_UTF8});
    contar([](ContadoresEjecucion& c) { c.errores += 1; });
    return;
  }

  bool cambiado = true;
  if (previo != por_ruta_.end()) {
    const Previo& p = previos_[previo->second];
    cambiado = p.tam != item.st.st_size || p.mtime_ns != item.st.st_mtime_ns;
  }
  // "x.xz" beside an "x" that was stored compressed as "x.xz": the two share
  // one object. Both are stored again, "x" now as it is.
  const std::string_view sufijo = SUFIJO;
  if (item.rel.size() > sufijo.size() && item.rel.ends_with(sufijo)) {
    const std::string otro = item.rel.substr(0, item.rel.size() - sufijo.size());
    auto it = por_ruta_.find(otro);
    if (it != por_ruta_.end() && previos_[it->second].nombre_destino == item.rel) {
      cambiado = true;
      recopiar_.insert(otro);
      if (previos_[it->second].visto && !pendientes_rel_.contains(otro) && utf8_valido(otro) &&
          !nombre_reservado(otro)) {
        // Already passed over as unchanged.
        const std::string ruta = item.ruta.substr(0, item.ruta.size() - sufijo.size());
        if (auto st = estado_fichero(ruta)) {
          contar([](ContadoresEjecucion& c) { c.omitidos -= 1; });
          pendientes_.push_back({ruta, otro, *st});
          pendientes_rel_.insert(otro);
          std::lock_guard<std::mutex> g(e_.mutex);
          e_.prog.bytes_total += st->st_size;
        }
      }
    }
  }
  if (!cambiado && !recopiar_.contains(item.rel)) {
    contar([](ContadoresEjecucion& c) { c.omitidos += 1; });
    return;
  }
  {
    std::lock_guard<std::mutex> g(e_.mutex);
    e_.prog.bytes_total += item.st.st_size;
  }
  pendientes_rel_.insert(item.rel);
  pendientes_.push_back(std::move(item));
}

void Copia::copiar_en_el_hilo(Hueco& hueco) {
  for (const auto& item : pendientes_) {
    if (motor_.cancelar.puesto()) throw Cancelado();
    if (detenida_.load()) break;
    uno(item, hueco);
    if (lote_vencido()) confirmar_lote(hueco);
    std::lock_guard<std::mutex> g(e_.mutex);
    e_.prog.bytes_hechos += item.st.st_size;
  }
}

void Copia::copiar_con_hilos(int hilos) {
  const size_t n = pendientes_.size();
  std::mutex mutex_hechos;
  std::condition_variable hecho_uno;
  std::vector<char> hechos(n, 0);
  std::atomic<size_t> siguiente{0};

  auto trabajador = [&] {
    pthread_setname_np(pthread_self(), "copia");
    Hueco hueco;
    for (size_t i; (i = siguiente++) < n;) {
      try {
        uno(pendientes_[i], hueco);
        if (lote_vencido()) confirmar_lote(hueco);
      } catch (...) {
        // Only what no ordinary failure is (uno absorbs those) gets here.
        detener_por(std::current_exception());
      }
      {
        std::lock_guard<std::mutex> g(mutex_hechos);
        hechos[i] = 1;
      }
      hecho_uno.notify_all();
    }
  };

  std::vector<std::thread> pool;
  struct Espera {
    std::vector<std::thread>& pool;
    ~Espera() {
      for (auto& t : pool) t.join();
    }
  } espera{pool};
  for (int h = 0; h < hilos; ++h) {
    try {
      pool.emplace_back(trabajador);
    } catch (const std::system_error&) {
      if (pool.empty()) throw;
      break;  // fewer workers than asked for still copy everything
    }
  }
  // Ends in the order the items were handed over.
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock<std::mutex> g(mutex_hechos);
      hecho_uno.wait(g, [&] { return hechos[i] != 0; });
    }
    std::lock_guard<std::mutex> g(e_.mutex);
    e_.prog.bytes_hechos += pendientes_[i].st.st_size;
  }
}

void Copia::quitar_lo_borrado(Hueco& hueco) {
  {
    std::lock_guard<std::mutex> g(e_.mutex);
    e_.prog.fase = "Quitando del destino lo borrado";
  }
  destinos::Destino& c = conexion(hueco);

  // Folders whose files went unseen only because they could not be read: the
  // missing sources, the unreadable folders, and source folders that gave no
  // file at all. Compared without regard to letter case.
  std::vector<std::u32string> guardadas;
  for (const auto& r : faltan_rel_) guardadas.push_back(plegado(r));
  for (const auto& r : carpetas_sin_leer_) guardadas.push_back(plegado(r));
  for (const auto& o : carpetas_origen_)
    if (!o.con_ficheros) guardadas.push_back(plegado(o.rel));
  auto protegido = [&](const std::string& rel) {
    const std::u32string p = plegado(rel);
    for (const auto& g : guardadas)
      if (g.empty() || p == g || (p.size() > g.size() && p.starts_with(g) && p[g.size()] == U'\\'))
        return true;
    return false;
  };

  std::vector<const Previo*> idos;
  std::unordered_set<std::string> idos_rel;
  for (const auto& p : previos_)
    if (!p.visto && !protegido(p.ruta)) {
      idos.push_back(&p);
      idos_rel.insert(p.ruta);
    }
  if (idos.empty()) return;
  motor_.marcar_indice(t_.id, true);

  // Objects that kept files hold, as a destination that ignores letter case
  // sees their names: on such a destination the object is not deleted with a
  // gone entry.
  std::unordered_set<std::u32string> vivos;
  for (const auto& f : base::filas("SELECT ruta, nombre_destino FROM ficheros WHERE trabajo_id=?", {t_.id}))
    if (!idos_rel.contains(f.at("ruta").get<std::string>()))
      vivos.insert(plegado(f.at("nombre_destino").get<std::string>()));

  // Only where the destination's folder really takes the two names for one.
  std::unordered_map<std::string, bool> pliega;
  auto de_otro_vivo = [&](const std::string& objeto, const std::string& nombre) {
    if (!vivos.contains(plegado(nombre))) return false;
    const std::string carpeta = objeto.substr(0, objeto.rfind('/'));
    auto it = pliega.find(carpeta);
    if (it == pliega.end()) it = pliega.emplace(carpeta, c.ignora_mayusculas(carpeta)).first;
    return it->second;
  };
  for (const Previo* p : idos) {
    try {
      const std::string objeto = base_ + "/" + p->nombre_destino;
      if (!de_otro_vivo(objeto, p->nombre_destino)) c.borrar(objeto);
      base::ejecutar("DELETE FROM ficheros WHERE trabajo_id=? AND ruta=?", {t_.id, p->ruta});
      contar([](ContadoresEjecucion& k) { k.borrados += 1; });
    } catch (const std::exception& fallo) {
      e_.anotar({p->ruta, INCIDENCIA_ERROR, DETALLE_NO_BORRADO + texto_de_error(fallo)});
    }
  }
}

// ---- One file -------------------------------------------------------------------------

void Copia::uno(const ElementoRecorrido& item, Hueco& hueco) {
  if (motor_.cancelar.puesto() || detenida_.load()) return;
  motor_.entorno().segundo_plano(true);
  {
    std::lock_guard<std::mutex> g(e_.mutex);
    e_.prog.fichero = item.ruta;
  }
  EstadoFichero st = item.st;
  // Its compressed name would be the stored name of the file "<name>.xz".
  const bool comprimir = comprimir_ && !de_otro(item.rel + SUFIJO, item.rel);

  for (int intento = 0; intento < 3; ++intento) {
    Decision d;
    {
      TemporalDeIntento tmp;
      try {
        const Preparado p = preparar(item.lectura(), st, comprimir, tmpdir_, &motor_.cancelar);
        tmp.ruta = p.ruta;
        const std::string nombre = p.comprimido ? item.rel + SUFIJO : item.rel;
        const int64_t tam_dest = p.tam;
        destinos::Destino& c = conexion(hueco);
        comprobar_raiz(c);
        c.subir(base::ruta_de(tmp.ruta), base_ + "/" + nombre, st.st_mtime_seg);
        al_lote({item.ruta, item.rel, st.st_size, st.st_mtime_ns, nombre, tam_dest,
                 motor_.entorno().reloj(), otra_forma(item.rel, nombre)});
        contar([&](ContadoresEjecucion& k) {
          k.copiados += 1;
          k.bytes_origen += st.st_size;
          k.bytes_destino += tam_dest;
        });
        fallos_del_destino_.store(0);
      } catch (const Cancelado&) {
        // Nothing counted.
      } catch (const FinDeLaCopia&) {
        detener_por(std::current_exception());
      } catch (const base::FicheroBloqueado&) {
        e_.anotar({item.ruta, INCIDENCIA_BLOQUEADO, DETALLE_BLOQUEADO});
        contar([](ContadoresEjecucion& k) { k.bloqueados += 1; });
      } catch (const CambiandoError&) {
        if (intento < 2) {
          d.reintentar = true;
          d.espera = milliseconds(2000 + 3000 * intento);
          d.nuevo_estado = true;
        } else {
          e_.anotar({item.ruta, INCIDENCIA_CAMBIANDO, DETALLE_CAMBIANDO});
          contar([](ContadoresEjecucion& k) { k.bloqueados += 1; });
        }
      } catch (const std::exception& fallo) {
        try {
          d = fallo_ordinario(fallo, item, intento, hueco);
        } catch (const FinDeLaCopia&) {
          detener_por(std::current_exception());
        }
      }
    }
    publicar();
    if (!d.reintentar) return;
    motor_.entorno().dormir(d.espera);
    if (detenida_.load()) return;  // left for the next run
    if (d.nueva_conexion) soltar(hueco);
    if (d.nuevo_estado) {
      auto nuevo = estado_fichero(item.lectura());
      if (!nuevo) return;  // gone meanwhile: nothing counted
      st = *nuevo;
    }
  }
}

Copia::Decision Copia::fallo_ordinario(const std::exception& fallo, const ElementoRecorrido& item,
                                       int intento, Hueco& hueco) {
  const auto* so = dynamic_cast<const base::ErrorSO*>(&fallo);
  // The file vanished: nothing to copy, nothing to tell. A "not found" of
  // anything else (the temporary folder, the destination) is no such case.
  if (so && so->tipo() == base::TipoErrorSO::no_encontrado && desaparecido(item.lectura())) return {};
  // What fails every file fails the run.
  if (!es_carpeta(tmpdir_)) throw FinDeLaCopia(MENSAJE_SIN_TEMPORAL + tmpdir_ + ".");
  const auto* no_valida = dynamic_cast<const destinos::RutaNoValida*>(&fallo);
  if (no_valida && hueco.c) {
    try {
      hueco.c->comprobar(base_);
    } catch (const destinos::RutaNoValida& carpeta) {
      throw FinDeLaCopia(carpeta.what());  // the job folder itself
    }
  }
  if (hueco.c && (d_.tipo == "local" || d_.tipo == "red")) {
    comprobar_raiz(*hueco.c);
    if (!hueco.c->disponible()) throw FinDeLaCopia(no_disponible());
  }
  // A refused access, or a name the destination cannot hold, fails the same
  // way every time.
  const bool sin_remedio = (so && so->tipo() == base::TipoErrorSO::sin_permiso) || no_valida;
  if (intento < 2 && !sin_remedio) return {true, milliseconds(2000), true, false};
  e_.anotar({item.ruta, INCIDENCIA_ERROR, texto_de_error(fallo)});
  contar([](ContadoresEjecucion& k) { k.errores += 1; });
  // A failure of one file (its source, a name refused) says nothing of the
  // destination and neither counts nor breaks the series.
  if (destinos::inalcanzable(fallo) && ++fallos_del_destino_ >= FALLOS_SEGUIDOS_DEL_DESTINO)
    detener_por(std::current_exception());
  return {};
}

void Copia::detener_por(std::exception_ptr fallo) {
  {
    std::lock_guard<std::mutex> g(e_.mutex);
    if (!fallo_) fallo_ = std::move(fallo);
  }
  detenida_.store(true);
}

std::string Copia::no_disponible() const {
  return "El destino no está disponible (" + destinos::descripcion(d_) + "). ¿Está conectado el disco?";
}

// A folder destination's root was there when the run began; if it has gone
// since, an upload would create it anew, maybe on the system disk where an
// unplugged disk was mounted.
void Copia::comprobar_raiz(destinos::Destino& c) const {
  if (const auto* l = dynamic_cast<const destinos::Local*>(&c);
      l && (!es_carpeta(l->raiz()) || (volumen_ && l->volumen_raiz() != volumen_)))
    throw FinDeLaCopia(no_disponible());
}

// The object that an earlier copy left under the other compression form,
// unless it is the own name of another file; empty when there is none.
std::string Copia::otra_forma(const std::string& rel, const std::string& nombre) const {
  auto it = por_ruta_.find(rel);
  if (it == por_ruta_.end()) return {};
  const std::string& anterior = previos_[it->second].nombre_destino;
  if (anterior == nombre || de_otro(anterior, rel)) return {};
  return anterior;
}

// ---- The batch of rows ------------------------------------------------------------------

void Copia::al_lote(Hecho h) {
  std::lock_guard<std::mutex> g(mutex_lote_);
  if (lote_.empty()) primero_lote_ = std::chrono::steady_clock::now();
  lote_.push_back(std::move(h));
}

bool Copia::lote_vencido() {
  std::lock_guard<std::mutex> g(mutex_lote_);
  return !lote_.empty() &&
         (static_cast<int64_t>(lote_.size()) >= motor_.entorno().lote_ficheros ||
          std::chrono::steady_clock::now() - primero_lote_ >= motor_.entorno().lote_espera);
}

void Copia::confirmar_lote(Hueco& hueco) {
  std::lock_guard<std::mutex> turno(mutex_confirmar_);
  std::vector<Hecho> lote;
  {
    std::lock_guard<std::mutex> g(mutex_lote_);
    lote.swap(lote_);
  }
  if (lote.empty()) return;
  try {
    // The disk that took the objects must still be the one at the root:
    // else they went where nobody will look for them.
    comprobar_raiz(conexion(hueco));
    // Every object of the batch was uploaded before the flush began.
    conexion(hueco).asegurar();
    guardar_filas(lote);
  } catch (const std::exception& fallo) {
    if (dynamic_cast<const FinDeLaCopia*>(&fallo)) detener_por(std::current_exception());
    // Not recorded: these files were not copied after all, and the next run
    // copies them again.
    for (const auto& h : lote) {
      e_.anotar({h.ruta, INCIDENCIA_ERROR, texto_de_error(fallo)});
      contar([&](ContadoresEjecucion& k) {
        k.copiados -= 1;
        k.bytes_origen -= h.tam;
        k.bytes_destino -= h.tam_destino;
        k.errores += 1;
      });
    }
    publicar();
    return;
  }
  for (const auto& h : lote) {
    if (h.otra_forma.empty()) continue;
    try {
      conexion(hueco).borrar(base_ + "/" + h.otra_forma);
    } catch (const std::exception&) {
      // The row names the new object; the old one merely stays.
    }
  }
}

void Copia::guardar_filas(const std::vector<Hecho>& lote) {
  base::Transaccion tx;
  sqlite3* c = base::conexion();
  sqlite3_stmt* st = nullptr;
  auto fallar = [c](int codigo) { throw base::ErrorSQLite(codigo, sqlite3_errmsg(c)); };
  if (const int rc = sqlite3_prepare_v2(c, GUARDAR_FICHERO, -1, &st, nullptr); rc != SQLITE_OK) fallar(rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guarda(st, sqlite3_finalize);
  auto texto = [st](int col, const std::string& v) {
    return sqlite3_bind_text(st, col, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  for (const auto& h : lote) {
    int rc = sqlite3_bind_int64(st, 1, t_.id);
    if (rc == SQLITE_OK) rc = texto(2, h.rel);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 3, h.tam);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 4, h.mtime_ns);
    if (rc == SQLITE_OK) rc = texto(5, h.nombre);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 6, h.tam_destino);
    if (rc == SQLITE_OK) rc = sqlite3_bind_double(st, 7, h.copiado);
    if (rc != SQLITE_OK) fallar(rc);
    if (rc = sqlite3_step(st); rc != SQLITE_DONE) fallar(rc);
    sqlite3_reset(st);
  }
  tx.confirmar();
}

// Whether a stored name is the own name of another file of the job.
bool Copia::de_otro(const std::string& nombre, const std::string& rel) const {
  return nombre != rel && (por_ruta_.contains(nombre) || vistos_nuevos_.contains(nombre));
}

destinos::Destino& Copia::conexion(Hueco& hueco) {
  if (!hueco.c) {
    auto nuevo = destinos::crear(d_);
    destinos::Destino* c = nuevo.get();
    {
      std::lock_guard<std::mutex> g(e_.mutex);
      conexiones_.push_back(std::move(nuevo));
    }
    hueco.c = c;
  }
  return *hueco.c;
}

// The slot's object is closed and dropped at once: a run of failing files
// would otherwise hold a connection for each attempt until its end.
void Copia::soltar(Hueco& hueco) noexcept {
  std::unique_ptr<destinos::Destino> viejo;
  {
    std::lock_guard<std::mutex> g(e_.mutex);
    auto it = std::find_if(conexiones_.begin(), conexiones_.end(),
                           [&](const auto& c) { return c.get() == hueco.c; });
    if (it != conexiones_.end()) {
      viejo = std::move(*it);
      conexiones_.erase(it);
    }
  }
  hueco.c = nullptr;
  if (!viejo) return;
  try {
    viejo->cerrar();
  } catch (...) {
    // As at the end of the run: nothing stored is lost.
  }
}

void Copia::cerrar_conexiones() noexcept {
  for (auto& c : conexiones_) {
    try {
      c->cerrar();
    } catch (...) {
      // A failed close loses nothing that was stored.
    }
  }
}

void Copia::contar(const std::function<void(ContadoresEjecucion&)>& cambio) {
  std::lock_guard<std::mutex> g(e_.mutex);
  cambio(e_.ej);
  e_.prog.contadores = e_.ej;
}

void Copia::publicar() {
  std::lock_guard<std::mutex> g(e_.mutex);
  e_.prog.contadores = e_.ej;
  e_.prog.hechos = e_.ej.copiados + e_.ej.errores + e_.ej.bloqueados;
}

}  // namespace

// ---- Public operations ---------------------------------------------------------------

std::string carpeta_base(const base::FichaTrabajo& t) {
  std::string c = t.carpeta_destino;
  const size_t a = c.find_first_not_of("/\\");
  c = a == std::string::npos ? std::string() : c.substr(a, c.find_last_not_of("/\\") - a + 1);
  std::replace(c.begin(), c.end(), '\\', '/');
  if (c.empty()) return base::nombre_equipo() + "/" + t.nombre;
  return c;
}

Resultado copiar(Motor& motor, const base::FichaTrabajo& t, const base::FichaDestino& d,
                 Ejecucion& e, const Solo& solo) {
  return Copia(motor, t, d, e, solo).ejecutar();
}

Resultado resultado_copia(const ContadoresEjecucion& c) {
  Resultado r;
  std::vector<std::string> partes;
  if (c.errores > 0) {
    r.estado = c.errores >= std::max<int64_t>(1, c.copiados) ? ESTADO_ERROR : ESTADO_AVISOS;
    partes.push_back(std::to_string(c.errores) + " ficheros no se han podido copiar");
  }
  if (c.bloqueados > 0) {
    if (r.estado == ESTADO_OK) r.estado = ESTADO_AVISOS;
    partes.push_back(std::to_string(c.bloqueados) + " en uso por otro programa (se reintentan solos)");
  }
  for (size_t i = 0; i < partes.size(); ++i) r.mensaje += (i ? ". " : "") + partes[i];
  return r;
}

int hilos_copia(const std::string& tipo_destino, const Json& hilos_red) {
  if (tipo_destino == "local") return 1;
  return static_cast<int>(std::clamp<int64_t>(entero_o(hilos_red, 4), 1, 8));
}

}  // namespace tresol::motor
