// The runner on POSIX systems: posix_spawnp, pipes, a process group per child.
#include "basesdatos/procesos.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace tresol::basesdatos {

std::string buscar_en_path(const std::string& nombre) {
  if (nombre.empty()) return "";
  const char* path = std::getenv("PATH");
  std::stringstream s(path ? path : "");
  std::string d;
  while (std::getline(s, d, ':')) {
    if (d.empty()) continue;
    const std::string ruta = d + "/" + nombre;
    if (::access(ruta.c_str(), X_OK) == 0) return ruta;
  }
  return "";
}

// ---- The runner ---------------------------------------------------------------

namespace {

base::ErrorSO error_arranque(const std::string& programa, int numero) {
  if (numero == ENOENT)
    return base::ErrorSO(base::TipoErrorSO::no_encontrado, numero,
                         "No se puede iniciar " + programa + ": no se encuentra el programa.", programa);
  if (numero == EACCES || numero == EPERM)
    return base::ErrorSO(base::TipoErrorSO::sin_permiso, numero,
                         "No se puede iniciar " + programa + ": no hay permiso para ejecutarlo.", programa);
  return base::ErrorSO(base::TipoErrorSO::otro, numero,
                       "No se puede iniciar " + programa + " (error " + std::to_string(numero) + " del sistema).",
                       programa);
}

}  // namespace

namespace {

void cerrar(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Tuberias {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ~Tuberias() {
    for (int* p : {in, out, err}) {
      cerrar(p[0]);
      cerrar(p[1]);
    }
  }
};

// Standard error, read by its own thread. The thread owns the descriptor and
// this record, so it may outlive the call when a grandchild holds the pipe.
struct LectorErr {
  std::mutex m;
  std::condition_variable cv;
  bool fin = false;
  std::string datos;
};

void leer_err(int fd, std::shared_ptr<LectorErr> l) {
  std::string datos;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      datos.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  std::lock_guard g(l->m);
  l->datos = std::move(datos);
  l->fin = true;
  l->cv.notify_all();
}

// Standard input: written whole, then closed. A broken pipe (a child that
// stopped reading) ends the writer quietly; SIGPIPE is blocked on this thread
// so it never reaches the process.
void escribir_in(int fd, std::shared_ptr<const std::string> datos) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  bool roto = false;
  size_t hecho = 0;
  while (hecho < datos->size()) {
    const ssize_t n = ::write(fd, datos->data() + hecho, datos->size() - hecho);
    if (n > 0) {
      hecho += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      roto = n < 0 && errno == EPIPE;
      break;
    }
  }
  ::close(fd);
  if (roto) {
    const timespec cero{0, 0};
    sigtimedwait(&pipe, nullptr, &cero);
  }
}

// The watchdog: every 0.5 s it tests the cancel event and the time limit.
struct Vigia {
  std::mutex m;
  std::condition_variable cv;
  bool fin = false;
  bool forzado = false;
};

void vigilar(pid_t pid, Vigia& v, Cancelar cancelar, double timeout) {
  const auto inicio = std::chrono::steady_clock::now();
  std::unique_lock g(v.m);
  for (;;) {
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (v.cv.wait_until(g, hasta, [&] { return v.fin; })) return;
    g.unlock();
    const bool cancelado = cancelar && cancelar->puesto();
    const double pasado = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    g.lock();
    if (v.fin) return;
    if (cancelado || (timeout > 0 && pasado > timeout)) {
      // The child is not reaped before this thread is joined, so the pid
      // (and its group id) still name it.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      v.forzado = true;
      return;
    }
  }
}

// Is the child (not yet reaped) finished?
bool ha_salido(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Reads standard output until its end, or until the child has exited and the
// pipe holds nothing more. At the child's exit the rest of its group is ended,
// so nothing else keeps writing.
void leer_salida(int fd, int pidfd, pid_t pid, const LineaSalida& salida, std::string& out) {
  std::string pendiente;
  auto entregar = [&](const char* p, size_t n) {
    if (!salida) {
      out.append(p, n);
      return;
    }
    size_t desde = 0;
    for (size_t k = 0; k < n; ++k) {
      if (p[k] != '\n') continue;
      if (pendiente.empty()) {
        salida(std::string_view(p + desde, k + 1 - desde));
      } else {
        pendiente.append(p + desde, k + 1 - desde);
        const std::string linea = std::move(pendiente);
        pendiente.clear();
        salida(linea);
      }
      desde = k + 1;
    }
    pendiente.append(p + desde, n - desde);
  };
  std::vector<char> buf(65536);
  bool salido = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const nfds_t n = pidfd >= 0 && !salido ? 2 : 1;
    const int espera = salido ? 0 : (pidfd >= 0 ? -1 : 100);
    const int r = ::poll(fds, n, espera);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents) {
      const ssize_t leidos = ::read(fd, buf.data(), buf.size());
      if (leidos > 0) {
        entregar(buf.data(), static_cast<size_t>(leidos));
        continue;
      }
      if (leidos < 0 && errno == EINTR) continue;
      if (leidos < 0 && errno != EAGAIN) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
      if (leidos == 0) break;
    }
    if (salido) break;  // nothing more waiting after the exit
    if ((n == 2 && fds[1].revents) || (pidfd < 0 && r == 0 && ha_salido(pid))) {
      salido = true;
      ::kill(-pid, SIGKILL);  // the exited child is not reaped yet: the group id is still its own
    }
  }
  if (salida && !pendiente.empty()) salida(pendiente);
}

}  // namespace

ResultadoProceso _proceso(const std::vector<std::string>& args, const OpcionesProceso& op) {
  if (args.empty()) throw std::invalid_argument("_proceso sin programa");
  Tuberias t;
  for (int* p : {t.in, t.out, t.err})
    if (::pipe2(p, O_CLOEXEC) != 0) throw error_arranque(args[0], errno);

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, t.in[0], 0);
  posix_spawn_file_actions_adddup2(&acciones, t.out[1], 1);
  posix_spawn_file_actions_adddup2(&acciones, t.err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&acciones, 3);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t todas, ninguna;
  sigfillset(&todas);
  sigemptyset(&ninguna);
  posix_spawnattr_setsigdefault(&atributos, &todas);
  posix_spawnattr_setsigmask(&atributos, &ninguna);
  posix_spawnattr_setpgroup(&atributos, 0);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &acciones, &atributos, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  if (rc != 0) throw error_arranque(args[0], rc);
  cerrar(t.in[0]);
  cerrar(t.out[1]);
  cerrar(t.err[1]);

  // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the call itself is plain.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto lector = std::make_shared<LectorErr>();
  std::thread(leer_err, std::exchange(t.err[0], -1), lector).detach();
  std::thread(escribir_in, std::exchange(t.in[1], -1), std::make_shared<const std::string>(op.entrada)).detach();
  Vigia vigia;
  std::thread hilo_vigia(vigilar, pid, std::ref(vigia), op.cancelar, op.timeout);

  // Ends the watchdog, then whatever is left of the child's group, then reaps
  // the child; runs on every way out.
  int estado_hijo = 0;
  bool reaped = false;
  auto terminar = [&](bool forzar) {
    {
      std::lock_guard g(vigia.m);
      vigia.fin = true;
    }
    vigia.cv.notify_all();
    if (hilo_vigia.joinable()) hilo_vigia.join();
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    if (forzar) ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    estado_hijo = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    reaped = true;
    if (pidfd >= 0) cerrar(pidfd);
  };

  ResultadoProceso r;
  try {
    leer_salida(t.out[0], pidfd, pid, op.salida, r.out);
    cerrar(t.out[0]);
    // Wait for the exit itself; the watchdog bounds this wait.
    if (pidfd >= 0) {
      pollfd f{pidfd, POLLIN, 0};
      while (::poll(&f, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
  } catch (...) {
    terminar(true);
    throw;
  }
  terminar(false);
  r.codigo = vigia.forzado ? 1u : static_cast<uint32_t>(estado_hijo);

  std::string err;
  {
    std::unique_lock g(lector->m);
    if (lector->cv.wait_for(g, std::chrono::seconds(5), [&] { return lector->fin; })) err = std::move(lector->datos);
  }
  if (op.cancelar && op.cancelar->puesto()) throw Cancelado();
  r.err = recortar(utf8_reemplazando(err));
  return r;
}

}  // namespace tresol::basesdatos
