/*
 * Runs the FTP destination against pyftpdlib and vsftpd servers, first through the shared
 * conformance suite and then through tests of what is particular to FTP. Most tests act on an Ftp
 * object and then compare the server's command log, its files or the error that came out. Reading
 * the log with ordenes() also empties it, so each read covers only the commands since the previous
 * one and the place of each call matters. A few tests need no server, or use a bare listening
 * socket instead.
 */
#include "destinos/ftp.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "base/sistema.h"
#include "comun/comun.h"
#include "comun/tls.h"
#include "destinos/conformidad.h"
#include "destinos/servidores.h"
#include "destinos/https.h"

namespace tresol::destinos {
namespace {

namespace fs = std::filesystem;
using pruebas::CarpetaTemporal;
using pruebas::Conformidad;
using pruebas::CertificadoTls;
using pruebas::Proceso;
using pruebas::Pyftpdlib;
using pruebas::hay_pyftpdlib;
using pruebas::pyftpdlib_plano;
using pruebas::pyftpdlib_tls;
using pruebas::vsftpd_tls;

// A folder name no other object of this program has used.
std::string carpeta_nueva() {
  // The atomic increment gives concurrent callers different numbers; the first call returns
  // "banco1".
  static std::atomic<int> n{0};
  return "banco" + std::to_string(++n);
}

// Turns a function that supplies a server into a ready destination. A null server returns null and
// leaves the reason in `falta`. The test authority is registered before the destination is made,
// and each call uses a new folder so that objects left by an earlier test are not seen.
template <class Servidor>
std::unique_ptr<Destino> nuevo(Servidor* (*servidor)(std::string&), std::string& falta) {
  Servidor* s = servidor(falta);
  if (!s) return nullptr;
  ca_de_pruebas(pruebas::autoridad_pruebas().ca());
  return crear("ftp", s->config(carpeta_nueva()));
}

// Runs the whole suite once per server. The lambdas only hold the call, so building this list
// starts nothing.
INSTANTIATE_TEST_SUITE_P(
    Ftp, Conformidad,
    ::testing::Values(
        pruebas::BancoDestino{"pyftpdlib", [](std::string& f) { return nuevo(pyftpdlib_plano, f); }},
        pruebas::BancoDestino{"pyftpdlib_tls", [](std::string& f) { return nuevo(pyftpdlib_tls, f); }},
        pruebas::BancoDestino{"vsftpd_tls", [](std::string& f) { return nuevo(vsftpd_tls, f); }}),
    pruebas::nombre_banco);

// --- What the contract does not say ------------------------------------------

class FtpPyftpdlib : public ::testing::Test {
 protected:
  // TRESOL_FALTA_PEER has to leave the function when there is no server, because the next
  // statement dereferences it.
  void SetUp() override {
    std::string falta;
    servidor = pyftpdlib_plano(falta);
    if (!servidor) TRESOL_FALTA_PEER(falta);
    // Throws away what was logged before the test, which would otherwise spoil counts such as one
    // USER per object.
    servidor->ordenes();
  }
  // The wait is set through a free function and outlives the fixture. Resetting it here also
  // covers a test that left early at an ASSERT.
  void TearDown() override { espera_ftp_de_pruebas(0); }

  fs::path fichero(const std::string& nombre, const std::string& contenido) {
    return pruebas::escribir(local / nombre, contenido);
  }
  // Every call overwrites the same local file and returns its content.
  std::string bajar(Destino& d, const std::string& rel) {
    d.descargar(rel, local / "bajado");
    return pruebas::leer(local / "bajado");
  }
  // How many commands begin with `prefijo`.
  static long cuantas(const std::vector<std::string>& v, const std::string& prefijo) {
    // A prefix also matches longer paths: "MKD /una/vez" would count "MKD /una/vez/nueva" too, so
    // pass the deepest path when one folder is meant.
    return std::count_if(v.begin(), v.end(), [&](const auto& l) { return l.starts_with(prefijo); });
  }
  // The operation is refused as a path the destination cannot hold.
  static void espera_ruta_no_valida(const std::function<void()>& operacion, const std::string& mensaje) {
    // The specific type is caught first; any other exception becomes a failure that shows its
    // text.
    try {
      operacion();
      ADD_FAILURE() << "debía rechazar la ruta";
    } catch (const RutaNoValida& e) {
      EXPECT_EQ(std::string(e.what()), mensaje);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "otro error: " << e.what();
    }
  }
  // The position of the first command that is `orden` exactly, or -1.
  static long posicion(const std::vector<std::string>& v, const std::string& orden) {
    auto i = std::find(v.begin(), v.end(), orden);
    return i == v.end() ? -1 : i - v.begin();
  }

  Pyftpdlib* servidor = nullptr;
  CarpetaTemporal local;
};

// Building an Ftp and asking for its paths needs no connection. Empty pieces between slashes
// disappear and blanks stay: "/copias//pc" with "/x///y.xz" gives "/copias/pc/x/y.xz", while " con
// blancos /" keeps both of its blanks.
TEST(FtpRutas, CarpetaBaseYRutasAbsolutas) {
  struct Caso {
    Json carpeta;
    std::string base, rel, absoluta;
  };
  const Caso casos[] = {
      {nullptr, "/", "x/y.xz", "/x/y.xz"},
      {"", "/", "x/y.xz", "/x/y.xz"},
      {"/", "/", "a.txt", "/a.txt"},
      {"///", "/", "a//b", "/a/b"},
      {"copias/pc/", "/copias/pc", "x/y.xz", "/copias/pc/x/y.xz"},
      {"/copias//pc", "/copias/pc", "/x///y.xz", "/copias/pc/x/y.xz"},
      {" con blancos /", "/ con blancos ", "a b/c", "/ con blancos /a b/c"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.carpeta.dump() + " " + c.rel);
    Json cfg{{"servidor", "127.0.0.1"}};
    // A null row leaves the key out altogether, which must give the same base as an empty text.
    if (!c.carpeta.is_null()) cfg["carpeta"] = c.carpeta;
    Ftp f(cfg);
    EXPECT_EQ(f.base(), c.base);
    EXPECT_EQ(f._abs(c.rel), c.absoluta);
  }
  // A line break in a path would let it add commands of its own.
  Ftp f(Json{{"servidor", "127.0.0.1"}});
  for (std::string rel : {"a\r\nDELE /x", "a\nb", "a\rb"}) EXPECT_THROW(f._abs(rel), ErrorDestino);
}

// For "copias/pc/" the first probar() sends MKD for /copias and then for /copias/pc, parents
// first. The second one sends no MKD but changes to the base again, hence two CWD. A base of "/"
// needs no MKD at all.
TEST_F(FtpPyftpdlib, ProbarCreaLaBaseUnaVezYLaNombra) {
  struct Caso {
    std::string carpeta, base;
    std::vector<std::string> mkd;
  };
  const Caso casos[] = {
      {"", "/", {}},
      {"///", "/", {}},
      {"copias/pc/", "/copias/pc", {"MKD /copias", "MKD /copias/pc"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.carpeta);
    Ftp f(servidor->config(c.carpeta));
    const std::string texto = f.probar();
    // The text ends with the server's own greeting, so another pyftpdlib version would change the
    // expected value.
    EXPECT_EQ(texto, "Conectado a 127.0.0.1. Carpeta " + c.base + " lista. 220 pyftpdlib 1.5.7 ready.");
    f.probar();
    f.cerrar();
    const auto v = servidor->ordenes();
    std::vector<std::string> mkd;
    for (const auto& l : v)
      if (l.starts_with("MKD")) mkd.push_back(l);
    EXPECT_EQ(mkd, c.mkd) << "cada carpeta se intenta una vez por objeto";
    // With base "/" this prefix matches every absolute CWD, so the count also shows that no other
    // folder was entered.
    EXPECT_EQ(cuantas(v, "CWD " + c.base), 2);
    EXPECT_EQ(cuantas(v, "USER"), 1) << "una sesión por objeto";
    EXPECT_EQ(cuantas(v, "STOR"), 0) << "probar no escribe nada";
    EXPECT_EQ(v.back(), "QUIT");
  }
}

TEST_F(FtpPyftpdlib, ProbarEnUnaBaseQueEsUnFicheroFallaConLaRespuestaDelServidor) {
  // The base path exists on the server but is a file, so it can be neither created nor entered as
  // a folder.
  pruebas::escribir(servidor->raiz / "soy-un-fichero", "x");
  Ftp f(servidor->config("soy-un-fichero"));
  try {
    f.probar();
    FAIL() << "CWD a un fichero no puede ir bien";
  } catch (const ErrorFtp& e) {
    EXPECT_EQ(e.codigo(), 550);
    EXPECT_TRUE(std::string(e.what()).starts_with("550 ")) << e.what();
  }
}

// The memory of created folders belongs to the object and not to the session. The first upload
// makes four folders, and the next two make none although cerrar() comes between them. After the
// log is read, the upload to nueva/otra adds just one MKD.
TEST_F(FtpPyftpdlib, LasCarpetasSeCreanUnaVezPorObjetoAunqueSeCierre) {
  Ftp f(servidor->config("una/vez"));
  f.subir(fichero("a", "a"), "nueva/sub/a.txt");
  f.subir(fichero("b", "b"), "nueva/sub/b.txt");
  f.cerrar();
  f.subir(fichero("c", "c"), "nueva/sub/c.txt");
  auto v = servidor->ordenes();
  EXPECT_EQ(cuantas(v, "MKD"), 4) << "/una, /una/vez, .../nueva, .../nueva/sub";
  EXPECT_EQ(cuantas(v, "MKD /una/vez/nueva/sub"), 1);
  EXPECT_EQ(cuantas(v, "USER"), 2) << "cerrar termina la sesión; la siguiente operación abre otra";
  f.subir(fichero("d", "d"), "nueva/otra/d.txt");
  v = servidor->ordenes();
  EXPECT_EQ(v.size() >= 1 ? cuantas(v, "MKD") : 0, 1);
  EXPECT_EQ(cuantas(v, "MKD /una/vez/nueva/otra"), 1);
  EXPECT_EQ(bajar(f, "nueva/sub/c.txt"), "c");
}

// The data goes to a ".tresol-tmp" name beside the object and takes the final name only once
// complete, so a reader never finds a half-written object under the real name.
TEST_F(FtpPyftpdlib, SubeAUnTemporalYLoRenombraSobreElAnterior) {
  Ftp f(servidor->config("renombres"));
  f.subir(fichero("v1", "uno"), "r/obj.xz");
  f.subir(fichero("v2", "dos"), "r/obj.xz");
  const auto v = servidor->ordenes();
  EXPECT_EQ(cuantas(v, "STOR /renombres/r/obj.xz.tresol-tmp"), 2);
  EXPECT_EQ(cuantas(v, "RNFR /renombres/r/obj.xz.tresol-tmp"), 2);
  EXPECT_EQ(cuantas(v, "RNTO /renombres/r/obj.xz"), 2);
  EXPECT_EQ(cuantas(v, "DELE"), 0) << "el anterior no se borra cuando el servidor renombra encima";
  EXPECT_EQ(pruebas::leer(servidor->raiz / "renombres/r/obj.xz"), "dos");
  EXPECT_FALSE(fs::exists(servidor->raiz / "renombres/r/obj.xz.tresol-tmp"));
}

// Here the server refuses RNTO onto an existing name. The second upload therefore sends RNFR, RNTO
// (refused), DELE, and then the RNFR and RNTO pair again, since a rename needs its RNFR directly
// before it. The old object is deleted only after that refusal.
TEST(FtpServidores, SinRenombrarEncimaBorraElAnteriorYRenombraOtraVez) {
  if (!hay_pyftpdlib()) TRESOL_FALTA_PEER("pyftpdlib");
  // The third argument selects the server that will not rename over an existing file.
  Pyftpdlib s(nullptr, "", true);
  CarpetaTemporal local;
  Ftp f(s.config());
  f.subir(pruebas::escribir(local / "v1", "uno"), "obj.xz");
  auto v = s.ordenes();
  EXPECT_EQ(std::count(v.begin(), v.end(), "DELE /obj.xz"), 0) << "nada que borrar la primera vez";
  f.subir(pruebas::escribir(local / "v2", "dos"), "obj.xz");
  v = s.ordenes();
  const std::vector<std::string> esperadas{"RNFR /obj.xz.tresol-tmp", "RNTO /obj.xz", "DELE /obj.xz",
                                           "RNFR /obj.xz.tresol-tmp", "RNTO /obj.xz"};
  std::vector<std::string> vistas;
  for (const auto& l : v)
    if (l.starts_with("RN") || l.starts_with("DELE")) vistas.push_back(l);
  EXPECT_EQ(vistas, esperadas);
  EXPECT_EQ(pruebas::leer(s.raiz / "obj.xz"), "dos");
}

// The short first upload gets through and the second, of 1048576 bytes, is cut. It surfaces as
// ErrorRed and not as a server reply. Since RNFR is never sent for it, the partial data stays
// under the temporary name and the old object can still be read.
TEST_F(FtpPyftpdlib, UnCorteEnMedioDeLaSubidaDejaElObjetoAnterior) {
  Ftp f(servidor->config("cortes"));
  f.subir(fichero("v1", "la copia anterior"), "corte-en-medio.bin");
  const std::string grande(1 << 20, 'n');
  EXPECT_THROW(f.subir(fichero("v2", grande), "corte-en-medio.bin"), ErrorRed);
  // The same object goes on: its next operation opens a new connection.
  EXPECT_TRUE(bajar(f, "corte-en-medio.bin") == "la copia anterior");
  const auto v = servidor->ordenes();
  EXPECT_EQ(cuantas(v, "RNFR"), 1) << "solo la primera subida llega a renombrar";
  EXPECT_EQ(cuantas(v, "DELE"), 0);
}

// Three logins are expected: the first upload, the upload after the first cut, and the probar()
// after the second. The download in between reuses the open session, and the caller sees no error.
TEST_F(FtpPyftpdlib, ReconectaSiElServidorCortaUnaSesionInactiva) {
  Ftp f(servidor->config("reconexion"));
  f.subir(fichero("a", "a"), "a.txt");
  servidor->cortar_sesiones();
  f.subir(fichero("b", "b"), "b.txt");
  EXPECT_EQ(bajar(f, "a.txt"), "a");
  servidor->cortar_sesiones();
  EXPECT_FALSE(f.probar().empty());
  const auto v = servidor->ordenes();
  EXPECT_EQ(cuantas(v, "USER"), 3);
}

TEST_F(FtpPyftpdlib, OrdenDeLasOrdenesSegunElModo) {
  std::string falta;
  Pyftpdlib* tls = pyftpdlib_tls(falta);
  if (!tls) TRESOL_FALTA_PEER(falta);
  ca_de_pruebas(pruebas::autoridad_pruebas().ca());
  // SetUp emptied only the log of the plain server.
  tls->ordenes();
  struct Caso {
    std::string nombre;
    Pyftpdlib* servidor;
    Json cambios;
    std::vector<std::string> en_orden;  // these commands, in this order
    std::string datos;                  // the data connection's command
    std::string usuario;
  };
  // With TLS, AUTH TLS must come before the user name, and PBSZ and PROT after the password
  // protect the data connections. A null "pasivo" counts as false and gives PORT. An empty user
  // logs in as anonymous. The log masks passwords, so PASS is compared in that form.
  const Caso casos[] = {
      {"ftps", tls, Json::object(),
       {"AUTH TLS", "USER tester", "PASS ******", "PBSZ 0", "PROT P", "TYPE I"}, "PASV", "USER tester"},
      {"activo", servidor, Json{{"pasivo", false}}, {"USER tester", "PASS ******", "TYPE I"}, "PORT",
       "USER tester"},
      {"pasivo nulo", servidor, Json{{"pasivo", nullptr}}, {"USER tester"}, "PORT", "USER tester"},
      {"anónimo", servidor, Json{{"usuario", ""}, {"clave", nullptr}}, {"USER anonymous", "PASS ******"},
       "PASV", "USER anonymous"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Json cfg = c.servidor->config("modos");
    cfg.update(c.cambios);
    Ftp f(cfg);
    f.subir(fichero("m", "modo " + c.nombre), "m.txt");
    EXPECT_EQ(bajar(f, "m.txt"), "modo " + c.nombre);
    f.cerrar();
    const auto v = c.servidor->ordenes();
    // Starting at -1 makes a missing command fail as well: posicion() returns -1 for it, which is
    // not greater than any earlier position. Other commands may stand between the expected ones.
    long antes = -1;
    for (const auto& o : c.en_orden) {
      const long p = posicion(v, o);
      EXPECT_GT(p, antes) << o;
      antes = p;
    }
    // One for the upload and one for the download.
    EXPECT_EQ(cuantas(v, c.datos), 2) << "una conexión de datos por transferencia";
    EXPECT_EQ(cuantas(v, "EPSV") + cuantas(v, "EPRT"), 0);
    EXPECT_EQ(cuantas(v, "USER"), 1);
    EXPECT_EQ(cuantas(v, c.usuario), 1);
  }
}

TEST_F(FtpPyftpdlib, FallosAlConectar) {
  // A port that accepts nothing.
  const int cerrado = pruebas::puerto_libre();
  struct Caso {
    std::string nombre;
    Json cambios;
    std::string empieza;
  };
  // Only the start of each message is compared. The row for a closed port stops at the colon,
  // leaving the system's own wording of the failure open.
  const Caso casos[] = {
      {"clave incorrecta", Json{{"clave", "otra"}},
       "No se ha podido conectar al FTP: 530 Authentication failed."},
      {"usuario desconocido", Json{{"usuario", "nadie"}},
       "No se ha podido conectar al FTP: 530 Authentication failed."},
      {"puerto que no es un número", Json{{"puerto", "abc"}},
       "No se ha podido conectar al FTP: el puerto \"abc\" no es un número de puerto válido"},
      {"puerto fuera de rango", Json{{"puerto", 70000}},
       "No se ha podido conectar al FTP: el puerto \"70000\" no es un número de puerto válido"},
      {"sin servidor", Json{{"servidor", ""}}, "No se ha podido conectar al FTP: falta el nombre"},
      {"nadie escucha", Json{{"puerto", cerrado}},
       "No se ha podido conectar al FTP: Error de conexión con 127.0.0.1: "},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Json cfg = servidor->config("fallos");
    cfg.update(c.cambios);
    Ftp f(cfg);
    for (int vez = 0; vez < 2; ++vez) {  // nothing of a failed attempt stays behind
      try {
        f.subir(fichero("x", "x"), "x.txt");
        ADD_FAILURE() << "debía fallar";
      } catch (const ErrorDestino& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.empieza)) << e.what();
        EXPECT_TRUE(e.inalcanzable()) << "every file would meet it";
      }
    }
    // The same object must still report the failure through another operation, and closing it
    // without a session must not throw.
    EXPECT_THROW(f.probar(), ErrorDestino);
    EXPECT_NO_THROW(f.cerrar());
  }
  EXPECT_EQ(cuantas(servidor->ordenes(), "STOR"), 0);
  // The port as text, and an absent port meaning 21 (nobody listens there).
  Json texto = servidor->config("fallos");
  texto["puerto"] = std::to_string(servidor->puerto);
  EXPECT_NO_THROW(Ftp(texto).probar());
  // Null, 0 and an empty text all count as no port; the number really used can be read from the
  // error text.
  for (Json p : {Json(), Json(0), Json("")}) {
    Json cfg = servidor->config();
    cfg["puerto"] = p;
    try {
      Ftp(cfg).probar();
    } catch (const ErrorDestino& e) {
      EXPECT_NE(std::string(e.what()).find("127.0.0.1 port 21"), std::string::npos) << e.what();
    }
  }
}

TEST_F(FtpPyftpdlib, UnServidorQueNoContestaNoHaceEsperarSinLimite) {
#ifdef _WIN32
  WSADATA w;
  // Winsock has to be started before the first socket call.
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &w), 0);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int n = sizeof(sockaddr_in);
#else
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  socklen_t n = sizeof(sockaddr_in);
#endif
  // Zeroed, the port is 0, which makes bind() choose a free one; getsockname() then writes the
  // chosen port back into this structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);  // connections complete, nobody ever answers
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  // The short wait must be in place before the connection is tried. The limit of 15 seconds below
  // leaves ample room over it for a slow machine.
  espera_ftp_de_pruebas(1);
  Json cfg = servidor->config();
  cfg["puerto"] = ntohs(a.sin_port);
  const auto inicio = std::chrono::steady_clock::now();
  try {
    Ftp(cfg).probar();
    ADD_FAILURE() << "debía agotar la espera";
  } catch (const ErrorDestino& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "No se ha podido conectar al FTP: Se ha agotado el tiempo de espera con 127.0.0.1"))
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(15));
#ifdef _WIN32
  ::closesocket(s);
  ::WSACleanup();
#else
  ::close(s);
#endif
}

TEST_F(FtpPyftpdlib, RespuestasDelServidorYFallosDeRedSonErroresDistintos) {
  Ftp f(servidor->config("tipos"));
  // The file has content beforehand to show what a refused download does to it: it ends up empty.
  const fs::path anterior = fichero("anterior", "algo que se pierde");
  try {
    f.descargar("no-existe.xz", anterior);
    FAIL() << "debía fallar";
  } catch (const ErrorFtp& e) {
    EXPECT_EQ(e.codigo(), 550);
    EXPECT_FALSE(inalcanzable(e)) << "a refusal of one object";
  }
  // As the server's RETR refusal leaves it.
  EXPECT_EQ(pruebas::leer(anterior), "");
  // A missing local file keeps its kind and reaches nothing on the server.
  try {
    f.subir(local / "no-hay", "nada.txt");
    FAIL() << "debía fallar";
  } catch (const base::ErrorSO& e) {
    EXPECT_EQ(e.codigo(), ENOENT);
    EXPECT_FALSE(inalcanzable(e));
  }
  EXPECT_EQ(cuantas(servidor->ordenes(), "STOR"), 0);
}

// A refusal, such as for a name that does not exist, counts as deleted. Failing to reach the
// server does not.
TEST_F(FtpPyftpdlib, BorrarIgnoraLaNegativaDelServidorPeroNoUnServidorQueNoEsta) {
  Ftp f(servidor->config("borrar"));
  EXPECT_NO_THROW(f.borrar("no-existe.txt"));
  Json cfg = servidor->config();
  cfg["puerto"] = pruebas::puerto_libre();
  // A deletion that could not be made must be retried later, so it fails.
  EXPECT_THROW(Ftp(cfg).borrar("algo.txt"), ErrorDestino);
}

TEST_F(FtpPyftpdlib, UnaRutaConCaracteresDeControlNoLlegaAlServidor) {
  // Line breaks would add commands; the client refuses the other control
  // characters only once connected, as a network error. Both are refused
  // before any connection, as a path the destination cannot hold.
  struct Caso {
    std::string rel, en_mensaje;
  };
  // Each control character becomes one "?" in the message, so "\r\n" gives two. In the literals,
  // the character after a hex escape must not be a hex digit, or it would be read as part of the
  // escape.
  const Caso casos[] = {
      {"a\r\nDELE /control/b.txt", "a??DELE /control/b.txt"},
      {"c\nd.txt", "c?d.txt"},
      {"con\ttab.txt", "con?tab.txt"},
      {std::string("uno\x01.txt"), "uno?.txt"},
      {std::string("x/\x1f/y.txt"), "x/?/y.txt"},
      {std::string("borrado\x7f.txt"), "borrado?.txt"},
  };
  const fs::path x = fichero("x", "x");
  // Emptied just before the loop, so that the comparison with an empty list covers exactly these
  // operations.
  servidor->ordenes();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.en_mensaje);
    Ftp f(servidor->config("control"));
    const std::string mensaje = "La ruta \"" + c.en_mensaje + "\" no es válida en el destino.";
    espera_ruta_no_valida([&] { f.subir(x, c.rel); }, mensaje);
    espera_ruta_no_valida([&] { f.descargar(c.rel, local / "bajado"); }, mensaje);
    espera_ruta_no_valida([&] { f.borrar(c.rel); }, mensaje);
  }
  EXPECT_EQ(servidor->ordenes(), std::vector<std::string>{});  // not even a login
  EXPECT_FALSE(fs::exists(local / "bajado"));
  // The configured base folder is refused as well, and the log shows that its embedded DELE was
  // never sent.
  Json cfg = servidor->config("base\r\nDELE /x");
  EXPECT_THROW(Ftp(cfg).probar(), ErrorDestino);
  cfg = servidor->config("base\tcon tab");
  EXPECT_THROW(Ftp(cfg).probar(), ErrorDestino);
  const auto v = servidor->ordenes();
  EXPECT_EQ(cuantas(v, "DELE"), 0);
  EXPECT_EQ(cuantas(v, "STOR"), 0);
}

TEST(FtpServidores, LaBienvenidaLargaSeCortaAOchentaCaracteres) {
  if (!hay_pyftpdlib()) TRESOL_FALTA_PEER("pyftpdlib");
  // These are 125 characters but 127 bytes, as ñ and ú take two bytes each in UTF-8, so cutting by
  // bytes and by characters would give different texts.
  const std::string bienvenida = "Servidor de copias ñandú " + std::string(100, 'x');
  Pyftpdlib s(nullptr, bienvenida);
  const std::string texto = Ftp(s.config()).probar();
  // A long welcome comes as a reply of two lines: "220-text" and "220 ".
  EXPECT_EQ(texto, "Conectado a 127.0.0.1. Carpeta / lista. " + texto_utf8("220-" + bienvenida, 80));
}

// One certificate has an issuer that is not registered, the other has a known issuer but names
// another host. In both cases the session must end after a single AUTH TLS, without falling back
// to an unencrypted login.
TEST(FtpServidores, UnCertificadoQueNoValeImpideEnviarLaClave) {
  if (!hay_pyftpdlib()) TRESOL_FALTA_PEER("pyftpdlib");
  if (!pruebas::hay_openssl()) TRESOL_FALTA_PEER("openssl");
  CarpetaTemporal carpeta;
  auto& ca = pruebas::autoridad_pruebas();
  pruebas::AutoridadPruebas otra(carpeta / "otra-ca");
  struct Caso {
    std::string nombre;
    CertificadoTls cert;
  };
  const Caso casos[] = {
      {"firmado por una autoridad desconocida", otra.emitir("desconocida")},
      {"de otro servidor", ca.emitir("otro-nombre", {"otro.example"})},
  };
  ca_de_pruebas(ca.ca());
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // The certificate is fixed when the server is built, so each case starts its own.
    Pyftpdlib s(&c.cert);
    try {
      Ftp(s.config()).probar();
      ADD_FAILURE() << "debía rechazar el certificado";
    } catch (const ErrorDestino& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("No se ha podido conectar al FTP: ")) << e.what();
    }
    const auto v = s.ordenes();
    EXPECT_EQ(std::count(v.begin(), v.end(), "AUTH TLS"), 1);
    EXPECT_TRUE(std::none_of(v.begin(), v.end(), [](const auto& l) { return l.starts_with("USER") || l.starts_with("PASS"); }))
        << "ni el usuario ni la clave salen hacia un servidor que no se ha verificado";
  }
}

// The first login is tried without an account and fails; the object then logs in again with an
// empty ACCT and remembers this after cerrar(). Two sessions thus give three PASS and two ACCT.
TEST(FtpServidores, UnServidorQuePideCuentaLaRecibeVacia) {
  if (!hay_pyftpdlib()) TRESOL_FALTA_PEER("pyftpdlib");
  Pyftpdlib s(nullptr, "", false, true);
  CarpetaTemporal local;
  Ftp f(s.config());
  EXPECT_FALSE(f.probar().empty());
  f.subir(pruebas::escribir(local / "a", "a"), "a.txt");
  f.cerrar();
  f.subir(pruebas::escribir(local / "b", "b"), "b.txt");
  const auto v = s.ordenes();
  EXPECT_GE(std::count(v.begin(), v.end(), "ACCT "), 2) << "una en cada sesión";
  EXPECT_EQ(std::count(v.begin(), v.end(), "ACCT "), std::count(v.begin(), v.end(), "PASS ******") - 1)
      << "solo el primer intento entra sin cuenta";
  EXPECT_EQ(pruebas::leer(s.raiz / "b.txt"), "b");
}

// The port has no listener, so closing must work without a connection ever having been made.
TEST(FtpServidores, CerrarAntesDeNadaODosVecesNoHaceNada) {
  Ftp f(Json{{"servidor", "127.0.0.1"}, {"puerto", pruebas::puerto_libre()}});
  EXPECT_NO_THROW(f.cerrar());
  EXPECT_NO_THROW(f.cerrar());
}

}  // namespace
}  // namespace tresol::destinos
