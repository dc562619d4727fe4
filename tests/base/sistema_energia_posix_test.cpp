/*
 * Exercises the Linux side of the power and priority functions. The battery cases write a made-up
 * sys/class/power_supply tree under a temporary folder and hand its root to bateria_en, so the
 * real machine's power state plays no part. The background-mode tests call modo_segundo_plano
 * inside a short-lived thread, since it changes the thread that calls it, and a nice value once
 * raised normally can't be brought down again without privilege. Priorities are read back from the
 * kernel by thread id, not from what the function reports.
 */
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/sistema.h"
#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol::base;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;

namespace {

using Fuente = std::map<std::string, std::string>;  // file -> contents

// One row of the battery table: the sources to write to disk and the state they must produce.
struct CasoBateria {
  const char* nombre;
  std::map<std::string, Fuente> fuentes;
  bool con_cargador;
  int porcentaje;
};

// On Linux PRIO_PROCESS accepts a thread id and gives the nice value of that one thread, which
// lets a test compare two threads of the same process.
int nice_de(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
// Goes through syscall because glibc has no wrapper for ioprio_get. The kernel packs class and
// level into one number, and the macro keeps the class.
int clase_io_de(pid_t tid) {
  return IOPRIO_PRIO_CLASS(static_cast<int>(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid)));
}

}  // namespace

TEST(Bateria, SeLeeDeLasFuentesDeAlimentacion) {
  const Fuente red_si = {{"type", "Mains"}, {"online", "1"}};
  const Fuente red_no = {{"type", "Mains"}, {"online", "0"}};
  // With two batteries the charge is weighted by size: (10 + 60) / (20 + 80) gives 70, where a
  // plain mean of 50 and 75 would give 62.5. Without a capacity file the energies serve, 30000 /
  // 60000 being 50. When no usable battery charge remains, the expected answer is plugged in at
  // 100, even with the mains offline.
  const CasoBateria casos[] = {
      {"sin fuentes", {}, true, 100},
      {"sobremesa", {{"AC", red_si}}, true, 100},
      {"con cargador al 18", {{"AC", red_si}, {"BAT0", {{"type", "Battery"}, {"capacity", "18"}}}}, true, 18},
      {"a bateria al 18", {{"AC", red_no}, {"BAT0", {{"type", "Battery"}, {"capacity", "18\n"}}}}, false, 18},
      {"solo la pila del raton",
       {{"AC", red_no}, {"hid-raton", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}}}},
       true, 100},
      {"bateria quitada", {{"AC", red_no}, {"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "3"}}}},
       true, 100},
      {"carga sin saberse", {{"AC", red_no}, {"BAT0", {{"type", "Battery"}, {"capacity", "abc"}}}}, true, 100},
      {"energia sin capacidad",
       {{"AC", red_no}, {"BAT0", {{"type", "Battery"}, {"energy_now", "30000"}, {"energy_full", "60000"}}}},
       false, 50},
      {"sin cargador conocido descargando", {{"BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Discharging"}}}},
       false, 50},
      {"sin cargador conocido cargando", {{"BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Charging"}}}},
       true, 50},
      {"dos baterias por su tamano",
       {{"AC", red_no},
        {"BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"energy_now", "10"}, {"energy_full", "20"}}},
        {"BAT1", {{"type", "Battery"}, {"capacity", "75"}, {"energy_now", "60"}, {"energy_full", "80"}}}},
       false, 70},
      {"cargador por usb",
       {{"AC", red_no}, {"ucsi", {{"type", "USB"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "40"}}}},
       true, 40},
      {"carga fuera de rango", {{"AC", red_si}, {"BAT0", {{"type", "Battery"}, {"capacity", "104"}}}}, true, 100},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    CarpetaTemporal t;
    fs::create_directories(t / "sys/class/power_supply");
    // The folder of each source isn't created beforehand, so escribir has to make it. With no
    // sources the loop writes nothing and bateria_en meets an empty power_supply folder.
    for (const auto& [nombre, ficheros] : c.fuentes)
      for (const auto& [fichero, contenido] : ficheros)
        escribir(t / "sys/class/power_supply" / nombre / fichero, contenido);
    const EstadoBateria b = bateria_en(t.ruta());
    EXPECT_EQ(b.con_cargador, c.con_cargador);
    EXPECT_EQ(b.porcentaje, c.porcentaje);
  }
}

TEST(PantallaCompleta, NuncaRetieneAqui) { EXPECT_FALSE(pantalla_completa()); }

TEST(ModoSegundoPlano, BajaSoloElHiloQueLoPide) {
  const pid_t principal = gettid();
  // Taken before the thread starts, to show afterwards that lowering one thread left this one
  // alone.
  const int nice_principal = nice_de(principal);
  int nice_hilo = 0, clase_hilo = 0;
  std::thread([&] {
    modo_segundo_plano(true);
    modo_segundo_plano(true);  // again before the next file: harmless
    // Read inside the thread, because its id stops being valid once it ends.
    nice_hilo = nice_de(gettid());
    clase_hilo = clase_io_de(gettid());
  }).join();
  EXPECT_EQ(nice_hilo, 19);
  EXPECT_EQ(clase_hilo, IOPRIO_CLASS_IDLE);
  EXPECT_EQ(nice_de(principal), nice_principal);
  EXPECT_NE(clase_io_de(principal), IOPRIO_CLASS_IDLE);
}

TEST(ModoSegundoPlano, SalirSinHaberEntradoNoHaceNada) {
  std::thread([] {
    // Compared with the thread's own starting value and not with 0, as the test run itself may
    // have been started with another nice.
    const int antes = nice_de(gettid());
    modo_segundo_plano(false);
    EXPECT_EQ(nice_de(gettid()), antes);
  }).join();
}

TEST(ModoSegundoPlano, AlSalirVuelveLaPrioridadDeAntes) {
  // Raising a nice value back needs privilege: only root sees the restore.
  if (geteuid() != 0) GTEST_SKIP() << "solo root puede devolver la prioridad de CPU";
  std::thread([] {
    const pid_t yo = gettid();
    const int nice_antes = nice_de(yo);
    // The I/O class is noted as well, since entering changes both priorities and leaving has to
    // give both back.
    const int clase_antes = clase_io_de(yo);
    modo_segundo_plano(true);
    modo_segundo_plano(false);
    EXPECT_EQ(nice_de(yo), nice_antes);
    EXPECT_EQ(clase_io_de(yo), clase_antes);
  }).join();
}
