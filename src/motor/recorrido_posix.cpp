#include "motor/recorrido.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "motor/tipos.h"

namespace tresol::motor {

// ---- Paths ---------------------------------------------------------------------------

namespace {

std::string carpeta_actual() {
  std::string r(4096, '\0');
  while (::getcwd(r.data(), r.size()) == nullptr) {
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    r.resize(r.size() * 2);
  }
  r.resize(std::strlen(r.c_str()));
  return r;
}

}  // namespace

std::string ruta_absoluta(std::string_view ruta) {
  std::string entera;
  if (ruta.empty() || ruta.front() != '/') {
    entera = carpeta_actual();
    entera += '/';
  }
  entera += ruta;
  // Lexical: "." dropped, ".." takes off the part before it (none above "/").
  std::vector<std::string_view> partes;
  std::string_view resto = entera;
  while (!resto.empty()) {
    const size_t barra = resto.find('/');
    const std::string_view parte = resto.substr(0, barra);
    resto = barra == std::string_view::npos ? std::string_view{} : resto.substr(barra + 1);
    if (parte.empty() || parte == ".") continue;
    if (parte == "..") {
      if (!partes.empty()) partes.pop_back();
      continue;
    }
    partes.push_back(parte);
  }
  std::string r;
  for (const auto& p : partes) {
    r += '/';
    r += p;
  }
  return r.empty() ? std::string("/") : r;
}

std::string nombre_relativo(std::string_view ruta) {
  std::string r = ruta_absoluta(ruta);
  return r == "/" ? std::string() : r.substr(1);
}

namespace {

EstadoFichero de_stat(const struct stat& s) {
  EstadoFichero e;
  e.st_size = static_cast<int64_t>(s.st_size);
  e.st_mtime_ns = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  e.st_mtime_seg = static_cast<double>(s.st_mtim.tv_sec) + static_cast<double>(s.st_mtim.tv_nsec) * 1e-9;
  return e;
}

}  // namespace

std::optional<EstadoFichero> estado_fichero(const std::string& ruta) {
  struct stat s{};
  if (::stat(ruta.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return std::nullopt;
  return de_stat(s);
}

// ---- The walk -------------------------------------------------------------------------------

struct Recorrido::Estado {
  std::vector<std::string> origenes;
  Exclusiones exclusiones;
  const base::Evento* cancelar;
  std::vector<std::string>* sin_leer;

  size_t siguiente_origen = 0;
  std::vector<std::string> pila;  // folders still to list, the last one next

  // The folder being read: its path, its sorted entries and where we are.
  struct Entrada {
    std::string nombre;
    unsigned char tipo;
  };
  DIR* carpeta = nullptr;
  std::string ruta_carpeta;
  std::vector<Entrada> entradas;
  size_t posicion = 0;
  bool anotada = false;  // already in sin_leer

  ~Estado() { cerrar(); }

  void cerrar() {
    if (carpeta) ::closedir(carpeta);
    carpeta = nullptr;
    entradas.clear();
    posicion = 0;
  }

  static std::string rel_de(const std::string& absoluta) {
    return absoluta == "/" ? std::string() : absoluta.substr(1);
  }

  void sin_leer_carpeta(const std::string& ruta) {
    if (sin_leer) sin_leer->push_back(rel_de(ruta));
  }

  // Opens and reads a whole folder; false (and the folder noted) when it cannot.
  bool listar(const std::string& ruta, bool es_origen) {
    // Below a source a link is never followed, even if an entry was swapped
    // for one after it was judged.
    const int banderas = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (es_origen ? 0 : O_NOFOLLOW);
    const int fd = ::open(ruta.c_str(), banderas);
    if (fd < 0) {
      sin_leer_carpeta(ruta);
      return false;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      sin_leer_carpeta(ruta);
      return false;
    }
    std::vector<Entrada> lista;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) break;
      const std::string_view nombre = e->d_name;
      if (nombre == "." || nombre == "..") continue;
      lista.push_back({std::string(nombre), e->d_type});
    }
    if (errno != 0) {
      ::closedir(d);
      sin_leer_carpeta(ruta);
      return false;
    }
    std::sort(lista.begin(), lista.end(),
              [](const Entrada& a, const Entrada& b) { return a.nombre < b.nombre; });
    carpeta = d;
    ruta_carpeta = ruta;
    entradas = std::move(lista);
    posicion = 0;
    anotada = false;
    return true;
  }

  // The next file of the folder being read; subfolders go on the stack.
  std::optional<ElementoRecorrido> de_la_carpeta() {
    while (posicion < entradas.size()) {
      const Entrada& e = entradas[posicion++];
      std::string ruta = ruta_carpeta;
      if (ruta.back() != '/') ruta += '/';
      ruta += e.nombre;
      std::string rel = rel_de(ruta);
      if (exclusiones.excluido(e.nombre, rel)) continue;
      if (e.tipo == DT_DIR) {
        pila.push_back(std::move(ruta));
        continue;
      }
      if (e.tipo != DT_REG && e.tipo != DT_UNKNOWN) continue;  // links, FIFOs, devices
      struct stat s{};
      if (::fstatat(::dirfd(carpeta), e.nombre.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing: nothing to say. Anything else means the
        // folder cannot really be read, and its contents must not look deleted.
        if (errno != ENOENT && !anotada) {
          sin_leer_carpeta(ruta_carpeta);
          anotada = true;
        }
        continue;
      }
      if (S_ISDIR(s.st_mode)) {
        pila.push_back(std::move(ruta));
        continue;
      }
      if (!S_ISREG(s.st_mode)) continue;
      return ElementoRecorrido{std::move(ruta), std::move(rel), de_stat(s)};
    }
    cerrar();
    return std::nullopt;
  }

  std::optional<ElementoRecorrido> siguiente() {
    for (;;) {
      if (carpeta) {
        if (auto e = de_la_carpeta()) return e;
        continue;
      }
      if (!pila.empty()) {
        if (cancelar && cancelar->puesto()) throw Cancelado();
        std::string ruta = std::move(pila.back());
        pila.pop_back();
        listar(ruta, false);
        continue;
      }
      if (siguiente_origen >= origenes.size()) return std::nullopt;
      std::string origen = ruta_absoluta(origenes[siguiente_origen++]);
      struct stat s{};
      const bool existe = ::stat(origen.c_str(), &s) == 0;
      if (existe && S_ISREG(s.st_mode)) {
        std::string rel = rel_de(origen);
        // A source that is a link to a file is read through its target, since
        // sources are opened without following a final link.
        struct stat l{};
        if (::lstat(origen.c_str(), &l) == 0 && S_ISLNK(l.st_mode)) {
          if (char* real = ::realpath(origen.c_str(), nullptr)) {
            origen = real;
            std::free(real);
          }
        }
        return ElementoRecorrido{std::move(origen), std::move(rel), de_stat(s)};
      }
      if (cancelar && cancelar->puesto()) throw Cancelado();
      if (existe && S_ISDIR(s.st_mode)) {
        listar(origen, true);
      } else {
        sin_leer_carpeta(origen);  // missing, or something that is neither
      }
    }
  }
};

Recorrido::Recorrido(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                     const base::Evento* cancelar, std::vector<std::string>* carpetas_sin_leer)
    : e_(std::make_unique<Estado>()) {
  e_->origenes = std::move(origenes);
  e_->exclusiones = Exclusiones(patrones);
  e_->cancelar = cancelar;
  e_->sin_leer = carpetas_sin_leer;
}

Recorrido::~Recorrido() = default;
Recorrido::Recorrido(Recorrido&&) noexcept = default;
Recorrido& Recorrido::operator=(Recorrido&&) noexcept = default;

std::optional<ElementoRecorrido> Recorrido::siguiente() { return e_->siguiente(); }

Recorrido recorrer(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                   const base::Evento* cancelar, std::vector<std::string>* carpetas_sin_leer) {
  return Recorrido(std::move(origenes), patrones, cancelar, carpetas_sin_leer);
}

}  // namespace tresol::motor
