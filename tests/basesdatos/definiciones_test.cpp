#include "basesdatos/definiciones.h"

#include <filesystem>

#include "basesdatos/interfaz.h"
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
  _borrar((t / "no-existe").string());
  const auto f = pruebas::escribir(t / "f.cnf", "x");
  _borrar(f.string());
  EXPECT_FALSE(std::filesystem::exists(f));
  std::filesystem::create_directory(t / "carpeta");
  _borrar((t / "carpeta").string());
  EXPECT_TRUE(std::filesystem::is_directory(t / "carpeta"));
}

TEST(Interfaz, ExtensionYDescripcionSinDetectar) {
  EXPECT_EQ(extension(Json{{"motor", "sqlserver"}}), ".bak");
  EXPECT_EQ(extension(Json{{"motor", "mariadb"}}), ".sql");
  EXPECT_EQ(extension(Json{{"motor", "mysql"}}), ".sql");
  EXPECT_EQ(extension(Json{{"motor", "postgresql"}}), ".dump");
  EXPECT_EQ(extension(Json::object()), ".dump");

  const std::vector<std::pair<Json, std::string>> casos = {
      {Json{{"motor", "mysql"}}, "MySQL puerto 3306 · todas las bases de datos"},
      {Json{{"motor", "mariadb"}, {"puerto", 3307}, {"bases", {"ventas", "almacén"}}},
       "MariaDB puerto 3307 · ventas, almacén"},
      {Json{{"motor", "mysql"}, {"puerto", nullptr}, {"bases", Json::array()}},
       "MySQL puerto 3306 · todas las bases de datos"},
      {Json{{"motor", "sqlserver"}, {"servidor", ".\\SQLEXPRESS"}, {"puerto", 1433}, {"bases", {"erp"}}},
       "SQL Server .\\SQLEXPRESS · erp"},
      {Json::object(), "Base de datos puerto 3306 · todas las bases de datos"},
      {Json{{"motor", "oracle"}}, "Oracle puerto 3306 · todas las bases de datos"},
  };
  for (const auto& [cfg, texto] : casos) EXPECT_EQ(descripcion(cfg), texto) << cfg.dump();
}

}  // namespace
}  // namespace tresol::basesdatos
