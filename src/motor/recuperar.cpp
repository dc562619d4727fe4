// Restore of a job from its index or catalogue, and of one dump version.
#include "motor/recuperar.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/db.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "destinos/destino.h"
#include "motor/copia.h"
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
  std::lock_guard<std::mutex> g(mutex);
  f(p);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failure (a write that failed late).
  void cerrar(const std::string& ruta) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw base::error_so(errno, ruta);
  }

 private:
  int fd_;
};

void escribir_todo(int fd, const char* datos, size_t n, const std::string& ruta) {
  while (n > 0) {
    const ssize_t w = ::write(fd, datos, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw base::error_so(errno, ruta);
    }
    datos += w;
    n -= static_cast<size_t>(w);
  }
}

// A new empty temporary "tresol-XXXXXX" in the data folder's temporal,
// closed; its path.
std::string temporal_nuevo() {
  const std::string carpeta = base::rutas().TEMPORAL.string();
  std::string ruta = carpeta;
  if (ruta.empty() || ruta.back() != '/') ruta += '/';
  ruta += "tresol-XXXXXX";
  const int fd = ::mkostemp(ruta.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw base::ErrorSO(base::TipoErrorSO::otro, e,
                        "No se ha podido crear un fichero temporal en " + carpeta + ": " +
                            base::texto_errno(e),
                        carpeta);
  }
  ::close(fd);
  return ruta;
}

// Removes a temporary if it is still there; a failure raises.
void quitar_temporal(const std::string& ruta) {
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) throw base::error_so(errno, ruta);
}

// Writes the file `nombre` of the open folder `carpeta` whole from what
// `llenar` hands the writer, through a temporary beside it that is dated and
// then renamed over it. Everything goes through the folder's descriptor and
// nothing follows a link, so the write stays in that folder. `mtime_ns`, when
// given, dates the file (access and modification). `ruta` names it in errors.
void escribir_en_su_sitio(int carpeta, const std::string& nombre, const std::string& ruta,
                          std::optional<int64_t> mtime_ns,
                          const std::function<void(const std::function<void(const char*, size_t)>&)>& llenar) {
  static std::atomic<uint64_t> contador{0};
  static const uint64_t semilla = std::random_device{}();
  std::string tmp;
  int fd = -1;
  for (int intento = 0; fd < 0; ++intento) {
    tmp = "." + nombre + "." + std::to_string(semilla ^ contador.fetch_add(1)) + ".tresol-tmp";
    fd = ::openat(carpeta, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || intento == 100)) throw base::error_so(errno, ruta);
  }
  Descriptor d(fd);
  try {
    llenar([&](const char* datos, size_t n) { escribir_todo(d.get(), datos, n, ruta); });
    if (mtime_ns) {
      int64_t s = *mtime_ns / 1000000000;
      int64_t ns = *mtime_ns % 1000000000;
      if (ns < 0) {
        ns += 1000000000;
        s -= 1;
      }
      struct timespec t[2];
      t[0].tv_sec = static_cast<time_t>(s);
      t[0].tv_nsec = static_cast<long>(ns);
      t[1] = t[0];
      if (::futimens(d.get(), t) != 0) throw base::error_so(errno, ruta);
    }
    d.cerrar(ruta);
    if (::renameat(carpeta, tmp.c_str(), carpeta, nombre.c_str()) != 0) throw base::error_so(errno, ruta);
  } catch (...) {
    ::unlinkat(carpeta, tmp.c_str(), 0);
    throw;
  }
}

void copiar_bytes(const std::string& origen, const std::function<void(const char*, size_t)>& salida) {
  Descriptor d(::open(origen.c_str(), O_RDONLY | O_CLOEXEC));
  if (d.get() < 0) throw base::error_so(errno, origen);
  std::vector<char> buf(static_cast<size_t>(TROZO));
  for (;;) {
    const ssize_t r = ::read(d.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw base::error_so(errno, origen);
    }
    if (r == 0) return;
    salida(buf.data(), static_cast<size_t>(r));
  }
}

// The parts of a stored relative name, or nothing when it would not name a
// file strictly inside the target folder.
std::optional<std::vector<std::string>> partes_dentro(const std::string& rel) {
  std::vector<std::string> partes;
  size_t ini = 0;
  while (ini <= rel.size()) {
    size_t fin = rel.find('/', ini);
    if (fin == std::string::npos) fin = rel.size();
    std::string p = rel.substr(ini, fin - ini);
    if (p == "." || p == ".." || p.find('\0') != std::string::npos) return std::nullopt;
    if (!p.empty()) partes.push_back(std::move(p));
    ini = fin + 1;
  }
  if (partes.empty()) return std::nullopt;
  return partes;
}

// Whether `ruta` lies strictly inside `carpeta`, both absolute and normal.
bool dentro_de(const fs::path& ruta, const fs::path& carpeta) {
  auto r = ruta.begin();
  for (auto c = carpeta.begin(); c != carpeta.end(); ++c, ++r) {
    if (c->empty()) continue;  // the trailing "" of "x/"
    if (r == ruta.end() || *r != *c) return false;
  }
  return r != ruta.end() && !r->empty();
}

fs::path normal_absoluta(const std::string& carpeta) {
  fs::path p = fs::absolute(carpeta).lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// Opens the folder that holds the last of `partes` below `raiz`, making the
// missing ones, one part at a time through descriptors and never through a
// link. -1 when one of them is a symbolic link (it could lead the write out
// of the target); a part that is a file, or any other failure, raises.
int abrir_carpetas(const fs::path& raiz, const std::vector<std::string>& partes) {
  int fd = ::open(raiz.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw base::error_so(errno, raiz.string());
  fs::path actual = raiz;
  for (size_t i = 0; i + 1 < partes.size(); ++i) {
    Descriptor padre(fd);
    actual /= partes[i];
    if (::mkdirat(padre.get(), partes[i].c_str(), 0777) != 0 && errno != EEXIST)
      throw base::error_so(errno, actual.string());
    fd = ::openat(padre.get(), partes[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      struct stat st{};
      if (::fstatat(padre.get(), partes[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return -1;
      throw base::error_so(e, actual.string());
    }
  }
  return fd;
}

struct Entrada {
  std::string rel;
  Json nombre;
  Json tam;
  Json mtime;
};

// The file list of the job index in `fichero`; nothing when it is not an
// index that can be read. A list or entry of the wrong shape raises.
std::optional<std::vector<Entrada>> lista_del_indice(const std::string& fichero) {
  Json d;
  try {
    std::string texto;
    descomprimir_xz(fichero, [&](const char* datos, size_t n) { texto.append(datos, n); });
    d = json_leer(texto);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (d.is_discarded() || !d.is_object() || !d.contains("ficheros")) return std::nullopt;
  const Json& lista = d["ficheros"];
  if (!lista.is_array()) throw std::runtime_error(MENSAJE_INDICE_DANADO);
  std::vector<Entrada> r;
  r.reserve(lista.size());
  for (const auto& e : lista) {
    if (!e.is_array() || e.size() != 4 || !e[0].is_string()) throw std::runtime_error(MENSAJE_INDICE_DANADO);
    r.push_back({e[0].get<std::string>(), e[1], e[2], e[3]});
  }
  return r;
}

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
  explicit Cierre(destinos::Destino& d) : d_(d) {}
  ~Cierre() {
    if (!hecho_) {
      try {
        d_.cerrar();
      } catch (const std::exception& e) {
        imprimir_fallo("No se ha podido cerrar el destino", e);
      }
    }
  }
  void cerrar() {
    hecho_ = true;
    d_.cerrar();
  }

 private:
  destinos::Destino& d_;
  bool hecho_ = false;
};

}  // namespace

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

void descomprimir_xz(const std::string& origen,
                     const std::function<void(const char* datos, std::size_t n)>& salida) {
  Descriptor d(::open(origen.c_str(), O_RDONLY | O_CLOEXEC));
  if (d.get() < 0) throw base::error_so(errno, origen);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, MEMORIA_DECODIFICADOR, LZMA_CONCATENATED) != LZMA_OK) throw std::bad_alloc();
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guarda(&s, lzma_end);
  std::vector<uint8_t> entrada(static_cast<size_t>(TROZO)), salida_buf(static_cast<size_t>(TROZO));
  bool fin_entrada = false;
  s.next_out = salida_buf.data();
  s.avail_out = salida_buf.size();
  for (;;) {
    if (s.avail_in == 0 && !fin_entrada) {
      ssize_t r;
      do r = ::read(d.get(), entrada.data(), entrada.size());
      while (r < 0 && errno == EINTR);
      if (r < 0) throw base::error_so(errno, origen);
      if (r == 0) fin_entrada = true;
      s.next_in = entrada.data();
      s.avail_in = static_cast<size_t>(r);
    }
    const lzma_ret rc = lzma_code(&s, fin_entrada ? LZMA_FINISH : LZMA_RUN);
    if (s.avail_out == 0 || rc == LZMA_STREAM_END) {
      const size_t n = salida_buf.size() - s.avail_out;
      if (n) salida(reinterpret_cast<const char*>(salida_buf.data()), n);
      s.next_out = salida_buf.data();
      s.avail_out = salida_buf.size();
    }
    if (rc == LZMA_STREAM_END) return;
    if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (rc != LZMA_OK) throw std::runtime_error(XZ_DANADO);
  }
}

void recuperar(int64_t tid, const std::string& carpeta, ProgresoRecuperacion& progreso,
               std::mutex& mutex) {
  const auto t = base::trabajo(tid);
  if (!t) throw std::runtime_error(MENSAJE_TRABAJO_NO_EXISTE);
  const auto d = t->destino_id ? base::destino(*t->destino_id) : std::nullopt;
  if (!d) throw std::runtime_error(MENSAJE_DESTINO_NO_EXISTE);
  recuperar_trabajo(*t, *d, carpeta, progreso, mutex);
}

void recuperar_trabajo(const base::FichaTrabajo& t, const base::FichaDestino& d,
                       const std::string& carpeta, ProgresoRecuperacion& progreso, std::mutex& mutex) {
  const std::string base_trabajo = carpeta_base(t);
  auto conn = destinos::crear(d);
  Cierre cierre(*conn);

  std::vector<Entrada> lista;
  {
    const std::string tmp = temporal_nuevo();
    std::optional<std::vector<Entrada>> del_indice;
    try {
      bool bajado = true;
      try {
        conn->descargar(base_trabajo + "/" + INDICE, tmp);
      } catch (const std::exception&) {
        bajado = false;  // no index: the catalogue stands in for it
      }
      if (bajado) del_indice = lista_del_indice(tmp);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
    quitar_temporal(tmp);
    lista = del_indice ? std::move(*del_indice) : lista_del_catalogo(t.id);
  }

  cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) {
    p.total = static_cast<int64_t>(lista.size());
    p.hechos = 0;
    p.errores = 0;
    p.fase = FASE_RECUPERANDO;
  });

  const fs::path raiz = normal_absoluta(carpeta);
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
      for (const auto& p : *partes) destino /= p;
    if (!partes || !dentro_de(destino.lexically_normal(), raiz)) {
      fallo(e.rel, DETALLE_FUERA_DE_CARPETA);
      continue;
    }
    if (!e.nombre.is_string() ||
        (e.nombre.get<std::string>() != e.rel && e.nombre.get<std::string>() != e.rel + SUFIJO)) {
      fallo(e.rel, DETALLE_NOMBRE_AJENO);
      continue;
    }
    std::optional<int64_t> mtime;
    if (e.mtime.is_number_integer() &&
        !(e.mtime.is_number_unsigned() && e.mtime.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      mtime = e.mtime.get<int64_t>();
    if (!mtime) {
      fallo(e.rel, DETALLE_FECHA_INVALIDA);
      continue;
    }
    const int fd_carpeta = abrir_carpetas(raiz, *partes);
    if (fd_carpeta < 0) {
      fallo(e.rel, DETALLE_FUERA_DE_CARPETA);
      continue;
    }
    Descriptor carpeta_destino(fd_carpeta);
    const std::string nombre = e.nombre.get<std::string>();
    const std::string tmp = temporal_nuevo();
    std::optional<std::string> error;
    try {
      conn->descargar(base_trabajo + "/" + nombre, tmp);
      const bool descomprimir = nombre.ends_with(SUFIJO) && !e.rel.ends_with(SUFIJO);
      escribir_en_su_sitio(carpeta_destino.get(), partes->back(), destino.string(), mtime,
                           [&](const auto& salida) {
        if (descomprimir)
          descomprimir_xz(tmp, salida);
        else
          copiar_bytes(tmp, salida);
      });
    } catch (const std::exception& f) {
      error = texto_de_error(f);
    }
    quitar_temporal(tmp);
    if (error) {
      fallo(e.rel, *error);
    } else {
      cambiar(mutex, progreso, [](ProgresoRecuperacion& p) { p.hechos += 1; });
    }
  }
  cambiar(mutex, progreso, [](ProgresoRecuperacion& p) { p.fase = FASE_TERMINADO; });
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
  std::string nombre = guardado.substr(guardado.rfind('/') == std::string::npos ? 0 : guardado.rfind('/') + 1);
  if (nombre.ends_with(SUFIJO)) nombre.resize(nombre.size() - std::string(SUFIJO).size());
  if (nombre.empty() || nombre == "." || nombre == "..") throw std::runtime_error(MENSAJE_VOLCADO_NO_EXISTE);
  const fs::path destino = fs::path(carpeta) / nombre;

  cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) {
    p.total = 1;
    p.hechos = 0;
    p.errores = 0;
    p.fase = "Descargando " + nombre;
  });
  auto conn = destinos::crear(*d);
  const std::string tmp = temporal_nuevo();
  try {
    Cierre cierre(*conn);
    conn->descargar(guardado, tmp);
    cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) { p.fase = "Descomprimiendo " + nombre; });
    Descriptor fd(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw base::error_so(errno, carpeta);
    escribir_en_su_sitio(fd.get(), nombre, destino.string(), std::nullopt,
                         [&](const auto& salida) { descomprimir_xz(tmp, salida); });
    cambiar(mutex, progreso, [&](ProgresoRecuperacion& p) {
      p.hechos = 1;
      p.fase = FASE_TERMINADO;
      p.fichero = destino.string();
    });
    cierre.cerrar();
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  quitar_temporal(tmp);
}

}  // namespace tresol::motor
