// A run cut short by SIGKILL: the next start marks it, requeues the job, and
// the destination never holds a half-written object under its real name.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/db.h"
#include "cliente.h"
#include "comun/comun.h"
#include "extremo.h"
#include "programa.h"

using namespace tresol;
using namespace tresol::pruebas;
namespace fs = std::filesystem;

namespace {

TEST(ExtremoCaida, MatarAMitadDeCopiaYArrancarDeNuevo) {
  if (!existe_programa("xz")) TRESOL_FALTA_PEER("xz");
  EntornoPrograma e;
  const auto origen = e.carpeta() / "origen";
  // Large enough that the kill lands while files are being compressed.
  const auto fuentes = fuentes_de_texto(origen, 40, 256 * 1024, 7);
  const auto destino = e.carpeta() / "destino";
  const int64_t tid = e.guardar_trabajo_local("Grande", origen, destino, "copia");
  const auto carpeta_trabajo = destino / "copia";

  int64_t cortada = 0;
  {
    Programa p(e.carpeta(), e.entorno());
    ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
    ASSERT_EQ(post(e.puerto(), "/api/trabajos/ejecutar", Json{{"id", tid}}.dump()).codigo, 200);
    bool matado = false;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!matado && std::chrono::steady_clock::now() < fin) {
      const Json actual = get(e.puerto(), "/api/progreso").json()["actual"];
      if (actual.is_object() && actual["hechos"].get<int64_t>() >= 3) {
        ASSERT_LT(actual["hechos"].get<int64_t>(), actual["total"].get<int64_t>()) << "la copia ya acabó";
        cortada = actual["ejecucion_id"];
        p.senal(SIGKILL);
        matado = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(matado) << "la copia no llegó a avanzar";
    ASSERT_EQ(p.esperar_fin(), 128 + SIGKILL);
  }

  // What the killed run left: whole objects, or temporary names.
  const int antes = objetos_completos(carpeta_trabajo, fuentes);
  EXPECT_LT(antes, static_cast<int>(fuentes.size()));
  Programa p(e.carpeta(), e.entorno());
  ASSERT_TRUE(p.esperar_salida("escuchando")) << p.salida() << p.errores();
  const Json lista = get(e.puerto(), "/api/ejecuciones?trabajo=" + std::to_string(tid)).json();
  ASSERT_EQ(lista.size(), 1u) << lista;
  EXPECT_EQ(lista[0]["id"], cortada);
  EXPECT_EQ(lista[0]["estado"], "cancelada");
  EXPECT_EQ(lista[0]["mensaje"], "El programa se cerró durante la copia");

  // Every index row the killed run stored stands for a whole object (read
  // through the program: opening the store here would take the requeue from it).
  const Json filas = get(e.puerto(), "/api/ficheros?trabajo=" + std::to_string(tid)).json();
  const auto filas_antes = static_cast<int64_t>(filas.size());
  for (const auto& f : filas) {
    const auto objeto = carpeta_trabajo / f["nombre_destino"].get<std::string>();
    ASSERT_TRUE(fs::exists(objeto)) << objeto;
    EXPECT_EQ(static_cast<int64_t>(contenido_objeto(objeto).size()), f["tam"].get<int64_t>()) << objeto;
  }

  // The job comes back by itself, some seconds after the start.
  // Generous: the machine may be loaded by other builds; a lost resume still fails.
  const Json reanudada = esperar_ejecucion(e.puerto(), tid, cortada, std::chrono::seconds(180));
  ASSERT_FALSE(reanudada.is_null()) << get(e.puerto(), "/api/ejecuciones").cuerpo << "\n"
                                    << get(e.puerto(), "/api/progreso").cuerpo << "\n"
                                    << p.salida() << p.errores();
  EXPECT_EQ(reanudada["motivo"], "reanudada");
  EXPECT_EQ(reanudada["estado"], "ok") << reanudada;
  EXPECT_EQ(reanudada["errores"], 0);
  EXPECT_EQ(reanudada["copiados"].get<int64_t>() + filas_antes, static_cast<int64_t>(fuentes.size())) << reanudada;

  EXPECT_EQ(objetos_completos(carpeta_trabajo, fuentes), static_cast<int>(fuentes.size()));
  indice_completo(carpeta_trabajo, fuentes);

  EXPECT_EQ(post(e.puerto(), "/api/apagar", "{}").codigo, 200);
  EXPECT_EQ(p.esperar_fin(), 0);
}

}  // namespace
