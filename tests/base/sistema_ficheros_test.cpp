/*
 * Tests shared reading of files, the errors it raises and the long form of Windows paths. Most
 * cases write a file in a temporary folder, open it with abrir_compartido and read the
 * FlujoLectura to its end, sometimes after the file has been deleted, renamed or closed to its
 * owner. Failures are caught as ErrorSO and compared by kind, code and path. Where the systems
 * differ, the preprocessor picks the variant, while forma_larga works on text and is tested on
 * both.
 */
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <random>

#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol::base;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;
using tresol::base::texto_de;

namespace {

std::string datos_de_prueba(std::size_t n) {
  // The seed is fixed and the standard defines this generator's sequence, so the bytes are the
  // same on each run and platform, and a failure can be repeated.
  std::mt19937 g(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// An empty piece is the sign of the end, so reading stops there; trozo has to be greater than 0.
std::string leer_todo(FlujoLectura& f, std::size_t trozo) {
  std::string todo, parte;
  while (!(parte = f.leer(trozo)).empty()) todo += parte;
  return todo;
}

}  // namespace

TEST(AbrirCompartido, LeeElFicheroEnterooPorTrozosYTerminaVacio) {
  CarpetaTemporal t;
  // This is 307217 bytes, a multiple of neither piece size. After the first 1000, reading by 65536
  // gives four full pieces and a last one of 44073, so the short final read is covered.
  const std::string datos = datos_de_prueba(300 * 1024 + 17);
  const auto ruta = escribir(t / "a.bin", datos);
  FlujoLectura f = abrir_compartido(ruta);
  char bloque[1000];
  EXPECT_EQ(f.leer(bloque, sizeof bloque), sizeof bloque);  // a full piece, never fewer mid-file
  EXPECT_EQ(std::string(bloque, sizeof bloque), datos.substr(0, sizeof bloque));
  // The second read goes on where the first stopped, even though one used a buffer and the other
  // returns strings.
  EXPECT_EQ(std::string(bloque, sizeof bloque) + leer_todo(f, 65536), datos);
  // Reading past the end is repeatable: it gives nothing again and doesn't throw.
  EXPECT_EQ(f.leer(bloque, sizeof bloque), 0u);
  EXPECT_TRUE(f.leer(10).empty());
}

TEST(AbrirCompartido, SigueLeyendoTrasBorrarORenombrarElFichero) {
  CarpetaTemporal t;
  const auto a = escribir(t / "a.txt", "contenido de a");
  const auto b = escribir(t / "b.txt", "contenido de b");
  FlujoLectura fa = abrir_compartido(a);
  FlujoLectura fb = abrir_compartido(b);
  // On Windows both operations succeed just because the stream was opened sharing deletion; on
  // POSIX an open descriptor keeps the file alive by itself.
  fs::remove(a);
  fs::rename(b, t / "c.txt");
  EXPECT_EQ(leer_todo(fa, 4), "contenido de a");
  EXPECT_EQ(leer_todo(fb, 4), "contenido de b");
}

#ifdef _WIN32
TEST(AbrirCompartido, ElDescriptorSeCierraAlAcabarSuBloqueTambienConExcepcionYNoSeHereda) {
  CarpetaTemporal t;
  const auto ruta = escribir(t / "a.txt", "x");
  HANDLE h = INVALID_HANDLE_VALUE;
  try {
    FlujoLectura f = abrir_compartido(ruta);
    // The raw handle is kept outside the stream so that its state can be examined after the move.
    // It still belongs to the stream and must not be closed here.
    h = reinterpret_cast<HANDLE>(_get_osfhandle(f.descriptor()));
    DWORD banderas = 0;
    ASSERT_TRUE(GetHandleInformation(h, &banderas));
    EXPECT_EQ(banderas & HANDLE_FLAG_INHERIT, 0u);
    FlujoLectura movido = std::move(f);
    EXPECT_FALSE(f.abierto());
    EXPECT_TRUE(GetHandleInformation(h, &banderas));  // the move did not close it
    // Leaves the block by exception, so the closing has to come from the destructor during
    // unwinding.
    throw std::runtime_error("fin del bloque");
  } catch (const std::runtime_error&) {
  }
  // Closed: nobody holds the file any more, so an exclusive open succeeds.
  HANDLE exclusivo = CreateFileW(ruta.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  // The open asks for no sharing at all, so a handle still left from the stream would make it
  // fail.
  EXPECT_NE(exclusivo, INVALID_HANDLE_VALUE);
  if (exclusivo != INVALID_HANDLE_VALUE) CloseHandle(exclusivo);
}
#else
TEST(AbrirCompartido, ElDescriptorSeCierraAlAcabarSuBloqueTambienConExcepcionYNoSeHereda) {
  CarpetaTemporal t;
  const auto ruta = escribir(t / "a.txt", "x");
  int fd = -1;
  try {
    FlujoLectura f = abrir_compartido(ruta);
    // The number is copied out to be examined after the stream has gone; the stream goes on owning
    // it.
    fd = f.descriptor();
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    FlujoLectura movido = std::move(f);
    EXPECT_FALSE(f.abierto());
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // the move did not close it
    throw std::runtime_error("fin del bloque");
  } catch (const std::runtime_error&) {
  }
  // If the open had failed, fd would still be -1 and the check below would pass for the wrong
  // reason.
  ASSERT_GE(fd, 0);
  // Nothing may open a descriptor between the end of the block and this line, because the system
  // would hand out the same number again and it would look open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

#endif

TEST(AbrirCompartido, CadaFalloTieneSuTipoYLaRutaComoSePaso) {
  CarpetaTemporal t;
  const auto fichero = escribir(t / "f.txt", "x");
  fs::create_directory(t / "carpeta");
#ifndef _WIN32
  fs::create_symlink(fichero, t / "enlace");
  // Opening a pipe for reading normally waits for a writer, and here there is none: an opener that
  // didn't guard against that would hang the test.
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
#endif
  struct Caso {
    fs::path ruta;
    TipoErrorSO tipo;
  };
  // A path below a plain file differs by system: Windows reports it as not found, while POSIX has
  // a separate error for it, which falls under otro.
  const Caso casos[] = {
      {t / "no-existe.txt", TipoErrorSO::no_encontrado},
      {t / "no-existe" / "x.txt", TipoErrorSO::no_encontrado},
      {t / "carpeta", TipoErrorSO::otro},
#ifdef _WIN32
      {fichero / "debajo", TipoErrorSO::no_encontrado},
      {t / "nombre\x01malo", TipoErrorSO::otro},
#else
      {t / "enlace", TipoErrorSO::otro},  // a final symlink is not followed
      {t / "fifo", TipoErrorSO::otro},    // refused at once, never waited on
      {fichero / "debajo", TipoErrorSO::otro},
#endif
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(texto_de(c.ruta));
    try {
      abrir_compartido(c.ruta);
      ADD_FAILURE() << "se abrió";
    } catch (const FicheroBloqueado&) {
      // This handler has to come before the ErrorSO one, because FicheroBloqueado derives from it
      // and would otherwise be caught there unnoticed.
      ADD_FAILURE() << "FicheroBloqueado no puede darse aquí";
    } catch (const ErrorSO& e) {
      EXPECT_EQ(e.tipo(), c.tipo);
      // The error carries the path as the caller wrote it, not a converted form.
      EXPECT_EQ(e.ruta(), texto_de(c.ruta));
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

#ifndef _WIN32
TEST(AbrirCompartido, SinPermisoEsDelTipoPermiso) {
  // Root ignores the permission bits, so the open would succeed and there would be no error to
  // check.
  if (geteuid() == 0) GTEST_SKIP() << "root lee cualquier fichero";
  CarpetaTemporal t;
  const auto ruta = escribir(t / "cerrado.txt", "x");
  fs::permissions(ruta, fs::perms::none);
  try {
    abrir_compartido(ruta);
    ADD_FAILURE() << "se abrió";
  } catch (const ErrorSO& e) {
    EXPECT_EQ(e.tipo(), TipoErrorSO::sin_permiso);
  }
}

// Reading for a copy leaves the access time as it was (as on Windows); the
// file of another user, whose access time only its owner may spare, is still
// read.
TEST(AbrirCompartido, LaHoraDeAccesoQuedaComoEstaba) {
  CarpetaTemporal t;
  const auto ruta = escribir(t / "viejo.txt", datos_de_prueba(20000));
  // Older than its change and than a day: any relatime mount would renew it.
  const timespec tiempos[2] = {{1600000000, 0}, {0, UTIME_OMIT}};
  // UTIME_OMIT leaves the modification time at the moment of writing, so the access time ends up
  // older than it, one of the conditions under which relatime renews it.
  ASSERT_EQ(::utimensat(AT_FDCWD, ruta.c_str(), tiempos, 0), 0);
  {
    FlujoLectura f = abrir_compartido(ruta);
    EXPECT_EQ(leer_todo(f, 4096).size(), 20000u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);

  if (geteuid() != 0) GTEST_SKIP() << "hace falta root para leer como otro usuario";
  // The other user needs execute permission on the folder to reach the file, and read permission
  // on the file itself.
  fs::permissions(t.ruta(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(ruta, fs::perms::owner_all | fs::perms::others_read);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    // The group goes first: once the user id has been given up, the process may no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    try {
      // The file belongs to root, so this process isn't allowed to open it with the access time
      // spared and has to read it in the ordinary way. The child leaves through _exit so that it
      // runs neither the test framework's ending nor the parent's cleanup; its code tells the
      // cases apart: 2 for the identity change, 3 for a short read, 4 for an exception.
      FlujoLectura f = abrir_compartido(ruta);
      ::_exit(f.leer(10).size() == 10 ? 0 : 3);
    } catch (...) {
      ::_exit(4);
    }
  }
  int estado = 0;
  ASSERT_EQ(::waitpid(hijo, &estado, 0), hijo);
  // A child killed by a signal has no exit code to compare, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0);
}
#endif

TEST(ErrorSO, ElTipoSaleDelCodigoYElTextoEsCastellano) {
  struct Caso {
    int codigo;
    TipoErrorSO tipo;
  };
  // The last code isn't a real errno value; an unknown number must still give a kind and a
  // readable text.
  for (const Caso& c : {Caso{ENOENT, TipoErrorSO::no_encontrado}, Caso{EACCES, TipoErrorSO::sin_permiso},
                        Caso{EPERM, TipoErrorSO::sin_permiso}, Caso{EIO, TipoErrorSO::otro},
                        Caso{ENOSPC, TipoErrorSO::otro}, Caso{12345, TipoErrorSO::otro}}) {
    const ErrorSO e = error_so(c.codigo, "/x");
    EXPECT_EQ(e.tipo(), c.tipo) << c.codigo;
    EXPECT_EQ(e.codigo(), c.codigo);
    EXPECT_EQ(e.ruta(), "/x");
    const std::string texto = e.what();
    EXPECT_EQ(texto.back(), '.') << texto;
    // The system's own English message must not slip through.
    EXPECT_EQ(texto.find("No such"), std::string::npos);
  }
  // What std::filesystem reports keeps its kind too.
  std::error_code ec;
  (void)fs::file_size("/no/existe/de/ninguna/manera", ec);
  EXPECT_EQ(error_so(ec).tipo(), TipoErrorSO::no_encontrado);
  EXPECT_EQ(std::string(error_so(ec).what()), "No existe el fichero o la carpeta.");
}

TEST(ErrorSO, FicheroBloqueadoSeCapturaComoErrorDelSistema) {
  try {
    // Thrown directly, so that the type is checked on systems where no open produces it.
    throw FicheroBloqueado("C:\\Datos\\libro.xlsx");
  } catch (const ErrorSO& e) {
    EXPECT_EQ(e.tipo(), TipoErrorSO::en_uso);
    EXPECT_EQ(e.codigo(), 32);
    EXPECT_STREQ(e.what(), "Lo está usando otro programa en exclusiva");
    EXPECT_EQ(e.ruta(), "C:\\Datos\\libro.xlsx");
  }
}

#ifndef _WIN32
TEST(RutaLarga, AquiDevuelveLaRutaSinCambios) {
  // Even "..", double slashes and Windows-looking text stay untouched, since on POSIX a backslash
  // is an ordinary character in a name.
  for (const char* r : {"", "relativa/x", "/a/b", "/a//b/../c", "\\\\?\\C:\\x", "\\\\NAS\\copias"})
    EXPECT_EQ(ruta_larga(r).string(), r);
}
#endif

TEST(RutaLarga, FormaLargaDeWindows) {
  // The current folder is a parameter, so relative paths can be tried on any system. From here
  // "..\juan\x" climbs to C:\Usuarios and then goes down to juan.
  const std::string actual = "C:\\Usuarios\\ana";
  struct Caso {
    const char* ruta;
    const char* larga;
  };
  // The long form turns off Windows' own clean-up of paths, so slashes, "." and ".." have to be
  // resolved beforehand. ".." stops at the drive root. "C:rel" uses the current folder because it
  // is on the same drive, whereas "E:rel" starts at the root of E.
  const Caso casos[] = {
      {"C:\\Datos\\informe.txt", "\\\\?\\C:\\Datos\\informe.txt"},
      {"\\\\NAS\\copias\\a.txt", "\\\\?\\UNC\\NAS\\copias\\a.txt"},
      {"D:/Copias/a/b.txt", "\\\\?\\D:\\Copias\\a\\b.txt"},
      {"C:\\Datos\\..\\Otros\\x", "\\\\?\\C:\\Otros\\x"},
      {"C:\\Datos\\.\\\\x", "\\\\?\\C:\\Datos\\x"},
      {"C:\\..\\..\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\C:\\ya\\larga", "\\\\?\\C:\\ya\\larga"},
      {"informe.txt", "\\\\?\\C:\\Usuarios\\ana\\informe.txt"},
      {"..\\juan\\x", "\\\\?\\C:\\Usuarios\\juan\\x"},
      {"\\raiz\\x", "\\\\?\\C:\\raiz\\x"},
      {"C:rel", "\\\\?\\C:\\Usuarios\\ana\\rel"},
      {"E:rel", "\\\\?\\E:\\rel"},
      {"//NAS/copias/a", "\\\\?\\UNC\\NAS\\copias\\a"},
      {"C:\\Datos\\", "\\\\?\\C:\\Datos\\"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(forma_larga(c.ruta, actual), c.larga) << c.ruta;
    // Applying it to its own result must change nothing, so callers may convert a path without
    // knowing whether it was converted before.
    EXPECT_EQ(forma_larga(forma_larga(c.ruta, actual), actual), c.larga) << "twice: " << c.ruta;
  }
}
