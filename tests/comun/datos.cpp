// A fresh data folder and store for one test.
#include "base/secretos.h"
#include "comun/comun.h"

namespace tresol::pruebas {

EntornoDatos::EntornoDatos() {
  rutas_.APP = ruta_de_unix(TRESOL_PRUEBAS_APP);
  rutas_.aqui = rutas_.APP;
  rutas_.RAIZ = rutas_.APP.parent_path();
  rutas_.STATIC = rutas_.APP / "static";
  rutas_.DATOS = carpeta_.ruta() / "datos";
  rutas_.TEMPORAL = rutas_.DATOS / "temporal";
  rutas_.BD = rutas_.DATOS / "tresol.db";
  rutas_.REGISTRO = rutas_.DATOS / "registro.log";
  rutas_.URL_WEB = "https://127.0.0.1:9";
  rutas_.URL_DESCARGAS = rutas_.URL_WEB + "/descargas/";
  base::fijar_rutas(rutas_);
  almacen_ = std::make_shared<base::Almacen>(rutas_.BD);
  base::usar_almacen(almacen_);
  // Secrets protected by a test use a key of the test, never the user's own.
  base::usar_fichero_clave(carpeta_.ruta() / "config" / "tresol" / "clave");
}

EntornoDatos::~EntornoDatos() {
  base::usar_fichero_clave(std::nullopt);
  base::usar_almacen(nullptr);
}

}  // namespace tresol::pruebas
