// Pruning of old dump versions.
#include "motor/retencion.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "motor/copia_bd.h"

namespace tresol::motor {

Conservacion conservacion(const Json& bd) {
  Conservacion c;
  const Json nada;
  const Json& dias = bd.is_object() && bd.contains("conservar_dias") ? bd["conservar_dias"] : nada;
  const Json& semanas =
      bd.is_object() && bd.contains("conservar_semanas") ? bd["conservar_semanas"] : nada;
  c.dias = std::max<int64_t>(1, entero_o(dias, 7));
  // Null is tested here because 0 is a real choice, meaning no weekly versions; a negative count
  // becomes 0 too.
  c.semanas = semanas.is_null() ? 4 : std::max<int64_t>(0, entero(semanas));
  return c;
}

// One greedy pass: the first row to reach a free day or week takes it, so the result is right only
// with rows ordered newest first. `propia` competes for a place like the others and is spared only
// when it would be dropped.
std::vector<int64_t> versiones_sobrantes(const std::vector<base::Fila>& filas, const Conservacion& c,
                                         double ahora, std::optional<int64_t> propia) {
  const double d = static_cast<double>(c.dias);
  // With 7 days and 4 weeks the limit is 7 + 7 * 4 = 35 days of age.
  const double limite = d + 7.0 * static_cast<double>(c.semanas);
  std::set<std::string> dias, semanas;
  std::vector<int64_t> sobran;
  bool primera = true;
  for (const auto& f : filas) {
    const int64_t id = f.at("id").get<int64_t>();
    const double fecha = f.at("fecha").get<double>();
    const double edad = (ahora - fecha) / 86400.0;
    const std::string dia = fecha_local(fecha, "%Y-%m-%d");
    // The ISO year goes with the ISO week: 2024-12-30 gives "2025-01", the same week as
    // 2025-01-02.
    const std::string semana = fecha_local(fecha, "%G-%V");
    if (primera) {
      primera = false;
      // Kept at any age; taking its day makes older versions of that day surplus.
      dias.insert(dia);
    } else if (edad <= d && !dias.count(dia)) {
      dias.insert(dia);
    } else if (edad > d && edad <= limite && !semanas.count(semana) && !dias.count(dia)) {
      // A day cut by the age limit keeps one version: with 7 days, one aged 6.9 takes the day, and
      // one aged 7.1 from that same day is dropped without using up its week.
      semanas.insert(semana);
    } else if (propia && id == *propia) {
      // The version this run stored stays, whatever the clock says.
    } else {
      sobran.push_back(id);
    }
  }
  return sobran;
}

bool ya_no_existe(const std::string& mensaje) {
  if (mensaje.find("404") != std::string::npos) return true;
  std::string m = mensaje;
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return m.find("no existe") != std::string::npos || m.find("not found") != std::string::npos;
}

std::vector<Incidencia> podar_volcados(const base::FichaTrabajo& t, const std::string& base,
                                       destinos::Destino& conn, double ahora,
                                       std::optional<int64_t> propia) {
  const Conservacion c = conservacion(t.bd);
  // Of equal dates the row inserted later counts as the newer.
  const auto filas = base::filas(
      "SELECT * FROM volcados WHERE trabajo_id=? AND base=? ORDER BY fecha DESC, id DESC", {t.id, base});
  const auto sobran = versiones_sobrantes(filas, c, ahora, propia);

  // Objects a kept row names are never removed, even when a removed row
  // names the same one.
  std::set<std::string> guardados;
  const std::set<int64_t> quitar(sobran.begin(), sobran.end());
  for (const auto& f : filas)
    if (!quitar.count(f.at("id").get<int64_t>()))
      guardados.insert(f.at("nombre_destino").get<std::string>());

  std::vector<Incidencia> avisos;
  for (const auto& f : filas) {
    const int64_t id = f.at("id").get<int64_t>();
    if (!quitar.count(id)) continue;
    const std::string nombre = f.at("nombre_destino").get<std::string>();
    if (!guardados.count(nombre)) {
      try {
        // The object goes before its row: if the run stops in between, the next pruning finds the
        // object gone and still removes the row.
        conn.borrar(nombre);
      } catch (const std::exception& fallo) {
        const std::string texto = fallo.what();
        if (!ya_no_existe(texto)) {
          avisos.push_back({nombre, INCIDENCIA_ERROR, DETALLE_NO_PODADO + texto});
          // Skips the DELETE, so the row still names the object that remains.
          continue;
        }
      }
    }
    base::ejecutar("DELETE FROM volcados WHERE id=?", {id});
  }
  return avisos;
}

}  // namespace tresol::motor
