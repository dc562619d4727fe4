// Restore of a job from its index or catalogue, and of one dump version.
#include "motor/recuperar.h"

#include <lzma.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <variant>
#include <vector>

#include "base/db.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "destinos/destino.h"
#include "destinos/ftp.h"
#include "motor/copia.h"
#include "motor/ficheros.h"
#include "motor/indice.h"
#include "motor/recuperar_sitio.h"
#include "motor/tipos.h"

namespace tresol::motor {

namespace fs = std::filesystem;

namespace {

// The largest decoder memory a stored object may ask for (our own streams
// need at most about 65 MiB).
constexpr uint64_t MEMORIA_DECODIFICADOR = 512u << 20;

const char* const XZ_DANADO = "Los datos comprimidos están dañados o no son xz.";

// Under the caller's lock, one change to the record.
template <typename F>
void cambiar(std::mutex& mutex, ProgresoRecuperacion& p, F&& f) {
  // The lock lasts only while `f` runs, so whoever reads the record under the same mutex sees all
  // of a change or none of it. `f` must not call cambiar() again: std::mutex is not recursive.
  std::lock_guard<std::mutex> g(mutex);
  f(p);
}

// A new empty temporary "tresol-..." in the data folder's temporal, closed;
// its path.
std::string temporal_de_datos() { return temporal_nuevo(base::texto_de(base::rutas().TEMPORAL), ""); }

// Hands the file over in blocks of at most TROZO bytes. A read of 0 is the end, so an empty file
// never calls `salida`.
void copiar_bytes(const std::string& origen, const sitio::Salida& salida) {
  Fichero f(origen, Fichero::Modo::leer);
  std::vector<char> buf(static_cast<size_t>(TROZO));
  for (;;) {
    const size_t r = f.leer(buf.data(), buf.size());
    if (r == 0) return;
    salida(buf.data(), r);
  }
}

// The parts of a stored relative name, or nothing when it would not name a
// file strictly inside the target folder.
std::optional<std::vector<std::string>> partes_dentro(const std::string& rel) {
  std::vector<std::string> partes;
  size_t ini = 0;
  // "<=" also visits the empty part after a final "/", and the loop ends once `ini` has passed the
  // size: "a/b" gives "a" with ini 0 and "b" with ini 2, then ini becomes 4.
  while (ini <= rel.size()) {
    size_t fin = rel.find('/', ini);
    if (fin == std::string::npos) fin = rel.size();
    std::string p = rel.substr(ini, fin - ini);
    if (p == "." || p == ".." || p.find('\0') != std::string::npos) return std::nullopt;
#ifdef _WIN32
    // A separator or a drive or stream colon inside one part would name
    // another place than the part itself.
    if (p.find_first_of("\\:") != std::string::npos) return std::nullopt;
#endif
    // Empty parts are dropped, so a leading or doubled "/" changes nothing: "/a//b" gives a and b,
    // and the result cannot start at the root.
    if (!p.empty()) partes.push_back(std::move(p));
    ini = fin + 1;
  }
  // "" and "/" end here; recuperar_trabajo() takes the last part as the file name and needs at
  // least one.
  if (partes.empty()) return std::nullopt;
  return partes;
}

// Whether `ruta` lies strictly inside `carpeta`, both absolute and normal.
bool dentro_de(const fs::path& ruta, const fs::path& carpeta) {
  // Compared part by part, not as text: /a/bc is not inside /a/b, though one text starts with the
  // other.
  auto r = ruta.begin();
  for (auto c = carpeta.begin(); c != carpeta.end(); ++c, ++r) {
    if (c->empty()) continue;  // the trailing "" of "x/"
    if (r == ruta.end() || *r != *c) return false;
  }
  // Something must be left after the folder's own parts, so the folder itself does not count as
  // inside.
  return r != ruta.end() && !r->empty();
}

fs::path normal_absoluta(const std::string& carpeta) {
  fs::path p = fs::absolute(base::ruta_de(carpeta)).lexically_normal();
  // A trailing separator leaves an empty last part, which is taken off: /home/ana/ becomes
  // /home/ana. The root has no relative path and is kept as it is.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// One file to restore, from the index or from the catalogue. `nombre` and `mtime` stay as raw Json
// so that a bad value fails that file alone in recuperar_trabajo(), not the whole list.
struct Entrada {
  std::string rel;
  Json nombre;
  Json tam;
  Json mtime;
};

// The file list of the job index in `fichero`, or why it is not an index that
// can be read. A list or entry of the wrong shape raises.
std::variant<std::vector<Entrada>, std::string> lista_del_indice(const std::string& fichero) {
  Json d;
  try {
    std::string texto;
    descomprimir_xz(fichero, [&](const char* datos, size_t n) { texto.append(datos, n); });
    d = json_leer(texto);
  } catch (const std::exception& e) {
    // Returned rather than raised, so that recuperar_trabajo() can turn to the catalogue.
    return texto_de_error(e);
  }
  if (d.is_discarded() || !d.is_object() || !d.contains("ficheros")) return std::string(MENSAJE_INDICE_DANADO);
  const Json& lista = d["ficheros"];
  // From here on the content was read but its shape is wrong: the exception ends the restore and
  // the catalogue is not tried.
  if (!lista.is_array()) throw std::runtime_error(MENSAJE_INDICE_DANADO);
  std::vector<Entrada> r;
  r.reserve(lista.size());
  for (const auto& e : lista) {
    if (!e.is_array() || e.size() != 4 || !e[0].is_string()) throw std::runtime_error(MENSAJE_INDICE_DANADO);
    r.push_back({e[0].get<std::string>(), e[1], e[2], e[3]});
  }
  return r;
}

// The same list built from the catalogue rows of the job. A job without rows gives an empty list,
// which is an error to the caller only when the index was unreadable.
std::vector<Entrada> lista_del_catalogo(int64_t tid) {
  std::vector<Entrada> r;
  for (const auto& f : base::filas("SELECT * FROM ficheros WHERE trabajo_id=?", {tid})) {
    if (!f.at("ruta").is_string()) throw std::runtime_error(MENSAJE_INDICE_DANADO);
    r.push_back({f.at("ruta").get<std::string>(), f.at("nombre_destino"), f.at("tam"), f.at("mtime_ns")});
  }
  return r;
}

// Closes the destination: a failure raises unless another failure is already
// on its way out.
class Cierre {
 public:
  // Keeps only a reference, so it must be declared after the destination's owner, to be destroyed
  // before it.
  explicit Cierre(destinos::Destino& d) : d_(d) {}
  ~Cierre() {
    if (!hecho_) {
      // An exception leaving a destructor would end the program, so here the failure is only
      // printed.
      try {
        d_.cerrar();
      } catch (const std::exception& e) {
        imprimir_fallo("No se ha podido cerrar el destino", e);
      }
    }
  }
  void cerrar() {
    // Set before the call, so that when cerrar() raises the destructor does not close a second
    // time.
    hecho_ = true;
    d_.cerrar();
  }

 private:
  destinos::Destino& d_;
  bool hecho_ = false;
};

}  // namespace

std::string sitio::nombre_temporal() {
  // The counter makes every name within a process different, since the mixing below maps distinct
  // 64-bit values to distinct ones; the random seed makes a clash between processes unlikely. Both
  // statics can be used from several threads.
  static std::atomic<uint64_t> contador{0};
  static const uint64_t semilla = (static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                  std::random_device{}();
  // splitmix64, so that names drawn one after another do not look alike.
  uint64_t x = semilla + contador.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  static const char* const cifras = "0123456789abcdef";
  std::string r = ".tresol-";
  // Sixteen hexadecimal digits, from the highest four bits (shift 60) down to the lowest (shift
  // 0).
  for (int i = 60; i >= 0; i -= 4) r += cifras[(x >> i) & 0xF];
  return r;
}

// Takes no lock: while a restore is running, the caller must hold the mutex given to it. Optional
// fields that are not set are left out instead of written as null.
Json ProgresoRecuperacion::a_json() const {
  Json j = Json::object();
  j["fase"] = fase;
  j["total"] = total;
  j["hechos"] = hechos;
  j["errores"] = errores;
  j["carpeta"] = carpeta;
  if (fichero) j["fichero"] = *fichero;
  if (ultimo_error) j["ultimo_error"] = *ultimo_error;
  return j;
}

// Decompresses through two buffers of TROZO bytes, so memory does not grow with the file. Output
// is handed over as it appears, before the end has been checked: when this raises, `salida` may
// already have received part of the data.
void descomprimir_xz(const std::string& origen,
                     const std::function<void(const char* datos, std::size_t n)>& salida) {
  Fichero f(origen, Fichero::Modo::leer);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, MEMORIA_DECODIFICADOR, LZMA_CONCATENATED) != LZMA_OK) throw std::bad_alloc();
  // Frees the decoder on every way out, also when `salida` or a read raises.
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guarda(&s, lzma_end);
  std::vector<uint8_t> entrada(static_cast<size_t>(TROZO)), salida_buf(static_cast<size_t>(TROZO));
  bool fin_entrada = false;
  s.next_out = salida_buf.data();
  s.avail_out = salida_buf.size();
  for (;;) {
    // Refilled only once the decoder has used up the block, because next_in points into `entrada`
    // until then.
    if (s.avail_in == 0 && !fin_entrada) {
      const size_t r = f.leer(reinterpret_cast<char*>(entrada.data()), entrada.size());
      if (r == 0) fin_entrada = true;
      s.next_in = entrada.data();
      s.avail_in = r;
    }
    // LZMA_CONCATENATED reads several xz streams in a row as one, and with it the decoder reports
    // LZMA_STREAM_END only after being told LZMA_FINISH.
    const lzma_ret rc = lzma_code(&s, fin_entrada ? LZMA_FINISH : LZMA_RUN);
    // Output goes out when the buffer is full or the data has ended; the last block is usually
    // shorter, and nothing is sent when it is empty.
    if (s.avail_out == 0 || rc == LZMA_STREAM_END) {
      const size_t n = salida_buf.size() - s.avail_out;
      if (n) salida(reinterpret_cast<const char*>(salida_buf.data()), n);
      s.next_out = salida_buf.data();
      s.avail_out = salida_buf.size();
    }
    if (rc == LZMA_STREAM_END) return;
    if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
    // A truncated file also ends here: with the input finished and no progress possible, liblzma
    // returns LZMA_BUF_ERROR. So does a stream that asks for more than MEMORIA_DECODIFICADOR.
    if (rc != LZMA_OK) throw std::runtime_error(XZ_DANADO);
  }
}

void recuperar(int64_t tid, const std::string& carpeta, ProgresoRecuperacion& progreso,
               std::mutex& mutex) {
  const auto t = base::trabajo(tid);
  if (!t) throw std::runtime_error(MENSAJE_TRABAJO_NO_EXISTE);
  // A job with no destination set and one whose destination has no record give the same error.
  const auto d = t->destino_id ? base::destino(*t->destino_id) : std::nullopt;
  if (!d) throw std::runtime_error(MENSAJE_DESTINO_NO_EXISTE);
  recuperar_trabajo(*t, *d, carpeta, progreso, mutex);
}

void recuperar_trabajo(const base::FichaTrabajo& t, const base::FichaDestino& d,
                       const std::string& carpeta, ProgresoRecuperacion& progreso, std::mutex& mutex) {
  const std::string base_trabajo = carpeta_base(t);
  auto conn = destinos::crear(d);
  // Declared after `conn`, so that any exception below closes the destination before it is
  // destroyed.
  Cierre cierre(*conn);
  // An unplugged disk would read as a folder without an index.
  if ((d.tipo == "local" || d.tipo == "red") && !conn->disponible())
    throw std::runtime_error(texto_no_disponible(destinos::descripcion(d)));

  std::vector<Entrada> lista;
  std::optional<std::string> aviso;
  {
    const std::string indice = base_trabajo + "/" + INDICE;
    const std::string tmp = temporal_de_datos();
    // Three outcomes: `del_indice` set, and the index is used; neither set, the index is missing
    // and the catalogue replaces it without notice; `ilegible` set, the catalogue replaces it with
    // a notice, or the restore fails if the catalogue is empty too.
    std::optional<std::vector<Entrada>> del_indice;
    std::optional<std::string> ilegible;  // why the index could not be used
    try {
      bool bajado = true;
      try {
        conn->descargar(indice, base::ruta_de(tmp));
      } catch (const std::exception& e) {
        bajado = false;
        // Only a missing index lets the catalogue stand in for it silently.
        if (!falta_el_objeto(e, indice, tmp)) ilegible = texto_de_error(e);
      }
      if (bajado) {
        auto leida = lista_del_indice(tmp);
        if (auto* l = std::get_if<std::vector<Entrada>>(&leida))
          del_indice = std::move(*l);
        else
          ilegible = std::get<std::string>(std::move(leida));
      }
    } catch (...) {
      quitar_fichero(tmp);
      throw;
    }
    quitar_fichero_o_fallar(tmp);
    if (del_indice) {
      lista = std::move(*del_indice);
    } else {
      lista = lista_del_catalogo(t.id);
      if (ilegible) {
        const std::string motivo = MENSAJE_INDICE_ILEGIBLE + *ilegible;
        if (lista.empty()) throw std::runtime_error(motivo);
        aviso = motivo + DETALLE_DESDE_CATALOGO;
      }
    }
  }

  // The notice goes into `ultimo_error` without adding to `errores`, and the first file that fails
  // replaces it.
  cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) {
    p.total = static_cast<int64_t>(lista.size());
    p.hechos = 0;
    p.errores = 0;
    p.fase = FASE_RECUPERANDO;
    if (aviso) p.ultimo_error = aviso;
  });

  const fs::path raiz = normal_absoluta(carpeta);
  // A failed file counts in `hechos` as well, so that it still reaches `total`: ten files with two
  // failures end with hechos 10 and errores 2.
  auto fallo = [&](const std::string& rel, const std::string& texto) {
    cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) {
      p.errores += 1;
      p.ultimo_error = rel + ": " + texto;
      p.hechos += 1;
    });
  };

  for (const auto& e : lista) {
    const auto partes = partes_dentro(e.rel);
    fs::path destino = raiz;
    if (partes)
      for (const auto& p : *partes) destino /= base::ruta_de(p);
    // The composed path is checked again, because "/=" lets a part that has a root of its own
    // replace what came before it. With raiz /r, home/ana/x.txt must come out as
    // /r/home/ana/x.txt.
    if (!partes || !dentro_de(destino.lexically_normal(), raiz)) {
      fallo(e.rel, DETALLE_FUERA_DE_CARPETA);
      continue;
    }
    // The stored name can only be the relative name, with or without SUFIJO; any other would fetch
    // an object belonging to a different file.
    if (!e.nombre.is_string() ||
        (e.nombre.get<std::string>() != e.rel && e.nombre.get<std::string>() != e.rel + SUFIJO)) {
      fallo(e.rel, DETALLE_NOMBRE_AJENO);
      continue;
    }
    // Only an integer that fits in int64_t is accepted. An unsigned value above INT64_MAX would
    // change its meaning when converted, so it is refused like a text or a null.
    std::optional<int64_t> mtime;
    if (e.mtime.is_number_integer() &&
        !(e.mtime.is_number_unsigned() && e.mtime.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      mtime = e.mtime.get<int64_t>();
    if (!mtime) {
      fallo(e.rel, DETALLE_FECHA_INVALIDA);
      continue;
    }
    const auto carpeta_destino = sitio::abrir_carpetas(raiz, *partes);
    if (!carpeta_destino) {
      fallo(e.rel, DETALLE_FUERA_DE_CARPETA);
      continue;
    }
    const std::string nombre = e.nombre.get<std::string>();
    const std::string tmp = temporal_de_datos();
    // Kept aside until the temporary has been dealt with; then the file is counted as failed and
    // the loop goes on with the next one.
    std::optional<std::string> error;
    try {
      // Downloaded whole before escribir() is called, so a failed download does not get as far as
      // the target file.
      conn->descargar(base_trabajo + "/" + nombre, base::ruta_de(tmp));
      // The names decide: x.txt stored as x.txt plus SUFIJO is decompressed, while a file whose
      // own name already ends in SUFIJO is copied byte for byte.
      const bool descomprimir = nombre.ends_with(SUFIJO) && !e.rel.ends_with(SUFIJO);
      sitio::escribir(*carpeta_destino, partes->back(), base::texto_de(destino), mtime,
                      [&](const sitio::Salida& salida) {
        if (descomprimir)
          descomprimir_xz(tmp, salida);
        else
          copiar_bytes(tmp, salida);
      });
    } catch (const std::exception& f) {
      error = texto_de_error(f);
    }
    quitar_fichero_o_fallar(tmp);
    if (error) {
      fallo(e.rel, *error);
    } else {
      cambiar(mutex, progreso, [](ProgresoRecuperacion& p) { p.hechos += 1; });
    }
  }
  cambiar(mutex, progreso, [](ProgresoRecuperacion& p) { p.fase = FASE_TERMINADO; });
  // Called explicitly so that a failure to close reaches the caller; the destructor would only
  // print it.
  cierre.cerrar();
}

void recuperar_volcado(int64_t vid, const std::string& carpeta, ProgresoRecuperacion& progreso,
                       std::mutex& mutex) {
  const auto v = base::fila("SELECT * FROM volcados WHERE id=?", {vid});
  if (!v) throw std::runtime_error(MENSAJE_VOLCADO_NO_EXISTE);
  const auto t = base::trabajo(v->at("trabajo_id").get<int64_t>());
  if (!t) throw std::runtime_error(MENSAJE_TRABAJO_NO_EXISTE);
  const auto d = t->destino_id ? base::destino(*t->destino_id) : std::nullopt;
  if (!d) throw std::runtime_error(MENSAJE_DESTINO_NO_EXISTE);

  const std::string guardado = v->at("nombre_destino").get<std::string>();
  // Only the last part of the stored name is kept, and SUFIJO is taken off it: a/b/datos.sql plus
  // SUFIJO is restored as datos.sql, directly in `carpeta`.
  std::string nombre = guardado.substr(guardado.rfind('/') == std::string::npos ? 0 : guardado.rfind('/') + 1);
  if (nombre.ends_with(SUFIJO)) nombre.resize(nombre.size() - std::string(SUFIJO).size());
  // What is left must name a file; these three would stand for the folder itself or its parent.
  if (nombre.empty() || nombre == "." || nombre == "..") throw std::runtime_error(MENSAJE_VOLCADO_NO_EXISTE);
  const fs::path destino = base::ruta_de(carpeta) / base::ruta_de(nombre);

  cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) {
    p.total = 1;
    p.hechos = 0;
    p.errores = 0;
    p.fase = "Descargando " + nombre;
  });
  auto conn = destinos::crear(*d);
  const std::string tmp = temporal_de_datos();
  try {
    // Inside the try, so that on a failure the destination is closed before the handler removes
    // the temporary; `conn`, declared outside, outlives it.
    Cierre cierre(*conn);
    conn->descargar(guardado, base::ruta_de(tmp));
    cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) { p.fase = "Descomprimiendo " + nombre; });
    const sitio::Carpeta fd = sitio::abrir(carpeta);
    // No modification time is passed for a dump, unlike the files of a job.
    sitio::escribir(fd, nombre, base::texto_de(destino), std::nullopt,
                    [&](const sitio::Salida& salida) { descomprimir_xz(tmp, salida); });
    cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) {
      p.hechos = 1;
      p.fase = FASE_TERMINADO;
      p.fichero = base::texto_de(destino);
    });
    cierre.cerrar();
  } catch (...) {
    quitar_fichero(tmp);
    throw;
  }
  quitar_fichero_o_fallar(tmp);
}

}  // namespace tresol::motor
