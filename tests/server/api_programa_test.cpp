// The road of "run this job now" through the real program over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "base/db.h"
#include "cliente.h"
#include "comun/comun.h"
#include "programa.h"

using namespace tresol;
using namespace tresol::pruebas;

namespace {

TEST(ApiDelPrograma, CopiarAhoraDeExtremoAExtremo) {
  EntornoPrograma e;
  const auto origen = e.carpeta() / "origen";
  escribir(origen / "a.txt", std::string(4000, 'a'));
  escribir(origen / "sub/b.bin", "b");
  const auto destino = e.carpeta() / "destino";
  // The job is stored before the process starts, and no request goes out until the listening line
  // has appeared, since an earlier one could find the port closed.
  const int64_t tid = e.guardar_trabajo_local("Docs", origen, destino, "copia");
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const int puerto = e.puerto();

  const auto r = post(puerto, "/api/trabajos/ejecutar", Json{{"id", tid}}.dump());
  ASSERT_EQ(r.codigo, 200) << r.cuerpo;
  EXPECT_EQ(r.json()["encolados"], 1);

  // Stays null unless a finished run is found, so the assertion after the loop stops the test
  // before any field is read.
  Json fila;
  // The answer to the post only says the job was queued, so the run is polled: 300 tries 100 ms
  // apart, about 30 seconds.
  for (int i = 0; i < 300; ++i) {
    const Json lista = get(puerto, "/api/ejecuciones?trabajo=" + std::to_string(tid)).json();
    if (!lista.empty() && lista[0]["estado"] != "en_curso") {
      fila = lista[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(fila.is_null()) << "la copia no terminó";
  EXPECT_EQ(fila["estado"], "ok") << fila;
  // The two are a.txt and sub/b.bin, so the count also shows that the subfolder was walked.
  EXPECT_EQ(fila["copiados"], 2);
  EXPECT_EQ(fila["nombre"], "Docs");
  EXPECT_TRUE(std::filesystem::exists(destino / "copia" / "tresol-indice.json.xz"));

  const Json progreso = get(puerto, "/api/progreso").json();
  EXPECT_TRUE(progreso["actual"].is_null());

  const Json avisos = get(puerto, "/api/notificaciones?desde=0").json();
  ASSERT_FALSE(avisos["avisos"].empty()) << avisos;
  const int64_t ultimo = avisos["ultimo"];
  // desde is exclusive: passing back ultimo gives nothing, so a client does not see a notice
  // twice.
  EXPECT_TRUE(get(puerto, "/api/notificaciones?desde=" + std::to_string(ultimo)).json()["avisos"].empty());

  EXPECT_EQ(post(puerto, "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0);
}

}  // namespace
