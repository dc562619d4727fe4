/*
 * Asks a handler for the suggestions report and checks its status and its top-level keys.
 */
#include "server/sugerencias.h"

#include <gtest/gtest.h>

#include "comun/comun.h"

using namespace tresol;
using namespace tresol::server;

namespace {

TEST(RutaSugerencias, DevuelveElInformeCompleto) {
  pruebas::EntornoDatos datos;
  Manejador m(datos.rutas().STATIC);
  registrar_sugerencias(m);
  Peticion p;
  p.metodo = "GET";
  p.destino = "/api/sugerencias";
  p.cabeceras = {{"Host", "127.0.0.1:8795"}};
  const Respuesta r = m.atender(p);
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  const Json informe = Json::parse(r.cuerpo);
  std::vector<std::string> claves;
  // Collected in the report's own order, which the comparison also checks; the expected names are
  // not in alphabetical order.
  for (auto it = informe.begin(); it != informe.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"carpetas", "destino", "externos", "bases_datos"}));
}

}  // namespace
