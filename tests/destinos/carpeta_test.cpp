#include "destinos/carpeta.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "destinos/conformidad.h"

namespace tresol::destinos {
namespace {

namespace fs = std::filesystem;
using base::ErrorSO;
using base::TipoErrorSO;
using pruebas::CarpetaTemporal;
using pruebas::texto_del_error;
using pruebas::escribir;
using pruebas::leer;

// The contract, on a fresh folder per case (created by the kind itself).
std::unique_ptr<Destino> nueva_carpeta(std::string&) {
  static std::vector<std::unique_ptr<CarpetaTemporal>> carpetas;
  carpetas.push_back(std::make_unique<CarpetaTemporal>());
  return std::make_unique<Local>(Json{{"ruta", base::texto_de(carpetas.back()->ruta() / "copias")}});
}

using pruebas::Conformidad;
INSTANTIATE_TEST_SUITE_P(Carpeta, Conformidad,
                         ::testing::Values(pruebas::BancoDestino{"carpeta", nueva_carpeta}),
                         pruebas::nombre_banco);

TEST(CarpetaConstruccion, RutaRecortadaOFaltante) {
  EXPECT_EQ(Local(Json{{"ruta", "  /srv/copias \t"}}).raiz(), "/srv/copias");
  for (const Json& c : {Json::object(), Json{{"ruta", ""}}, Json{{"ruta", "   "}},
                        Json{{"ruta", nullptr}}, Json{{"ruta", 5}}, Json()}) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(texto_del_error([&] { Local l(c); }), "Falta la carpeta de destino.");
  }
#ifdef _WIN32
  // There a network folder is written as \\server\share.
  EXPECT_EQ(Local(Json{{"ruta", " \\\\nas\\copias\\pc "}}).raiz(), "\\\\nas\\copias\\pc");
#else
  // Network paths are used through the folder where they are mounted.
  for (std::string r : {"//nas/copias", "\\\\nas\\copias\\pc"}) {
    SCOPED_TRACE(r);
    EXPECT_THROW(Local(Json{{"ruta", r}}), ErrorDestino);
  }
#endif
}

TEST(CarpetaEspacio, GibConUnDecimalRedondeadoAlPar) {
  constexpr uint64_t GiB = 1073741824, MiB = 1048576;
  struct Caso {
    uint64_t total, libre;
    std::string texto;
  };
  const Caso casos[] = {
      {100 * GiB, 50 * GiB, "Se puede escribir. Libre: 50.0 GB de 100.0 GB."},
      {2 * GiB, 3 * GiB / 2, "Se puede escribir. Libre: 1.5 GB de 2.0 GB."},
      {2 * GiB, 5 * GiB / 4, "Se puede escribir. Libre: 1.2 GB de 2.0 GB."},
      {1000 * MiB, 999 * MiB, "Se puede escribir. Libre: 1.0 GB de 1.0 GB."},
      {0, 0, "Se puede escribir. Libre: 0.0 GB de 0.0 GB."},
  };
  for (const auto& c : casos) EXPECT_EQ(texto_espacio(c.total, c.libre), c.texto);
}

TEST(CarpetaUnidad, ParteDeUnidadDeWindows) {
  const std::pair<std::string, std::string> casos[] = {
      {"E:\\copias", "E:"},       {"e:", "e:"},
      {"\\\\NAS\\copias\\pc", "\\\\NAS\\copias"},
      {"//NAS/copias", "//NAS/copias"},
      {"\\\\NAS", ""},             {"/home/ana", ""},
      {"copias", ""},              {"", ""},
  };
  for (const auto& [ruta, unidad] : casos) EXPECT_EQ(parte_unidad(ruta), unidad) << ruta;
}

// "Se puede escribir. Libre: {n.n} GB de {n.n} GB."
bool forma_de_espacio(std::string_view t) {
  auto numero = [&t]() {
    const auto punto = t.find('.');
    if (punto == 0 || punto == std::string_view::npos || t.size() < punto + 2) return false;
    for (std::size_t i = 0; i < punto + 2; ++i)
      if (i != punto && !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    t.remove_prefix(punto + 2);
    return true;
  };
  auto literal = [&t](std::string_view l) {
    if (!t.starts_with(l)) return false;
    t.remove_prefix(l.size());
    return true;
  };
  return literal("Se puede escribir. Libre: ") && numero() && literal(" GB de ") && numero() &&
         literal(" GB.") && t.empty();
}

class CarpetaLocal : public ::testing::Test {
 protected:
  CarpetaTemporal tmp;
  fs::path raiz = tmp / "copias";
  Local destino{Json{{"ruta", base::texto_de(raiz)}}};
  fs::path fichero(const std::string& nombre, const std::string& contenido) {
    return escribir(tmp / "origen" / nombre, contenido);
  }
};

TEST_F(CarpetaLocal, ProbarCreaLaRaizYDejaSoloLoQueHabia) {
  Local hondo(Json{{"ruta", base::texto_de(raiz / "a" / "b")}});
  EXPECT_TRUE(hondo.disponible());  // on a connected drive, before it exists
  const std::string texto = hondo.probar();
  EXPECT_TRUE(forma_de_espacio(texto)) << texto;
  EXPECT_TRUE(fs::is_directory(raiz / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(raiz / "a" / "b"));
  // A probe file left by an earlier failure is replaced and removed.
  escribir(raiz / "a" / "b" / ".tresol-prueba", "viejo");
  hondo.probar();
  EXPECT_TRUE(fs::is_empty(raiz / "a" / "b"));
}

#ifndef _WIN32
// A backup must not make a private file readable by others: whatever the
// source's rights and the process's umask, what the destination writes is
// its owner's alone.
TEST_F(CarpetaLocal, TodoLoQueEscribeEsSoloDelDueno) {
  const mode_t antes = ::umask(022);
  const auto modo = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const fs::path origen = fichero("abierto.txt", "de todos");
  ::chmod(origen.c_str(), 0644);
  Local hondo(Json{{"ruta", base::texto_de(raiz / "nueva")}});
  hondo.probar();
  hondo.subir(origen, "equipo/home/ana/x.txt");
  escribir(raiz / "nueva" / "equipo" / "viejo.txt", "0644 de antes");
  ::chmod((raiz / "nueva" / "equipo" / "viejo.txt").c_str(), 0644);
  hondo.subir(origen, "equipo/viejo.txt");  // replaced: the new one is private too
  ::umask(antes);
  struct Caso {
    fs::path ruta;
    mode_t modo;
  };
  const Caso casos[] = {
      {raiz, 0700},
      {raiz / "nueva", 0700},
      {raiz / "nueva" / "equipo", 0700},
      {raiz / "nueva" / "equipo" / "home" / "ana", 0700},
      {raiz / "nueva" / "equipo" / "home" / "ana" / "x.txt", 0600},
      {raiz / "nueva" / "equipo" / "viejo.txt", 0600},
  };
  for (const auto& c : casos) EXPECT_EQ(modo(c.ruta), c.modo) << c.ruta;
}
#endif

TEST_F(CarpetaLocal, UnFicheroEnLugarDeLaRaizEsErrorDelSistema) {
  escribir(raiz, "no soy una carpeta");
  EXPECT_THROW(destino.probar(), ErrorSO);
  Local debajo(Json{{"ruta", base::texto_de(raiz / "sub")}});
  EXPECT_THROW(debajo.probar(), ErrorSO);
  EXPECT_THROW(debajo.subir(fichero("f", "f"), "x.txt"), ErrorSO);
}

#ifdef _WIN32
TEST_F(CarpetaLocal, UnaUnidadDesconectadaNoSeUsa) {
  // The last drive letter that nothing uses.
  const DWORD letras = GetLogicalDrives();
  char letra = 0;
  for (char l = 'Z'; l >= 'D' && !letra; --l)
    if (!(letras & (1u << (l - 'A')))) letra = l;
  if (!letra) GTEST_SKIP() << "todas las letras de unidad están en uso";
  const std::string u = std::string(1, letra) + ":";
  Local usb(Json{{"ruta", u + "\\copias\\equipo"}});
  EXPECT_FALSE(usb.disponible());
  EXPECT_EQ(texto_del_error([&] { usb.probar(); }), "La unidad " + u + " no está conectada.");
}
#else
TEST_F(CarpetaLocal, UnaUnidadDesconectadaNoSeUsa) {
  // A disk's mount point at /media/<name> (no user of that name), with no
  // disk mounted there.
  const fs::path medios = "/media/tresol-nadie";
  const fs::path raiz_usb = medios / "DISCO-AUSENTE" / "copias";
  const std::string esperado = "La unidad /media/tresol-nadie no está conectada.";
  Local usb(Json{{"ruta", raiz_usb.string()}});
  EXPECT_FALSE(usb.disponible());
  EXPECT_EQ(texto_del_error([&] { usb.probar(); }), esperado);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(medios));
  // Even where the folder exists on the system disk, it is not the disk's.
  if (fs::create_directories(raiz_usb, ec)) {
    EXPECT_FALSE(usb.disponible());
    EXPECT_EQ(texto_del_error([&] { usb.probar(); }), esperado);
    EXPECT_TRUE(fs::is_empty(raiz_usb));
  }
  fs::remove_all(medios, ec);
}
#endif

TEST_F(CarpetaLocal, SubirGuardaSoloElContenidoYLaHoraPedida) {
  const fs::path f = fichero("f", "datos");
  fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const double antes = static_cast<double>(::time(nullptr)) - 2;
  struct Caso {
    std::optional<double> mtime;
    bool de_la_copia;
  };
  for (const Caso& c : {Caso{std::nullopt, true}, Caso{0.0, true}, Caso{1700000000.5, false},
                        Caso{1.25, false}}) {
    SCOPED_TRACE(c.mtime ? std::to_string(*c.mtime) : "sin hora");
    destino.subir(f, "h/f.txt", c.mtime);
#ifdef _WIN32
    // Times in 100 ns steps since 1601.
    WIN32_FILE_ATTRIBUTE_DATA d{};
    ASSERT_TRUE(GetFileAttributesExW((raiz / "h" / "f.txt").c_str(), GetFileExInfoStandard, &d));
    const auto pasos = [](const FILETIME& t) {
      return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) -
             116444736000000000LL;
    };
    if (c.de_la_copia) {
      EXPECT_GE(static_cast<double>(pasos(d.ftLastWriteTime)) / 1e7, antes);
    } else {
      EXPECT_EQ(pasos(d.ftLastWriteTime), std::llround(*c.mtime * 1e7));
      EXPECT_EQ(pasos(d.ftLastAccessTime), pasos(d.ftLastWriteTime));
    }
    // The source's read-only attribute is not copied.
    EXPECT_FALSE(d.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
#else
    struct stat st {};
    ASSERT_EQ(::stat((raiz / "h" / "f.txt").c_str(), &st), 0);
    if (c.de_la_copia) {
      EXPECT_GE(static_cast<double>(st.st_mtim.tv_sec), antes);
    } else {
      const double s = std::floor(*c.mtime);
      EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(s));
      EXPECT_EQ(st.st_mtim.tv_nsec, std::lround((*c.mtime - s) * 1e9));
      EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
      EXPECT_EQ(st.st_atim.tv_nsec, st.st_mtim.tv_nsec);
    }
    // The source's read-only mode is not copied.
    EXPECT_TRUE(st.st_mode & S_IWUSR);
#endif
    EXPECT_FALSE(fs::exists(raiz / "h" / "f.txt.tresol-tmp"));
  }
}

TEST_F(CarpetaLocal, SeparadoresDoblesOInicialesNoCuentan) {
  destino.subir(fichero("f", "doble"), "/a//b///c.txt");
  EXPECT_EQ(leer(raiz / "a" / "b" / "c.txt"), "doble");
  destino.subir(fichero("g", "barra"), "x\\y.txt");
#ifdef _WIN32
  // There a backslash separates folders.
  EXPECT_EQ(leer(raiz / "x" / "y.txt"), "barra");
#else
  // A backslash is an ordinary character here.
  EXPECT_EQ(leer(raiz / "x\\y.txt"), "barra");
#endif
}

#ifndef _WIN32
TEST_F(CarpetaLocal, UnaCopiaCortadaAMitadDejaElObjetoAnterior) {
  destino.subir(fichero("v1", "versión anterior"), "o/obj.bin");
  const fs::path grande = fichero("v2", std::string(256 * 1024, 'n'));
  // The file system refuses to grow a file past 4 KiB, as a full disk would.
  struct sigaction ignorar {}, anterior {};
  ignorar.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignorar, &anterior);
  rlimit limite{}, original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  limite = original;
  limite.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limite);
  std::string fallo;
  try {
    destino.subir(grande, "o/obj.bin");
  } catch (const ErrorSO& e) {
    fallo = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &original);
  ::sigaction(SIGXFSZ, &anterior, nullptr);

  EXPECT_FALSE(fallo.empty());
  EXPECT_EQ(leer(raiz / "o" / "obj.bin"), "versión anterior");
  ASSERT_TRUE(fs::exists(raiz / "o" / "obj.bin.tresol-tmp"));
  EXPECT_EQ(fs::file_size(raiz / "o" / "obj.bin.tresol-tmp"), 4096u);
  // The next upload of the same object takes the temporary name over.
  destino.subir(grande, "o/obj.bin");
  EXPECT_EQ(fs::file_size(raiz / "o" / "obj.bin"), 256u * 1024);
  EXPECT_FALSE(fs::exists(raiz / "o" / "obj.bin.tresol-tmp"));
}
#endif

TEST_F(CarpetaLocal, LosErroresConservanSuTipo) {
  // A missing source fails before the temporary file exists.
  try {
    destino.subir(tmp / "no-existe", "a/b.txt");
    FAIL();
  } catch (const ErrorSO& e) {
    EXPECT_EQ(e.tipo(), TipoErrorSO::no_encontrado);
  }
  EXPECT_FALSE(fs::exists(raiz / "a" / "b.txt.tresol-tmp"));
  // A missing object fails before the local file is touched.
  const fs::path previo = escribir(tmp / "previo", "intacto");
  try {
    destino.descargar("a/no-existe.txt", previo);
    FAIL();
  } catch (const ErrorSO& e) {
    EXPECT_EQ(e.tipo(), TipoErrorSO::no_encontrado);
  }
  EXPECT_EQ(leer(previo), "intacto");
  // A folder where the object should be: neither replaced nor removed.
  fs::create_directories(raiz / "carpeta" / "dentro");
  EXPECT_THROW(destino.subir(fichero("f", "f"), "carpeta"), ErrorSO);
  EXPECT_THROW(destino.borrar("carpeta"), ErrorSO);
  EXPECT_THROW(destino.descargar("carpeta", tmp / "bajado"), ErrorSO);
  EXPECT_FALSE(fs::exists(tmp / "bajado"));
  EXPECT_TRUE(fs::is_directory(raiz / "carpeta" / "dentro"));
}

TEST_F(CarpetaLocal, AsegurarCubreLoSubidoPorOtroObjetoYFallaSinRaiz) {
  // The objects of one run share a root: a flush through any of them
  // covers what the others stored.
  Local otro(Json{{"ruta", base::texto_de(raiz)}});
  otro.subir(fichero("a", "de otro"), "x/a.txt");
  destino.subir(fichero("b", "propio"), "x/b.txt");
  EXPECT_NO_THROW(destino.asegurar());
  EXPECT_NO_THROW(otro.asegurar());
  EXPECT_EQ(leer(raiz / "x" / "a.txt"), "de otro");
  EXPECT_FALSE(fs::exists(raiz / "x" / "a.txt.tresol-tmp"));

  // With no root there is nothing to flush through: an error of the system.
  Local sin_raiz(Json{{"ruta", base::texto_de(tmp / "no-existe")}});
  if (base::ES_WINDOWS) {
    EXPECT_NO_THROW(sin_raiz.asegurar());  // each object was flushed on its own
  } else {
    try {
      sin_raiz.asegurar();
      FAIL();
    } catch (const ErrorSO& e) {
      EXPECT_EQ(e.tipo(), TipoErrorSO::no_encontrado);
    }
  }
}

TEST_F(CarpetaLocal, BorrarNoQuitaCarpetas) {
  destino.subir(fichero("f", "f"), "a/b/f.txt");
  destino.borrar("a/b/f.txt");
  EXPECT_TRUE(fs::is_directory(raiz / "a" / "b"));
  EXPECT_NO_THROW(destino.borrar("a/b/f.txt/debajo"));  // a file on the way
}

#ifdef _WIN32
TEST_F(CarpetaLocal, UnObjetoQueOtroProgramaTieneEnExclusivaSeQuedaComoEstaba) {
  destino.subir(fichero("v1", "versión anterior"), "o/obj.bin");
  const HANDLE h = CreateFileW((raiz / "o" / "obj.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  try {
    destino.subir(fichero("v2", "versión nueva"), "o/obj.bin");
    ADD_FAILURE() << "reemplazó un fichero abierto en exclusiva";
  } catch (const ErrorSO& e) {
    // In use or refused, as the system reports a name it cannot replace.
    EXPECT_NE(e.tipo(), TipoErrorSO::no_encontrado) << e.what();
  }
  CloseHandle(h);
  EXPECT_EQ(leer(raiz / "o" / "obj.bin"), "versión anterior");
  // Once it is let go, the next upload takes the temporary name over.
  destino.subir(fichero("v2", "versión nueva"), "o/obj.bin");
  EXPECT_EQ(leer(raiz / "o" / "obj.bin"), "versión nueva");
  EXPECT_FALSE(fs::exists(raiz / "o" / "obj.bin.tresol-tmp"));
}
#else
TEST_F(CarpetaLocal, UnEnlacePlantadoEnElNombreTemporalSeReemplaza) {
  const fs::path ajeno = escribir(tmp / "ajeno.txt", "no me toques");
  fs::create_directories(raiz / "e");
  fs::create_symlink(ajeno, raiz / "e" / "f.txt.tresol-tmp");
  destino.subir(fichero("f", "copia"), "e/f.txt");
  EXPECT_EQ(leer(ajeno), "no me toques");
  EXPECT_EQ(leer(raiz / "e" / "f.txt"), "copia");
  EXPECT_FALSE(fs::is_symlink(raiz / "e" / "f.txt"));
}
#endif

TEST_F(CarpetaLocal, UnaRutaQueSaleDeLaRaizNoTocaNada) {
  const fs::path fuera = escribir(tmp / "fuera.txt", "fuera");
  EXPECT_THROW(destino.subir(fichero("f", "dentro"), "../fuera.txt"), ErrorDestino);
  EXPECT_THROW(destino.borrar("../fuera.txt"), ErrorDestino);
  EXPECT_THROW(destino.descargar("a/../../fuera.txt", tmp / "bajado"), ErrorDestino);
  EXPECT_EQ(leer(fuera), "fuera");
  EXPECT_FALSE(fs::exists(tmp / "bajado"));
}

TEST(CarpetaNombres, PartesQueWindowsNoAdmite) {
  const std::vector<std::pair<std::string, bool>> casos = {
      {"nota.txt", true},  {"D:", false},      {"a:b", false},       {"x<y", false},     {"x>y", false},
      {"x\"y", false},    {"x|y", false},      {"x?y", false},       {"x*y", false},     {"con\ttab", false},
      {"\x01", false},     {"ñandú.txt", true}, {"a b.c", true},      {"a\\b", true},    {"a\\\\b", true},
      {"\\raiz", false},  {"a\\..\\b", false}, {"..\\b", false},   {"a\\.", false},   {"a\\b:c", false},
  };
  for (const auto& [parte, valida] : casos) EXPECT_EQ(parte_valida_en_windows(parte), valida) << parte;
}

TEST_F(CarpetaLocal, EnWindowsUnaParteQueNoPuedeSerNombreNoSaleDeLaRaiz) {
  // "D:" would replace the root by drive D:, "x.txt:oculto" write a hidden
  // stream; Windows refuses the rest. Elsewhere they are ordinary names.
  const std::vector<std::string> rels = {"D:/Copias/x.txt", "Copias/D:x.txt", "a/nota.txt:oculto", "a/x<y.txt",
                                         "a/x|y.txt", "a/x*y.txt", "a/x\"y.txt", "a\\..\\..\\fuera.txt",
                                         "a/\\raiz.txt"};
  const fs::path f = fichero("f", "datos");
  for (const auto& rel : rels) {
    SCOPED_TRACE(rel);
    if constexpr (base::ES_WINDOWS) {
      const std::string mensaje = "La ruta \"" + rel + "\" no es válida en el destino.";
      for (const std::function<void()>& op : std::vector<std::function<void()>>{
               [&] { destino.subir(f, rel); }, [&] { destino.borrar(rel); },
               [&] { destino.descargar(rel, tmp / "bajado"); }}) {
        try {
          op();
          ADD_FAILURE() << "debía rechazar la ruta";
        } catch (const RutaNoValida& e) {
          EXPECT_EQ(std::string(e.what()), mensaje);
        }
      }
    } else {
      destino.subir(f, rel);
      fs::path objeto = raiz;
      for (const auto& p : partes_ruta(rel)) objeto /= p;
      EXPECT_EQ(leer(objeto), "datos");
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "bajado"));
  if constexpr (base::ES_WINDOWS) {
    EXPECT_FALSE(fs::exists(raiz));
  }
}

TEST_F(CarpetaLocal, SabeSiLaCarpetaNoDistingueMayusculas) {
  fs::create_directories(raiz / "sub");
  // Windows folders ignore letter case; the folders of these tests' Linux
  // disks do not. Nothing is left behind by the probe.
  EXPECT_EQ(destino.ignora_mayusculas(""), base::ES_WINDOWS);
  EXPECT_EQ(destino.ignora_mayusculas("sub"), base::ES_WINDOWS);
  EXPECT_TRUE(fs::is_empty(raiz / "sub"));
  EXPECT_EQ(std::distance(fs::directory_iterator(raiz), fs::directory_iterator()), 1);
  // A folder that is not there holds no object to keep.
  if constexpr (!base::ES_WINDOWS) {
    EXPECT_FALSE(destino.ignora_mayusculas("no/existe"));
  }
}

}  // namespace
}  // namespace tresol::destinos
