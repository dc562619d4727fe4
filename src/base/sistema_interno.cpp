// Helpers shared by the platform layer's sources.
#include "base/sistema_interno.h"

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace tresol::base::interno {

std::string cortar_caracteres(const std::string& texto, std::size_t n) {
  std::size_t caracteres = 0;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const auto byte = static_cast<unsigned char>(texto[i]);
    if ((byte & 0xC0) != 0x80) {  // not a continuation byte: a new character
      // Reached at the first byte of character n+1, so the cut falls between characters: "año"
      // with n = 2 stops at byte 3 and gives "añ".
      if (caracteres == n) return texto.substr(0, i);
      ++caracteres;
    }
  }
  return texto;
}

std::string recortar(const std::string& texto) {
  const char* blancos = " \t\r\n\f\v";
  const auto inicio = texto.find_first_not_of(blancos);
  if (inicio == std::string::npos) return {};
  const auto fin = texto.find_last_not_of(blancos);
  return texto.substr(inicio, fin - inicio + 1);
}

std::optional<std::string> leer_texto(const std::filesystem::path& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  // An empty file sets the fail bit of s, not of f, so it gives an empty text rather than nothing.
  if (f.bad()) return std::nullopt;
  return s.str();
}

namespace {

// Shared by the waiting caller and its thread, so it lives until the later of the two lets go;
// mutex guards hecho.
struct Pendiente {
  std::mutex mutex;
  std::condition_variable listo;
  bool hecho = false;
};

struct Registro {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Pendiente>> pendientes;
};

// Never destroyed: a thread stuck in the kernel may finish after exit began.
Registro& registro() {
  static auto* r = new Registro;
  return *r;
}

}  // namespace

bool con_limite(const std::string& clave, std::chrono::milliseconds limite,
                std::function<void()> trabajo) {
  auto& r = registro();
  auto p = std::make_shared<Pendiente>();
  {
    std::lock_guard<std::mutex> l(r.mutex);
    // Looking up and reserving clave under one lock keeps two callers from both starting a thread.
    auto [it, nuevo] = r.pendientes.try_emplace(clave, p);
    if (!nuevo) return false;
  }
  try {
    std::thread([p, clave, trabajo = std::move(trabajo)] {
      // An exception leaving the thread would end the program; work that throws still counts as
      // finished.
      try {
        trabajo();
      } catch (...) {
      }
      {
        std::lock_guard<std::mutex> l(p->mutex);
        p->hecho = true;
      }
      p->listo.notify_all();
      auto& reg = registro();
      std::lock_guard<std::mutex> l(reg.mutex);
      auto it = reg.pendientes.find(clave);
      if (it != reg.pendientes.end() && it->second == p) reg.pendientes.erase(it);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> l(r.mutex);
    // No thread exists to remove the entry, and leaving it would refuse this clave from then on.
    r.pendientes.erase(clave);
    return false;
  }
  std::unique_lock<std::mutex> l(p->mutex);
  // Testing hecho covers work finished before the wait and spurious wakeups. After a timeout the
  // thread runs on and its entry stays until it ends.
  return p->listo.wait_for(l, limite, [&] { return p->hecho; });
}

}  // namespace tresol::base::interno
