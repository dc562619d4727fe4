#pragma once
// The forms of the interface: a destination saved or tried, a job saved, a
// database server's databases listed for the job form.
//
// Rules every form keeps:
//   - a value counts only when it is set (present and not null, false, 0, "",
//     [] or {}); a default replaces a value that is not set;
//   - typed texts are trimmed at both ends before they are tested or stored;
//   - the whole form is checked before the first write, so a refused save
//     leaves the store as it was;
//   - a secret typed into a form is stored only protected, and a secret field
//     left empty keeps the stored one. A test reuses a stored secret only
//     while the form still names the same server and user it was saved for,
//     so an edited form cannot send a saved password somewhere else.
// Everything runs on the request's thread with its own store connection.
#include <optional>

#include "base/fichas.h"
#include "base/json.h"
#include "server/http.h"

namespace tresol::server {

// Stores a new or changed destination; answers its public shape.
Json guardar_destino(const Json& d);
// Tries the stored destination (id only) or the one the form describes;
// answers {"ok": true, "mensaje": what the destination reported}. A failing
// test raises; the destination object is closed in every case.
Json probar_destino(const Json& d);

// Stores a new or changed job; answers its public shape. A change of
// destination, destination folder or compression forgets the job's file
// index in the same transaction as the update.
Json guardar_trabajo(const Json& d);
// The database-copy configuration of a job form (ten keys), `anterior` being
// the stored job that is edited.
Json _config_bd(const Json& d, const std::optional<base::FichaTrabajo>& anterior);
// {"bases": [{"nombre", "mb"}, ...]} of the form's database server.
Json probar_bd(const Json& d);

// POST trabajos/guardar, destinos/guardar, destinos/probar, bd/probar and
// recuperar; GET recuperacion.
void registrar_formularios(Manejador& m);

}  // namespace tresol::server
