/*
 * Serves the settings with the mail password blanked, writes accepted keys back in one
 * transaction, and runs the start-up step that notices a version change. guardar_ajustes ends in
 * ajustes_publicos, so a write answers with the same view as a read. The news step has two halves
 * that meet in the settings store: _version_nueva saves the pending news first and, when the local
 * file gave no notes, sends pedir to the background to fill them in. pedir therefore reads the
 * store again and checks the version before it writes.
 */
#include "server/ajustes.h"

#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "base/ajustes.h"
#include "base/db.h"
#include "base/rutas.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "server/errores.h"
#include "servicios/actualizar.h"
#include "servicios/notificar.h"

namespace fs = std::filesystem;

namespace tresol::server {

namespace {

const char* const CLAVE_SMTP = "smtp_clave";

}  // namespace

// ---------------------------------------------------------------------------
// Settings

Json ajustes_publicos() {
  Json aj = base::ajustes();
  // Taken before the next line blanks the value; afterwards it would come out as not stored.
  const bool guardada = aj.contains(CLAVE_SMTP) && verdadero(aj[CLAVE_SMTP]);
  aj[CLAVE_SMTP] = "";
  aj["smtp_clave_guardada"] = guardada;
  aj["inicio_windows"] = _inicio_windows();
  return aj;
}

Json guardar_ajustes(const Json& d) {
  const Json& defectos = base::AJUSTES_POR_DEFECTO();
  std::vector<std::pair<std::string, Json>> pares;
  // A body that is not an object leaves `pares` empty, so nothing changes and the current settings
  // come back.
  if (d.is_object()) {
    for (const auto& [clave, valor] : d.items()) {
      if (!defectos.contains(clave)) continue;
      if (clave == CLAVE_SMTP) {
        // Left empty, the stored password stays.
        if (!verdadero(valor)) continue;
        // Reached only by set values: null or false has already been skipped as "keep", while a
        // number such as 5 is refused here.
        if (!valor.is_string()) throw ErrorApi("La contraseña del correo tiene que ser un texto.");
        pares.emplace_back(clave, base::cifrar(valor.get<std::string>()));
      } else {
        pares.emplace_back(clave, valor);
      }
    }
  }
  base::Transaccion t;
  for (const auto& [clave, valor] : pares) base::guardar_ajuste(clave, valor);
  t.confirmar();
  return ajustes_publicos();
}

// ---------------------------------------------------------------------------
// News of a new version

namespace {

const char* const VERSION_CONOCIDA = "version_conocida";
const char* const NOVEDADES_PENDIENTES = "novedades_pendientes";

// The notes of the news file when it names `actual`; the file is removed once
// read. A file that cannot be read or is not JSON stays, and gives no notes.
std::string notas_del_fichero(const fs::path& fichero, const std::string& actual) {
  std::ifstream f(fichero, std::ios::binary);
  if (!f) return "";
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return "";
  // Closed before the removal below, because Windows does not normally let a file be removed while
  // this stream holds it open.
  f.close();
  const Json datos = json_leer(texto);
  if (datos.is_discarded()) return "";
  // Must come before value(), which throws its own type error on anything but an object. The file
  // stays on disk in this case.
  if (!datos.is_object()) throw std::runtime_error("El fichero " + base::texto_de(fichero) + " no tiene la forma de unas novedades.");
  std::string notas;
  // Notes for another version are dropped, yet the file is still removed below.
  if (datos.value("version", Json()) == Json(actual)) {
    const Json n = datos.value("notas", Json(""));
    if (n.is_string()) notas = n.get<std::string>();
  }
  // With an error code a failed removal does not throw, and the notes already read are still
  // returned.
  std::error_code ec;
  fs::remove(fichero, ec);
  return notas;
}

}  // namespace

EntornoNovedades entorno_novedades() {
  EntornoNovedades e;
  e.comprobar = [] { return servicios::actualizar::comprobacion_json(servicios::actualizar::comprobar(true)); };
  // Nobody can catch what a detached thread throws, and an escaping exception would end the
  // process, so a task has to handle its own, as pedir does.
  e.en_segundo_plano = [](std::function<void()> tarea) { std::thread(std::move(tarea)).detach(); };
  return e;
}

void _version_nueva() { _version_nueva(entorno_novedades()); }

void _version_nueva(const EntornoNovedades& entorno) {
  const Json aj = base::ajustes();
  const std::string actual = base::version();
  const Json conocida = aj.value(VERSION_CONOCIDA, Json());
  if (conocida == Json(actual)) return;
  // Written before the steps that can fail: if the news file throws, the next start finds the
  // versions equal and returns above instead of failing again.
  base::guardar_ajuste(VERSION_CONOCIDA, actual);
  // A fresh installation gets its welcome, not news.
  if (!verdadero(conocida) && !verdadero(aj.value("bienvenida_vista", Json()))) return;

  const std::string notas = notas_del_fichero(base::rutas().DATOS / "novedades.json", actual);
  // Has to be stored before the background task starts, since pedir fills in notes only where it
  // finds this version pending.
  base::guardar_ajuste(NOVEDADES_PENDIENTES,
                       Json{{"version", actual}, {"de", verdadero(conocida) ? conocida : Json("")}, {"notas", notas}});
  if (notas.empty()) {
    // Copied so that the task owns it: `entorno` may be the temporary of the overload without
    // arguments, gone before the thread runs.
    auto comprobar = entorno.comprobar;
    entorno.en_segundo_plano([actual, comprobar] { pedir(actual, comprobar); });
  }
  servicios::avisar("Tresol se ha actualizado", "Ya tienes la versión " + actual + ".", "ok", true);
}

void pedir(const std::string& actual, const std::function<Json()>& comprobar) {
  try {
    const Json publicada = comprobar();
    // Read after the feed has answered, so that changes made to the pending news during the wait
    // are seen.
    Json pendientes = base::ajuste(NOVEDADES_PENDIENTES);
    if (!pendientes.is_object()) pendientes = Json::object();
    // With `actual` "2.0" and a feed whose "ultima" is "2.1", nothing is stored, as those notes
    // describe another version. Notes already present are not overwritten.
    if (publicada.value("ultima", Json()) == Json(actual) && pendientes.value("version", Json()) == Json(actual) &&
        !verdadero(pendientes.value("notas", Json()))) {
      const Json notas = publicada.value("notas", Json(""));
      pendientes["notas"] = notas.is_null() ? Json("") : notas;
      base::guardar_ajuste(NOVEDADES_PENDIENTES, pendientes);
    }
  } catch (...) {
    // Without the feed the news simply keep no notes.
  }
}

}  // namespace tresol::server
