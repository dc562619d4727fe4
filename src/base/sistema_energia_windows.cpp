// Background priority of a thread, battery and full-screen state from the
// kernel and the shell.
#include <windows.h>
#include <shellapi.h>

#include "base/sistema.h"

namespace tresol::base {

void modo_segundo_plano(bool activar) {
  // Low CPU and disk priority for this thread alone. A second begin (or an
  // end outside background mode) is refused by the system, harmlessly.
  SetThreadPriority(GetCurrentThread(),
                    activar ? THREAD_MODE_BACKGROUND_BEGIN : THREAD_MODE_BACKGROUND_END);
}

bool es_pantalla_completa(long resultado, int estado) {
  if (resultado != 0) return false;
  // Busy, a full-screen Direct3D program, presentation mode.
  return estado == 2 || estado == 3 || estado == 4;
}

bool pantalla_completa() {
  QUERY_USER_NOTIFICATION_STATE estado{};
  const HRESULT r = SHQueryUserNotificationState(&estado);
  return es_pantalla_completa(static_cast<long>(r), static_cast<int>(estado));
}

EstadoBateria bateria_de(const EstadoEnergia* e) {
  if (e == nullptr) return {};
  // No battery, or a charge nobody knows: as on mains power and full.
  if (e->bandera == 128 || e->porcentaje == 255) return {};
  const int porcentaje = e->porcentaje > 100 ? 100 : e->porcentaje;
  return {e->linea == 1, porcentaje};
}

uint64_t memoria_fisica() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? static_cast<uint64_t>(m.ullTotalPhys) : 0;
}

EstadoBateria bateria() {
  SYSTEM_POWER_STATUS s{};
  if (!GetSystemPowerStatus(&s)) return bateria_de(nullptr);
  const EstadoEnergia e{s.ACLineStatus, s.BatteryFlag, s.BatteryLifePercent};
  return bateria_de(&e);
}

}  // namespace tresol::base
