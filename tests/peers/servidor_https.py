#!/usr/bin/python3
"""HTTP(S) server for the HTTPS client's tests.

Paths (any method):
  /eco                         200, JSON of the request: method, path, header
                               lines as received (in order) and Base64 body
  /estado?codigo=N&razon=R&cuerpo=HEX&cabecera=K:V
                               that status, reason phrase, body and headers
  /lento?segundos=S            waits S seconds, then answers like /eco
  /goteo?trozos=N&pausa=S      200 with N bytes, one every S seconds
  /datos?bytes=N               200 with N bytes (a repeating pattern)
  /corte?codigo=N              status N announcing 1000 bytes, sends 10, closes
  /redirige?a=URL&codigo=N     redirect (302 by default) to URL
"""
import argparse
import json
import socket
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Manejador(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _leer_cuerpo(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _enviar(self, codigo, razon, cuerpo=b"", cabeceras=(), longitud=None):
        self.send_response_only(codigo, razon)
        for k, v in cabeceras:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(cuerpo) if longitud is None else longitud))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(cuerpo)

    def _eco(self, cuerpo):
        datos = {
            "metodo": self.command,
            "ruta": self.path,
            "cabeceras": [[k, v] for k, v in self.headers.items()],
            "cuerpo": cuerpo.hex(),
        }
        self._enviar(200, "OK", json.dumps(datos).encode(),
                     [("Content-Type", "application/json")])

    def _atender(self):
        cuerpo = self._leer_cuerpo()
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        ruta = url.path
        if ruta == "/eco":
            self._eco(cuerpo)
        elif ruta == "/estado":
            cabeceras = []
            for valor in urllib.parse.parse_qs(url.query).get("cabecera", []):
                k, _, v = valor.partition(":")
                cabeceras.append((k, v))
            self._enviar(int(q.get("codigo", "500")), q.get("razon", ""),
                         bytes.fromhex(q.get("cuerpo", "")), cabeceras)
        elif ruta == "/lento":
            time.sleep(float(q.get("segundos", "1")))
            self._eco(cuerpo)
        elif ruta == "/goteo":
            n = int(q.get("trozos", "5"))
            self.send_response_only(200, "OK")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(float(q.get("pausa", "0.3")))
        elif ruta == "/datos":
            n = int(q.get("bytes", "0"))
            self.send_response_only(200, "OK")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            bloque = bytes(range(256)) * 4096
            while n > 0:
                parte = bloque[:n]
                self.wfile.write(parte)
                n -= len(parte)
        elif ruta == "/corte":
            self._enviar(int(q.get("codigo", "500")), "Fallo", b"0123456789", longitud=1000)
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif ruta == "/redirige":
            self._enviar(int(q.get("codigo", "302")), "Found", b"",
                         [("Location", q.get("a", "/eco"))])
        else:
            self._enviar(404, "Not Found", b"no existe")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _atender


class Servidor(ThreadingHTTPServer):
    daemon_threads = True
    contexto = None

    def get_request(self):
        conexion, direccion = self.socket.accept()
        if self.contexto:
            # The handshake happens in the request's own thread, at first read.
            conexion = self.contexto.wrap_socket(conexion, server_side=True,
                                                 do_handshake_on_connect=False)
        return conexion, direccion

    def handle_error(self, request, client_address):
        pass  # probes of the port and refused handshakes are expected


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--puerto", type=int, required=True)
    p.add_argument("--cert")
    p.add_argument("--clave")
    a = p.parse_args()
    servidor = Servidor(("127.0.0.1", a.puerto), Manejador)
    if a.cert:
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(a.cert, a.clave)
        servidor.contexto = contexto
    print("escuchando en", a.puerto, flush=True)
    servidor.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
