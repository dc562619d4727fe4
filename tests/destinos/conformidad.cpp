/*
 * Holds each kind of destination to the same behaviour by running these cases on the object that
 * the bench in GetParam returns. SetUp takes the object; a case then writes files into the local
 * folder, uploads them, and judges the result by downloading again and comparing bytes. What is
 * stored is therefore seen through descargar, not in the peer itself. The object and the local
 * folder belong to one case, and TearDown closes the object.
 */
#include "destinos/conformidad.h"

#include <cstdint>

#include "base/sistema.h"

namespace tresol::pruebas {

namespace fs = std::filesystem;
using destinos::ErrorDestino;

void Conformidad::SetUp() {
  std::string falta;
  destino = GetParam().nuevo(falta);
  if (!destino) TRESOL_FALTA_PEER(falta);
}

void Conformidad::TearDown() {
  // Runs even when SetUp stopped for want of a peer, so the pointer can be null. A case may also
  // have closed the object already.
  if (destino) destino->cerrar();
}

fs::path Conformidad::fichero(const std::string& nombre, const std::string& contenido) {
  return escribir(local / nombre, contenido);
}

std::string Conformidad::bajar(const std::string& rel) {
  // One fixed name serves all calls, so a second bajar in a case downloads over the first file. A
  // failed download throws before leer, so old bytes are not returned.
  const fs::path p = local / "bajado";
  destino->descargar(rel, p);
  return leer(p);
}

namespace {

// Bytes that do not repeat within a chunk, so a misplaced block shows.
std::string bytes_variados(std::size_t n) {
  std::string r(n, '\0');
  // The start must not be zero: the three shifts would then yield zero forever. Being fixed, it
  // gives the same bytes in every run.
  uint32_t x = 2463534242u;
  for (auto& c : r) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return r;
}

}  // namespace

TEST_P(Conformidad, SubeYDescargaEnCarpetasAnidadasYEnLaRaiz) {
  destino->subir(fichero("a", "primero"), "uno/dos/tres/a.txt.xz", 1700000000.0);
  destino->subir(fichero("b", "segundo"), "b.txt");
  EXPECT_EQ(bajar("uno/dos/tres/a.txt.xz"), "primero");
  EXPECT_EQ(bajar("b.txt"), "segundo");
  // A second object in a folder that exists already.
  destino->subir(fichero("c", "tercero"), "uno/dos/tres/c.txt");
  EXPECT_EQ(bajar("uno/dos/tres/c.txt"), "tercero");
  EXPECT_EQ(bajar("uno/dos/tres/a.txt.xz"), "primero");
}

TEST_P(Conformidad, AsegurarTrasSubir) {
  destino->subir(fichero("a", "primero"), "s/a.txt");
  destino->subir(fichero("b", "segundo"), "b.txt");
  destino->asegurar();
  destino->asegurar();  // nothing new: still no failure
  EXPECT_EQ(bajar("s/a.txt"), "primero");
  EXPECT_EQ(bajar("b.txt"), "segundo");
}

TEST_P(Conformidad, SubirReemplazaElObjeto) {
  // The longer text goes first, so leftover bytes would show if the old object were overwritten
  // without being cut.
  destino->subir(fichero("v1", "una versión bastante más larga"), "d/f.txt");
  destino->subir(fichero("v2", "corta"), "d/f.txt");
  EXPECT_EQ(bajar("d/f.txt"), "corta");
}

TEST_P(Conformidad, NombresConCaracteresNoAsciiYEspeciales) {
  const std::string rels[] = {"Año 2024/ñandú €.txt", "raro/a b#c%d?e;type=a&f+g=h.txt",
                              "日本/データ.xz"};
  int n = 0;
  for (const auto& rel : rels) {
    SCOPED_TRACE(rel);
    // A Windows folder cannot hold "?" in a name, nor can its sources.
    if (base::ES_WINDOWS && GetParam().nombre == "carpeta" && rel.find('?') != std::string::npos) continue;
    const std::string contenido = "contenido " + std::to_string(n++);
    destino->subir(fichero("f" + std::to_string(n), contenido), rel);
    EXPECT_EQ(bajar(rel), contenido);
    // Deleting names like these works too (and leaves none that Windows cannot spell
    // in a server's folder).
    destino->borrar(rel);
    EXPECT_ANY_THROW(destino->descargar(rel, local / "borrado"));
  }
}

TEST_P(Conformidad, FicherosVacioYGrande) {
  destino->subir(fichero("vacio", ""), "vacio.bin");
  EXPECT_EQ(bajar("vacio.bin"), "");
  const std::string grande = bytes_variados(GetParam().grande);
  destino->subir(fichero("grande", grande), "g/grande.bin");
  const std::string vuelta = bajar("g/grande.bin");
  EXPECT_EQ(vuelta.size(), grande.size());
  // Compared as a plain bool so that a failure does not print both contents, which are large.
  EXPECT_TRUE(vuelta == grande) << "el fichero grande vuelve cambiado";
}

TEST_P(Conformidad, DescargarReemplazaElFicheroLocal) {
  destino->subir(fichero("o", "nuevo"), "o.txt");
  const fs::path destino_local = escribir(local / "existente", "un contenido anterior más largo");
  destino->descargar("o.txt", destino_local);
  EXPECT_EQ(leer(destino_local), "nuevo");
}

TEST_P(Conformidad, DescargarUnObjetoQueNoExisteFalla) {
  destino->subir(fichero("x", "x"), "hay/x.txt");
  // In turn: missing at the root, missing in a folder that exists, and missing along with its
  // folder.
  for (std::string rel : {"no-existe.txt", "hay/no-existe.txt", "tampoco/existe.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_ANY_THROW(destino->descargar(rel, local / "bajado"));
  }
}

TEST_P(Conformidad, BorrarQuitaElObjetoYNoFallaSiNoExiste) {
  destino->subir(fichero("x", "x"), "c/x.txt");
  destino->subir(fichero("y", "y"), "c/y.txt");
  destino->borrar("c/x.txt");
  EXPECT_ANY_THROW(destino->descargar("c/x.txt", local / "bajado"));
  EXPECT_EQ(bajar("c/y.txt"), "y");
  // A name already deleted, one never stored and one in a missing folder all count as done.
  EXPECT_NO_THROW(destino->borrar("c/x.txt"));
  EXPECT_NO_THROW(destino->borrar("nada.txt"));
  EXPECT_NO_THROW(destino->borrar("no/hay/carpeta.txt"));
}

TEST_P(Conformidad, UnaSubidaFallidaDejaElObjetoAnterior) {
  destino->subir(fichero("v1", "anterior"), "s/obj.txt");
  EXPECT_ANY_THROW(destino->subir(local / "no-existe", "s/obj.txt"));
  EXPECT_EQ(bajar("s/obj.txt"), "anterior");
}

TEST_P(Conformidad, ProbarDiceAlgoYNoEstorba) {
  const std::string texto = destino->probar();
  EXPECT_FALSE(texto.empty());
  EXPECT_FALSE(destino->probar().empty());
  destino->subir(fichero("p", "tras probar"), "p.txt");
  EXPECT_EQ(bajar("p.txt"), "tras probar");
  // Closed twice here and once more by TearDown, so cerrar must bear repeats.
  destino->cerrar();
  destino->cerrar();
}

TEST_P(Conformidad, RutasQueNoNombranNadaOSalenDeLaRaizSeRechazan) {
  const fs::path f = fichero("f", "f");
  // Dot parts are refused, not resolved: "a/../b" would stay inside the root and still fails. The
  // last entry gives its length, since without it the text would end at the zero byte and be the
  // valid name "a".
  const std::string malas[] = {"",     "/",    "//",     ".",          "..",    "../fuera.txt",
                               "a/..", "./a",  "a/./b",  "a/../../b",  "a/../b",
                               std::string("a\0b", 3)};
  for (const auto& rel : malas) {
    SCOPED_TRACE(testing::PrintToString(rel));
    EXPECT_THROW(destino->subir(f, rel), ErrorDestino);
    EXPECT_THROW(destino->descargar(rel, local / "bajado"), ErrorDestino);
    EXPECT_THROW(destino->borrar(rel), ErrorDestino);
  }
  EXPECT_FALSE(fs::exists(local / "bajado"));
}

}  // namespace tresol::pruebas
