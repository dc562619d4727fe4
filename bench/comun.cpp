/*
 * Gives the benchmarks a scratch folder, child processes, resource counters and option parsing. A
 * child takes two calls: lanzar spawns it and returns its pid, and esperar reaps it and judges its
 * exit; the -1 of a failed spawn passes through esperar as false. A child's processor time counts
 * only once it has been waited for, so cpu_hijos belongs after esperar.
 */
#include "comun.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace tresol::bench {

Carpeta::Carpeta() {
  // mkdtemp overwrites the six X in place, so it needs a writable string of its own.
  std::string plantilla = (fs::temp_directory_path() / "tresol-bench-XXXXXX").string();
  if (!::mkdtemp(plantilla.data())) throw std::runtime_error("mkdtemp");
  ruta_ = plantilla;
}

Carpeta::~Carpeta() {
  // With an error code a failed removal is not thrown; an exception leaving a destructor would end
  // the process.
  std::error_code ec;
  fs::remove_all(ruta_, ec);
}

void asentar(const fs::path& carpeta) {
  const int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

int lanzar(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&acciones, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the text of argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, args[0], &acciones, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  return r == 0 ? pid : -1;
}

bool esperar(int pid) {
  int estado = 0;
  // A negative pid must not reach waitpid, where -1 means any child.
  if (pid < 0 || ::waitpid(pid, &estado, 0) != pid) return false;
  return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}

bool existe_programa(const std::string& nombre) {
  const char* path = std::getenv("PATH");
  std::string resto = path ? path : "/usr/bin:/bin";
  size_t inicio = 0;
  // The bound is <= so that the end of the text counts as an entry: for "/bin:" the second round
  // starts at 5, finds an empty entry, skips it and stops.
  while (inicio <= resto.size()) {
    const size_t fin = resto.find(':', inicio);
    const std::string carpeta = resto.substr(inicio, fin == std::string::npos ? std::string::npos : fin - inicio);
    if (!carpeta.empty() && ::access((carpeta + "/" + nombre).c_str(), X_OK) == 0) return true;
    if (fin == std::string::npos) break;
    inicio = fin + 1;
  }
  return false;
}

namespace {
double cpu(int quien) {
  struct rusage uso{};
  ::getrusage(quien, &uso);
  auto seg = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seg(uso.ru_utime) + seg(uso.ru_stime);
}
}  // namespace

double cpu_propia() { return cpu(RUSAGE_SELF); }
double cpu_hijos() { return cpu(RUSAGE_CHILDREN); }

double pico_memoria_mib() {
  struct rusage uso{};
  ::getrusage(RUSAGE_SELF, &uso);
  return static_cast<double>(uso.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

int64_t opcion(int argc, char** argv, const std::string& nombre, int64_t por_defecto) {
  // The first match wins; a name given last, without a value, is ignored. stoll throws when the
  // value is not a number.
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + nombre) return std::stoll(argv[i + 1]);
  return por_defecto;
}

}  // namespace tresol::bench
