/*
 * Checks how destination objects are made from a type and its configuration, how one is described
 * in a line, and which object paths are accepted, with no server involved. The cases for secrets
 * register a maker under "ftp" that records its arguments in the fixture, so they call crear and
 * then inspect visto and id_visto. The registered maker and the key file outlive a single call, so
 * SetUp puts them in place and TearDown clears them for later tests.
 */
#include "destinos/destino.h"

#include <gtest/gtest.h>

#include "base/secretos.h"
#include "comun/comun.h"
#include "destinos/carpeta.h"
#include "destinos/conformidad.h"

namespace tresol::destinos {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::texto_del_error;

TEST(Crear, LasCarpetasLocalYDeRedSonLocal) {
  for (std::string tipo : {"local", "red"}) {
    auto d = crear(tipo, Json{{"ruta", " /srv/copias "}});
    auto* l = dynamic_cast<Local*>(d.get());
    ASSERT_NE(l, nullptr) << tipo;
    EXPECT_EQ(l->raiz(), "/srv/copias");
  }
}

TEST(Crear, RechazosConSuMensaje) {
  EXPECT_EQ(texto_del_error([] { crear("nube", Json::object()); }), "Tipo de destino desconocido: nube");
  EXPECT_EQ(texto_del_error([] { crear("", Json::object()); }), "Tipo de destino desconocido: ");
  // Type names are matched with their letter case, so a usable ruta does not help here.
  EXPECT_EQ(texto_del_error([] { crear("LOCAL", Json{{"ruta", "/x"}}); }),
            "Tipo de destino desconocido: LOCAL");
  for (const Json& config : {Json(), Json::object(), Json::array()}) {
    EXPECT_EQ(texto_del_error([&] { crear("local", config); }), "Falta la carpeta de destino.");
  }
  base::FichaDestino sin_config;
  sin_config.tipo = "red";
  EXPECT_EQ(texto_del_error([&] { crear(sin_config); }), "Falta la carpeta de destino.");
}

// A kind that keeps what the factory gave it.
struct Espia : Destino {
  Json config;
  std::optional<int64_t> id;
  std::string probar() override { return "ok"; }
  void cerrar() override {}
  void _subir(const std::filesystem::path&, const std::string&, std::optional<double>) override {}
  void _descargar(const std::string&, const std::filesystem::path&) override {}
  void _borrar(const std::string&) override {}
};

class CrearSecretos : public ::testing::Test {
 protected:
  CarpetaTemporal tmp;
  Json visto;
  // Starts at a value no case expects, so a maker that was never called cannot pass the check.
  std::optional<int64_t> id_visto = -1;

  void SetUp() override {
    base::usar_fichero_clave(tmp / "clave");
    registrar("ftp", [this](const Json& c, std::optional<int64_t> id) {
      visto = c;
      id_visto = id;
      return std::make_unique<Espia>();
    });
  }
  void TearDown() override {
    // The registered lambda holds this fixture's address, so it must go before the fixture is
    // destroyed.
    registrar("ftp", {});
    base::usar_fichero_clave(std::nullopt);
  }
};

TEST_F(CrearSecretos, SeRevelanEnLaCopiaDelObjetoYSoloAlli) {
  // A secret protected with another key cannot be revealed here.
#ifdef _WIN32
  // The user's own DPAPI key cannot be swapped: a blob it refuses stands for one.
  const std::string ajeno = "dpapi:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
#else
  // Encrypts under a second key, then returns to the first, which the record's own secret and the
  // later crear both need.
  base::usar_fichero_clave(tmp / "otra-clave");
  const std::string ajeno = base::cifrar("de otro equipo");
  base::usar_fichero_clave(tmp / "clave");
#endif

  base::FichaDestino ficha;
  ficha.id = 7;
  ficha.tipo = "ftp";
  ficha.config = Json{{"servidor", "ftp.example"}, {"clave", base::cifrar("contraseña €")},
                      {"cadena", ""},              {"client_secret", ajeno},
                      {"refresh_token", nullptr}};
  const base::FichaDestino antes = ficha;

  crear(ficha);
  EXPECT_EQ(ficha, antes);  // the caller's record keeps its protected texts
  // Only the maker's copy changes: clave is revealed, the text under the other key becomes empty
  // instead of making crear fail, and null stays null.
  EXPECT_EQ(visto, (Json{{"servidor", "ftp.example"}, {"clave", "contraseña €"}, {"cadena", ""},
                         {"client_secret", ""}, {"refresh_token", nullptr}}));
  EXPECT_EQ(id_visto, 7);

  // A record not saved yet has no id; a bare configuration neither.
  ficha.id = 0;
  crear(ficha);
  EXPECT_EQ(id_visto, std::nullopt);
  // The call before left nullopt, so another value is set to prove that the next crear really
  // reaches the maker.
  id_visto = 3;
  crear("ftp", Json{{"servidor", "x"}});
  EXPECT_EQ(id_visto, std::nullopt);
  EXPECT_EQ(visto, (Json{{"servidor", "x"}}));
}

TEST(Descripcion, UnaLineaPorTipo) {
  struct Caso {
    std::string tipo;
    Json config;
    std::string texto;
  };
  // Here ruta keeps its spaces, the outer slashes of carpeta collapse ("/copias/pc/" ends as
  // "/copias/pc", "//" as "/"), the FTP port is left out, and an empty or absent cuenta gives SAS.
  // For gdrive an absent carpeta becomes Tresol while an empty one stays empty. An unknown type
  // gives empty text, where crear throws.
  const Caso casos[] = {
      {"local", Json{{"ruta", " E:\\Copias "}}, " E:\\Copias "},
      {"red", Json(), ""},
      {"ftp", Json{{"tls", true}, {"usuario", "ana"}, {"servidor", "nas"}, {"carpeta", "/copias/pc/"}},
       "ftps://ana@nas/copias/pc"},
      {"ftp", Json{{"servidor", "nas"}, {"puerto", 2121}}, "ftp://@nas/"},
      {"ftp", Json{{"tls", false}, {"usuario", "u"}, {"servidor", "s"}, {"carpeta", "//"}}, "ftp://u@s/"},
      {"azure", Json{{"contenedor", "copias"}}, "Azure · SAS / copias"},
      {"azure", Json{{"cuenta", ""}}, "Azure · SAS / "},
      {"azure", Json{{"cuenta", "miCuenta"}, {"contenedor", "c"}}, "Azure · miCuenta / c"},
      {"gdrive", Json::object(), "Google Drive · sin autorizar / Tresol"},
      {"gdrive", Json{{"cuenta_email", "ana@example.com"}, {"carpeta", ""}},
       "Google Drive · ana@example.com / "},
      {"otro", Json{{"ruta", "/x"}}, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(descripcion(c.tipo, c.config), c.texto) << c.config.dump();
  base::FichaDestino ficha;
  ficha.tipo = "red";
  ficha.config = Json{{"ruta", "/mnt/nas"}, {"clave", "no se lee"}};
  EXPECT_EQ(descripcion(ficha), "/mnt/nas");
}

TEST(Rutas, PartesValidasYMensajeDeLasRechazadas) {
  // Empty parts vanish, so "/a//b/" gives a and b. Dots are refused only as a whole part "." or
  // "..", so "..." and "a..b" pass, and a backslash does not split: "a\..\b" is one part.
  const std::pair<std::string, std::vector<std::string>> validas[] = {
      {"a", {"a"}},
      {"Equipo/C/Datos/notas.txt.xz", {"Equipo", "C", "Datos", "notas.txt.xz"}},
      {"/a//b/", {"a", "b"}},
      {"...", {"..."}},
      {"a..b/.x", {"a..b", ".x"}},
      {"a\\..\\b", {"a\\..\\b"}},
  };
  for (const auto& [rel, partes] : validas) EXPECT_EQ(partes_ruta(rel), partes) << rel;
  EXPECT_EQ(texto_del_error([] { comprobar_ruta("a/../b"); }), "La ruta \"a/../b\" no es válida en el destino.");
  // The length 3 keeps the zero byte in the text; it and the newline each show as "?" in the
  // message.
  EXPECT_EQ(texto_del_error([] { comprobar_ruta(std::string("a\0\n", 3)); }),
            "La ruta \"a??\" no es válida en el destino.");
  EXPECT_EQ(texto_del_error([] { comprobar_ruta("//"); }), "La ruta \"//\" no es válida en el destino.");
}

}  // namespace
}  // namespace tresol::destinos
