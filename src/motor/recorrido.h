#pragma once
// Which files a job's sources hold now, the name under which each is
// catalogued and stored, and which ones the exclusion patterns take out.
//
// Relative name: the path made absolute and normal (lexically: "." and ".."
// resolved, doubled and trailing "/" dropped, no link followed) without its
// leading "/": /home/ana/x.txt -> home/ana/x.txt. "\" is an ordinary file-name
// character here. On Windows the path is made full by the platform's rule and
// the name starts with the drive letter without its colon, or with the server
// of a network path: C:\Users\ana\x.txt -> C/Users/ana/x.txt, \\NAS\x\y ->
// NAS/x/y. The name depends on the path alone, so one file reached through two
// sources has one relative name.
//
// Patterns: shell-style wildcards over the whole text, letter case ignored
// (the same Unicode lower-casing in every locale), "/" and "\" the same
// character; "*" crosses separators, "?" is one character, "[a-z]" and "[!x]"
// are sets, every other character (".", "\") stands for itself. A pattern is
// tried against an entry's own name, and against its relative name too when
// it holds a "/".
//
// The walk produces only regular files. Links are never followed below a
// source, and FIFOs, sockets and devices are passed over, so reading what it
// produces never blocks. On Windows every entry that is neither a folder nor
// a symbolic link is a file, a junction is walked as a folder, the status
// comes from the listing itself (times in 100 ns steps), and folders longer
// than 240 characters are listed through the long form.
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/evento.h"

namespace tresol::motor {

// Status of a file: size, and modification time in nanoseconds and in seconds.
// (The seconds are not called st_mtime: <sys/stat.h> makes that a macro.)
struct EstadoFichero {
  int64_t st_size = 0;
  int64_t st_mtime_ns = 0;
  double st_mtime_seg = 0;
  bool operator==(const EstadoFichero&) const = default;
};

// One file of the walk.
struct ElementoRecorrido {
  std::string ruta;  // absolute, normal: the path the user sees
  std::string rel;   // its relative name
  EstadoFichero st;
  // The path to read it by, when not `ruta`: the target of a source that is
  // a link to a file.
  std::string leer = {};
  const std::string& lectura() const { return leer.empty() ? ruta : leer; }
};

// The path made absolute (against the current folder) and normal.
std::string ruta_absoluta(std::string_view ruta);

// The relative name of any path, file or folder, absolute or not.
std::string nombre_relativo(std::string_view ruta);

// True when a relative name would take the place of the job index
// (tresol-indice.json.xz, or tresol-indice.json once ".xz" is added): such a
// file must not be stored.
bool nombre_reservado(std::string_view rel);
// The detail of the "error" incident of such a file.
inline const char* const DETALLE_NOMBRE_RESERVADO =
    "Su nombre coincide con el del índice de la copia; no se puede guardar";

// Status of a regular file, links followed; nothing when the path is missing,
// unreadable or not a regular file.
std::optional<EstadoFichero> estado_fichero(const std::string& ruta);

// A source that is a regular file (links followed) as the walk produces it;
// nothing when it is missing or not a file.
std::optional<ElementoRecorrido> fichero_de_origen(std::string_view origen);

// Wildcard match of a whole text, with the case and separator rules above.
bool coincide(std::string_view texto, std::string_view patron);

// A text with letter case folded as the patterns fold it ("/" and "\" as one
// character): names that a destination ignoring case takes for one have equal
// folded forms.
std::u32string plegado(std::string_view texto);

// A pattern list prepared once for many tests. Blanks around each pattern are
// ignored; an empty pattern excludes nothing.
class Exclusiones {
 public:
  Exclusiones() = default;
  explicit Exclusiones(const std::vector<std::string>& patrones);

  // Is the entry (its own name and its relative name) excluded?
  bool excluido(std::string_view nombre, std::string_view ruta_rel) const;

 private:
  struct Lista;
  std::shared_ptr<const Lista> lista_;
};

bool excluido(std::string_view nombre, std::string_view ruta_rel,
              const std::vector<std::string>& patrones);

// The walk of a list of sources, lazy: nothing is read before the first call
// to siguiente(), and each call reads only up to the next file.
//
// Per source, in the order given: a regular file (links followed) is produced
// as it is, never tested against the patterns (a link to a file keeps its own
// path and relative name, and comes with its target's path in `leer`);
// anything else is walked
// as a folder. In a folder, entries go in byte order of their names; its files come
// before its subfolders, which are walked depth first, the last one first.
// Excluded entries are passed over, an excluded folder with all it holds.
//
// Unreadable folders: every folder whose listing fails (a missing source
// included), and every folder with an entry whose status fails for a reason
// other than "not found", has its relative name appended to
// `carpetas_sin_leer` once; the walk goes on with the rest. The list is
// complete when siguiente() has returned nothing. A folder that cannot be
// listed because its path is longer than the system allows is, besides,
// appended by its full path to `carpetas_largas`: a run must say it.
//
// `cancelar` is looked at before each folder is listed; when it is set the
// walk raises Cancelado. Any other error is a bug and reaches the caller.
class Recorrido {
 public:
  Recorrido(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
            const base::Evento* cancelar = nullptr,
            std::vector<std::string>* carpetas_sin_leer = nullptr,
            std::vector<std::string>* carpetas_largas = nullptr);
  ~Recorrido();
  Recorrido(Recorrido&&) noexcept;
  Recorrido& operator=(Recorrido&&) noexcept;

  std::optional<ElementoRecorrido> siguiente();
  // Before the first siguiente(): the folders waiting in the walk are listed
  // and looked at ahead of it on `hilos` threads of its own, which end with
  // the walk. What it produces, and in what order, is the same.
  void adelantar(int hilos);

  // For range-for: for (auto& e : recorrer(...)).
  class iterador {
   public:
    using value_type = ElementoRecorrido;
    using difference_type = std::ptrdiff_t;
    iterador() = default;
    explicit iterador(Recorrido* r) : r_(r) { ++*this; }
    ElementoRecorrido& operator*() const { return *actual_; }
    ElementoRecorrido* operator->() const { return &*actual_; }
    iterador& operator++() {
      actual_ = r_->siguiente();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !actual_; }

   private:
    Recorrido* r_ = nullptr;
    mutable std::optional<ElementoRecorrido> actual_;
  };
  iterador begin() { return iterador(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

Recorrido recorrer(std::vector<std::string> origenes, const std::vector<std::string>& patrones,
                   const base::Evento* cancelar = nullptr,
                   std::vector<std::string>* carpetas_sin_leer = nullptr,
                   std::vector<std::string>* carpetas_largas = nullptr);

}  // namespace tresol::motor
