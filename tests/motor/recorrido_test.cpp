#include "motor/recorrido.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "motor/tipos.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::motor;

namespace {

const std::vector<std::string> GLOBALES = {"*.tmp", "~$*",    "Thumbs.db", "desktop.ini",
                                           "*.~*",  "$RECYCLE.BIN", "System Volume Information",
                                           "*.lock", ".DS_Store"};

struct CasoPatron {
  std::string nombre;
  std::string rel;
  std::vector<std::string> patrones;
  bool excluido;
};

TEST(Exclusiones, TablaDePatrones) {
  const std::vector<CasoPatron> casos = {
      // Blanks around a pattern do not count; an empty pattern excludes nothing.
      {"a.tmp", "home/a.tmp", {" *.tmp "}, true},
      {"a.tmp", "home/a.tmp", {"", "   "}, false},
      {"", "", {""}, false},
      // Letter case is ignored, beyond ASCII too.
      {"thumbs.DB", "h/thumbs.DB", {"Thumbs.db"}, true},
      {"a.TMP", "x/y/z/a.TMP", {"*.tmp"}, true},
      {"ÉTÉ.txt", "h/ÉTÉ.txt", {"été.*"}, true},
      {"ΣΟΦΙΑ", "h/ΣΟΦΙΑ", {"σοφια"}, true},
      {"İstanbul", "h/İstanbul", {"i̇stanbul"}, true},
      // A name pattern reaches every depth.
      {"node_modules", "home/ana/p/node_modules", {"node_modules"}, true},
      {"node_modules2", "home/ana/p/node_modules2", {"node_modules"}, false},
      // "*" covers separators in a relative name; the whole text must match.
      {"Temp", "home/ana/AppData/Local/Temp", {"*/AppData/Local/Temp"}, true},
      {"Temp", "home/ana/AppData/Local/Temp", {"*/AppData/Local/Temp/*"}, false},
      {"x.txt", "home/ana/AppData/Local/Temp/x.txt", {"*/AppData/Local/Temp/*"}, true},
      {"y", "home/ana/AppData/Local/Temp/a/y", {"*/appdata/local/temp/*"}, true},
      {"b.txt", "home/ana/b.txt", {"home/*"}, true},
      {"b.txt", "home/ana/b.txt", {"/home/*"}, false},
      {"b.txt", "home/ana/b.txt", {"ana/*"}, false},
      {"ana", "home/ana", {"home/ana/*"}, false},
      // "/" and "\" are one character for the match, but only "/" makes the
      // pattern reach the relative name.
      {"b.txt", "home/ana/b.txt", {"home\\ana\\*"}, false},
      {"a\\b", "h/a\\b", {"a/b"}, true},
      {"a\\b", "h/a\\b", {"a\\b"}, true},
      // "?" is one character (a code point, not a byte).
      {"añ", "h/añ", {"a?"}, true},
      {"a", "h/a", {"a?"}, false},
      {"abc", "h/abc", {"a?"}, false},
      // Sets, ranges, negation; "." and other characters stand for themselves.
      {"f7.log", "h/f7.log", {"f[0-9].log"}, true},
      {"fx.log", "h/fx.log", {"f[0-9].log"}, false},
      {"fx.log", "h/fx.log", {"f[!0-9].log"}, true},
      {"f7.log", "h/f7.log", {"f[!0-9].log"}, false},
      {"F.log", "h/F.log", {"[a-z].log"}, true},
      {"-", "h/-", {"[a-]"}, true},
      {"b", "h/b", {"[z-a]"}, false},
      {"z", "h/z", {"[z-a]"}, false},
      {"b", "h/b", {"[!z-a]"}, true},
      {"]", "h/]", {"[]]"}, true},
      {"^", "h/^", {"[^x]"}, true},
      {"[a", "h/[a", {"[a"}, true},
      {"axb", "h/axb", {"a.b"}, false},
      {"a.b", "h/a.b", {"a.b"}, true},
      {"~$inf.docx", "h/~$inf.docx", GLOBALES, true},
      {"inf.docx", "h/inf.docx", GLOBALES, false},
      {"$Recycle.Bin", "$Recycle.Bin", GLOBALES, true},
      // Many stars cost no exponential time.
      {std::string(200, 'a'), "h/x", {"*a*a*a*a*a*a*a*a*a*a*b"}, false},
      // Names that are not UTF-8 are matched by their bytes.
      {"\xff\xfe.tmp", "h/\xff\xfe.tmp", {"*.tmp"}, true},
      {"\xff", "h/\xff", {"?"}, true},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(excluido(c.nombre, c.rel, c.patrones), c.excluido)
        << "nombre=" << c.nombre << " rel=" << c.rel << " patron=" << c.patrones.front();
  }
}

TEST(NombreRelativo, ElDelIndiceEstaReservado) {
  EXPECT_TRUE(nombre_reservado(INDICE));
  EXPECT_TRUE(nombre_reservado("tresol-indice.json"));
  EXPECT_FALSE(nombre_reservado("home/tresol-indice.json.xz"));
  EXPECT_FALSE(nombre_reservado("tresol-indice"));
}

}  // namespace
