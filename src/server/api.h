#pragma once
// The JSON API's route tables: every GET that reads and every POST that
// changes something or starts an action, apart from the routes of the
// start-up, the suggestions and the Google flow, which register themselves.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "server/http.h"

namespace tresol::server {

void registrar_api(Manejador& m);

// A query's whole number: absent is 0; otherwise an optional sign and decimal
// digits, blanks around them allowed. Anything else throws (answered as 500).
int64_t entero_consulta(const Consulta& q, const std::string& clave);

// A body's whole number: absent or false-like is 0, a number is cut toward
// zero, true is 1, a text must be a whole number (else std::invalid_argument,
// a 400); a list or an object throws std::logic_error (a 500).
int64_t entero_cuerpo(const Json& d, const std::string& clave);
// The same, but the key must be there and not null (else std::logic_error).
int64_t entero_requerido(const Json& d, const std::string& clave);

}  // namespace tresol::server
