/*
 * Starts restores in the background and lets callers follow them by key. recuperar checks the
 * request, creates the folder, registers a progress record and hands the work to lanzar, which
 * returns without waiting for it. The restore thread and the readers meet only in the map of
 * RECUPERACIONES, under its mutex. Callers poll recuperacion with the key, and a failed restore
 * shows up there, not as an exception.
 */
#include "server/recuperacion.h"

#include <openssl/rand.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/blancos.h"
#include "base/fichas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "server/api.h"
#include "server/errores.h"

namespace tresol::server {

namespace {

// The target folder, trimmed of every blank; "" when missing, empty or not a
// complete path (a relative one would land in the program's working folder).
std::string carpeta_de(const Json& d) {
  auto it = d.find("carpeta");
  if (it == d.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument("«carpeta» debe ser un texto.");
  std::string carpeta = base::recortar_blancos(it->get_ref<const std::string&>());
  if (!base::ruta_de(carpeta).is_absolute()) return {};
  return carpeta;
}

void crear_carpeta(const std::string& carpeta) {
  std::error_code ec;
  std::filesystem::create_directories(base::ruta_de(carpeta), ec);
  if (ec) throw base::error_so(ec, carpeta);
}

std::string clave_nueva() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("No se ha podido empezar la recuperación (sin fuente de azar).");
  // Each snprintf writes two digits and a null that the next call overwrites; the last null lands
  // at index 12, which the 13th char is for.
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return std::string(hex, 12);
}

// Adds a record under a fresh key; the reference stays valid for good.
std::pair<std::string, motor::ProgresoRecuperacion*> registrar(const std::string& fase, int64_t total,
                                                              const std::string& carpeta) {
  auto& r = RECUPERACIONES();
  std::string clave = clave_nueva();
  std::lock_guard<std::mutex> l(r.mutex);
  while (r.mapa.count(clave)) clave = clave_nueva();  // 48 random bits: a repeat is rare but cheap to avoid
  motor::ProgresoRecuperacion p;
  p.fase = fase;
  p.total = total;
  p.carpeta = carpeta;
  // Elements of a std::map keep their address when others are inserted, so this pointer can be
  // used after the lock is released.
  auto* registro = &r.mapa.emplace(clave, std::move(p)).first->second;
  return {clave, registro};
}

// Runs the restore on a detached thread; its failure ends in the record.
template <typename Tarea>
void lanzar(motor::ProgresoRecuperacion* progreso, Tarea tarea) {
  auto& r = RECUPERACIONES();
  {
    // Counted before the thread exists; otherwise a quick restore could lower the count before it
    // was raised.
    std::lock_guard<std::mutex> l(r.mutex);
    ++r.en_curso;
  }
  try {
    std::thread([progreso, tarea = std::move(tarea)] {
      auto& r = RECUPERACIONES();
      try {
        // Called without the lock, since the task receives the mutex to take for its own updates;
        // holding it here would block every reader for the whole restore.
        tarea(*progreso, r.mutex);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> l(r.mutex);
        progreso->fase = "Error";
        progreso->ultimo_error = e.what();
      }
      // The lock taken in the handler is already released here; the mutex is not recursive, so the
      // two must not overlap.
      std::lock_guard<std::mutex> l(r.mutex);
      --r.en_curso;
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the record says so rather than waiting for ever.
    std::lock_guard<std::mutex> l(r.mutex);
    // The thread that would have lowered the count never started, so it is undone here.
    --r.en_curso;
    progreso->fase = "Error";
    progreso->ultimo_error = "No se ha podido empezar la recuperación.";
  }
}

}  // namespace

Recuperaciones& RECUPERACIONES() {
  // A local static is initialised once even when several threads make the first call together.
  static auto* r = new Recuperaciones();
  return *r;
}

std::optional<motor::ProgresoRecuperacion> copia_recuperacion(const std::string& clave) {
  auto& r = RECUPERACIONES();
  std::lock_guard<std::mutex> l(r.mutex);
  auto it = r.mapa.find(clave);
  if (it == r.mapa.end()) return std::nullopt;
  return it->second;
}

Json recuperacion(const std::string& clave) {
  const auto p = copia_recuperacion(clave);
  return p ? p->a_json() : Json{{"fase", "Desconocida"}};
}

Json recuperar(const Json& d) {
  auto it = d.find("volcado_id");
  // A volcado_id that is missing or that verdadero rejects falls through to the whole-job restore
  // below.
  if (it != d.end() && verdadero(*it)) {
    const Json volcado = *it;
    const std::string carpeta = carpeta_de(d);
    if (carpeta.empty()) throw ErrorApi("Elige la carpeta donde dejar la copia de la base de datos.");
    crear_carpeta(carpeta);
    auto [clave, progreso] = registrar("Preparando", 1, carpeta);
    lanzar(progreso, [volcado, carpeta](motor::ProgresoRecuperacion& p, std::mutex& m) {
      // The id is converted on the restore thread, so an exception from it ends in the record,
      // after the key has been answered. volcado and carpeta are captured by copy because the
      // request may be gone by then.
      const int64_t vid = entero_requerido(Json{{"volcado_id", volcado}}, "volcado_id");
      motor::recuperar_volcado(vid, carpeta, p, m);
    });
    return Json{{"clave", clave}};
  }
  const int64_t tid = entero_cuerpo(d, "trabajo_id");
  const std::string carpeta = carpeta_de(d);
  // Both refusals come before crear_carpeta, so a refused request leaves no folder and no record
  // behind.
  if (!base::trabajo(tid)) throw ErrorApi("Esa copia no existe.");
  if (carpeta.empty()) throw ErrorApi("Elige la carpeta donde dejar los ficheros recuperados.");
  crear_carpeta(carpeta);
  auto [clave, progreso] = registrar("Leyendo el índice", 0, carpeta);
  lanzar(progreso, [tid, carpeta](motor::ProgresoRecuperacion& p, std::mutex& m) {
    motor::recuperar(tid, carpeta, p, m);
  });
  return Json{{"clave", clave}};
}

}  // namespace tresol::server
