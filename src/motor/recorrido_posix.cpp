/*
 * Gives the walk its POSIX side: paths made absolute and normal, file status, and folder listings.
 * abrir() opens a folder once and returns it listed and sorted, still holding the open stream;
 * regular files and entries of unknown type stay as POR_VER until mirar() asks for their status
 * through that same stream. Sources go through mirar_origen(), which follows links; entries below
 * them are judged without following any. rel_de() needs a path in the form ruta_absoluta()
 * returns.
 */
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

#include "motor/recorrido_interno.h"

namespace tresol::motor {

// ---- Paths ---------------------------------------------------------------------------

namespace {

// getcwd reports a buffer that is too small with ERANGE, so the buffer doubles until the path
// fits; any other failure raises.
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
  // The parts collected below are views into `entera`, which must not change from here on.
  std::string_view resto = entera;
  while (!resto.empty()) {
    const size_t barra = resto.find('/');
    const std::string_view parte = resto.substr(0, barra);
    resto = barra == std::string_view::npos ? std::string_view{} : resto.substr(barra + 1);
    if (parte.empty() || parte == ".") continue;
    if (parte == "..") {
      // At the root there is nothing to take off and ".." is ignored: /../a gives /a, and
      // /a/./b//../c/ gives /a/c.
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

// ---- What the walk asks of the platform ---------------------------------------------------

namespace recorrido {

namespace {

class CarpetaPosix : public Carpeta {
 public:
  explicit CarpetaPosix(DIR* d) : d_(d) {}
  ~CarpetaPosix() override { ::closedir(d_); }
  CarpetaPosix(const CarpetaPosix&) = delete;
  CarpetaPosix& operator=(const CarpetaPosix&) = delete;

  Clase mirar(const std::string& nombre, EstadoFichero& st) override {
    struct stat s{};
    // Looked up relative to the open folder, so the answer concerns the folder that was listed
    // even if its path has since been renamed or replaced.
    if (::fstatat(::dirfd(d_), nombre.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
      // Gone since the listing: nothing to say.
      return errno == ENOENT ? Clase::OTRA : Clase::ILEGIBLE;
    if (S_ISDIR(s.st_mode)) return Clase::CARPETA;
    if (!S_ISREG(s.st_mode)) return Clase::OTRA;
    st = de_stat(s);
    return Clase::FICHERO;
  }

 private:
  DIR* d_;
};

}  // namespace

std::unique_ptr<Carpeta> abrir(const std::string& ruta, bool es_origen, bool& larga) {
  // O_NOFOLLOW makes the open fail if a link has taken the folder's place, O_DIRECTORY refuses
  // whatever else is not a folder, and O_NONBLOCK keeps a FIFO from blocking the call.
  const int banderas = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (es_origen ? 0 : O_NOFOLLOW);
  const int fd = ::open(ruta.c_str(), banderas);
  larga = fd < 0 && errno == ENAMETOOLONG;
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  // From here the object owns the stream, and every return below closes it together with its
  // descriptor.
  auto c = std::make_unique<CarpetaPosix>(d);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view nombre = e->d_name;
    if (nombre == "." || nombre == "..") continue;
    // Links, FIFOs and devices are passed over; the rest is looked at when reached.
    const Clase clase = e->d_type == DT_DIR                                ? Clase::CARPETA
                        : e->d_type == DT_REG || e->d_type == DT_UNKNOWN ? Clase::POR_VER
                                                                           : Clase::OTRA;
    c->entradas.push_back({std::string(nombre), clase, {}});
  }
  // A listing cut short is dropped whole, so that a partial folder does not pass for a complete
  // one.
  if (errno != 0) return nullptr;
  std::sort(c->entradas.begin(), c->entradas.end(),
            [](const Entrada& a, const Entrada& b) { return a.nombre < b.nombre; });
  return c;
}

Clase mirar_origen(std::string& ruta, EstadoFichero& st) {
  struct stat s{};
  if (::stat(ruta.c_str(), &s) != 0) return Clase::OTRA;
  if (S_ISDIR(s.st_mode)) return Clase::CARPETA;
  if (!S_ISREG(s.st_mode)) return Clase::OTRA;
  st = de_stat(s);
  // A source that is a link to a file is read through its target, since
  // sources are opened without following a final link.
  struct stat l{};
  // When realpath fails, `ruta` stays as it was and the source still counts as a file.
  if (::lstat(ruta.c_str(), &l) == 0 && S_ISLNK(l.st_mode)) {
    if (char* real = ::realpath(ruta.c_str(), nullptr)) {
      ruta = real;
      std::free(real);
    }
  }
  return Clase::FICHERO;
}

std::string rel_de(const std::string& absoluta) {
  return absoluta == "/" ? std::string() : absoluta.substr(1);
}

}  // namespace recorrido

}  // namespace tresol::motor
