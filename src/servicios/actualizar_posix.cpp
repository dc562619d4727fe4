// The updater's file, thread and process calls on POSIX systems.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/sistema.h"
#include "servicios/actualizar.h"
#include "servicios/actualizar_plataforma.h"

// Handed to posix_spawn below, so the installer starts with this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace tresol::servicios::actualizar {

namespace {

// The error number comes in as an argument because errno may change while the text is being built.
ErrorActualizacion error_fichero(const std::string& que, const fs::path& ruta, int err) {
  return ErrorActualizacion("No se ha podido " + que + " " + ruta.string() + ": " +
                            base::texto_errno(err));
}

}  // namespace

namespace plataforma {

// O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The mode 0600
// counts only when the file is created; one that exists is emptied and keeps its mode.
FicheroNuevo::FicheroNuevo(const fs::path& ruta, std::string que)
    : ruta_(ruta), que_(std::move(que)),
      asa_(::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (asa_ < 0) throw error_fichero(que_, ruta_, errno);
}

// Closes a file that never reached terminar, for instance after a failed write. What was written
// stays on disk, so removing it is up to the caller.
FicheroNuevo::~FicheroNuevo() {
  if (asa_ >= 0) ::close(static_cast<int>(asa_));
}

// write may take fewer bytes than asked, so the rest is sent again until nothing is left. A call
// interrupted by a signal is repeated.
void FicheroNuevo::escribir(std::string_view datos) {
  while (!datos.empty()) {
    const ssize_t n = ::write(static_cast<int>(asa_), datos.data(), datos.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error_fichero(que_, ruta_, errno);
    }
    datos.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FicheroNuevo::terminar() {
  // The member gives up the descriptor first, so the destructor cannot close it a second time if a
  // step below throws.
  const int fd = static_cast<int>(std::exchange(asa_, -1));
  if (::fsync(fd) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw error_fichero(que_, ruta_, err);
  }
  if (::close(fd) != 0) throw error_fichero(que_, ruta_, errno);
}

// rename works within one file system, so both paths must be on the same one. The error names the
// destination.
void renombrar(const fs::path& desde, const fs::path& hasta, const std::string& que) {
  if (::rename(desde.c_str(), hasta.c_str()) != 0) throw error_fichero(que, hasta, errno);
}

void borrar(const fs::path& ruta) noexcept { ::unlink(ruta.c_str()); }

void preparar_ejecutable(const fs::path& ruta) {
  if (::chmod(ruta.c_str(), 0700) != 0) throw error_fichero("preparar el instalador", ruta, errno);
}

fs::path temporal_del_sistema() {
  // The error_code form does not throw for a bad TMPDIR; /tmp is used instead.
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base;
}

void nombrar_hilo(const char* nombre) noexcept { pthread_setname_np(pthread_self(), nombre); }

}  // namespace plataforma

fs::path carpeta_temporal_privada(const fs::path& base) {
  const fs::path c = base / ("tresol-" + std::to_string(::getuid()));
  // An entry that is already there is accepted for now; the checks below decide whether it can be
  // used.
  if (::mkdir(c.c_str(), 0700) != 0 && errno != EEXIST) throw error_fichero("crear", c, errno);
  struct stat st {};
  // lstat describes a link itself and not its target, so a link with this name fails the directory
  // test.
  if (::lstat(c.c_str(), &st) != 0) throw error_fichero("abrir", c, errno);
  // A shared temporary folder: another user could have made the name first.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw ErrorActualizacion("La carpeta temporal " + c.string() +
                             " no es de este usuario; no se descarga ahí el instalador.");
  // Any right of group or others is taken away: 0755 & 077 is 055, so the mode becomes 0700, while
  // 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(c.c_str(), 0700) != 0)
    throw error_fichero("proteger", c, errno);
  return c;
}

void _lanzar_fuera_del_job(const fs::path& exe, const std::vector<std::string>& args) {
  // No job objects here: a new session of its own, so that the installer
  // outlives this process, which it closes.
  posix_spawn_file_actions_t acciones;
  posix_spawnattr_t atributos;
  if (posix_spawn_file_actions_init(&acciones) != 0)
    throw ErrorActualizacion("No se ha podido iniciar el instalador.");
  // The guard below does not exist yet, so the first object has to be released by hand here.
  if (posix_spawnattr_init(&atributos) != 0) {
    posix_spawn_file_actions_destroy(&acciones);
    throw ErrorActualizacion("No se ha podido iniciar el instalador.");
  }
  // Releases both objects on return and on every throw from here on.
  struct Liberar {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Liberar() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } liberar{&acciones, &atributos};

  // Each later step runs only while rc is 0, so the first failure is the one reported. The three
  // standard streams go to /dev/null, which leaves the installer independent of this process's
  // terminal or pipes.
  int rc = posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&acciones, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors from 3 up are closed in the child, including those opened without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&acciones, 3);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // actions. SIGKILL and SIGSTOP are left out because their action cannot be changed.
  sigset_t vacio, por_defecto;
  sigemptyset(&vacio);
  sigemptyset(&por_defecto);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&por_defecto, s);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&atributos, &vacio);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&atributos, &por_defecto);
  // The two setters above only store their values; these flags make posix_spawn apply them.
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &atributos, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0)
    throw ErrorActualizacion("No se ha podido iniciar el instalador: " + base::texto_errno(rc));

  std::vector<std::string> todos{exe.string()};
  todos.insert(todos.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec here, so a start is only claimed when it ran.
  rc = posix_spawn(&pid, exe.c_str(), &acciones, &atributos, argv.data(), environ);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0)
    throw ErrorActualizacion("No se ha podido iniciar el instalador " + exe.string() + ": " +
                             base::texto_errno(rc));
  // Reaped by its own pid if it ends while this process still runs.
  std::thread([pid] {
    // Without this wait, an installer that ended first would stay as a zombie. The thread holds
    // its own copy of pid, since the function returns at once.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace tresol::servicios::actualizar
