// Background priority of a thread, battery and full-screen state.
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "base/sistema.h"
#include "base/sistema_interno.h"

namespace tresol::base {

namespace {

// Nice value and disk class of a thread in background mode: the lowest.
constexpr int NICE_FONDO = 19;

struct PrioridadPrevia {
  bool en_fondo = false;
  int nice = 0;
  int io = -1;
};

// What the thread had before it entered background mode, to go back to it.
thread_local PrioridadPrevia previa;

int ioprio_get(pid_t tid) { return static_cast<int>(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid)); }
int ioprio_set(pid_t tid, int valor) {
  return static_cast<int>(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, valor));
}

}  // namespace

void modo_segundo_plano(bool activar) {
  // Linux keeps both priorities per thread, so the thread id changes only
  // the calling thread.
  const pid_t tid = ::gettid();
  if (activar) {
    if (previa.en_fondo) return;
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) nice = 0;
    previa = {true, nice, ioprio_get(tid)};
    if (nice < NICE_FONDO) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NICE_FONDO);
    ioprio_set(tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
    return;
  }
  if (!previa.en_fondo) return;
  // Raising the nice value back needs a privilege most users lack; the
  // thread then stays lowered.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), previa.nice);
  if (previa.io >= 0) ioprio_set(tid, previa.io);
  previa.en_fondo = false;
}

uint64_t memoria_fisica() {
  const long paginas = ::sysconf(_SC_PHYS_PAGES);
  const long tam = ::sysconf(_SC_PAGESIZE);
  return paginas > 0 && tam > 0 ? static_cast<uint64_t>(paginas) * static_cast<uint64_t>(tam) : 0;
}

bool pantalla_completa() {
  // No portable question for it here.
  return false;
}

namespace {

namespace fs = std::filesystem;

std::string leer(const fs::path& carpeta, const char* nombre) {
  return interno::recortar(interno::leer_texto(carpeta / nombre).value_or(""));
}

std::optional<double> numero(const std::string& texto) {
  if (texto.empty()) return std::nullopt;
  try {
    std::size_t usado = 0;
    const double v = std::stod(texto, &usado);
    if (usado != texto.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Carga {
  std::optional<double> porcentaje;   // capacity
  std::optional<double> ahora, lleno; // energy_* or charge_*
};

}  // namespace

EstadoBateria bateria_en(const fs::path& raiz) {
  const fs::path carpeta = raiz / "sys/class/power_supply";
  std::vector<Carga> cargas;
  bool hay_fuentes = false, alguna_conectada = false, cargando = false;
  std::error_code ec;
  std::vector<fs::path> entradas;
  for (fs::directory_iterator it(carpeta, ec), fin; !ec && it != fin; it.increment(ec))
    entradas.push_back(it->path());
  for (const auto& e : entradas) {
    const std::string tipo = leer(e, "type");
    // Batteries of a mouse or a keyboard say scope Device.
    if (leer(e, "scope") == "Device") continue;
    if (tipo == "Battery") {
      if (leer(e, "present") == "0") continue;
      Carga c;
      c.porcentaje = numero(leer(e, "capacity"));
      c.ahora = numero(leer(e, "energy_now"));
      c.lleno = numero(leer(e, "energy_full"));
      if (!c.ahora || !c.lleno) {
        c.ahora = numero(leer(e, "charge_now"));
        c.lleno = numero(leer(e, "charge_full"));
      }
      const std::string estado = leer(e, "status");
      if (estado == "Charging" || estado == "Full" || estado == "Not charging") cargando = true;
      cargas.push_back(c);
    } else if (!tipo.empty()) {
      const std::string online = leer(e, "online");
      if (online.empty()) continue;
      hay_fuentes = true;
      if (online == "1") alguna_conectada = true;
    }
  }
  if (cargas.empty()) return {};

  std::optional<double> porcentaje;
  if (cargas.size() == 1 && cargas[0].porcentaje) {
    porcentaje = cargas[0].porcentaje;
  } else {
    // Several batteries: their charge together, weighted by their size.
    double ahora = 0, lleno = 0;
    bool completas = true;
    for (const auto& c : cargas) {
      if (!c.ahora || !c.lleno || *c.lleno <= 0) {
        completas = false;
        break;
      }
      ahora += *c.ahora;
      lleno += *c.lleno;
    }
    if (completas && lleno > 0) {
      porcentaje = 100.0 * ahora / lleno;
    } else {
      double suma = 0;
      int n = 0;
      for (const auto& c : cargas)
        if (c.porcentaje) {
          suma += *c.porcentaje;
          ++n;
        }
      if (n > 0) porcentaje = suma / n;
    }
  }
  if (!porcentaje) return {};
  const int valor = static_cast<int>(std::lround(std::clamp(*porcentaje, 0.0, 100.0)));
  const bool con_cargador = hay_fuentes ? alguna_conectada : cargando;
  return {con_cargador, valor};
}

EstadoBateria bateria() { return bateria_en("/"); }

}  // namespace tresol::base
