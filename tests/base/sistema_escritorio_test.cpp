/*
 * Checks the parts of the desktop functions that depend on their arguments alone: the choice and
 * trimming of the computer name, and which addresses may be opened.
 */
#include "base/sistema.h"
#include "comun/comun.h"

using namespace tresol::base;

TEST(NombreEquipo, VariableOHostOEquipoCortadoA60) {
  struct Caso {
    std::string variable, host, esperado;
  };
  const Caso casos[] = {
      {"PC-ANA", "portatil", "PC-ANA"},
      {"", "portatil", "portatil"},
      {"", "", "equipo"},
      {std::string(70, 'a'), "", std::string(60, 'a')},
      {"", std::string(70, 'b'), std::string(60, 'b')},
  };
  for (const auto& c : casos) EXPECT_EQ(nombre_equipo_de(c.variable, c.host), c.esperado);
  // Each ñ takes two bytes in UTF-8, so 140 bytes must come down to 120; cutting at 60 bytes would
  // leave 30 letters.
  std::string enes, sesenta;
  for (int i = 0; i < 70; ++i) enes += "ñ";
  for (int i = 0; i < 60; ++i) sesenta += "ñ";
  EXPECT_EQ(nombre_equipo_de(enes, ""), sesenta);  // characters, not bytes
}

TEST(AbrirUrl, SoloDireccionesWebYDeCorreo) {
  for (const char* si : {"https://x.es", "HTTP://x.es", "mailto:ana@example.com", "Https://"})
    EXPECT_TRUE(direccion_admitida(si)) << si;
  for (const char* no : {"", " https://x.es", "ftp://x.es", "file:///etc/passwd", "/etc/passwd",
                         "C:\\x", "javascript:alert(1)", "-https://x", "mailto", "https:/x"})
    EXPECT_FALSE(direccion_admitida(no)) << no;
}
