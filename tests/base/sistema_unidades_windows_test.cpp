/*
 * Checks the Windows drive list and the matching of a path to its drive letter. The first tests
 * hand unidades_con a set of fake system calls built by de_mentira from a map of made-up drives,
 * so kinds, labels, serials and sizes are known exactly. The later ones ask the real system, where
 * drive C must exist, and check the form of the answers and their agreement with each other.
 */
#include <windows.h>

#include <map>
#include <set>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/wine.h"

namespace fs = std::filesystem;
using namespace tresol::base;
using tresol::pruebas::CarpetaTemporal;

namespace {

// A made-up drive as the kernel's calls would describe it.
struct Disco {
  // The drive type code Windows reports: 2 is removable, 3 fixed, 4 network, 5 optical and 6 a RAM
  // disk.
  unsigned tipo;
  bool legible;
  std::wstring etiqueta;
  uint32_t serie;
  // When false, the space call fails but the drive can still be listed; a drive with legible false
  // is dropped.
  bool con_espacio;
};

// Each function captures its own copy of the map or variable, so the result stays valid after the
// arguments are gone, as with the temporary map of an empty system.
LlamadasUnidades de_mentira(const std::map<wchar_t, Disco>& discos, std::optional<std::wstring> sistema) {
  LlamadasUnidades ll;
  ll.mascara = [discos] {
    uint32_t m = 0;
    // Bit 0 is A, as in GetLogicalDrives: C sets bit 2, which is 4.
    for (const auto& [letra, d] : discos) m |= uint32_t{1} << (letra - L'A');
    return m;
  };
  // at() throws for a letter outside the map, so asking about a drive the mask does not show fails
  // the test.
  ll.tipo = [discos](const std::wstring& raiz) { return discos.at(raiz[0]).tipo; };
  ll.volumen = [discos](const std::wstring& raiz, std::wstring& etiqueta, uint32_t& serie) {
    const Disco& d = discos.at(raiz[0]);
    if (!d.legible) return false;
    etiqueta = d.etiqueta;
    serie = d.serie;
    return true;
  };
  ll.espacio = [discos](const std::wstring& raiz, uint64_t& total, uint64_t& libre) {
    if (!discos.at(raiz[0]).con_espacio) return false;
    // The total depends on the letter, so sizes swapped between drives would show: C has code 67
    // and gives 1067.
    total = 1000 + static_cast<uint64_t>(raiz[0]);
    libre = 10;
    return true;
  };
  ll.unidad_sistema = [sistema] { return sistema; };
  return ll;
}

uint32_t letras_presentes() { return static_cast<uint32_t>(GetLogicalDrives()); }

}  // namespace

TEST(UnidadesWindows, SeListanLasLegiblesDeTipoConocidoEnOrden) {
  const std::map<wchar_t, Disco> discos = {
      {L'A', {5, true, L"DVD", 1, true}},          // optical: never listed
      {L'C', {3, true, L"Sistema", 255, true}},
      {L'D', {2, true, L"", 0xFFFFFFFFu, true}},
      {L'F', {2, false, L"", 7, true}},            // card reader without a card
      {L'N', {4, true, L"Copias ñ", 0x1A2B3C, false}},  // free space unreadable
      {L'R', {6, true, L"RAM", 16, true}},
      {L'X', {1, true, L"", 1, true}},             // no root
      {L'Y', {9, true, L"", 1, true}},             // a code of no known kind
      {L'Z', {0, true, L"", 1, true}},
  };
  const auto lista = unidades_con(de_mentira(discos, std::nullopt));
  struct Esperada {
    const char *letra, *ruta, *tipo, *etiqueta, *serie;
    uint64_t total, libre;
    bool sistema;
  };
  // Four of the nine drives remain. N stays with zero sizes because its volume can be read even
  // though its space cannot, while F is dropped because its volume cannot be read. Serials are
  // padded to eight digits: 0x1A2B3C becomes 001A2B3C.
  const Esperada esperadas[] = {
      {"C", "C:\\", "local", "Sistema", "000000FF", 1000 + 'C', 10, true},
      {"D", "D:\\", "extraible", "", "FFFFFFFF", 1000 + 'D', 10, false},
      {"N", "N:\\", "red", "Copias ñ", "001A2B3C", 0, 0, false},
      {"R", "R:\\", "ram", "RAM", "00000010", 1000 + 'R', 10, false},
  };
  ASSERT_EQ(lista.size(), std::size(esperadas));
  for (std::size_t i = 0; i < lista.size(); ++i) {
    const auto& u = lista[i];
    const auto& e = esperadas[i];
    SCOPED_TRACE(e.letra);
    EXPECT_EQ(u.letra, e.letra);
    EXPECT_EQ(u.ruta, e.ruta);
    EXPECT_EQ(u.tipo, e.tipo);
    EXPECT_EQ(u.etiqueta, e.etiqueta);
    EXPECT_EQ(u.serie, e.serie);
    EXPECT_EQ(u.total, e.total);
    EXPECT_EQ(u.libre, e.libre);
    EXPECT_EQ(u.sistema, e.sistema);
  }
  EXPECT_EQ(tresol::json_texto(a_json(lista[0])),
            R"({"letra":"C","ruta":"C:\\","tipo":"local","etiqueta":"Sistema","serie":"000000FF","total":1067,"libre":10,"sistema":true})");
}

TEST(UnidadesWindows, LaDelSistemaEsLaQueDiceSystemDrive) {
  const std::map<wchar_t, Disco> discos = {{L'C', {3, true, L"", 1, true}}, {L'D', {3, true, L"", 2, true}}};
  // Without the variable, C is taken as the system drive, but an empty value marks none. The
  // letter's case does not matter: d: marks D.
  const struct {
    std::optional<std::wstring> variable;
    std::set<std::string> marcadas;
  } casos[] = {{std::nullopt, {"C"}}, {L"d:", {"D"}}, {L"C:", {"C"}}, {L"", {}}};
  for (const auto& c : casos) {
    std::set<std::string> marcadas;
    for (const auto& u : unidades_con(de_mentira(discos, c.variable)))
      if (u.sistema) marcadas.insert(u.letra);
    EXPECT_EQ(marcadas, c.marcadas) << (c.variable ? estrecho(*c.variable) : "(sin variable)");
  }
  EXPECT_TRUE(unidades_con(de_mentira({}, std::nullopt)).empty());
}

TEST(UnidadesWindows, EnEsteSistemaEstaLaC) {
  const auto lista = unidades();
  ASSERT_FALSE(lista.empty());
  const std::set<std::string> tipos = {"extraible", "local", "red", "ram"};
  const FichaUnidad* c = nullptr;
  std::string anterior;
  for (const auto& u : lista) {
    SCOPED_TRACE(u.letra);
    ASSERT_EQ(u.letra.size(), 1u);
    // Strictly greater also rules out duplicates; the empty string at the start sorts before the
    // first letter.
    EXPECT_GT(u.letra, anterior);  // A to Z
    anterior = u.letra;
    EXPECT_EQ(u.ruta, u.letra + ":\\");
    EXPECT_TRUE(tipos.count(u.tipo)) << u.tipo;
    EXPECT_EQ(u.serie.size(), 8u);
    EXPECT_EQ(u.serie.find_first_not_of("0123456789ABCDEF"), std::string::npos) << u.serie;
    EXPECT_LE(u.libre, u.total);
    EXPECT_TRUE(letras_presentes() & (1u << (u.letra[0] - 'A')));
    if (u.letra == "C") c = &u;
  }
  // Must stop the test here, since the lines below read through the pointer.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tipo, "local");
  EXPECT_GT(c->total, 0u);
  EXPECT_GT(c->libre, 0u);
  EXPECT_TRUE(c->sistema);
}

TEST(UnidadesWindows, UnidadYTipoDeUnaRuta) {
  // A letter with nothing behind it.
  char ausente = 0;
  for (char l = 'Q'; l <= 'Y' && !ausente; ++l)
    if (!(letras_presentes() & (1u << (l - 'A')))) ausente = l;
  ASSERT_NE(ausente, 0);
  const std::string sin_nada = std::string(1, ausente) + ":\\Copias";

  // A lower-case letter has to come back in upper case: the absent letter is also tried in lower
  // case, made by adding 32 to its code, so Q (81) becomes q (113). A path that begins with two
  // separators is red and has no unit, even when a drive letter follows.
  const struct {
    std::string ruta, unidad;
    bool conectada;
    const char* tipo;
  } casos[] = {
      {"C:\\windows\\system32", "C", true, "local"},
      {"c:/Users/x/../y", "C", true, "local"},
      {"C:", "C", true, "local"},
      {sin_nada, std::string(1, ausente), false, "sin_raiz"},
      {std::string(1, static_cast<char>(ausente + 'a' - 'A')) + ":/x", std::string(1, ausente), false,
       "sin_raiz"},
      {"", "", false, "desconocida"},
      {"\\\\NAS\\copias", "", false, "red"},
      {"//NAS/copias", "", false, "red"},
      {"\\\\?\\C:\\x", "", false, "red"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ruta);
    const auto u = unidad_de(ruta_de(c.ruta));
    EXPECT_EQ(u.unidad, c.unidad);
    EXPECT_EQ(u.conectada, c.conectada);
    EXPECT_EQ(u.tipo, c.tipo);
    // The two shorter questions must agree with unidad_de on the same path.
    EXPECT_EQ(tipo_unidad(ruta_de(c.ruta)), c.tipo);
    EXPECT_EQ(es_ruta_de_red(ruta_de(c.ruta)), std::string(c.tipo) == "red");
  }
  // A relative path lies on the current folder's drive.
  EXPECT_EQ(tipo_unidad("sin/barra"), tipo_unidad(fs::current_path()));
  EXPECT_EQ(unidad_de("sin/barra").unidad, unidad_de(fs::current_path()).unidad);
}

TEST(UnidadesWindows, EspacioEsElDelVolumenYCeroSiNoExiste) {
  CarpetaTemporal t;
  fs::create_directories(t / "a/b");
  const Espacio e = espacio(t / "a/b");
  // A folder deep inside must report the size of its whole volume, so its total is compared with
  // that of the root. Free space is not, since other programs may write between the calls.
  const Espacio raiz = espacio(t.ruta().root_path());
  EXPECT_GT(e.total, 0u);
  EXPECT_EQ(e.total, raiz.total);  // the first is the size, as for the root
  EXPECT_LE(e.libre, e.total);
  const Espacio nada = espacio(t / "no-existe/tampoco");
  EXPECT_EQ(nada.total, 0u);
  EXPECT_EQ(nada.libre, 0u);
}
