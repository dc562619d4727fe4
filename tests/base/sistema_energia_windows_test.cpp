/*
 * Checks the Windows versions of the battery, full-screen and background-mode functions. Fixed
 * inputs go through bateria_de and es_pantalla_completa, which take the system's answer as a
 * parameter, and then the real calls are tried for a plausible result. Background mode has no
 * query of its own here, so the last test deduces it from the error the system gives when asked to
 * enter or leave it again.
 */
#include <windows.h>

#include <thread>

#include "base/sistema.h"
#include "comun/comun.h"
#include "comun/wine.h"

using namespace tresol::base;

TEST(BateriaWindows, DelEstadoDeEnergia) {
  // The rows give network state, battery flag and percentage. Flag 128 or a percentage of 255
  // leads to plugged in at 100, whatever the other fields say: {0, 128, 40} ignores both the 0 and
  // the 40. An unknown network state, 255, counts as running on battery when the charge is known.
  const struct {
    const char* nombre;
    EstadoEnergia estado;
    bool con_cargador;
    int porcentaje;
  } casos[] = {
      {"sobremesa sin bateria", {1, 128, 255}, true, 100},
      {"sin bateria con porcentaje", {0, 128, 40}, true, 100},
      {"carga desconocida", {0, 1, 255}, true, 100},
      {"a bateria al 18", {0, 2, 18}, false, 18},
      {"con cargador al 18", {1, 2, 18}, true, 18},
      {"cargando al 80, bandera 9", {1, 9, 80}, true, 80},
      {"estado de la red desconocido", {255, 1, 50}, false, 50},
      {"vacia", {0, 4, 0}, false, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const EstadoBateria b = bateria_de(&c.estado);
    EXPECT_EQ(b.con_cargador, c.con_cargador);
    EXPECT_EQ(b.porcentaje, c.porcentaje);
  }
  // A null state stands for a reading that failed, and it gets the same answer as a desktop
  // machine.
  const EstadoBateria sin_leer = bateria_de(nullptr);
  EXPECT_TRUE(sin_leer.con_cargador);
  EXPECT_EQ(sin_leer.porcentaje, 100);
}

TEST(BateriaWindows, EnEsteSistemaUnaRespuestaConSentido) {
  const EstadoBateria b = bateria();
  EXPECT_GE(b.porcentaje, 0);
  EXPECT_LE(b.porcentaje, 100);
  SYSTEM_POWER_STATUS s{};
  // The exact values can be checked just when there is no battery or its charge is unknown.
  // Otherwise the range above is as much as can be asked of a real machine.
  if (GetSystemPowerStatus(&s) && (s.BatteryFlag == 128 || s.BatteryLifePercent == 255)) {
    EXPECT_TRUE(b.con_cargador);
    EXPECT_EQ(b.porcentaje, 100);
  }
}

TEST(PantallaCompletaWindows, SoloOcupadoJuegoOPresentacion) {
  // The first argument is an HRESULT, 0 being success. The loop goes past both ends of 2 to 4 so
  // that a wrong bound shows up.
  for (int estado = 0; estado <= 8; ++estado)
    EXPECT_EQ(es_pantalla_completa(0, estado), estado >= 2 && estado <= 4) << estado;
  for (int estado : {2, 3, 4}) EXPECT_FALSE(es_pantalla_completa(static_cast<long>(E_FAIL), estado));
  EXPECT_NO_THROW(pantalla_completa());
}

namespace {

// ERROR_THREAD_MODE_ALREADY_BACKGROUND and _NOT_BACKGROUND, which the cross
// compiler's headers lack.
constexpr DWORD YA_EN_SEGUNDO_PLANO = 400;
constexpr DWORD FUERA_DE_SEGUNDO_PLANO = 401;

// Asking the system directly: a begin inside background mode and an end
// outside it are refused with their own codes.
DWORD negativa(int modo) {
  // A result of 0 means the request was accepted, and the thread has then really changed mode.
  SetLastError(0);
  return SetThreadPriority(GetCurrentThread(), modo) ? 0 : GetLastError();
}

}  // namespace

TEST(ModoSegundoPlanoWindows, EntrarYSalirDevuelveLoDeAntesYSoloEnEsteHilo) {
  const int principal = GetThreadPriority(GetCurrentThread());
  int antes = 0, despues = 0;
  DWORD dentro = 0, fuera = 0;
  std::thread([&] {
    antes = GetThreadPriority(GetCurrentThread());
    modo_segundo_plano(true);
    modo_segundo_plano(true);  // again before the next file: harmless
    dentro = negativa(THREAD_MODE_BACKGROUND_BEGIN);
    // Where the first calls had no effect, the probe above has just put the thread in background
    // mode itself, so it is undone before the leaving calls are tested.
    if (dentro == 0) SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    modo_segundo_plano(false);
    modo_segundo_plano(false);  // outside background mode: harmless
    fuera = negativa(THREAD_MODE_BACKGROUND_END);
    despues = GetThreadPriority(GetCurrentThread());
  }).join();
  EXPECT_EQ(despues, antes);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), principal);
  // Placed after the priority checks, so those still count under Wine and just the two error codes
  // are left out.
  if (tresol::pruebas::bajo_wine() && dentro != YA_EN_SEGUNDO_PLANO)
    GTEST_SKIP() << "Wine: sin modo de segundo plano de los hilos (código " << dentro << ")";
  EXPECT_EQ(dentro, YA_EN_SEGUNDO_PLANO);
  EXPECT_EQ(fuera, FUERA_DE_SEGUNDO_PLANO);
}
