#pragma once
// SQL Server: listing a local instance's databases and backing one up with
// COPY_ONLY, through PowerShell and the system's SQL client. Names and paths
// reach the server only as statement parameters; the password travels only in
// the JSON on the script's standard input.
//
// The .bak is written by the SQL Server service itself into a dump folder for
// all users: %ProgramData%\Tresol\bd\<service> on Windows; on Linux
// /var/lib/tresol/bd/<service> (or $ProgramData/Tresol/bd/<service> when that
// variable is set), created private to this user. The folder's marker
// ".permisos" names the account last granted rights, and is written only when
// every grant succeeded.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "basesdatos/definiciones.h"

namespace tresol::basesdatos {

// The script that runs one statement: {conexion, sql, parametros, timeout} in,
// {"ok": true, "filas": [...]} or {"ok": false, "error": text} out.
inline constexpr std::string_view _PS_SQL =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "[Console]::OutputEncoding = New-Object Text.UTF8Encoding $false\n"
    "$e = [Console]::In.ReadToEnd() | ConvertFrom-Json\n"
    "try {\n"
    "  $c = New-Object System.Data.SqlClient.SqlConnection $e.conexion\n"
    "  $c.Open()\n"
    "  $q = $c.CreateCommand(); $q.CommandTimeout = [int]$e.timeout; $q.CommandText = $e.sql\n"
    "  if ($e.parametros) { foreach ($p in $e.parametros.PSObject.Properties) { [void]$q.Parameters.AddWithValue('@' + "
    "$p.Name, [string]$p.Value) } }\n"
    "  $r = $q.ExecuteReader(); $filas = New-Object System.Collections.ArrayList\n"
    "  do { while ($r.Read()) { $o = [ordered]@{}; for ($i = 0; $i -lt $r.FieldCount; $i++) { $v = $r.GetValue($i); "
    "if ($v -is [DBNull]) { $v = $null } elseif ($v -is [DateTime]) { $v = $v.ToString('s') }; $o[$r.GetName($i)] = "
    "$v }; [void]$filas.Add((New-Object PSObject -Property $o)) } } while ($r.NextResult())\n"
    "  $r.Close(); $c.Close()\n"
    "  ConvertTo-Json -InputObject @{ ok = $true; filas = $filas.ToArray() } -Depth 4 -Compress\n"
    "} catch {\n"
    "  $m = $_.Exception.Message; if ($_.Exception.InnerException) { $m = $_.Exception.InnerException.Message }\n"
    "  ConvertTo-Json -InputObject @{ ok = $false; error = $m } -Compress\n"
    "}\n";

// A connection-string value, quoted when it holds ; ' " or blanks at an end.
std::string _valor_cs(const Json& v);
// The connection string of a completed configuration.
std::string _cadena_sql(const ConfigBD& cfg);

// Runs one statement; its rows. timeout is the command's limit in seconds
// (0: none). Raises ErrorBD (translated), Cancelado and the bridge's errors.
std::vector<Json> _sql(const ConfigBD& cfg, const std::string& consulta, const Json& parametros = Json::object(),
                       Cancelar cancelar = nullptr, int timeout = 60);

// The user's message for an error text of SQL Server.
std::string _traducir_sqlserver(const std::string& m);

// The databases that can be copied (not system ones, online, not snapshots).
std::vector<BaseDisponible> _bases_sqlserver(const ConfigBD& cfg);

// The dump folder of the configuration's instance, created and granted.
std::filesystem::path _carpeta_servicio(const ConfigBD& cfg);
// Where the dump folders of every instance live.
std::filesystem::path carpeta_volcados_sqlserver();
// The folder name for a service: anything but letters, digits, "_", "." and
// "-" becomes "_"; "sqlserver" when there is no service.
std::string _nombre_carpeta_servicio(const std::string& servicio);

// Backs up one database; the path of the finished .bak, which the caller
// then owns.
std::filesystem::path _volcar_sqlserver(const ConfigBD& cfg, const std::string& base, Cancelar cancelar);

}  // namespace tresol::basesdatos
