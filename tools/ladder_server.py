"""Serves a ladder folder over HTTP on the loopback interface, as a player fetches it:
playlists, encrypted segments and the key with the content types HLS players expect,
plus a few fixed files (a page, hls.js) at paths of their own."""

import contextlib
import functools
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

CONTENT_TYPES = {
    ".m3u8": "application/vnd.apple.mpegurl",
    ".ts": "video/mp2t",
    ".key": "application/octet-stream",
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
}


class LadderRequestHandler(SimpleHTTPRequestHandler):
    # Python's own table calls .ts a Qt translation file and knows no .m3u8.
    extensions_map = {**SimpleHTTPRequestHandler.extensions_map, **CONTENT_TYPES}

    def __init__(self, *args, routes, **kwargs):
        self.routes = routes
        super().__init__(*args, **kwargs)

    def translate_path(self, path):
        routed = self.routes.get(path.split("?", 1)[0].split("#", 1)[0])
        return str(routed) if routed else super().translate_path(path)

    def end_headers(self):
        # Every request reaches the folder as it is now: a player that is shown a
        # replaced key or a remade ladder must not be answered from its cache.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_request(self, code="-", size="-"):
        if self.server.answers is not None:
            self.server.answers.append(f"{self.command} {self.path} {int(code)}")

    def log_message(self, format, *args):
        pass


class LadderServer(ThreadingHTTPServer):
    daemon_threads = True
    # A list that every answer's request line and status is added to, for a caller
    # that must tell a player's fault from the server's; None keeps no record.
    answers = None

    def handle_error(self, request, client_address):
        # Players drop downloads they no longer want (a level switch, an error, a
        # closed tab); only other failures are worth a traceback.
        if not isinstance(sys.exception(), ConnectionError):
            super().handle_error(request, client_address)


def make_server(folder, routes=None, port=0):
    """An HTTP server of `folder` on 127.0.0.1 (port 0: any free one), not yet
    serving. `routes` maps URL paths such as "/hls.js" to files outside the folder."""
    handler = functools.partial(LadderRequestHandler, directory=str(folder),
                                routes={url: Path(path) for url, path in (routes or {}).items()})
    return LadderServer(("127.0.0.1", port), handler)


def address(server):
    host, port = server.server_address[:2]
    return f"http://{host}:{port}"


@contextlib.contextmanager
def serving(folder, routes=None, answers=None):
    """Serves `folder` from a thread for the length of the block; gives the base URL.
    `answers`, a list, is given a line for every request answered."""
    server = make_server(folder, routes)
    server.answers = answers
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield address(server)
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
