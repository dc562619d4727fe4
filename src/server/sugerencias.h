#pragma once
// GET /api/sugerencias: what to protect, with which plan, and where.
#include "server/http.h"

namespace tresol::server {

void registrar_sugerencias(Manejador& m);

}  // namespace tresol::server
