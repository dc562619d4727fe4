// The real-time watcher on inotify.
#include "motor/vigilante_interno.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/fichas.h"

namespace tresol::motor {

namespace fs = std::filesystem;

namespace vigilancia {

namespace {

// Woken through an eventfd, readable once the watcher is stopped.
struct EstadoPosix : Vigilante::Estado {
  int despertador = -1;

  ~EstadoPosix() override {
    if (despertador >= 0) ::close(despertador);
  }
};

// The folder part of a path, as the platform's own dirname gives it.
std::string carpeta_de(const std::string& p) {
  const auto barra = p.rfind('/');
  if (barra == std::string::npos) return "";
  std::string cabeza = p.substr(0, barra + 1);
  if (cabeza.find_first_not_of('/') != std::string::npos)
    while (cabeza.back() == '/') cabeza.pop_back();
  return cabeza;
}

std::string unir(const std::string& carpeta, const std::string& nombre) {
  if (carpeta.empty()) return nombre;
  return carpeta.back() == '/' ? carpeta + nombre : carpeta + "/" + nombre;
}

std::string normal(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether p (normal form) is o or lies below it.
bool en_o_bajo(const std::string& p, const std::string& o) {
  if (p == o) return true;
  if (o == "/") return !p.empty() && p[0] == '/';
  return p.size() > o.size() && p.compare(0, o.size(), o) == 0 && p[o.size()] == '/';
}

// What a folder's watch asks for. Deleted names are not wanted; a folder
// moved away is, to forget its watches.
constexpr uint32_t CAMBIOS = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t DE_FICHERO = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO;

// One origin's thread.
class Observador {
 public:
  Observador(std::shared_ptr<EstadoPosix> estado, std::string origen)
      : e_(std::move(estado)), origen_(std::move(origen)), preparacion_(e_->sin_preparar) {}

  ~Observador() {
    if (ino_ >= 0) ::close(ino_);
  }
  Observador(const Observador&) = delete;
  Observador& operator=(const Observador&) = delete;

  void correr() {
    decidir();
    ino_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino_ < 0) {
      e_->fallo = true;
      return;
    }
    ejecutar();
  }

 private:
  enum class Modo { carpeta, fichero, ausente };

  void decidir() {
    std::error_code ec;
    const auto st = fs::status(origen_, ec);
    if (fs::is_directory(st)) {
      modo_ = Modo::carpeta;
      raiz_ = origen_;
    } else {
      // A missing origin counts as the path it names, without trailing slashes.
      std::string sin_barra = origen_;
      while (sin_barra.size() > 1 && sin_barra.back() == '/') sin_barra.pop_back();
      modo_ = fs::exists(st) ? Modo::fichero : Modo::ausente;
      raiz_ = carpeta_de(modo_ == Modo::fichero ? origen_ : sin_barra);
      objetivo_ = normal(sin_barra);
      ausente_ = sin_barra;
    }
  }

  // Whether a change of this path is reported.
  bool cubre(const std::string& ruta) const {
    switch (modo_) {
      case Modo::carpeta: return true;
      case Modo::fichero: return normal(ruta) == objetivo_;
      case Modo::ausente: return en_o_bajo(normal(ruta), objetivo_);
    }
    return false;
  }

  // Whether a folder below the root gets a watch of its own.
  bool vigila(const std::string& carpeta) const {
    switch (modo_) {
      case Modo::carpeta: return true;
      case Modo::fichero: return false;
      case Modo::ausente: return en_o_bajo(normal(carpeta), objetivo_);
    }
    return false;
  }

  // A watch on one folder; false when it could not be added.
  bool anadir(const std::string& carpeta, bool raiz) {
    const int wd = inotify_add_watch(ino_, carpeta.c_str(), CAMBIOS | (raiz ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      // No more watches allowed: changes would go unseen. A folder that went
      // away or cannot be read is left out (a copy could not read it either).
      if (raiz || errno == ENOSPC || errno == ENOMEM) e_->fallo = true;
      return false;
    }
    carpetas_[wd] = carpeta;
    if (raiz) raiz_wd_ = wd;
    return true;
  }

  // Watches a folder and every folder below it that is watched; with
  // `informar_ficheros`, reports what it already holds (a folder just made).
  void anadir_arbol(const std::string& carpeta, bool informar_ficheros) {
    std::vector<std::string> pendientes{carpeta};
    while (!pendientes.empty() && !e_->parar) {
      const std::string actual = std::move(pendientes.back());
      pendientes.pop_back();
      if (!anadir(actual, false)) continue;
      std::error_code ec;
      for (fs::directory_iterator it(actual, ec), fin; !ec && it != fin; it.increment(ec)) {
        const std::string hijo = unir(actual, it->path().filename().string());
        std::error_code e2;
        const auto st = it->symlink_status(e2);
        if (e2) continue;
        if (fs::is_directory(st)) {
          if (vigila(hijo)) pendientes.push_back(hijo);
        } else if (informar_ficheros && cubre(hijo)) {
          e_->informar(hijo);
        }
      }
    }
  }

  // Paths of the watches are built by unir() from their parent's, so a
  // folder's watches are those whose path is it or begins with it and "/".
  static bool en_arbol(const std::string& ruta, const std::string& carpeta) {
    return ruta == carpeta || (ruta.size() > carpeta.size() && ruta.compare(0, carpeta.size(), carpeta) == 0 &&
                               (carpeta.back() == '/' || ruta[carpeta.size()] == '/'));
  }

  // The watches of a folder and of everything below it.
  void quitar_arbol(const std::string& carpeta) {
    for (auto it = carpetas_.begin(); it != carpetas_.end();) {
      if (it->first != raiz_wd_ && en_arbol(it->second, carpeta)) {
        inotify_rm_watch(ino_, it->first);
        it = carpetas_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A folder renamed inside the tree keeps its watches under the new name,
  // so changes right after the rename are not missed.
  void renombrar_arbol(const std::string& viejo, const std::string& nuevo) {
    bool habia = false;
    for (auto it = carpetas_.begin(); it != carpetas_.end();) {
      if (it->first == raiz_wd_ || !en_arbol(it->second, viejo)) {
        ++it;
        continue;
      }
      habia = true;
      std::string ruta = nuevo + it->second.substr(viejo.size());
      if (vigila(ruta)) {
        it->second = std::move(ruta);
        ++it;
      } else {
        inotify_rm_watch(ino_, it->first);
        it = carpetas_.erase(it);
      }
    }
    if (!habia && vigila(nuevo)) anadir_arbol(nuevo, false);
  }

  // A folder's old name whose new name has not been read yet; when the next
  // event is not that new name, the folder left the tree.
  void resolver_movida() {
    if (!movida_) return;
    quitar_arbol(movida_->second);
    movida_.reset();
  }

  // The watches below the root: all its folders, or the missing origin's
  // folder once it exists.
  void vigilar_debajo() {
    if (modo_ == Modo::ausente) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(ausente_, ec))) anadir_arbol(ausente_, false);
      return;
    }
    if (modo_ != Modo::carpeta) return;
    std::error_code ec;
    for (fs::directory_iterator it(raiz_, ec), fin; !ec && it != fin; it.increment(ec)) {
      std::error_code e2;
      if (fs::is_directory(it->symlink_status(e2)) && !e2)
        anadir_arbol(unir(raiz_, it->path().filename().string()), false);
    }
  }

  void ejecutar() {
    if (!anadir(raiz_, true)) return;
    vigilar_debajo();
    preparacion_.listo();
    if (e_->parar) return;

    struct alignas(inotify_event) Buffer {
      char datos[Vigilante::TAM_BUFFER];
    };
    auto buffer = std::make_unique<Buffer>();
    pollfd fds[2] = {{ino_, POLLIN, 0}, {e_->despertador, POLLIN, 0}};
    while (!e_->parar) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        e_->fallo = true;
        return;
      }
      if (e_->parar || fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        e_->fallo = true;
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(ino_, buffer->datos, sizeof buffer->datos);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        if (!e_->parar) e_->fallo = true;
        return;
      }
      if (!procesar(buffer->datos, static_cast<size_t>(n))) {
        if (!e_->parar) e_->fallo = true;
        return;
      }
    }
  }

  // The events of one read; false when the watched folder itself is gone.
  bool procesar(const char* datos, size_t n) {
    for (size_t i = 0; i + sizeof(inotify_event) <= n && !e_->parar;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(datos + i);
      i += sizeof(inotify_event) + ev->len;
      const bool par = movida_ && (ev->mask & IN_MOVED_TO) && (ev->mask & IN_ISDIR) &&
                       ev->cookie == movida_->first;
      if (!par) resolver_movida();
      if (ev->mask & IN_Q_OVERFLOW) {
        // Changes were dropped, folders made meanwhile among them.
        e_->desbordado = true;
        vigilar_debajo();
        continue;
      }
      const auto it = carpetas_.find(ev->wd);
      if (it == carpetas_.end()) continue;
      if (ev->wd == raiz_wd_ && (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
        return false;
      if (ev->mask & IN_IGNORED) {
        carpetas_.erase(it);
        continue;
      }
      if (ev->len == 0 || !ev->name[0]) continue;
      const std::string ruta = unir(it->second, ev->name);
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & IN_CREATE) {
          if (vigila(ruta)) anadir_arbol(ruta, true);
        } else if (ev->mask & IN_MOVED_TO) {
          if (par) {
            const std::string viejo = std::move(movida_->second);
            movida_.reset();
            renombrar_arbol(viejo, ruta);
          } else if (vigila(ruta)) {
            anadir_arbol(ruta, false);
          }
        } else if (ev->mask & IN_MOVED_FROM) {
          movida_.emplace(ev->cookie, ruta);
        }
        continue;
      }
      if ((ev->mask & DE_FICHERO) && cubre(ruta)) e_->informar(ruta);
    }
    return true;
  }

  std::shared_ptr<EstadoPosix> e_;
  std::string origen_;
  Preparacion preparacion_;
  Modo modo_ = Modo::carpeta;
  std::string raiz_;      // the folder whose watch is the root one
  std::string objetivo_;  // the origin in normal form (a file or a missing path)
  std::string ausente_;   // a missing origin as given, without trailing slashes
  int ino_ = -1;
  int raiz_wd_ = -1;
  std::optional<std::pair<uint32_t, std::string>> movida_;  // (cookie, old path)
  std::map<int, std::string> carpetas_;  // watch -> folder path
};

}  // namespace

std::shared_ptr<Vigilante::Estado> nuevo_estado() {
  auto e = std::make_shared<EstadoPosix>();
  e->despertador = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e->despertador < 0) e->fallo = true;
  return e;
}

void despertar(Vigilante::Estado& estado) {
  auto& e = static_cast<EstadoPosix&>(estado);
  if (e.despertador < 0) return;
  const uint64_t uno = 1;
  // Cannot fail short of a closed descriptor: the counter only grows by one.
  [[maybe_unused]] const auto r = ::write(e.despertador, &uno, sizeof uno);
}

void observar(const std::shared_ptr<Vigilante::Estado>& estado, const std::string& origen) {
  Observador(std::static_pointer_cast<EstadoPosix>(estado), origen).correr();
}

}  // namespace vigilancia

}  // namespace tresol::motor
