// The runner with POSIX children (the shell, the stub scripts).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "basesdatos/procesos.h"
#include "comun/comun.h"
#include "stubs.h"

namespace tresol::basesdatos {
namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Seconds on the steady clock, which changes of the system time do not move.
double segundos_desde(Reloj::time_point t) { return std::chrono::duration<double>(Reloj::now() - t).count(); }

// Arguments that run a script in the shell, which lets a test shape its child in one line.
std::vector<std::string> sh(const std::string& guion) { return {"/bin/sh", "-c", guion}; }

TEST(Proceso, DevuelveCodigoSalidaYErrores) {
  struct Caso {
    std::string guion, entrada;
    uint32_t codigo;
    std::string out, err;
  };
  // Output is kept as it is, while the error text is trimmed: "fin\n" stays and " aviso \n"
  // becomes "aviso". The byte 0xFF is not valid UTF-8 and turns into the replacement character. A
  // child ended by a signal gives 128 plus its number, 143 for SIGTERM.
  const std::vector<Caso> casos = {
      {"printf abc; exit 3", "", 3, "abc", ""},
      {"cat", "hola\nadiós", 0, "hola\nadiós", ""},
      {"cat; echo fin", "", 0, "fin\n", ""},  // no input: end of input at once
      {"printf ' aviso \\n' >&2", "", 0, "", "aviso"},
      {"printf 'a\\377b\\n\\n' >&2", "", 0, "", "a\xEF\xBF\xBD" "b"},
      {"kill -TERM $$", "", 128 + SIGTERM, "", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.guion);
    const auto r = _proceso(sh(c.guion), {.entrada = c.entrada});
    EXPECT_EQ(r.codigo, c.codigo);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Proceso, ModoLineaEntregaCadaLineaConSuFinal) {
  std::vector<std::string> lineas;
  // With a consumer the text goes to it and r.out stays empty. The last line is delivered though
  // it has no ending. Each view is copied, as it need not outlive the call.
  const auto r = _proceso(sh("printf 'a\\r\\nb'"), {.salida = [&](std::string_view l) { lineas.emplace_back(l); }});
  EXPECT_EQ(lineas, (std::vector<std::string>{"a\r\n", "b"}));
  EXPECT_EQ(r.out, "");
}

TEST(Proceso, MuchaEntradaYMuchaSalidaALaVezSinBloqueo) {
  std::string entrada;
  // Several megabytes, far more than a pipe holds. cat stops reading once its output is full, so a
  // runner that wrote all the input before reading would wait forever.
  for (int i = 0; i < 200000; ++i) entrada += "linea número " + std::to_string(i) + "\n";
  size_t lineas = 0, bytes = 0;
  const auto r = _proceso({"cat"}, {.entrada = entrada, .salida = [&](std::string_view l) {
                                      ++lineas;
                                      bytes += l.size();
                                    }});
  EXPECT_EQ(r.codigo, 0u);
  EXPECT_EQ(lineas, 200000u);
  EXPECT_EQ(bytes, entrada.size());
}

TEST(Proceso, ElHijoQueNoLeeSuEntradaNoTumbaElProceso) {
  // true exits without reading 8 MB of input. Writing to the closed pipe raises SIGPIPE, which by
  // default would end the whole test program; the exit code of the child has to come back instead.
  const auto r = _proceso({"true"}, {.entrada = std::string(8 << 20, 'x')});
  EXPECT_EQ(r.codigo, 0u);
}

TEST(Proceso, CancelarTerminaElHijoEnMedioSegundo) {
  base::Evento puesto;
  // Set before the child starts, so the call has to notice an event that is already there.
  puesto.poner();
  const auto t = Reloj::now();
  EXPECT_THROW(_proceso({"sleep", "30"}, {.cancelar = &puesto}), Cancelado);
  EXPECT_LT(segundos_desde(t), 2.0);

  // The event set before the end of a normal exit still discards the result.
  EXPECT_THROW(_proceso({"true"}, {.cancelar = &puesto}), Cancelado);

  base::Evento evento;
  // The second round sets the event while the child is running. The thread comes after the event
  // and is therefore joined before it goes.
  std::jthread poner([&] {
    std::this_thread::sleep_for(300ms);
    evento.poner();
  });
  const auto t2 = Reloj::now();
  EXPECT_THROW(_proceso({"sleep", "30"}, {.cancelar = &evento}), Cancelado);
  EXPECT_LT(segundos_desde(t2), 2.0);
}

TEST(Proceso, ElTiempoLimiteDevuelveCodigoUnoYLaSalidaParcial) {
  const auto t = Reloj::now();
  // exec replaces the shell, so the sleep is the direct child that gets ended. Running out of time
  // is not an exception: the code is 1 and the text received until then is kept.
  const auto r = _proceso(sh("echo antes; exec sleep 30"), {.timeout = 1});
  const double s = segundos_desde(t);
  EXPECT_EQ(r.codigo, 1u);
  EXPECT_EQ(r.out, "antes\n");
  EXPECT_GE(s, 1.0);
  EXPECT_LT(s, 2.5);
}

TEST(Proceso, UnNietoConLaSalidaAbiertaNoRetieneAlLlamador) {
  const auto t = Reloj::now();
  // The background sleep inherits the output pipe, which stays open after the shell exits. Waiting
  // for the end of the output would hold the caller for 30 seconds.
  const auto r = _proceso(sh("sleep 30 & echo hola"));
  EXPECT_EQ(r.out, "hola\n");
  EXPECT_EQ(r.codigo, 0u);
  EXPECT_LT(segundos_desde(t), 2.0);
}

TEST(Proceso, UnNietoFueraDelGrupoConLosErroresAbiertosDaErrVacio) {
  if (!pruebas::existe_programa("setsid")) GTEST_SKIP() << "sin setsid";
  const auto t = Reloj::now();
  // setsid takes the sleep out of the child's process group, so a signal to the group does not
  // reach it, and it keeps the error pipe open for 7 seconds. The half second lets it get away
  // before the shell exits.
  const auto r = _proceso(sh("echo mal >&2; setsid sleep 7 >/dev/null </dev/null & sleep 0.5; exit 2"));
  const double s = segundos_desde(t);
  EXPECT_EQ(r.codigo, 2u);
  // "mal" was written, but the pipe has not ended when the runner gives up after some 5 seconds,
  // and the error text is dropped. The exit code still arrives.
  EXPECT_EQ(r.err, "");
  EXPECT_GE(s, 5.0);
  EXPECT_LT(s, 7.0);
}

TEST(Proceso, UnErrorDelConsumidorLlegaAlLlamadorYElHijoTermina) {
  pid_t hijo = 0;
  // $$ prints the shell's pid and exec keeps it, so hijo is the child itself. yes never stops
  // writing on its own, so the runner has to end it when the consumer throws.
  EXPECT_THROW(_proceso(sh("echo $$; exec yes"), {.salida =
                                                      [&](std::string_view l) {
                                                        hijo = std::stoi(std::string(l));
                                                        throw std::runtime_error("basta");
                                                      }}),
               std::runtime_error);
  ASSERT_GT(hijo, 0);
  // Signal 0 just asks whether the pid exists. A dead child not yet waited for would still answer
  // 0.
  EXPECT_EQ(::kill(hijo, 0), -1);  // ended and reaped
}

TEST(Proceso, ElHijoSoloHeredaSusTresFlujos) {
  // Without the close-on-exec flag a child would inherit this descriptor unless the runner closes
  // it, and its number would then appear in the listing.
  const int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 3);
  // $$ is the pid of the shell, the direct child, so the list shows what the runner handed over.
  const auto r = _proceso(sh("ls /proc/$$/fd"));
  ::close(fd);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Proceso, UnProgramaQueNoExisteSeDiceAlLlamador) {
  try {
    // A program that cannot be started is an exception with its name in the text, not an exit code
    // such as the shell's 127.
    _proceso({"no-existe-este-programa-tresol"});
    FAIL();
  } catch (const base::ErrorSO& e) {
    EXPECT_EQ(e.tipo(), base::TipoErrorSO::no_encontrado);
    EXPECT_NE(std::string(e.what()).find("no-existe-este-programa-tresol"), std::string::npos);
  }
}

// ---- The PowerShell bridge, through the stub ----------------------------------

TEST(PowerShell, EntradaJsonAsciiYGuionIntactos) {
  pruebas::Escenario esc(Json{{"salida", "{\"ok\": true}"}});
  // Line breaks, ñ and a character beyond 16 bits must all reach PowerShell unchanged.
  const std::string guion = "\n$x = 'año \xF0\x9F\x98\x80'\n";
  Json datos = Json::object();
  // z goes in before a, and the request has to keep that order.
  datos["z"] = "ñ\xF0\x9F\x98\x80";
  datos["a"] = 1;
  EXPECT_EQ(_powershell(guion, datos), (Json{{"ok", true}}));
  const auto llamadas = esc.llamadas();
  ASSERT_EQ(llamadas.size(), 1u);
  EXPECT_EQ(llamadas[0]["guion"], guion);
  EXPECT_EQ(llamadas[0]["entrada"], "{\"z\": \"\\u00f1\\ud83d\\ude00\", \"a\": 1}");
}

TEST(PowerShell, RespuestasYErrores) {
  struct Caso {
    std::string salida, error;
    int codigo;
    Json valor;            // expected value, or null when ErrorBD is expected
    std::string mensaje;   // the ErrorBD's text
  };
  // A warning line or a byte order mark before the JSON is skipped. A JSON answer counts even with
  // exit code 1 and error text, because it carries its own ok and error. Without one, the trimmed
  // error text becomes the message, then the output, and the exit code when both are empty.
  const std::vector<Caso> casos = {
      {"ADVERTENCIA: algo\r\n{\"ok\":true}\r\n", "", 0, Json{{"ok", true}}, ""},
      {"\xEF\xBB\xBF{\"ok\":true}", "", 0, Json{{"ok", true}}, ""},
      {"{\"ok\":false,\"error\":\"x\"}\n", "un aviso", 1, Json{{"ok", false}, {"error", "x"}}, ""},
      {"", "  falló la conexión\n", 1, nullptr, "falló la conexión"},
      {"", "", 1, nullptr, "PowerShell terminó con el código 1"},
      {"unas palabras\n", "", 0, nullptr, "unas palabras"},
      {"{\"ok\":tr", "", 0, nullptr, "{\"ok\":tr"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.salida);
    pruebas::Escenario esc(Json{{"salida", c.salida}, {"error", c.error}, {"codigo", c.codigo}});
    if (!c.valor.is_null()) {
      EXPECT_EQ(_powershell("x", Json::object()), c.valor);
      continue;
    }
    try {
      _powershell("x", Json::object());
      // Reached if the call returns, which for these cases is the failure.
      ADD_FAILURE() << "sin error";
    } catch (const ErrorBD& e) {
      EXPECT_EQ(std::string(e.what()), c.mensaje);
    }
  }
}

TEST(PowerShell, CancelarDuranteElGuion) {
  // The stub is told to wait, so the event arrives while the script is still running.
  pruebas::Escenario esc(Json{{"salida", "{}"}, {"espera", 20}});
  base::Evento evento;
  std::jthread poner([&] {
    std::this_thread::sleep_for(200ms);
    evento.poner();
  });
  const auto t = Reloj::now();
  EXPECT_THROW(_powershell("x", Json::object(), &evento), Cancelado);
  EXPECT_LT(segundos_desde(t), 2.5);
}

}  // namespace
}  // namespace tresol::basesdatos
