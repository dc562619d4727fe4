// Tresol: the backup engine and its local server, one process.
#include "server/arranque.h"

int main(int, char** argv) { tresol::server::principal(argv[0]); }
