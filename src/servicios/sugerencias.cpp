/*
 * Builds a report of folders worth backing up, a drive to put the copies on, the external drives
 * and the database servers found. Candidates come from the user's folders, an Outlook folder and
 * the local drive roots; each is checked against the existing jobs, walked for size and latest
 * change, scored and given a plan. Everything is read through the functions in FuentesSugerencias,
 * and the jobs are fetched once and serve both the folder and the server checks. Drive choice and
 * server detection don't depend on the scores.
 */
#include "servicios/sugerencias.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "basesdatos/deteccion.h"
#include "base/texto_ruta.h"

namespace fs = std::filesystem;

namespace tresol::servicios {

namespace {

// Names never proposed at a drive root, compared lower-cased.
const std::set<std::string> NO_RAIZ = {
    "$recycle.bin", "$windows.~bt", "$windows.~ws", "$winreagent", "amd", "android", "boot",
    "config.msi", "documents and settings", "drivers", "esd", "inetpub", "intel", "msocache",
    "nvidia", "onedrivetemp", "perflogs", "program files", "program files (x86)", "programdata",
    "recovery", "swsetup", "system volume information", "temp", "tmp", "users", "windows", "xampp",
    "python"};

// Looked for anywhere inside the lower-cased folder name, so "Mis Proyectos" matches through
// "proyecto". A match changes the reason given, and with it the priority.
const char* const PISTAS_TRABAJO[] = {"proyecto", "trabajo", "cliente", "empresa", "contab", "factur",
                                      "fotos", "docs", "documentos", "desarrollo", "dev", "src",
                                      "repos", "source", "obras", "despacho", "gestion", "datos"};

// Checked for subfolders during the walk, not for the folder being measured itself. What lies
// inside them adds nothing to the size, the file count or the latest change.
const std::set<std::string> NO_ENTRAR = {"node_modules", ".git", "__pycache__", "$recycle.bin"};

// Applied after sorting, so the entries cut are the ones ranked lowest.
constexpr size_t MAXIMO = 12;
constexpr double DIA = 86400.0;

// Works byte by byte. The parameter is unsigned char because tolower is undefined for negative
// values, which the bytes of a non-ASCII UTF-8 letter can be where char is signed.
std::string minusculas(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

double reloj_real() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double segundos(fs::file_time_type t) {
  using namespace std::chrono;
  // The file clock may count from another epoch than the system clock. Converting first makes the
  // result comparable with reloj_real().
  return duration<double>(file_clock::to_sys(t).time_since_epoch()).count();
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool es_carpeta(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Chooses by days since the latest change: 1.9 gives daily plus real time, 2 gives daily only, 30
// gives weekly. A date in the future gives negative days and falls in the first case. Day 4 is
// Friday, as its text says, so days count from Monday as 0.
Json plan(double dias) {
  if (dias < 2)
    return Json{{"tipo", "diaria"}, {"hora", "20:00"},
                {"texto", "Cada día a las 20:00 y al vuelo cada 5 minutos"}, {"tiempo_real", true}};
  if (dias < 30)
    return Json{{"tipo", "diaria"}, {"hora", "20:00"}, {"texto", "Cada día a las 20:00"},
                {"tiempo_real", false}};
  return Json{{"tipo", "semanal"}, {"hora", "20:00"}, {"dias", Json::array({4})},
              {"texto", "Una vez por semana (viernes)"}, {"tiempo_real", false}};
}

// Absolute, without dot segments or repeated separators; on Windows also
// with one separator and no case, as the file system compares them.
std::string normalizar(const std::string& ruta) {
  fs::path p = base::ruta_de(ruta);
  std::error_code ec;
  if (p.is_relative()) p = fs::current_path(ec) / p;
  // Purely textual: the disk isn't consulted, so symbolic links stay unresolved and the path need
  // not exist.
  std::string s = base::texto_de(p.lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
#ifdef _WIN32
  std::replace(s.begin(), s.end(), '/', '\\');
  s = minusculas(s);
#endif
  return s;
}

struct Candidato {
  std::string nombre;
  std::string ruta;
  // Shown to the user and also compared by its exact text in sugerir() to set the priority, so
  // rewording a reason means changing both places.
  std::string motivo;
};

}  // namespace

FuentesSugerencias FuentesSugerencias::del_sistema() {
  FuentesSugerencias f;
  f.trabajos = [] { return base::trabajos(); };
  f.carpetas_usuario = [] { return base::carpetas_usuario(); };
  f.unidades = [] { return base::unidades(); };
  f.detectar = [] {
    Json r = Json::array();
    for (auto& s : basesdatos::detectar()) r.push_back(std::move(s));
    return r;
  };
  f.ahora = reloj_real;
  return f;
}

// Depth-first walk with its own stack instead of recursion. The clock is checked once per folder
// taken from the stack, so a folder already being listed is finished before the limit takes
// effect.
Medida _medir(const fs::path& carpeta, double limite, const std::function<double()>& reloj) {
  const auto ahora = reloj ? reloj : std::function<double()>(reloj_real);
  const double plazo = ahora() + limite;
  Medida m;
  std::vector<fs::path> pila{carpeta};
  while (!pila.empty()) {
    if (ahora() > plazo) {
      // The totals gathered so far are returned as a lower bound; sugerir() passes this flag on as
      // "aproximado".
      m.completa = false;
      return m;
    }
    const fs::path actual = std::move(pila.back());
    pila.pop_back();
    std::error_code ec;
    fs::directory_iterator it(actual, ec), fin;
    // An error while opening or advancing ends only this folder's listing; the walk goes on with
    // the rest of the stack.
    for (; !ec && it != fin; it.increment(ec)) {
      std::error_code e2;
      // The status of the entry itself, not of a link's target. Symbolic links are neither
      // followed nor counted, which keeps the walk from looping or leaving the folder.
      const auto estado = it->symlink_status(e2);
      if (e2) continue;
      if (fs::is_directory(estado)) {
        if (!NO_ENTRAR.count(minusculas(base::texto_de(it->path().filename())))) pila.push_back(it->path());
      } else if (fs::is_regular_file(estado)) {
        // Size and time are both read before any total changes, so a file that fails either one is
        // left out of all three.
        const auto tam = it->file_size(e2);
        if (e2) continue;
        const auto t = it->last_write_time(e2);
        if (e2) continue;
        m.bytes += static_cast<int64_t>(tam);
        m.ficheros += 1;
        m.ultima = std::max(m.ultima, segundos(t));
      }
    }
  }
  return m;
}

std::string _ya_protegido(const std::string& ruta, const std::vector<base::FichaTrabajo>& trabajos) {
#ifdef _WIN32
  const char sep = '\\';
#else
  const char sep = '/';
#endif
  const std::string buscada = normalizar(ruta);
  for (const auto& t : trabajos) {
    // A job record can hold an object here, as its stored JSON is not checked for shape. The
    // exception isn't caught in sugerir(), so it reaches the caller.
    if (!t.origenes.is_array()) throw std::runtime_error("origenes no es una lista");
    for (const auto& o : t.origenes) {
      std::string origen = normalizar(o.get<std::string>());
      if (origen == buscada) return t.nombre;
      while (!origen.empty() && (origen.back() == '/' || origen.back() == '\\')) origen.pop_back();
      // The separator makes the prefix test stop at whole folder names: "/home/ana/" covers
      // "/home/ana/fotos" but not "/home/anabel". A source that is the root "/" is stripped to
      // nothing and becomes "/" again, which covers every absolute path there.
      origen += sep;
      if (buscada.rfind(origen, 0) == 0) return t.nombre;
    }
  }
  return "";
}

Json sugerir() { return sugerir(FuentesSugerencias::del_sistema()); }

Json sugerir(const FuentesSugerencias& f) {
  const auto trabajos = f.trabajos();

  std::vector<Candidato> candidatos;
  const Json conocidas = f.carpetas_usuario();
  for (auto it = conocidas.begin(); it != conocidas.end(); ++it) {
    if (it.key() == "Descargas") continue;
    candidatos.push_back({it.key(), it.value().get<std::string>(), "carpeta del usuario"});
  }
  const Json otra_vez = f.carpetas_usuario();
  const std::string documentos = otra_vez.contains("Documentos") ? otra_vez["Documentos"].get<std::string>() : "";
  // Proposed apart from the documents folder that contains it, because it earns the higher bonus
  // for Outlook data.
  const fs::path outlook = base::ruta_de(documentos) / "Archivos de Outlook";
  if (es_carpeta(outlook))
    candidatos.push_back({"Correo de Outlook", base::texto_de(outlook), "datos de Outlook (.pst)"});

  for (const auto& u : f.unidades()) {
    if (u.tipo != "local") continue;
    // The entries of the file-system root are the system's own folders.
    if (base::ruta_de(u.ruta) == fs::path("/")) continue;
    // Listed in name order, as the system's own disks list their folders.
    std::vector<fs::path> entradas;
    // A drive that can't be read leaves the list empty and adds no candidates.
    std::error_code ec;
    fs::directory_iterator it(base::ruta_de(u.ruta), ec), fin;
    for (; !ec && it != fin; it.increment(ec)) entradas.push_back(it->path());
    std::sort(entradas.begin(), entradas.end());
    for (const auto& entrada : entradas) {
      const std::string nombre = base::texto_de(entrada.filename());
      std::error_code e2;
      if (!fs::is_directory(entrada, e2)) continue;
      const std::string bajo = minusculas(nombre);
      if (NO_RAIZ.count(bajo) || nombre.empty() || nombre[0] == '$' || nombre[0] == '.') continue;
      const bool trabajo = std::any_of(std::begin(PISTAS_TRABAJO), std::end(PISTAS_TRABAJO),
                                       [&](const char* p) { return bajo.find(p) != std::string::npos; });
      candidatos.push_back({nombre, base::texto_de(entrada),
                            trabajo ? "carpeta de trabajo" : "carpeta en la raíz del disco"});
    }
  }

  Json externos = Json::array();
  // Points into unidades below, so that vector has to stay alive and unchanged until destino is
  // built.
  const base::FichaUnidad* primera = nullptr;
  const auto unidades = f.unidades();
  for (const auto& u : unidades) {
    // Removable drives and local drives other than the system one; the first in the list becomes
    // the proposed destination.
    if (u.tipo == "extraible" || (u.tipo == "local" && !u.sistema)) {
      externos.push_back(base::a_json(u));
      if (!primera) primera = &u;
    }
  }

  struct Puntuada {
    int prioridad;
    int64_t bytes;
    Json sugerencia;
  };
  std::vector<Puntuada> lista;
  const auto reloj = f.ahora ? f.ahora : std::function<double()>(reloj_real);
  const double inicio = reloj();
  for (const auto& c : candidatos) {
    // Once the total time is spent, the remaining candidates are dropped unmeasured, so the order
    // in which they were gathered matters: user folders, Outlook, then drive roots. A folder begun
    // just before the limit still gets its own allowance.
    if (!es_carpeta(base::ruta_de(c.ruta)) || reloj() - inicio > f.limite_total) continue;
    const std::string protegido = _ya_protegido(c.ruta, trabajos);
    const Medida m = _medir(base::ruta_de(c.ruta), f.limite_carpeta, reloj);
    // Folders without regular files are not proposed, nor those where the time ran out before one
    // was found.
    if (m.ficheros == 0) continue;
    const double ahora = reloj();
    // With no usable date, 9999 days stands for "long ago": no bonus for recent changes, and the
    // weekly plan.
    const double dias = m.ultima != 0 ? (ahora - m.ultima) / DIA : 9999.0;
    int prioridad = 0;
    if (dias < 2) prioridad += 3;
    else if (dias < 14) prioridad += 2;
    if (c.motivo == "carpeta de trabajo" || c.motivo == "datos de Outlook (.pst)") prioridad += 3;
    else if (c.motivo == "carpeta del usuario") prioridad += 1;
    // The bonuses reach at most 6, for a work folder changed within two days. Taking 10 away
    // leaves a protected folder at -4 or less, below every unprotected one, whose minimum is 0.
    if (!protegido.empty()) prioridad -= 10;
    Json s{{"nombre", c.nombre},
           {"ruta", c.ruta},
           {"motivo", c.motivo},
           {"bytes", m.bytes},
           {"ficheros", m.ficheros},
           {"aproximado", !m.completa},
           {"ultima", m.ultima},
           {"dias_sin_cambios", std::round(dias * 10.0) / 10.0},
           {"protegido_por", protegido},
           {"prioridad", prioridad},
           {"plan", plan(dias)}};
    lista.push_back({prioridad, m.bytes, std::move(s)});
  }
  // Higher priority first, then larger size; on a full tie the stable sort keeps the order in
  // which the candidates were gathered.
  std::stable_sort(lista.begin(), lista.end(), [](const Puntuada& a, const Puntuada& b) {
    if (a.prioridad != b.prioridad) return a.prioridad > b.prioridad;
    return a.bytes > b.bytes;
  });
  Json carpetas = Json::array();
  for (size_t i = 0; i < lista.size() && i < MAXIMO; ++i) carpetas.push_back(std::move(lista[i].sugerencia));

  // Stays null when no drive qualified.
  Json destino = nullptr;
  if (primera) {
    // Bytes to units of 2^30, rounded to the nearest: 1610612736 bytes are 1.5 and show as 2.
    const long gb = std::lround(static_cast<double>(primera->libre) / 1073741824.0);
    destino = Json{{"tipo", "local"},
                   {"ruta", base::texto_de(base::ruta_de(primera->ruta) / "Tresol")},
                   {"texto", "Disco " + primera->letra + ": " + primera->etiqueta + " (" + std::to_string(gb) +
                                 " GB libres)"}};
  }

  Json bases = Json::array();
  try {
    for (const auto& servidor : f.detectar()) {
      std::string por;
      for (const auto& t : trabajos) {
        // Only database jobs count, and both sides must have their key before the values are
        // compared. The first matching job gives its name; with no match the field stays an empty
        // string.
        if (t.tipo == "bd" && t.bd.is_object() && t.bd.contains("servidor_clave") && servidor.contains("clave") &&
            t.bd["servidor_clave"] == servidor["clave"]) {
          por = t.nombre;
          break;
        }
      }
      Json copia = servidor;
      copia["protegido_por"] = por;
      bases.push_back(std::move(copia));
    }
  } catch (...) {
    // The servers found so far stay; the rest of the report still stands.
  }

  return Json{{"carpetas", std::move(carpetas)},
              {"destino", std::move(destino)},
              {"externos", std::move(externos)},
              {"bases_datos", std::move(bases)}};
}

}  // namespace tresol::servicios
