#!/usr/bin/python3
"""Update feed for the updater's tests: serves the files of a folder under
/descargas/<name> (the query is ignored), over HTTP or, with --cert, HTTPS.

Every request is logged as one JSON line {"ruta", "cabeceras"} in --registro.
How a file is served can be changed at any moment through <folder>/modos.json,
read at each request: {"<name>": {"codigo": N} | {"espera": S} |
{"sin_longitud": true} | {"corte": true}}:
  codigo        answer that status with a short HTML body
  espera        wait S seconds before answering
  sin_longitud  no Content-Length (the body ends when the connection closes)
  corte         announce the whole length, send half of it and close
with "a_partir_de": N the mode applies only from the N-th request of that
file on (counting from 1 at the server's start).
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from servidor_https import Servidor  # TLS wrapping and quiet errors

BLOQUEO = threading.Lock()
CUENTAS = {}


class Manejador(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    carpeta = "."
    registro = None

    def log_message(self, *args):
        pass

    def _anotar(self):
        linea = json.dumps({"ruta": self.path, "cabeceras": [[k, v] for k, v in self.headers.items()]})
        with BLOQUEO, open(self.registro, "a", encoding="utf-8") as f:
            f.write(linea + "\n")

    def _modo(self, nombre):
        try:
            with open(os.path.join(self.carpeta, "modos.json"), encoding="utf-8") as f:
                return json.load(f).get(nombre, {})
        except (OSError, ValueError):
            return {}

    def _responder(self, codigo, cuerpo, longitud=True):
        self.send_response_only(codigo)
        if longitud:
            self.send_header("Content-Length", str(len(cuerpo)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(cuerpo)

    def do_GET(self):
        self._anotar()
        ruta = urllib.parse.urlsplit(self.path).path
        nombre = ruta[len("/descargas/"):] if ruta.startswith("/descargas/") else ""
        fichero = os.path.join(self.carpeta, nombre)
        if not nombre or "/" in nombre or not os.path.isfile(fichero):
            self._responder(404, b"<html><body>No existe</body></html>")
            return
        with BLOQUEO:
            CUENTAS[nombre] = CUENTAS.get(nombre, 0) + 1
            vez = CUENTAS[nombre]
        modo = self._modo(nombre)
        if vez < int(modo.get("a_partir_de", 1)):
            modo = {}
        if "espera" in modo:
            time.sleep(float(modo["espera"]))
        if "codigo" in modo:
            self._responder(int(modo["codigo"]), b"<html><body>Error</body></html>")
            return
        with open(fichero, "rb") as f:
            datos = f.read()
        if modo.get("corte"):
            self.send_response_only(200)
            self.send_header("Content-Length", str(len(datos)))
            self.end_headers()
            self.wfile.write(datos[: len(datos) // 2])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self._responder(200, datos, longitud=not modo.get("sin_longitud"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--puerto", type=int, required=True)
    p.add_argument("--carpeta", required=True)
    p.add_argument("--registro", required=True)
    p.add_argument("--cert")
    p.add_argument("--clave")
    a = p.parse_args()
    Manejador.carpeta = a.carpeta
    Manejador.registro = a.registro
    servidor = Servidor(("127.0.0.1", a.puerto), Manejador)
    if a.cert:
        import ssl
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(a.cert, a.clave)
        servidor.contexto = contexto
    print("escuchando en", a.puerto, flush=True)
    servidor.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
