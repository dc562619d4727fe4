// The life of one run: its row, its live progress, the destination check,
// the body, the stored outcome and incidents, the notice and the retry of
// files in use.
#include "motor/ejecucion.h"

#include <algorithm>
#include <stdexcept>

#include "base/ajustes.h"
#include "base/db.h"
#include "destinos/destino.h"
#include "motor/copia.h"
#include "motor/copia_bd.h"
#include "motor/motor.h"
#include "servicios/notificar.h"

namespace tresol::motor {

std::string cortar_caracteres(const std::string& texto, size_t maximo) {
  size_t caracteres = 0;
  for (size_t i = 0; i < texto.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(texto[i]) & 0xC0) != 0x80) {
      if (caracteres == maximo) return texto.substr(0, i);
      ++caracteres;
    }
  }
  return texto;
}

std::vector<std::string> rutas_en_uso(const std::vector<Incidencia>& incidencias) {
  std::vector<std::string> r;
  for (const auto& i : incidencias)
    if (i.tipo == INCIDENCIA_BLOQUEADO || i.tipo == INCIDENCIA_CAMBIANDO) r.push_back(i.ruta);
  return r;
}

Resultado cuerpo_por_tipo(Motor& motor, const base::FichaTrabajo& t, const base::FichaDestino& d,
                          Ejecucion& e, const Solo& solo) {
  if (t.tipo == "bd") return copiar_bd(motor, t, d, e);
  return copiar(motor, t, d, e, solo);
}

Resultado Motor::comprobar_y_copiar(const base::FichaTrabajo& t,
                                    const std::optional<base::FichaDestino>& d, Ejecucion& e,
                                    const Solo& solo) {
  if (!d) throw std::runtime_error("Esta copia no tiene destino. Edítala y elige uno.");
  {
    std::lock_guard<std::mutex> g(e.mutex);
    e.prog.fase = "Conectando con el destino";
  }
  auto objeto = destinos::crear(*d);
  if ((d->tipo == "local" || d->tipo == "red") && !objeto->disponible())
    throw std::runtime_error("El destino no está disponible (" + destinos::descripcion(*d) +
                             "). ¿Está conectado el disco?");
  // Every kind is tested before any file is read: a server that is down, a
  // refused login or key ends the run at once (and Azure creates a missing
  // container here, as nothing else does).
  objeto->probar();
  objeto->cerrar();
  return cuerpo_(*this, t, *d, e, solo);
}

std::optional<FichaEjecucion> Motor::ejecutar(int64_t tid, const std::string& motivo,
                                              const Solo& solo) {
  auto t = base::trabajo(tid);
  if (!t) return std::nullopt;
  std::optional<base::FichaDestino> d;
  if (t->destino_id && *t->destino_id != 0) d = base::destino(*t->destino_id);

  int64_t id = 0;
  try {
    id = base::ejecutar("INSERT INTO ejecuciones(trabajo_id, inicio, motivo) VALUES(?,?,?)",
                        {tid, entorno_.reloj(), motivo});
  } catch (const std::exception& fallo) {
    // No row will ever tell of this run (a full disk, say): the user must
    // still learn it.
    servicios::avisar(t->nombre + ": error",
                      "No se ha podido empezar la copia «" + t->nombre + "»: " + texto_de_error(fallo), "error");
    throw;
  }
  auto e = std::make_shared<Ejecucion>();
  e->prog.trabajo_id = tid;
  e->prog.nombre = t->nombre;
  e->prog.ejecucion_id = id;
  e->prog.inicio = entorno_.reloj();
  e->prog.motivo = motivo;
  {
    std::lock_guard<std::mutex> g(mutex);
    actual_ = e;
  }

  Resultado r;
  try {
    r = comprobar_y_copiar(*t, d, *e, solo);
  } catch (const Cancelado&) {
    r = {"Copia cancelada.", ESTADO_CANCELADA};
  } catch (const std::exception& fallo) {
    imprimir_fallo("Fallo en la copia " + t->nombre, fallo);
    r = {texto_de_error(fallo), ESTADO_ERROR};
  }

  // The body has returned and its workers have ended.
  std::vector<Incidencia> incidencias;
  ContadoresEjecucion c;
  {
    std::lock_guard<std::mutex> g(e->mutex);
    incidencias = e->incidencias;
    c = e->ej;
  }
  const size_t guardadas = std::min<size_t>(incidencias.size(), MAX_INCIDENCIAS);
  for (size_t i = 0; i < guardadas; ++i)
    base::ejecutar("INSERT INTO incidencias(ejecucion_id, ruta, tipo, detalle) VALUES(?,?,?,?)",
                   {id, incidencias[i].ruta, incidencias[i].tipo,
                    cortar_caracteres(incidencias[i].detalle, MAX_DETALLE)});
  base::ejecutar(
      "UPDATE ejecuciones SET fin=?, estado=?, mensaje=?, revisados=?, copiados=?, omitidos=?, "
      "bloqueados=?, errores=?, borrados=?, bytes_origen=?, bytes_destino=? WHERE id=?",
      {entorno_.reloj(), r.estado, r.mensaje, c.revisados, c.copiados, c.omitidos, c.bloqueados,
       c.errores, c.borrados, c.bytes_origen, c.bytes_destino, id});
  auto fila = base::fila("SELECT * FROM ejecuciones WHERE id=?", {id});
  if (!fila) {
    // The job was deleted meanwhile, and its runs with it: the incidents just
    // stored belong to no run, and there is nothing to announce or to retry.
    base::ejecutar("DELETE FROM incidencias WHERE ejecucion_id=?", {id});
    return std::nullopt;
  }
  FichaEjecucion final = FichaEjecucion::desde_fila(*fila);

  if (motivo == MOTIVO_TIEMPO_REAL && r.estado == ESTADO_OK && c.copiados == 0) {
    // A real-time pass that copied nothing leaves no trace, incidents included.
    base::Transaccion tx;
    base::ejecutar("DELETE FROM incidencias WHERE ejecucion_id=?", {id});
    base::ejecutar("DELETE FROM ejecuciones WHERE id=?", {id});
    tx.confirmar();
  } else {
    // A failed notice must not cost the retry of the files in use.
    try {
      entorno_.fin_de_copia(*t, final);
    } catch (const std::exception& fallo) {
      imprimir_fallo("No se ha podido avisar del final de la copia " + t->nombre, fallo);
    }
  }

  if (c.bloqueados > 0 && r.estado != ESTADO_CANCELADA)
    reintentar_bloqueados(tid, rutas_en_uso(incidencias));
  return final;
}

void Motor::reintentar_bloqueados(int64_t tid, const std::vector<std::string>& rutas) {
  const int64_t maximo = entero_o(base::ajuste("reintentos_bloqueados"), 3);
  int64_t& n = reintentos_[tid];
  if (n >= maximo || rutas.empty()) {
    n = 0;
    return;
  }
  n += 1;
  lanzar("reintento", [this, tid, rutas] {
    if (parar.esperar(entorno_.espera_reintento)) return;
    encolar(tid, MOTIVO_REINTENTO, rutas);
  });
}

int64_t Motor::reintentos(int64_t tid) const {
  auto it = reintentos_.find(tid);
  return it == reintentos_.end() ? 0 : it->second;
}

}  // namespace tresol::motor
