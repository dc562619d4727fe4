#pragma once
// Helpers of the engine's tests: jobs and destinations written straight into
// the store, an engine environment with short delays and no real waits, and a
// bounded wait for a condition.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/db.h"
#include "base/json.h"
#include "motor/motor.h"

namespace tresol::pruebas {

#ifdef _WIN32
// Seconds between 1601 and 1970, in the system's 100 ns steps.
inline constexpr int64_t DESDE_1601 = 116444736000000000LL;
#endif

// A file's modification time in nanoseconds, as the system reports it; -1
// when it cannot be read.
inline int64_t mtime_ns(const std::filesystem::path& p) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return -1;
  const uint64_t ft = (static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                      d.ftLastWriteTime.dwLowDateTime;
  return (static_cast<int64_t>(ft) - DESDE_1601) * 100;
#else
  struct stat s {};
  if (::stat(p.c_str(), &s) != 0) return -1;
  return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
#endif
}

// Sets a file's access and modification time (on Windows to the 100 ns step
// at or before ns); false when the system refused.
inline bool fijar_mtime(const std::filesystem::path& p, int64_t ns) {
#ifdef _WIN32
  const HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const uint64_t ft = static_cast<uint64_t>((ns >= 0 ? ns / 100 : (ns - 99) / 100) + DESDE_1601);
  FILETIME t{static_cast<DWORD>(ft & 0xFFFFFFFFu), static_cast<DWORD>(ft >> 32)};
  const bool ok = SetFileTime(h, nullptr, &t, &t) != 0;
  CloseHandle(h);
  return ok;
#else
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec tiempos[2] = {t, t};
  return ::utimensat(AT_FDCWD, p.c_str(), tiempos, 0) == 0;
#endif
}

// The time a file keeps of ns on this platform (100 ns steps on Windows).
inline int64_t mtime_guardado(int64_t ns) {
#ifdef _WIN32
  return ns - ((ns % 100) + 100) % 100;
#else
  return ns;
#endif
}

inline int64_t nuevo_destino(const std::string& tipo, const Json& config,
                             const std::string& nombre = "Destino") {
  return base::ejecutar("INSERT INTO destinos(nombre, tipo, config, creado) VALUES(?,?,?,?)",
                        {nombre, tipo, json_texto(config), base::ahora()});
}

inline int64_t nuevo_trabajo(const std::string& nombre, std::optional<int64_t> destino,
                             bool activo = true, const std::string& tipo = "ficheros") {
  return base::ejecutar(
      "INSERT INTO trabajos(nombre, destino_id, activo, tipo, origenes, creado) VALUES(?,?,?,?,?,?)",
      {nombre, destino ? Json(*destino) : Json(nullptr), activo ? 1 : 0, tipo, "[\"/origen\"]",
       base::ahora()});
}

// Real store and settings, a computer that is never busy, no sleeps, and
// delays of a few milliseconds.
inline motor::Entorno entorno_rapido() {
  motor::Entorno e = motor::Entorno::real();
  e.pantalla_completa = [] { return false; };
  e.bateria = [] { return std::pair<bool, int>(true, 100); };
  e.segundo_plano = [](bool) {};
  e.dormir = [](std::chrono::milliseconds) {};
  e.fin_de_copia = [](const base::FichaTrabajo&, const motor::FichaEjecucion&) {};
  e.espera_cola = std::chrono::milliseconds(5);
  e.ciclo_buen_momento = std::chrono::milliseconds(1);
  e.ciclos_buen_momento = 3;
  e.espera_reanudar = std::chrono::milliseconds(5);
  e.espera_reintento = std::chrono::milliseconds(5);
  e.primer_ciclo = std::chrono::milliseconds(5);
  e.entre_ciclos = std::chrono::milliseconds(5);
  return e;
}

// Polls until cond() holds; false when `limite` passed first.
inline bool esperar_hasta(const std::function<bool()>& cond,
                          std::chrono::milliseconds limite = std::chrono::seconds(10)) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#ifndef _WIN32
// A folder that cannot be listed, as root too: its path is longer than the
// system accepts, while its parent lists fine. Made and removed through
// descriptors, since no path reaches its bottom.
class CarpetaHonda {
 public:
  static constexpr int NIVELES = 25;
  explicit CarpetaHonda(const std::filesystem::path& padre) : padre_(padre) {
    std::filesystem::create_directories(padre);
    int fd = ::open(padre.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < NIVELES && fd >= 0; ++i) {
      ::mkdirat(fd, NOMBRE.c_str(), 0700);
      const int hijo = ::openat(fd, NOMBRE.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = hijo;
    }
    if (fd >= 0) {
      ::close(::openat(fd, "hondo.txt", O_CREAT | O_WRONLY, 0600));
      ::close(fd);
    }
  }
  ~CarpetaHonda() {
    std::vector<int> fds{::open(padre_.c_str(), O_RDONLY | O_DIRECTORY)};
    while (fds.back() >= 0 && static_cast<int>(fds.size()) <= NIVELES)
      fds.push_back(::openat(fds.back(), NOMBRE.c_str(), O_RDONLY | O_DIRECTORY));
    if (fds.back() >= 0) ::unlinkat(fds.back(), "hondo.txt", 0);
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i] < 0) continue;
      if (i + 1 < fds.size()) ::unlinkat(fds[i], NOMBRE.c_str(), AT_REMOVEDIR);
      ::close(fds[i]);
    }
  }
  inline static const std::string NOMBRE = std::string(200, 'n');

 private:
  std::filesystem::path padre_;
};

#endif

// What a test body saw of each run it was given.
struct Llamada {
  int64_t tid = 0;
  std::string motivo;
  motor::Solo solo;
  std::string fase;          // the phase when the body started
  bool cancelado = false;    // the cancel event as the body found it
};

class Registro {
 public:
  void anotar(Llamada l) {
    std::lock_guard<std::mutex> g(mutex_);
    llamadas_.push_back(std::move(l));
  }
  std::vector<Llamada> llamadas() const {
    std::lock_guard<std::mutex> g(mutex_);
    return llamadas_;
  }
  size_t cuantas() const { return llamadas().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Llamada> llamadas_;
};

inline Llamada llamada(motor::Motor& m, const base::FichaTrabajo& t, motor::Ejecucion& e,
                       const motor::Solo& solo) {
  Llamada l;
  l.tid = t.id;
  l.solo = solo;
  l.cancelado = m.cancelar.puesto();
  std::lock_guard<std::mutex> g(e.mutex);
  l.motivo = e.prog.motivo;
  l.fase = e.prog.fase;
  return l;
}

}  // namespace tresol::pruebas
