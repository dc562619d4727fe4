/*
 * Checks path handling and folder listing in two layers. The text functions run over tables whose
 * rows name a path style, so Windows and POSIX rules are both tested on either platform; the tests
 * built on a temporary tree are compiled only off Windows. Variable lookup is passed in as a
 * function, so a table can use a fixed map instead of the process environment. Listings and path
 * checks come back as Json, compared by value and, where key order matters, as dumped text.
 * Environment variables and the working directory belong to the whole process, so the tests that
 * change them put them back.
 */
#include "server/fs.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "comun/comun.h"
#include "server/errores.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::server;

namespace {

constexpr auto WIN = EstiloRuta::windows;
constexpr auto POSIX = EstiloRuta::posix;

// The map is captured by value, so the returned lookup stays valid after the argument is gone. If
// two keys differ only in case, the first in map order wins.
BuscarVariable variables(std::map<std::string, std::string> m) {
  return [m](const std::string& nombre) -> std::optional<std::string> {
    for (const auto& [k, v] : m) {
      // Equal lengths keep nombre[i] in range below and stop a prefix from matching a longer name.
      if (k.size() != nombre.size()) continue;
      bool igual = true;
      // tolower is undefined for negative values, and a plain char holding a UTF-8 byte can be
      // negative, hence the casts.
      for (std::size_t i = 0; i < k.size(); ++i)
        igual = igual && std::tolower(static_cast<unsigned char>(k[i])) ==
                             std::tolower(static_cast<unsigned char>(nombre[i]));
      if (igual) return v;
    }
    // An undefined variable is nullopt, not "", which lets the expansion tell it from one with an
    // empty value.
    return std::nullopt;
  };
}

// The message of the ErrorApi that f raises, with its status.
template <typename F>
std::pair<int, std::string> error_api(F&& f) {
  // Only ErrorApi is caught here; any other exception goes on to the caller.
  try {
    f();
  } catch (const ErrorApi& e) {
    return {e.codigo(), e.mensaje()};
  }
  // Status 0 means that f raised nothing, so a test expecting 400 fails instead of passing by
  // accident.
  return {0, ""};
}

// The callers are compiled only off Windows, so without the attribute a Windows build could warn
// about an unused function.
[[maybe_unused]] std::vector<std::string> nombres(const Json& listado) {
  std::vector<std::string> r;
  for (const auto& e : listado["elementos"]) r.push_back(e["nombre"].get<std::string>());
  return r;
}

}  // namespace

TEST(Variables, SeExpandenComoEnWindows) {
  // The key A-B lets "$A-B.txt" show where a bare name ends: at the dot, not at the hyphen.
  const auto buscar = variables({{"USERPROFILE", "C:\\Users\\ana"}, {"X", "equis"}, {"A-B", "ab"}});
  struct Caso {
    const char* texto;
    const char* esperado;
  };
  // A doubled sign is used up as a pair: "%%X%%" reads as "%", "X", "%", so X is never looked up.
  // Unknown names keep their delimiters, and single quotes both block expansion and stay in the
  // result.
  const Caso casos[] = {
      {"%USERPROFILE%\\Documentos", "C:\\Users\\ana\\Documentos"},
      {"%userprofile%", "C:\\Users\\ana"},            // names without regard to case
      {"%NOEXISTE%\\x", "%NOEXISTE%\\x"},             // undefined: as written
      {"100%% seguro", "100% seguro"},
      {"50% de %X", "50% de %X"},                     // an unclosed "%" copies the rest
      {"$X/y", "equis/y"},
      {"$A-B.txt", "ab.txt"},                         // "-" belongs to the name
      {"${X}z", "equisz"},
      {"${NOEXISTE}z", "${NOEXISTE}z"},
      {"${X", "${X"},
      {"$$X", "$X"},
      {"$NOEXISTE/y", "$NOEXISTE/y"},
      {"$/y", "$/y"},
      {"precio 5$", "precio 5$"},
      {"'%X%' y %X%", "'%X%' y equis"},               // single quotes: no expansion
      {"a'%X%", "a'%X%"},                             // an unclosed quote runs to the end
      {"%%X%%", "%X%"},
      {"sin nada", "sin nada"},
  };
  // The rows share one assertion, so the input is printed to tell which one failed.
  for (const auto& c : casos) EXPECT_EQ(expandir_variables(c.texto, buscar), c.esperado) << c.texto;
}

TEST(Variables, ElEntornoSeBuscaSinMirarMayusculas) {
#ifdef _WIN32
  SetEnvironmentVariableW(L"TRESOL_PRUEBA_Var", L"valor");
#else
  ::setenv("TRESOL_PRUEBA_Var", "valor", 1);
#endif
  EXPECT_EQ(variable_de_entorno("TRESOL_PRUEBA_Var"), "valor");
  // POSIX getenv tells case apart, so a plain call to it would not find this spelling.
  EXPECT_EQ(variable_de_entorno("tresol_prueba_var"), "valor");
  // One letter short of the real name: a prefix must not match.
  EXPECT_EQ(variable_de_entorno("TRESOL_PRUEBA_VA"), std::nullopt);
  EXPECT_EQ(variable_de_entorno(""), std::nullopt);
#ifdef _WIN32
  // A null value deletes the variable rather than setting it to empty.
  SetEnvironmentVariableW(L"TRESOL_PRUEBA_Var", nullptr);
#else
  ::unsetenv("TRESOL_PRUEBA_Var");
#endif
}

// Expansion has to come before the path is judged complete: "%DATOS%\2024" counts as complete only
// because it turns into "D:\Datos\2024", while "%NADA%\2024" stays as written and is incomplete.
TEST(RutaEscrita, SeLimpiaCompletaYNormalizaEnCadaForma) {
  const auto buscar = variables({{"DATOS", "D:\\Datos"}, {"CASA", "/home/ana"}});
  struct Caso {
    EstiloRuta estilo;
    const char* texto;
    bool completa;
    const char* ruta;
  };
  // In "C:\a\..\..\..\b" the first ".." cancels "a" and the other two stop at the root, which
  // leaves "C:\b". Exactly two leading separators open a network path; three collapse into one. A
  // path starting with "\\?\" is left as it is, its ".." included.
  const Caso casos[] = {
      // As pasted from Explorer: blanks and quotes around.
      {WIN, "  \"C:\\Datos\\Facturas\"  ", true, "C:\\Datos\\Facturas"},
      {WIN, "\u00a0\"\"C:\\x\"\"\t", true, "C:\\x"},
      // A bare drive is its root, before and after normalising.
      {WIN, "C:", true, "C:\\"},
      {WIN, "C:\\..", true, "C:\\"},
      {WIN, "c:/", true, "c:\\"},
      {WIN, "%DATOS%\\2024", true, "D:\\Datos\\2024"},
      {WIN, "%NADA%\\2024", false, "%NADA%\\2024"},
      // Incomplete: a name alone, a drive and a name, nothing.
      {WIN, "Facturas", false, "Facturas"},
      {WIN, "C:Facturas", false, "C:Facturas"},
      {WIN, "   ", false, ""},
      {WIN, "\"\"", false, ""},
      // A single separator is complete.
      {WIN, "\\Datos\\", true, "\\Datos"},
      {WIN, "/Datos/./a/../b//c/", true, "\\Datos\\b\\c"},
      {WIN, "C:\\a\\..\\..\\..\\b", true, "C:\\b"},
      // The two that open a network path stay; its share is its root.
      {WIN, "\\\\nas\\copias\\..\\..\\x", true, "\\\\nas\\copias\\x"},
      {WIN, "//nas/copias/", true, "\\\\nas\\copias\\"},
      {WIN, "\\\\\\nas", true, "\\nas"},
      {WIN, "\\\\?\\C:\\a\\..\\b", true, "\\\\?\\C:\\a\\..\\b"},
      // POSIX: "/" alone, no drive letters, "\" an ordinary character.
      {POSIX, " \"/home/ana/Documentos/\" ", true, "/home/ana/Documentos"},
      {POSIX, "$CASA/./fotos/../música", true, "/home/ana/música"},
      {POSIX, "//srv///datos", true, "/srv/datos"},
      {POSIX, "/../..", true, "/"},
      {POSIX, "/", true, "/"},
      {POSIX, "C:", false, "C:"},
      {POSIX, "C:\\Datos", false, "C:\\Datos"},
      {POSIX, "\\Datos", false, "\\Datos"},
      {POSIX, "/a\\b/", true, "/a\\b"},
      {POSIX, "Documentos", false, "Documentos"},
  };
  for (const auto& c : casos) {
    // An incomplete path still returns its cleaned text, so both fields are checked in every row.
    const RutaEscrita r = preparar_ruta(c.texto, c.estilo, buscar);
    EXPECT_EQ(r.completa, c.completa) << c.texto;
    EXPECT_EQ(r.ruta, c.ruta) << c.texto;
  }
}

// The two functions differ on trailing separators and at the root. For "C:\Users\"
// carpeta_de_arriba only drops the last separator and gives "C:\Users", while padre_de skips it
// first and gives "C:\". At a root the former returns the root itself and the latter an empty
// string.
TEST(RutaEscrita, LaCarpetaDeArribaYElPadreSiguenLaForma) {
  struct Caso {
    EstiloRuta estilo;
    const char* ruta;
    const char* arriba;  // of the path check
    const char* padre;   // of the listing
  };
  // "C:Users" also separates them: one gives the bare drive "C:", the other its root "C:\". In the
  // last row the backslashes are part of the name, so "/a\b\" is a single entry below "/".
  const Caso casos[] = {
      {WIN, "C:\\Users\\ana", "C:\\Users", "C:\\Users"},
      {WIN, "C:\\Users", "C:\\", "C:\\"},
      {WIN, "C:\\Users\\", "C:\\Users", "C:\\"},
      {WIN, "C:\\", "C:\\", ""},
      {WIN, "C:", "C:", ""},
      {WIN, "C:Users", "C:", "C:\\"},
      {WIN, "D:/fotos//2024//", "D:/fotos//2024", "D:/fotos"},
      {WIN, "\\\\nas\\copias", "\\\\nas\\copias", ""},
      {WIN, "\\\\nas\\copias\\", "\\\\nas\\copias\\", ""},
      {WIN, "\\\\nas\\copias\\2024", "\\\\nas\\copias\\", "\\\\nas\\copias\\"},
      {WIN, "Documentos", "", ""},
      {WIN, "a\\b", "a", "a"},
      {POSIX, "/home/ana", "/home", "/home"},
      {POSIX, "/home", "/", "/"},
      {POSIX, "/home//ana//", "/home//ana", "/home"},
      {POSIX, "/", "/", ""},
      {POSIX, "docs", "", ""},
      {POSIX, "a/b", "a", "a"},
      {POSIX, "/a\\b\\", "/", "/"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(carpeta_de_arriba(c.ruta, c.estilo), c.arriba) << c.ruta;
    EXPECT_EQ(padre_de(c.ruta, c.estilo), c.padre) << c.ruta;
  }
}

TEST(RutaEscrita, LasEntradasNoDoblanElSeparador) {
  EXPECT_EQ(unir_ruta("C:\\Datos", "a.txt", WIN), "C:\\Datos\\a.txt");
  EXPECT_EQ(unir_ruta("C:\\Datos\\", "a.txt", WIN), "C:\\Datos\\a.txt");
  // On Windows "/" also counts as a final separator and is kept, not rewritten.
  EXPECT_EQ(unir_ruta("C:/Datos/", "a.txt", WIN), "C:/Datos/a.txt");
  // No separator after a bare drive: "C:a.txt" is relative to the current folder of that drive,
  // and "C:\a.txt" could be another file.
  EXPECT_EQ(unir_ruta("C:", "a.txt", WIN), "C:a.txt");
  EXPECT_EQ(unir_ruta("/home/ana", "a.txt", POSIX), "/home/ana/a.txt");
  EXPECT_EQ(unir_ruta("/", "home", POSIX), "/home");
  // In POSIX the final backslash belongs to the name, so a separator is still needed.
  EXPECT_EQ(unir_ruta("/x\\", "a", POSIX), "/x\\/a");
}

TEST(RutaEscrita, ElOrdenEsPorElNombreEnMinusculas) {
  // By raw bytes "C" (0x43) would come before "b" (0x62); lowercasing reverses that.
  EXPECT_LT(clave_orden("b"), clave_orden("C"));
  EXPECT_EQ(clave_orden("ÁRBOL"), clave_orden("árbol"));
  EXPECT_EQ(clave_orden("ΟΔΟΣ"), U"οδος");    // final sigma
  // Lowercasing depends on position: a sigma that does not end the word takes the ordinary form.
  EXPECT_EQ(clave_orden("ΣΑ"), U"σα");
  // One character can become two, so a key may be longer than its name.
  EXPECT_EQ(clave_orden("İ"), U"i\u0307");
  EXPECT_LT(clave_orden("zeta"), clave_orden("ábaco"));  // by code point
  // Bytes that are not UTF-8 still give a key, and distinct ones.
  EXPECT_NE(clave_orden("a\xff"), clave_orden("a\xfe"));
  // A byte that cannot be decoded becomes 0xDC00 plus its value, here 0xDC00 + 0xC3. Valid UTF-8
  // never yields that range, so such keys cannot clash with those of real characters.
  EXPECT_EQ(clave_orden("\xc3"), std::u32string(1, 0xDCC3));
}

// The file system of this platform; Windows has its own tests.
#ifndef _WIN32
TEST(ComprobarRuta, DiceQueHayYQueFalta) {
  // The reason given depends on the folder above. If it exists, only the last name is missing
  // (febrero.pdf); if it is missing (marzo) or is a file (enero.pdf/x), the whole path is reported
  // as wrong.
  pruebas::CarpetaTemporal t;
  const fs::path carpeta = t / "Facturas 2024";
  fs::create_directories(carpeta);
  pruebas::escribir(carpeta / "enero.pdf", std::string(1234, 'x'));
  const std::string c = carpeta.string();
  ::setenv("TRESOL_PRUEBA_CARPETA", t.ruta().c_str(), 1);

  // Each row pairs the text as typed with the full expected answer; "ruta" is the cleaned path,
  // even when nothing exists there.
  const Json casos[][2] = {
      {Json("  \"" + c + "/\"  "), Json{{"existe", true}, {"ruta", c}, {"tipo", "carpeta"}}},
      {Json(c + "/./sub/../"), Json{{"existe", true}, {"ruta", c}, {"tipo", "carpeta"}}},
      {Json("%TRESOL_PRUEBA_CARPETA%/Facturas 2024"),
       Json{{"existe", true}, {"ruta", c}, {"tipo", "carpeta"}}},
      {Json(c + "//enero.pdf"),
       Json{{"existe", true}, {"ruta", c + "/enero.pdf"}, {"tipo", "fichero"}, {"tam", 1234}}},
      {Json(c + "/febrero.pdf"),
       Json{{"existe", false}, {"ruta", c + "/febrero.pdf"}, {"motivo", "No existe esa carpeta ni ese fichero."}}},
      {Json(c + "/marzo/x.pdf"),
       Json{{"existe", false},
            {"ruta", c + "/marzo/x.pdf"},
            {"motivo", "No existe esa ruta. Revisa que esté bien escrita."}}},
      {Json(c + "/enero.pdf/x"),
       Json{{"existe", false},
            {"ruta", c + "/enero.pdf/x"},
            {"motivo", "No existe esa ruta. Revisa que esté bien escrita."}}},
      {Json("Facturas"),
       Json{{"existe", false},
            {"ruta", "Facturas"},
            {"motivo", "Escribe la ruta completa, por ejemplo C:\\Datos\\Facturas."}}},
      {Json(""),
       Json{{"existe", false},
            {"ruta", ""},
            {"motivo", "Escribe la ruta completa, por ejemplo C:\\Datos\\Facturas."}}},
      // A NUL would name another path to the system: nothing is there.
      {Json(c + "/enero.pdf" + std::string(1, '\0') + "x"),
       Json{{"existe", false},
            {"ruta", c + "/enero.pdf" + std::string(1, '\0') + "x"},
            {"motivo", "No existe esa carpeta ni ese fichero."}}},
  };
  for (const auto& caso : casos) {
    const Json r = comprobar_ruta(caso[0].get<std::string>());
    EXPECT_EQ(r, caso[1]) << caso[0];
    // The text also pins key order and number format, as 1234 and 1234.0 are equal as values.
    EXPECT_EQ(r.dump(), caso[1].dump()) << "orden de las claves";
  }
  ::unsetenv("TRESOL_PRUEBA_CARPETA");
}

// Each test gets its own instance, and so a fresh tree holding both entries that the listing shows
// and entries that it leaves out.
class Listado : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz = t.ruta().string();
    // The two spellings of the system folder show that the name is matched with its exact case:
    // only the lowercase one is listed.
    for (const char* d : {"b", "C", "a", "$RECYCLE.BIN", "System Volume Information", "system volume information"})
      fs::create_directories(t / d);
    pruebas::escribir(t / "B.txt", "12345");
    pruebas::escribir(t / "a.txt", "1");
    pruebas::escribir(t / ".oculto", "");
    pruebas::escribir(t / "$nada", "");
    fs::create_directory_symlink(t / "b", t / "enlace");
    fs::create_symlink(t / "a.txt", t / "enlace.txt");
    // The target does not exist, so this link is left out of the listing.
    fs::create_symlink(t / "no-existe", t / "roto");
    // A pipe is neither a folder nor a regular file, yet it is listed among the files. The
    // assertion is fatal, so the test body does not run without it.
    ASSERT_EQ(::mkfifo((t / "tubo").c_str(), 0600), 0);
  }
  pruebas::CarpetaTemporal t;
  std::string raiz;
};

TEST_F(Listado, LasCarpetasVanPrimeroYSeOcultaLoDelSistema) {
  const Json r = listar_carpeta(raiz);
  EXPECT_EQ(r["ruta"], raiz);
  EXPECT_EQ(r["padre"], t.ruta().parent_path().string());
  // Each group is sorted on its own by lowercase name. "$RECYCLE.BIN", "System Volume
  // Information", "$nada" and "roto" are missing, while ".oculto" stays: a leading dot does not
  // hide an entry.
  EXPECT_EQ(nombres(r), (std::vector<std::string>{"a", "b", "C", "enlace", "system volume information",
                                                   ".oculto", "a.txt", "B.txt", "enlace.txt", "tubo"}));
  const Json& e = r["elementos"];
  // Folders carry null for size and time, with the keys still present.
  EXPECT_EQ(e[0].dump(), Json({{"nombre", "a"}, {"ruta", raiz + "/a"}, {"tipo", "carpeta"}, {"tam", nullptr}, {"mtime", nullptr}}).dump());
  EXPECT_EQ(e[3]["tipo"], "carpeta");  // a link to a folder is a folder
  // Five folders come first, then ".oculto" and "a.txt", which puts "B.txt" at index 7.
  const Json& b = e[7];
  EXPECT_EQ(b["ruta"], raiz + "/B.txt");
  EXPECT_EQ(b["tipo"], "fichero");
  EXPECT_EQ(b["tam"], 5);
  struct stat st {};
  ASSERT_EQ(::stat((t / "B.txt").c_str(), &st), 0);
  // The time is in seconds with a fraction, so the nanoseconds must not be dropped.
  EXPECT_DOUBLE_EQ(b["mtime"].get<double>(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
  EXPECT_EQ(e[8]["tam"], 1);  // a link to a file: its target's size

  // A trailing separator is not doubled; the path is kept as requested.
  const Json con_barra = listar_carpeta(raiz + "/");
  EXPECT_EQ(con_barra["ruta"], raiz + "/");
  EXPECT_EQ(con_barra["elementos"][0]["ruta"], raiz + "/a");
  EXPECT_EQ(con_barra["padre"], t.ruta().parent_path().string());
}

TEST_F(Listado, UnaCarpetaRelativaDaRutasRelativas) {
  const fs::path antes = fs::current_path();
  // Relative paths resolve against the working directory, so both listings must run before it is
  // restored.
  fs::current_path(t.ruta());
  const Json r = listar_carpeta("b");
  const Json arriba = listar_carpeta(".");
  fs::current_path(antes);
  EXPECT_EQ(r["ruta"], "b");
  EXPECT_EQ(r["padre"], "");
  EXPECT_EQ(r["elementos"], Json::array());
  // The requested "." is kept as the prefix, not resolved or removed.
  EXPECT_EQ(arriba["elementos"][0]["ruta"], "./a");
}

TEST_F(Listado, LaRaizNoTieneCarpetaDeArriba) {
  const Json r = listar_carpeta("/");
  EXPECT_EQ(r["padre"], "");
  // What the root holds depends on the machine, so only its shape is checked.
  EXPECT_FALSE(r["elementos"].empty());
  // Searching backwards from position 0 can only match at the start, so this tests a prefix.
  EXPECT_EQ(r["elementos"][0]["ruta"].get<std::string>().rfind("/", 0), 0u);
  EXPECT_EQ(listar_carpeta(raiz + "/a")["padre"], raiz);
}

TEST_F(Listado, CortaEnTresMilTrasOrdenar) {
  // A separate folder, so that the entries made by SetUp do not alter the count.
  pruebas::CarpetaTemporal g;
  // All the numbers have five digits (10000 to 13004), so text order equals numeric order.
  for (int i = 0; i < 3005; ++i) pruebas::escribir(g / ("f" + std::to_string(10000 + i)), "");
  // Created last but expected first: cutting before sorting could lose them.
  for (const char* d : {"zz", "mm", "aa"}) fs::create_directory(g / d);
  const Json r = listar_carpeta(g.ruta().string());
  const Json& e = r["elementos"];
  // Fatal, because the indexes below need the full size.
  ASSERT_EQ(e.size(), MAX_ELEMENTOS);
  EXPECT_EQ(e[0]["nombre"], "aa");
  EXPECT_EQ(e[1]["nombre"], "mm");
  EXPECT_EQ(e[2]["nombre"], "zz");
  EXPECT_EQ(e[3]["nombre"], "f10000");
  // Three folders precede f10000, so index 2999 holds 10000 + 2996. Of the 3008 entries, the last
  // eight are cut.
  EXPECT_EQ(e[2999]["nombre"], "f12996");
}

TEST_F(Listado, LoQueNoEsCarpetaSeRechaza) {
  EXPECT_EQ(error_api([&] { listar_carpeta(raiz + "/no-existe"); }),
            std::pair(400, std::string("Esa carpeta no existe.")));
  EXPECT_EQ(error_api([&] { listar_carpeta(raiz + "/a.txt"); }),
            std::pair(400, std::string("Esa carpeta no existe.")));
  // The link itself exists, but its target does not, and the target is what counts.
  EXPECT_EQ(error_api([&] { listar_carpeta(raiz + "/roto"); }),
            std::pair(400, std::string("Esa carpeta no existe.")));
  // A C string would end at the NUL and name raiz, which does exist; the listing must refuse it
  // instead.
  EXPECT_EQ(error_api([&] { listar_carpeta(raiz + std::string(1, '\0') + "/a"); }),
            std::pair(400, std::string("Esa carpeta no existe.")));
}

TEST_F(Listado, UnaCarpetaSinPermisoDiceQueNoHayPermiso) {
  const fs::path cerrada = t / "cerrada";
  fs::create_directory(cerrada);
  pruebas::escribir(cerrada / "dentro.txt", "x");
  // Mode 0 takes away reading and searching even from the owner; 0700 is set again after the
  // listing so that the file inside can be removed.
  ASSERT_EQ(::chmod(cerrada.c_str(), 0), 0);
  std::pair<int, std::string> r;
  if (::geteuid() != 0) {
    r = error_api([&] { listar_carpeta(cerrada.string()); });
  } else {
    // Root reads any folder: the listing runs on a thread of its own whose
    // effective user is an ordinary one (the thread alone changes).
    ASSERT_EQ(::chmod(t.ruta().c_str(), 0755), 0);
    // The ordinary user must be able to cross the temporary folder, hence the 0755 above;
    // otherwise the refusal could come from there and not from cerrada.
    std::thread h([&] {
      // An id of -1 is left unchanged, so the real and saved ids stay 0 and allow the switch back.
      // If the switch fails, r keeps status 0 and the final check fails.
      if (::syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
      // error_api catches the ErrorApi inside the thread; an exception leaving a thread's function
      // would end the process.
      r = error_api([&] { listar_carpeta(cerrada.string()); });
      ::syscall(SYS_setresuid, -1, 0, -1);
    });
    // r is written by the thread, so it may only be read after the join.
    h.join();
  }
  ::chmod(cerrada.c_str(), 0700);
  EXPECT_EQ(r, std::pair(400, std::string("No hay permiso para ver esa carpeta.")));
}
#endif

TEST(PuntosDePartida, CarpetasDelUsuarioAlReversYLuegoUnidades) {
  const std::vector<base::FichaUnidad> unidades{
      {"/", "/", "local", "", "00000001", 100, 40, true},
      {"/media/ana/USB", "/media/ana/USB", "extraible", "Fotos", "00000002", 8, 2, false},
  };
  // The expected result is this order reversed, so it relies on Json keeping the keys as inserted.
  const Json carpetas{{"Escritorio", "/home/ana/Escritorio"},
                      {"Documentos", "/home/ana/Documentos"},
                      {"Descargas", "/home/ana/Descargas"}};
  const Json r = puntos_de_partida(unidades, carpetas);
  // A drive without a label is called "Disco"; one with a label uses it, and the path follows in
  // parentheses. User folders have no subtype or sizes.
  const Json esperado = Json::array({
      {{"nombre", "Descargas"}, {"ruta", "/home/ana/Descargas"}, {"tipo", "favorita"}},
      {{"nombre", "Documentos"}, {"ruta", "/home/ana/Documentos"}, {"tipo", "favorita"}},
      {{"nombre", "Escritorio"}, {"ruta", "/home/ana/Escritorio"}, {"tipo", "favorita"}},
      {{"nombre", "Disco (/)"}, {"ruta", "/"}, {"tipo", "unidad"}, {"subtipo", "local"}, {"libre", 40}, {"total", 100}},
      {{"nombre", "Fotos (/media/ana/USB)"},
       {"ruta", "/media/ana/USB"},
       {"tipo", "unidad"},
       {"subtipo", "extraible"},
       {"libre", 2},
       {"total", 8}},
  });
#ifndef _WIN32  // there a drive is named by its letter
  EXPECT_EQ(r.dump(), esperado.dump());
#endif
  // The final backslash of the drive's path is dropped in the name.
  EXPECT_EQ(nombre_unidad({"D", "D:\\", "local", "", "", 0, 0, false}, WIN), "Disco (D:)");
  EXPECT_EQ(nombre_unidad({"E", "E:\\", "extraible", "Copias", "", 0, 0, false}, WIN), "Copias (E:)");

  const Json inicio = listar_carpeta("");
  EXPECT_EQ(inicio["ruta"], "");
  // Null sets the starting list apart from a root folder, whose parent is an empty string.
  EXPECT_TRUE(inicio["padre"].is_null());
  // The real drives and folders vary by machine, so only their number is compared.
  EXPECT_EQ(inicio["elementos"].size(),
            base::unidades().size() + base::carpetas_usuario().size());
}
