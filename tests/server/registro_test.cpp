/*
 * Checks where the program's output ends up when it starts: left alone, or sent to a log file that
 * is first moved aside if it has grown past its limit. One half calls preparar_registro with an
 * invented environment and a callback that notes whether a redirection took place. The other half,
 * for POSIX, runs the real _registro in a forked child whose output is a pipe, a terminal or
 * closed, and then looks at what reached the parent and the file.
 */
#include "server/registro.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::server;

namespace {

struct Llamada {
  // Nothing sets it back to false, so it tells whether any call so far redirected, not whether the
  // last one did.
  bool hecha = false;
  // What was written through the descriptor it received.
  std::function<void(int)> fn() {
    // Captures this, so the Llamada must outlive the function. The callback owns the descriptor it
    // is given and closes it after writing two bytes.
    return [this](int fd) {
      hecha = true;
#ifdef _WIN32
      ASSERT_EQ(::_write(fd, "x\n", 2), 2);
      ::_close(fd);
#else
      ASSERT_EQ(::write(fd, "x\n", 2), 2);
      ::close(fd);
#endif
    };
  }
};

class Registro : public ::testing::Test {
 protected:
  EntornoRegistro entorno(bool hay_salida, bool es_consola, std::optional<std::string> lanzador) {
    return EntornoRegistro{hay_salida, es_consola, std::move(lanzador), log};
  }
  // The older generation holds a known text, which shows afterwards whether a rotation replaced
  // it.
  void viejo(std::uintmax_t tam) {
    pruebas::escribir(log, std::string(tam, 'v'));
    pruebas::escribir(t / "registro.log.1", "anterior");
  }

  // Declared before log, whose initial value is built from it.
  pruebas::CarpetaTemporal t;
  fs::path log = t / "registro.log";
};

TEST_F(Registro, LaSalidaSeQuedaOVaAlFicheroSegunDondeVaya) {
  struct Caso {
    const char* nombre;
    bool hay_salida, es_consola;
    std::optional<std::string> lanzador;
    ResultadoRegistro resultado;
  };
  // A console wins over everything, and having no output redirects even under the launcher. With a
  // pipe, just the exact text "1" keeps the output; "0", "1 " and an empty value count as no
  // launcher.
  const Caso casos[] = {
      {"consola", true, true, std::nullopt, ResultadoRegistro::consola},
      {"consola y lanzador", true, true, "1", ResultadoRegistro::consola},
      {"tubería y lanzador", true, false, "1", ResultadoRegistro::sin_cambio},
      {"tubería sin lanzador", true, false, std::nullopt, ResultadoRegistro::redirigida},
      {"tubería con 0", true, false, "0", ResultadoRegistro::redirigida},
      {"tubería con '1 '", true, false, "1 ", ResultadoRegistro::redirigida},
      {"tubería con vacío", true, false, "", ResultadoRegistro::redirigida},
      {"sin salida y lanzador", false, false, "1", ResultadoRegistro::redirigida},
      {"sin salida", false, false, std::nullopt, ResultadoRegistro::redirigida},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Written again in each round, one byte over the limit, so that a rotation is due in every
    // case.
    viejo(LIMITE_REGISTRO + 1);
    Llamada l;
    EXPECT_EQ(preparar_registro(entorno(c.hay_salida, c.es_consola, c.lanzador), l.fn()), c.resultado);
    EXPECT_EQ(l.hecha, c.resultado == ResultadoRegistro::redirigida);
    if (c.resultado == ResultadoRegistro::consola) {
      // Nothing moved, nothing opened.
      EXPECT_EQ(fs::file_size(log), LIMITE_REGISTRO + 1);
      EXPECT_EQ(pruebas::leer(t / "registro.log.1"), "anterior");
    } else {
      // Rotated and created even when the launcher keeps the output.
      EXPECT_EQ(fs::file_size(t / "registro.log.1"), LIMITE_REGISTRO + 1);
      EXPECT_EQ(pruebas::leer(log), l.hecha ? "x\n" : "");
    }
  }
  // Started from a console with no log yet: no file appears.
  fs::remove(log);
  Llamada l;
  EXPECT_EQ(preparar_registro(entorno(true, true, std::nullopt), l.fn()), ResultadoRegistro::consola);
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Registro, SoloSeApartaElQuePasaDelLimite) {
  // A log of exactly the limit is not over it: it stays and the two bytes of the callback are
  // added. One byte more, below, moves it aside over "anterior".
  viejo(LIMITE_REGISTRO);
  Llamada l;
  EXPECT_EQ(preparar_registro(entorno(true, false, std::nullopt), l.fn()), ResultadoRegistro::redirigida);
  EXPECT_EQ(fs::file_size(log), LIMITE_REGISTRO + 2);  // appended to
  EXPECT_EQ(pruebas::leer(t / "registro.log.1"), "anterior");

  pruebas::escribir(log, std::string(LIMITE_REGISTRO + 1, 'n'));
  EXPECT_EQ(preparar_registro(entorno(true, false, std::nullopt), l.fn()), ResultadoRegistro::redirigida);
  EXPECT_EQ(pruebas::leer(log), "x\n");
  EXPECT_EQ(pruebas::leer(t / "registro.log.1"), std::string(LIMITE_REGISTRO + 1, 'n'));
}

TEST_F(Registro, UnFalloDelSistemaDeFicherosDejaLaSalidaDondeEstaba) {
  // The older generation cannot be replaced: no rotation, so no redirection.
  pruebas::escribir(log, std::string(LIMITE_REGISTRO + 1, 'v'));
  // Turns registro.log.1 into a folder with something in it, which a file cannot be renamed over.
  pruebas::escribir(t / "registro.log.1" / "dentro", "ocupa");
  Llamada l;
  EXPECT_EQ(preparar_registro(entorno(true, false, std::nullopt), l.fn()), ResultadoRegistro::fallo);
  EXPECT_FALSE(l.hecha);
  EXPECT_EQ(fs::file_size(log), LIMITE_REGISTRO + 1);

  // A data folder that is not there.
  EntornoRegistro e = entorno(false, false, std::nullopt);
  e.fichero = t / "no-existe" / "registro.log";
  EXPECT_EQ(preparar_registro(e, l.fn()), ResultadoRegistro::fallo);
  EXPECT_FALSE(l.hecha);
}

// The whole rule in a child process of its own; the program tests cover it there.
#ifndef _WIN32
// Runs `cuerpo` in a child process whose descriptors 1 and 2 are `salida`
// (-1: closed); true when it ended well.
bool en_hijo(int salida, const std::function<void()>& cuerpo) {
  // Text still buffered at the fork would exist in both processes, and the child would write its
  // copy into the output under test.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int fd : {1, 2}) {
      if (salida >= 0) ::dup2(salida, fd);
      else ::close(fd);
    }
    cuerpo();
    // _exit does not flush the buffers of the C library, so whatever was printed has to be pushed
    // out here.
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(0);
  }
  // 1000 turns of 10 ms give the child about 10 s. After that it is killed and reaped, so that a
  // hung child neither blocks the tests nor stays behind.
  for (int i = 0; i < 1000; ++i) {
    int estado = 0;
    if (::waitpid(pid, &estado, WNOHANG) == pid) return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// Reads until the end, an error or 5 s of silence. A pipe ends only when every write end is
// closed, so callers close theirs first. On Linux a terminal reports an error instead of an end,
// and what was read before it is kept.
std::string leer_todo(int fd) {
  std::string r;
  char b[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    r.append(b, static_cast<size_t>(n));
  }
  return r;
}

class RegistroDelProceso : public pruebas::ConDatos {
 protected:
  // The program's own rule in a child whose output is a pipe (or closed);
  // what reached the pipe.
  std::string ejecutar(bool con_salida, const char* lanzador) {
    int tubo[2];
    EXPECT_EQ(::pipe(tubo), 0);
    // The child prints so little that it fits in the pipe, so the parent can wait for it to end
    // and read afterwards.
    const bool ok = en_hijo(con_salida ? tubo[1] : -1, [&] {
      ::close(tubo[0]);
      ::close(tubo[1]);
      // Changes the child's environment alone; the test process keeps its own.
      if (lanzador) ::setenv("TRESOL_LANZADOR", lanzador, 1);
      else ::unsetenv("TRESOL_LANZADOR");
      _registro();
      std::cout << "línea de salida\n";
      // cerr is tied to cout, so the first line is flushed before this one and the order is fixed.
      std::cerr << "línea de error" << std::endl;
    });
    EXPECT_TRUE(ok);
    ::close(tubo[1]);
    const std::string r = leer_todo(tubo[0]);
    ::close(tubo[0]);
    return r;
  }
  fs::path log() const { return datos.rutas().REGISTRO; }
};

TEST_F(RegistroDelProceso, SinConsolaLaSalidaYLosErroresVanAlFichero) {
  EXPECT_EQ(ejecutar(true, nullptr), "");
  EXPECT_EQ(pruebas::leer(log()), "línea de salida\nlínea de error\n");
}

TEST_F(RegistroDelProceso, ConElLanzadorLaSalidaSigueEnLaTuberia) {
  EXPECT_EQ(ejecutar(true, "1"), "línea de salida\nlínea de error\n");
  ASSERT_TRUE(fs::exists(log()));
  EXPECT_EQ(fs::file_size(log()), 0u);
}

TEST_F(RegistroDelProceso, SinSalidaVaAlFicheroAunqueEsteElLanzador) {
  EXPECT_EQ(ejecutar(false, "1"), "");
  EXPECT_EQ(pruebas::leer(log()), "línea de salida\nlínea de error\n");
}

TEST_F(RegistroDelProceso, DesdeUnaConsolaNoSeTocaNada) {
  // A pseudo-terminal makes the child see a console. The other side can be opened only after
  // grantpt and unlockpt, and O_NOCTTY keeps it from becoming the terminal of the test process.
  const int maestro = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(maestro, 0);
  ASSERT_EQ(::grantpt(maestro), 0);
  ASSERT_EQ(::unlockpt(maestro), 0);
  const int esclavo = ::open(::ptsname(maestro), O_RDWR | O_NOCTTY);
  ASSERT_GE(esclavo, 0);
  EXPECT_TRUE(en_hijo(esclavo, [] {
    ::unsetenv("TRESOL_LANZADOR");
    _registro();
    std::cout << "en la consola" << std::endl;
  }));
  ::close(esclavo);
  // Searched for, not compared whole, because a terminal normally turns the line feed into
  // carriage return and line feed.
  EXPECT_NE(leer_todo(maestro).find("en la consola"), std::string::npos);
  ::close(maestro);
  EXPECT_FALSE(fs::exists(log()));
}
#endif

}  // namespace
