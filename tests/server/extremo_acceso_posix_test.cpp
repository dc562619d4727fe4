// Who may drive the real program, and how many connections it bears: a
// process of another user is turned away before its request is read, and a
// flood of connections against a small descriptor limit leaves it answering.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cliente.h"
#include "comun/comun.h"
#include "programa.h"

using namespace tresol;
using namespace tresol::pruebas;
using namespace std::chrono_literals;

namespace {

const uid_t NOBODY = 65534;

struct Contestacion {
  int codigo = 0;
  std::string texto;  // the whole reply
};

// One request sent from a child process running as `uid`; only system calls
// after the fork, as a child of a threaded process must.
Contestacion pedir_como(uid_t uid, int puerto, const std::string& peticion) {
  int tubo[2];
  if (::pipe(tubo) != 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t hijo = ::fork();
  if (hijo == 0) {
    ::close(tubo[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    if (::write(s, peticion.data(), peticion.size()) < 0) ::_exit(4);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0)
      if (::write(tubo[1], buf, static_cast<size_t>(n)) < 0) ::_exit(5);
    ::_exit(0);
  }
  ::close(tubo[1]);
  Contestacion c;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(tubo[0], buf, sizeof buf)) > 0) c.texto.append(buf, static_cast<size_t>(n));
  ::close(tubo[0]);
  int st = 0;
  ::waitpid(hijo, &st, 0);
  if (c.texto.rfind("HTTP/1.1 ", 0) == 0) c.codigo = std::atoi(c.texto.c_str() + 9);
  return c;
}

std::string peticion(int puerto, const std::string& metodo, const std::string& ruta, const std::string& cuerpo = "") {
  std::string p = metodo + " " + ruta + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(puerto) +
                  "\r\nX-Tresol: 1\r\nConnection: close\r\n";
  if (!cuerpo.empty()) p += "Content-Type: application/json\r\nContent-Length: " + std::to_string(cuerpo.size()) + "\r\n";
  return p + "\r\n" + cuerpo;
}

TEST(ExtremoAcceso, SoloElUsuarioQueLoEjecutaLoManeja) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta ser root para conectar como otro usuario (nobody)";
  EntornoPrograma e;
  const int64_t tid = e.guardar_trabajo_local("Privado", e.carpeta() / "origen", e.carpeta() / "destino");
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();
  const Json ajustes_antes = get(puerto, "/api/ajustes").json();

  struct Caso {
    const char* metodo;
    std::string ruta, cuerpo;
  };
  const Caso casos[] = {
      {"GET", "/api/trabajos", ""},
      {"GET", "/api/fs?ruta=/root", ""},
      {"POST", "/api/pausar", R"({"minutos": 30})"},
      {"POST", "/api/ajustes", R"({"smtp_servidor": "ajeno.example"})"},
      {"POST", "/api/trabajos/borrar", "{\"id\": " + std::to_string(tid) + "}"},
      {"POST", "/api/apagar", "{}"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.metodo) + " " + c.ruta);
    const Contestacion r = pedir_como(NOBODY, puerto, peticion(puerto, c.metodo, c.ruta, c.cuerpo));
    EXPECT_EQ(r.codigo, 403) << r.texto;
    EXPECT_NE(r.texto.find(R"({"error": "Esta conexión no es del usuario que ejecuta Tresol."})"), std::string::npos)
        << r.texto;
  }

  // Nothing changed, and the owner is served as before.
  const Recibido panel = get(puerto, "/api/panel");
  ASSERT_EQ(panel.codigo, 200);
  EXPECT_EQ(panel.json()["pausado_hasta"], 0);
  EXPECT_EQ(get(puerto, "/api/ajustes").json(), ajustes_antes);
  EXPECT_EQ(get(puerto, "/api/trabajos").json().size(), 1u);
  // The same user in a child process of its own is served too.
  EXPECT_EQ(pedir_como(::geteuid(), puerto, peticion(puerto, "GET", "/api/estado")).codigo, 200);

  // One line in the log for that user, however many tries.
  const std::string salida = p.salida();
  const std::string linea = "Conexión rechazada: no es del usuario que ejecuta Tresol (uid 65534).";
  const size_t primera = salida.find(linea);
  EXPECT_NE(primera, std::string::npos) << salida;
  EXPECT_EQ(salida.find(linea, primera + 1), std::string::npos) << salida;

  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0) << p.errores();
}

// Raises this process's own soft limit; false when it cannot hold `n`.
bool descriptores_para(rlim_t n) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  return l.rlim_cur == RLIM_INFINITY || l.rlim_cur >= n;
}

TEST(ExtremoAcceso, UnAluvionDeConexionesNoLoDetiene) {
  constexpr int CONEXIONES = 2000;
  if (!descriptores_para(CONEXIONES + 200))
    GTEST_SKIP() << "este proceso no puede abrir " << CONEXIONES << " conexiones (límite de descriptores)";
  EntornoPrograma e;
  // Soft and hard limit 1024 for the program: it cannot raise them.
  Programa p(e.carpeta(), e.entorno(), TRESOL_PROGRAMA, {}, {"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string viva =
      "GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(puerto) + "\r\n\r\n";
  std::vector<int> abiertas;
  for (int i = 0; i < CONEXIONES; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0) << "conexión " << i;
    abiertas.push_back(s);
    // Half of them say nothing at all; the others ask once and stay open.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && i % 2)
      (void)::send(s, viva.data(), viva.size(), MSG_NOSIGNAL);
  }
  for (size_t i = 1; i < abiertas.size(); i += 2)
    (void)::send(abiertas[i], viva.data(), viva.size(), MSG_NOSIGNAL);

  // It goes on answering while every one of them is still open.
  Recibido r;
  for (int i = 0; i < 60 && r.codigo != 200; ++i) {
    r = get(puerto, "/api/estado");
    if (r.codigo != 200) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(r.codigo, 200) << p.salida() << p.errores();
  EXPECT_FALSE(p.esperar_fin(0ms)) << p.salida() << p.errores();
  EXPECT_EQ(p.salida().find("Tresol detenido."), std::string::npos) << p.salida();

  for (int s : abiertas) ::close(s);
  EXPECT_EQ(get(puerto, "/api/estado").codigo, 200);
  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0) << p.errores();
}

}  // namespace
