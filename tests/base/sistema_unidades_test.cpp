/*
 * Checks that network paths are recognised by their form, and that con_limite gives up on a call
 * that hangs and starts no second one under the same key.
 */
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sistema.h"
#include "base/sistema_interno.h"
#include "comun/comun.h"

using namespace tresol::base;

TEST(Unidades, RutasDeRedEnTodaPlataforma) {
  EXPECT_EQ(tipo_unidad(""), "desconocida");
  EXPECT_FALSE(es_ruta_de_red(""));
  for (const char* r : {"\\\\NAS\\copias", "//NAS/copias", "\\\\?\\C:\\x"}) {
    EXPECT_EQ(tipo_unidad(r), "red") << r;
    EXPECT_TRUE(es_ruta_de_red(r)) << r;
  }
}

TEST(ConLimite, UnaLlamadaQueNoVuelveNoRetieneAlQuePregunta) {
  struct Cerrojo {
    std::mutex m;
    std::condition_variable cv;
    bool abierto = false;
  };
  // Shared ownership, copied into the call, because the stuck call goes on using both after
  // con_limite has returned.
  auto cerrojo = std::make_shared<Cerrojo>();
  auto veces = std::make_shared<std::atomic<int>>(0);
  auto atascada = [cerrojo, veces] {
    ++*veces;
    std::unique_lock<std::mutex> l(cerrojo->m);
    cerrojo->cv.wait(l, [&] { return cerrojo->abierto; });
  };
  const std::string clave = "prueba:con_limite";
  EXPECT_FALSE(tresol::base::interno::con_limite(clave, std::chrono::milliseconds(50), atascada));
  // While it hangs, another question about it starts nothing.
  EXPECT_FALSE(tresol::base::interno::con_limite(clave, std::chrono::seconds(5), atascada));
  EXPECT_EQ(veces->load(), 1);
  {
    std::lock_guard<std::mutex> l(cerrojo->m);
    cerrojo->abierto = true;
  }
  cerrojo->cv.notify_all();
  bool respondio = false;
  // The key is free again once the stuck call has ended, at a moment the test cannot see. Hence up
  // to 200 tries, with 10 ms after each refusal.
  for (int i = 0; i < 200 && !respondio; ++i) {
    respondio = tresol::base::interno::con_limite(clave, std::chrono::seconds(5), [veces] { ++*veces; });
    if (!respondio) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(respondio);
}
