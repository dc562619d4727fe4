// The program as the end-to-end tests start it against peers whose TLS
// certificates come from the tests' own authority: the same process, which
// also trusts the CA file named by TRESOL_PRUEBAS_CA. A test program only;
// the program users run has no such variable.
#include <cstdlib>

#include "destinos/https.h"
#include "server/arranque.h"

int main(int, char** argv) {
  if (const char* ca = std::getenv("TRESOL_PRUEBAS_CA"); ca && *ca) tresol::destinos::ca_de_pruebas(ca);
  tresol::server::principal(argv[0]);
}
