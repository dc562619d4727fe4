#pragma once
// Every file a copy sends is first read into a temporary file of its own in
// the given folder (the data folder's temporal), xz-compressed on its own or
// left plain; only that temporary is uploaded. Dumps are compressed the same
// way, at a level chosen by their size.
//
// A file is compressed when the job compresses, it has 512 bytes or more, its
// extension is not one of EXT_COMPRIMIDAS, and xz makes it at least 3 %
// smaller; otherwise it is stored as it is. xz streams have one LZMA2 filter
// and a CRC64 check, so any xz decoder reads them back. The dictionary is
// fitted to the file (64 KiB to 64 MiB), which bounds a worker's memory.
//
// Temporaries end in ".vtr", are created exclusively (concurrent workers never
// share one) and belong to the caller once returned. No failure leaves one
// behind.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/evento.h"
#include "base/sistema.h"
#include "motor/recorrido.h"

namespace tresol::motor {

// Same bit as liblzma's LZMA_PRESET_EXTREME.
inline constexpr uint32_t PRESET_EXTREMO = 0x80000000u;

// The LZMA2 filter of one stream: the preset (extreme bit included) fixes
// every option, then dict_size replaces its dictionary.
struct FiltroXz {
  uint32_t preset = 9;
  uint32_t dict_size = 1u << 16;
  bool operator==(const FiltroXz&) const = default;
};

// The smallest power of two not below tam, kept within 64 KiB and 64 MiB.
uint32_t diccionario_xz(int64_t tam);

// The filter of a file of tam bytes: preset 9, extreme up to LIMITE_EXTREMO.
FiltroXz filtros_xz(int64_t tam);

// The filter of a dump of tam bytes: preset 9 up to 256 MiB, 6 up to 2 GiB,
// 3 above, never extreme; the same dictionary rule.
FiltroXz filtro_volcado(int64_t tam);

// Is a file of tam bytes at ruta worth compressing (size and extension)?
bool _comprimible(std::string_view ruta, int64_t tam);

// A streaming xz encoder. Output comes out through `salida` in blocks, as
// soon as the encoder hands it over. With `hilos` above 1 the stream is cut
// into blocks of `bloque` bytes compressed on that many threads (still one
// xz stream with the same filter, read by any xz reader).
class CompresorXz {
 public:
  using Salida = std::function<void(const char* datos, std::size_t n)>;
  CompresorXz(const FiltroXz& filtro, Salida salida, uint32_t hilos = 1, uint64_t bloque = 0);
  ~CompresorXz();
  CompresorXz(const CompresorXz&) = delete;
  CompresorXz& operator=(const CompresorXz&) = delete;

  void escribir(const char* datos, std::size_t n);
  // Ends the stream; nothing may be written afterwards.
  void terminar();

 private:
  struct Estado;
  Estado* e_;
};

// The memory that the encoders alive at once may take, across every worker
// of the process: a quarter of the computer's memory. A new encoder that
// would pass it waits until others end; one alone always goes ahead. Tests
// set another limit (none puts the usual one back) and read the state.
struct EstadoPresupuestoXz {
  uint64_t limite = 0;
  uint64_t usado = 0;
  int activos = 0;
  int esperando = 0;
};
void fijar_presupuesto_xz(std::optional<uint64_t> bytes);
EstadoPresupuestoXz presupuesto_xz();

// A failure of the temporary folder or of a write to a temporary (missing
// folder, disk full). Unlike a failure of the source it concerns every file of
// a run, so callers can tell it apart; its kind is never "not found".
class ErrorTemporal : public base::ErrorSO {
 public:
  ErrorTemporal(int codigo, const std::string& mensaje, std::string ruta);
};

struct Preparado {
  std::string ruta;         // the temporary
  bool comprimido = false;  // it holds xz data
  int64_t tam = 0;          // its size in bytes
};

// Reads the source file `ruta`, whose status `st` the caller took before,
// into a new temporary in tmpdir: xz when `comprimir` and the file is worth
// it, plain otherwise. Raises FicheroBloqueado when another program holds the
// file, CambiandoError when its size or modification time is no longer `st`
// after the read, Cancelado when `cancelar` is set before a read, and ErrorSO
// for a failure of the source (not found, no access, ...), ErrorTemporal for
// one of the temporary.
Preparado preparar(const std::string& ruta, const EstadoFichero& st, bool comprimir,
                   const std::string& tmpdir, const base::Evento* cancelar);

// The xz form of a dump of tam bytes in a new temporary in tmpdir: level 9 up
// to 256 MiB, 6 up to 2 GiB, 3 above, never extreme. Raises Cancelado, ErrorSO
// for the dump and ErrorTemporal as preparar does; when removing the temporary
// after a failure fails too, that error is raised instead.
std::string comprimir_volcado(const std::string& ruta, int64_t tam, const std::string& tmpdir,
                              const base::Evento* cancelar);

// How preparar opens sources: base::abrir_compartido, unless a test puts
// another opener in its place (no program can hold a file exclusively here).
// An empty function puts abrir_compartido back.
using AbridorFuentes = std::function<base::FlujoLectura(const std::string& ruta)>;
void fijar_abridor_fuentes(AbridorFuentes abridor);

}  // namespace tresol::motor
