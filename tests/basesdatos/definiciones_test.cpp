/*
 * Pins down two small helpers: the one that turns a database name into a usable file name, with
 * "base" when nothing is left, and the one that deletes a file by path.
 */
#include "basesdatos/definiciones.h"

#include <filesystem>

#include "comun/comun.h"

namespace tresol::basesdatos {
namespace {

TEST(Seguro, NombresDeFicheroValidosEnWindows) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"ventas/2024:q1", "ventas_2024_q1"},
      {"a<b>c\"d\\e|f?g*h", "a_b_c_d_e_f_g_h"},
      {" . .", "base"},
      {"", "base"},
      {". mi base.de datos .", "mi base.de datos"},
      {"\ttab\x1f", "_tab_"},
      {"añoß", "añoß"},
  };
  for (const auto& [nombre, seguro] : casos) EXPECT_EQ(_seguro(nombre), seguro) << nombre;
}

TEST(Borrar, IgnoraLoQueNoExisteYNuncaBorraCarpetas) {
  pruebas::CarpetaTemporal t;
  // The call stands bare, so a missing path that threw an exception would fail the test.
  _borrar((t / "no-existe").string());
  const auto f = pruebas::escribir(t / "f.cnf", "x");
  _borrar(f.string());
  EXPECT_FALSE(std::filesystem::exists(f));
  std::filesystem::create_directory(t / "carpeta");
  _borrar((t / "carpeta").string());
  EXPECT_TRUE(std::filesystem::is_directory(t / "carpeta"));
}

}  // namespace
}  // namespace tresol::basesdatos
