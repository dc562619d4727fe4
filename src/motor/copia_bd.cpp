// The database copy of a "bd" job.
#include "motor/copia_bd.h"

#include <time.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/db.h"
#include "base/rutas.h"
#include "base/texto_ruta.h"
#include "basesdatos/definiciones.h"
#include "basesdatos/interfaz.h"
#include "destinos/destino.h"
#include "motor/copia.h"
#include "motor/ficheros.h"
#include "motor/preparar.h"
#include "motor/retencion.h"

namespace tresol::motor {

namespace {

int64_t tam_fichero(const std::string& ruta) { return estado_o_fallar(ruta).st_size; }

// Removes a temporary of the run; a failure is of no consequence.
void quitar(const std::string& ruta) {
  // The path is still empty when the run stopped before the dump or its compressed form was made,
  // so copiar_bd can call this for both whatever happened.
  if (ruta.empty()) return;
  std::error_code ec;
  std::filesystem::remove(base::ruta_de(ruta), ec);
}

// The ends are trimmed because the count is empty when there is a single database, which would
// leave a blank after its name.
std::string texto_fase(const std::string& prefijo, const std::string& base, const std::string& cuenta) {
  std::string s = prefijo + base + " " + cuenta;
  const auto ini = s.find_first_not_of(" \t\r\n\f\v");
  if (ini == std::string::npos) return {};
  const auto fin = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(ini, fin - ini + 1);
}

// Whether a stored version already holds the name.
bool nombre_ocupado(const std::string& nombre) {
  // The lookup is by name alone, not by job, so a row of another job with the same name also
  // forces a suffix.
  return base::fila("SELECT id FROM volcados WHERE nombre_destino=? LIMIT 1", {nombre}).has_value();
}

}  // namespace

namespace {

// Weeks of an ISO year: 53 when it starts on a Thursday, or on a Wednesday in
// a leap year.
int semanas_iso(int64_t y) {
  // p(a) gives the weekday of 31 December of year a, with Sunday as 0. The year has 53 weeks when
  // it ends on a Thursday (4), or when the year before ended on a Wednesday (3). For 2020 the sum
  // is 2020 + 505 - 20 + 5 = 2510, and 2510 % 7 is 4, so 53.
  auto p = [](int64_t a) { return (a + a / 4 - a / 100 + a / 400) % 7; };
  return 52 + (p(y) == 4 || p(y - 1) == 3 ? 1 : 0);
}

}  // namespace

std::string fecha_local(double segundos, const char* formato) {
  // Rounds down rather than towards zero, so a fraction before 1970 stays in its own second: -0.5
  // becomes -1.
  const time_t s = static_cast<time_t>(std::floor(segundos));
  struct tm tm{};
  ::localtime_r(&s, &tm);
  // The ISO year and week (%G, %V) are worked out here: not every C library
  // knows them (the Windows one does not).
  int64_t anio = static_cast<int64_t>(tm.tm_year) + 1900;
  const int dia_semana = tm.tm_wday == 0 ? 7 : tm.tm_wday;  // Monday 1 .. Sunday 7
  // Days at either end of a year can belong to a week of its neighbour. Friday 1 January 2021
  // gives (0 + 1 - 5 + 10) / 7 = 0, so it becomes week 53 of 2020; Tuesday 31 December 2024 gives
  // 374 / 7 = 53, more than the 52 weeks of 2024, so it becomes week 1 of 2025.
  int semana = (tm.tm_yday + 1 - dia_semana + 10) / 7;
  if (semana < 1) {
    --anio;
    semana = semanas_iso(anio);
  } else if (semana > semanas_iso(anio)) {
    ++anio;
    semana = 1;
  }
  std::string f;
  for (const char* p = formato; *p; ++p) {
    if (p[0] == '%' && p[1] == 'G') {
      f += std::to_string(anio);
      ++p;
    } else if (p[0] == '%' && p[1] == 'V') {
      f += (semana < 10 ? "0" : "") + std::to_string(semana);
      ++p;
    } else if (p[0] == '%' && p[1] != '\0') {
      // Other specifiers are copied as a pair, so that "%%G" keeps its escaped percent sign and
      // its G is not taken for the ISO year.
      f += p[0];
      f += p[1];
      ++p;
    } else {
      f += *p;
    }
  }
  char buf[64];
  // strftime returns 0 when the text and its terminator do not fit in the 64 bytes, and the result
  // is then empty.
  const size_t n = std::strftime(buf, sizeof buf, f.c_str(), &tm);
  return std::string(buf, n);
}

std::string nombre_volcado(const std::string& carpeta, const std::string& base,
                           const std::string& sello, const std::string& ext, int n) {
  const std::string seguro = basesdatos::_seguro(base);
  // The safe name is both the folder and the start of the file name. With carpeta "c", safe name
  // "ventas", stamp "2024-05-01_020000", ext ".sql" and n = 2 the result is
  // "c/ventas/ventas_2024-05-01_020000-2.sql.xz".
  std::string r = carpeta + "/" + seguro + "/" + seguro + "_" + sello;
  if (n > 1) r += "-" + std::to_string(n);
  return r + ext + SUFIJO;
}

Resultado copiar_bd(Motor& motor, const base::FichaTrabajo& t, const base::FichaDestino& d,
                    Ejecucion& e) {
  const Json cfg = t.bd.is_object() ? t.bd : Json::object();
  const std::string carpeta = carpeta_base(t);
  {
    // The mutex is held only in short blocks, never during a dump, a compression or an upload, so
    // whoever reads the progress does not wait for them.
    std::lock_guard<std::mutex> g(e.mutex);
    e.prog.fase = "Conectando con el servidor de bases de datos";
  }
  std::vector<std::string> disponibles;
  for (const auto& b : basesdatos::listar_bases(cfg)) disponibles.push_back(b.nombre);
  const std::set<std::string> hay(disponibles.begin(), disponibles.end());

  std::vector<std::string> bases;
  const Json& elegidas = cfg.contains("bases") ? cfg["bases"] : Json();
  if (elegidas.is_array() && !elegidas.empty()) {
    for (const auto& v : elegidas) {
      // An entry that is not a string is compared by its JSON text, so the number 2024 matches a
      // database named "2024".
      const std::string b = v.is_string() ? v.get<std::string>() : v.dump();
      if (hay.count(b)) {
        bases.push_back(b);
      } else {
        std::lock_guard<std::mutex> g(e.mutex);
        e.incidencias.push_back({b, INCIDENCIA_ERROR, DETALLE_BASE_AUSENTE});
        // A chosen database that is absent counts as an error but not in revisados, which takes
        // only the ones left to copy.
        e.ej.errores += 1;
      }
    }
  } else {
    bases = disponibles;
  }
  if (bases.empty()) throw std::runtime_error(MENSAJE_SIN_BASES);

  const int64_t n = static_cast<int64_t>(bases.size());
  {
    std::lock_guard<std::mutex> g(e.mutex);
    e.prog.total = n;
    e.prog.contadores.revisados = n;
    e.ej.revisados = n;
  }
  const std::string ext = basesdatos::extension(cfg);
  auto conn = destinos::crear(d);
  const std::string tmpdir = base::texto_de(base::rutas().TEMPORAL);
  std::set<std::string> usados;  // names given in this run

  try {
    for (int64_t i = 1; i <= n; ++i) {
      const std::string& b = bases[static_cast<size_t>(i - 1)];
      if (motor.cancelar.puesto()) throw Cancelado();
      const std::string cuenta = n > 1 ? "(" + std::to_string(i) + " de " + std::to_string(n) + ")" : "";
      {
        std::lock_guard<std::mutex> g(e.mutex);
        e.prog.fase = texto_fase("Copiando la base de datos ", b, cuenta);
        e.prog.fichero = b;
      }
      std::string volcado, comprimido;
      bool cancelado = false;
      try {
        motor.entorno().segundo_plano(true);
        volcado = base::texto_de(basesdatos::volcar(cfg, b, &motor.cancelar));
        const int64_t tam = tam_fichero(volcado);
        {
          std::lock_guard<std::mutex> g(e.mutex);
          e.prog.fase = texto_fase("Comprimiendo ", b, cuenta);
          // The total grows with each dump, as a dump's size is unknown until it is written.
          e.prog.bytes_total += tam;
        }
        comprimido = comprimir_volcado(volcado, tam, tmpdir, &motor.cancelar);
        const int64_t tam_destino = tam_fichero(comprimido);
        // The stamp is taken after the dump and its compression, so it dates the moment before the
        // upload, not the start of the dump.
        const std::string sello = fecha_local(motor.entorno().reloj(), "%Y-%m-%d_%H%M%S");
        std::string nombre;
        for (int k = 1;; ++k) {
          nombre = nombre_volcado(carpeta, b, sello, ext, k);
          if (!usados.count(nombre) && !nombre_ocupado(nombre)) break;
        }
        // Noted before the upload: if that fails no row will hold the name, and a later database
        // of this run must still not take it.
        usados.insert(nombre);
        {
          std::lock_guard<std::mutex> g(e.mutex);
          e.prog.fase = texto_fase("Subiendo ", b, cuenta);
        }
        conn->subir(base::ruta_de(comprimido), nombre, motor.entorno().reloj());
        conn->asegurar();  // durable before its row names it
        const int64_t id = base::ejecutar(
            "INSERT INTO volcados(trabajo_id, base, nombre_destino, fecha, tam, tam_destino) "
            "VALUES(?,?,?,?,?,?)",
            {t.id, b, nombre, motor.entorno().reloj(), tam, tam_destino});
        {
          std::lock_guard<std::mutex> g(e.mutex);
          e.ej.copiados += 1;
          e.ej.bytes_origen += tam;
          e.ej.bytes_destino += tam_destino;
          e.prog.bytes_hechos += tam;
        }
        auto avisos = podar_volcados(t, b, *conn, motor.entorno().reloj(), id);
        // What the pruning reports is added to the incidents without raising errores, so it does
        // not by itself change the run's state.
        if (!avisos.empty()) {
          std::lock_guard<std::mutex> g(e.mutex);
          for (auto& a : avisos) e.incidencias.push_back(std::move(a));
        }
      } catch (const basesdatos::Cancelado&) {
        // Cancelling only sets a flag here, so that both temporaries are removed and the counters
        // published before Cancelado is raised below.
        cancelado = true;
      } catch (const Cancelado&) {
        cancelado = true;
      } catch (const std::exception& fallo) {
        // A failure stays with its own database: it is counted and the loop goes on with the next
        // one.
        imprimir_fallo("No se ha podido copiar la base de datos " + b, fallo);
        std::lock_guard<std::mutex> g(e.mutex);
        e.ej.errores += 1;
        e.incidencias.push_back({b, INCIDENCIA_ERROR, texto_de_error(fallo)});
      }
      quitar(volcado);
      quitar(comprimido);
      {
        std::lock_guard<std::mutex> g(e.mutex);
        e.prog.contadores = e.ej;
        e.prog.hechos = i;
      }
      // Raised outside the inner try, so it reaches the outer handler, which closes the
      // destination and passes it on.
      if (cancelado) throw Cancelado();
    }
  } catch (...) {
    // A failure to close is dropped so that the exception already under way is the one the caller
    // gets.
    try {
      conn->cerrar();
    } catch (const std::exception&) {
    }
    throw;
  }
  try {
    // A failure here does not change the outcome, since each version was made durable before its
    // row was written.
    conn->cerrar();
  } catch (const std::exception&) {
  }

  std::lock_guard<std::mutex> g(e.mutex);
  if (e.ej.errores == 0) return {"", ESTADO_OK};
  std::string detalle;
  // Only the first three incidents go into the message; they may include notes from the pruning.
  for (size_t k = 0; k < e.incidencias.size() && k < 3; ++k) {
    if (k) detalle += "; ";
    detalle += e.incidencias[k].ruta + ": " + e.incidencias[k].detalle;
  }
  // One copied database is enough for "avisos": 1 copied and 3 failed ends so here, while
  // resultado_copia would call the same counters an error.
  if (e.ej.copiados == 0) return {detalle, ESTADO_ERROR};
  return {std::to_string(e.ej.errores) + " bases de datos no se han podido copiar. " + detalle,
          ESTADO_AVISOS};
}

}  // namespace tresol::motor
