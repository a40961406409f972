#!/usr/bin/env python3
"""An update host for the update check's tests: serves the files of a folder
over HTTPS on 127.0.0.1 and appends to a log one line per accepted connection
("connect") and per request ("GET /path"), so that a test can tell what the
client asked for and whether it connected at all.

usage: update_server.py PORT ROOT CERT KEY LOG
"""
import http.server
import os
import ssl
import sys


def main():
    port, root, cert, key, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

    def log(line):
        with open(log_path, "a") as log_file:
            log_file.write(line + "\n")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def do_GET(self):
            log("GET " + self.path)
            super().do_GET()

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        def get_request(self):
            connection, address = self.socket.accept()
            log("connect")
            connection.settimeout(30)
            try:
                return context.wrap_socket(connection, server_side=True), address
            except (ssl.SSLError, OSError) as error:
                log("handshake failed " + type(error).__name__)
                connection.close()
                raise OSError("handshake failed")

        def handle_error(self, request, client_address):
            pass

    server = Server(("127.0.0.1", port), Handler)
    log("listening")
    server.serve_forever()


if __name__ == "__main__":
    main()
