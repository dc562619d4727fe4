// The shared helpers themselves: a peer that is not stopped, or a path it cannot
// read, would hang or break every test that uses them (under Wine above all, where the
// peers are Unix programs started from a Windows one).
#include "comun/comun.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <thread>

#include "base/texto_ruta.h"
#include "comun/mariadb.h"
#include "comun/tls.h"

namespace tresol::pruebas {
namespace {

// Checks the helpers against real programs: a test sends arguments, input, files or variables to a
// child, mostly a Python script, and compares what comes back. SetUp ends a test before its body
// when the interpreter is missing, as a failure under CI and a skip elsewhere. The temporary
// folder belongs to the fixture and so outlives the Proceso objects declared in a test body, which
// are stopped before the folder with their script and log is removed. Whether a peer lives or has
// ended is judged from outside, by whether its port accepts.
class Ayudas : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!existe_programa(PYTHON_DEBIAN)) TRESOL_FALTA_PEER(PYTHON_DEBIAN);
  }
  CarpetaTemporal carpeta;
};

TEST_F(Ayudas, LosArgumentosLaEntradaYLasSalidasLleganTalCual) {
  // Values that suffer when a command line is quoted and split again: spaces, quotes, backslashes
  // before a quote or at the end, an empty argument, non-ASCII letters and a tab.
  const std::vector<std::string> args{"a b", "c\"d", "e\\\\\"f", "g\\", "", "ñ ü", "x\ty"};
  std::vector<std::string> argv{PYTHON_DEBIAN, "-c",
                                "import sys\n"
                                "sys.stdout.buffer.write('|'.join(sys.argv[1:]).encode())\n"
                                "sys.stderr.buffer.write(b'<' + sys.stdin.buffer.read() + b'>')\n"
                                "sys.exit(3)"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = ejecutar_capturando(argv, "línea 1\nlínea 2\n");
  EXPECT_EQ(r.codigo, 3);
  // The empty argument shows as two bars together after g\, so a lost argument would change the
  // text.
  EXPECT_EQ(r.out, "a b|c\"d|e\\\\\"f|g\\||ñ ü|x\ty");
  EXPECT_EQ(r.err, "<línea 1\nlínea 2\n>");
  EXPECT_EQ(ejecutar_capturando({"/no/existe/programa"}).codigo, -1);
  // The interpreter named by this program's form of its path.
  const auto r2 = ejecutar_capturando({base::texto_de(ruta_de_unix(PYTHON_DEBIAN)), "-c", "print('sí')"});
  EXPECT_EQ(r2.codigo, 0) << r2.err;
  EXPECT_EQ(r2.out, "sí\n");
}

TEST_F(Ayudas, UnPeerLeeLoQueEscribeLaPruebaPorSuRutaUnix) {
  const auto fichero = escribir(carpeta / "carpeta con ñ" / "datos.txt", "contenido");
  const std::string unix = ruta_unix(fichero);
  EXPECT_EQ(unix.front(), '/');
  // Compared as files, not as text, because two different spellings may name the same file.
  EXPECT_TRUE(std::filesystem::equivalent(ruta_de_unix(unix), fichero));
  const auto r = ejecutar_capturando(
      {PYTHON_DEBIAN, "-c", "import sys; print(open(sys.argv[1]).read(), end='')", unix});
  EXPECT_EQ(r.codigo, 0) << r.err;
  EXPECT_EQ(r.out, "contenido");
}

// Listens on the first port given; with a second, it first starts a copy of itself
// listening on that one.
constexpr const char* PEER_CON_HIJO =
    "import os, socket, subprocess, sys, time\n"
    "if len(sys.argv) > 2:\n"
    "    subprocess.Popen([sys.executable, sys.argv[0], sys.argv[2]])\n"
    "    print('variable', os.environ['TRESOL_PRUEBA'], flush=True)\n"
    "    print('error', file=sys.stderr, flush=True)\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen()\n"
    "time.sleep(300)\n";

TEST_F(Ayudas, DetenerUnPeerTerminaTambienLoQueEsteInicio) {
  const auto guion = escribir(carpeta / "peer.py", PEER_CON_HIJO);
  const int puerto = puerto_libre(), puerto_hijo = puerto_libre();
  Proceso peer({PYTHON_DEBIAN, ruta_unix(guion), std::to_string(puerto), std::to_string(puerto_hijo)},
               carpeta / "salida.log", {{"TRESOL_PRUEBA", "un valor"}});
  ASSERT_TRUE(esperar_puerto(puerto));
  // Without this wait, the last check could pass merely because the second process had not begun
  // to listen yet.
  ASSERT_TRUE(esperar_puerto(puerto_hijo));
  EXPECT_TRUE(peer.vivo());
  // The peer prints and flushes both lines before it binds its port, so once that port accepts
  // they are already in the log.
  const std::string salida = leer(carpeta / "salida.log");
  EXPECT_NE(salida.find("variable un valor\n"), std::string::npos) << salida;
  EXPECT_NE(salida.find("error\n"), std::string::npos) << salida;
  peer.detener();
  EXPECT_FALSE(peer.vivo());
  EXPECT_FALSE(esperar_puerto(puerto, std::chrono::milliseconds(200)));
  // The second process was started by the peer and peer holds no pid for it, so its port is what
  // shows that it ended too.
  EXPECT_FALSE(esperar_puerto(puerto_hijo, std::chrono::milliseconds(500)));
}

TEST_F(Ayudas, UnProgramaQueNoAcabaATiempoSeTermina) {
  const auto guion = escribir(carpeta / "peer.py", PEER_CON_HIJO);
  const int puerto = puerto_libre();
  // Starts at 0 so that the -1 expected below can only come from the call in the thread.
  std::atomic<int> codigo = 0;
  std::thread t([&] {
    // With one port the script's sys.argv has length 2, so it starts no copy and does not read
    // TRESOL_PRUEBA. It would sleep 300 seconds after listening; the limit of 2 is what ends it.
    codigo = ejecutar_programa({PYTHON_DEBIAN, ruta_unix(guion), std::to_string(puerto)}, carpeta / "salida.log",
                               std::chrono::seconds(2));
  });
  // The call blocks in the other thread, so this one can confirm that the peer really ran before
  // being ended.
  EXPECT_TRUE(esperar_puerto(puerto));
  t.join();
  EXPECT_EQ(codigo, -1);
  EXPECT_FALSE(esperar_puerto(puerto, std::chrono::milliseconds(200)));
}

TEST_F(Ayudas, LosProgramasSeBuscanEnElPath) {
  EXPECT_TRUE(existe_programa(PYTHON_DEBIAN));
  EXPECT_TRUE(existe_programa("sh"));
  EXPECT_FALSE(existe_programa("tresol-no-existe"));
  EXPECT_FALSE(existe_programa("/no/existe/programa"));
}

TEST_F(Ayudas, UnaVariableDeEntornoLlegaALosHijosYVuelveComoEstaba) {
  const std::string nombre = "TRESOL_PRUEBA_ENTORNO";
  // The checks at the end expect the variable to be gone, which holds only if it was unset at the
  // start.
  ASSERT_FALSE(leer_entorno(nombre));
  // The child prints - for a missing variable, which tells it apart from an empty one.
  auto leida_por_un_hijo = [&] {
    return ejecutar_capturando({PYTHON_DEBIAN, "-c", "import os; print(os.environ.get('" + nombre + "', '-'), end='')"}).out;
  };
  {
    VariableEntorno v(nombre, "valor ñ");
    EXPECT_EQ(leer_entorno(nombre), "valor ñ");
    // The C runtime on Windows keeps its own copy of the environment, so getenv is checked
    // separately from leer_entorno.
    EXPECT_EQ(std::getenv(nombre.c_str()) ? std::string(std::getenv(nombre.c_str())) : "", "valor ñ");
    EXPECT_EQ(leida_por_un_hijo(), "valor ñ");
    {
      // Remembers "valor ñ" and puts it back at the inner brace; v, destroyed later, restores the
      // original absence.
      VariableEntorno quitada(nombre, std::nullopt);
      EXPECT_FALSE(leer_entorno(nombre));
      EXPECT_EQ(leida_por_un_hijo(), "-");
    }
    EXPECT_EQ(leer_entorno(nombre), "valor ñ");
  }
  EXPECT_FALSE(leer_entorno(nombre));
  EXPECT_EQ(leida_por_un_hijo(), "-");
}

// What the code under test meets when it runs a tool through the bridge, as a Windows
// program started without a window would.
TEST_F(Ayudas, ElPuenteDaLaEntradaLasSalidasYElCodigoDelProgramaUnix) {
  const auto puente = puente_a(PYTHON_DEBIAN);
  // Asking again for the same program must give the same path.
  EXPECT_EQ(puente_a(PYTHON_DEBIAN), puente);
  const auto r = ejecutar_capturando({base::texto_de(puente), "-c",
                                      "import sys\n"
                                      "sys.stdout.buffer.write(b'[' + sys.stdin.buffer.read() + b']' + sys.argv[1].encode())\n"
                                      "sys.stderr.write('aviso')\n"
                                      "sys.exit(5)",
                                      "arg \"con\" comillas"},
                                     "entrada ñ");
  EXPECT_EQ(r.codigo, 5);
  EXPECT_EQ(r.out, "[entrada ñ]arg \"con\" comillas");
  EXPECT_EQ(r.err, "aviso");
  EXPECT_THROW(puente_a("tresol-no-existe"), std::runtime_error);
}

#ifdef _WIN32
// The same through pipes, the way the program's own child processes run.
TEST_F(Ayudas, ElPuenteFuncionaConTuberias) {
  // TRUE makes both ends of each pipe inheritable; the three ends kept by the test are taken out
  // again below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  ASSERT_TRUE(CreatePipe(&in_r, &in_w, &sa, 0) && CreatePipe(&out_r, &out_w, &sa, 0) &&
              CreatePipe(&err_r, &err_w, &sa, 0));
  // If the child inherited this write end, its own copy would keep stdin open and its read would
  // never reach the end.
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs a modifiable buffer. The quotes
  // keep a path with spaces as one argument.
  std::wstring linea = L"\"" + puente_a(PYTHON_DEBIAN).wstring() +
                       L"\" -c \"import sys; d = sys.stdin.read(); print(d.upper(), end=''); print('e', file=sys.stderr, end=''); sys.exit(2)\"";
  ASSERT_TRUE(CreateProcessW(nullptr, linea.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  // The child has its own copies now. While the test kept out_w or err_w open, reading the other
  // end would not finish.
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  auto leer_todo = [](HANDLE h, std::string& destino) {
    char b[4096];
    DWORD n = 0;
    while (ReadFile(h, b, sizeof b, &n, nullptr) && n > 0) destino.append(b, n);
  };
  std::string out, err;
  // Both outputs are drained at once: a child blocked on a full stderr pipe would never close
  // stdout, and reading them in turn would hang.
  std::thread t([&] { leer_todo(err_r, err); });
  DWORD escritos = 0;
  WriteFile(in_w, "hola", 4, &escritos, nullptr);
  // The script reads stdin to its end before printing, so this must come before reading the
  // output.
  CloseHandle(in_w);
  leer_todo(out_r, out);
  t.join();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD codigo = 0;
  // Asked after the wait, since a process still running reports STILL_ACTIVE instead of its exit
  // code.
  GetExitCodeProcess(pi.hProcess, &codigo);
  EXPECT_EQ(codigo, 2u);
  EXPECT_EQ(out, "HOLA");
  EXPECT_EQ(err, "e");
  for (HANDLE h : {out_r, err_r, pi.hProcess, pi.hThread}) CloseHandle(h);
}
#endif

TEST_F(Ayudas, LaAutoridadDePruebasEmiteCertificadosQueOpensslAcepta) {
  if (!hay_openssl()) TRESOL_FALTA_PEER("openssl");
  const auto c = autoridad_pruebas().emitir("servidor");
  const auto r = ejecutar_capturando({"openssl", "verify", "-CAfile", ruta_unix(autoridad_pruebas().ca()),
                                      "-verify_ip", "127.0.0.1", ruta_unix(c.cert)});
  EXPECT_EQ(r.codigo, 0) << r.out << r.err;
  EXPECT_FALSE(leer(c.clave).empty());
}

TEST_F(Ayudas, ElServidorMariaDBDeLasPruebasAtiendeAlUsuarioDePrueba) {
  ServidorMariaDB* m = mariadb();
  // A null pointer means that there is no server to test against.
  if (!m) TRESOL_FALTA_PEER("mariadb-server");
  EXPECT_EQ(m->sql("SELECT 1 + 1;"), "2\n");
  // Over TCP with the password that needs quoting everywhere.
  const auto r = ejecutar_capturando({CLIENTE_MARIADB, "--no-defaults", "-h127.0.0.1",
                                      "-P" + std::to_string(m->puerto()), std::string("-u") + ServidorMariaDB::USUARIO,
                                      std::string("-p") + ServidorMariaDB::CLAVE, "--batch", "--skip-column-names",
                                      "-e", "SELECT CURRENT_USER()"});
  EXPECT_EQ(r.codigo, 0) << r.err;
  // CURRENT_USER() names the account the server matched, with its host part, so this also shows
  // which account entry let the client in.
  EXPECT_EQ(r.out, std::string(ServidorMariaDB::USUARIO) + "@127.0.0.1\n");
}

}  // namespace
}  // namespace tresol::pruebas
