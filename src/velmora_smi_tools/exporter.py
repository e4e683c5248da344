"""velmora-smi-exporter: a Prometheus exporter for the Velmora NPU cards of this host.

    velmora-smi-exporter [--web.listen-address [HOST]:PORT] [--web.telemetry-path PATH]
                         [--collect.timeout SECONDS] [--cards.expected N] [--collect.processes]
                         [--web.tls-cert-file FILE --web.tls-key-file FILE [--web.tls-client-ca-file FILE]]

Serves the metrics at the telemetry path (default /metrics), the state of the reader at /healthz,
and a short page at /. The cards are read by the reader's own process under the collection
deadline; this process never loads the module or the native library. Scrapes that overlap share
the collection in flight and its rendering. SIGTERM, SIGHUP or Ctrl-C stop it cleanly, at any time.

Exit codes: 0 stopped by SIGTERM, SIGHUP or Ctrl-C; 1 could not serve (address in use, unreadable
TLS files, prometheus_client not installed); 2 usage error.
"""

from __future__ import annotations

# Only what installing the signal handlers needs is imported before they are installed: a stop
# asked for during start-up ends the exporter cleanly too.
import signal
import sys
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import socket
    import ssl
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any

    from prometheus_client import CollectorRegistry

    from velmora_smi_tools.exporter_metrics import CardCollector, FleetState
    from velmora_smi_tools.reader import Reader
    from velmora_smi_tools.snapshot import FleetSnapshot

PROG = "velmora-smi-exporter"
DEFAULT_ADDRESS = ":9780"
DEFAULT_PATH = "/metrics"
DEFAULT_TIMEOUT = 5.0
# A client has this long to send its request line and headers (its TLS handshake included).
HEADER_DEADLINE = 10.0
# How long one socket operation of a request may stall once the request is in.
REQUEST_TIMEOUT = 30.0
# The WSGI environment's key for when (time.monotonic()) the request began to arrive.
ARRIVED = "velmora.arrived"
# Requests served at once; further requests wait for a serving slot.
MAX_CONNECTIONS = 64
# Connections whose request is on its way (it has begun to arrive), read at once on threads of
# their own; a connection that has sent nothing yet waits without a thread.
MAX_ARRIVING = 256


def parse_address(text: str) -> tuple[str, int]:
    """(host, port) of "[HOST]:PORT", "[IPV6]:PORT" included; an empty host means every interface."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"invalid listen address {text!r}: expected [HOST]:PORT")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def build_parser() -> argparse.ArgumentParser:
    import argparse

    from velmora_smi_tools import package_version

    class _Version(argparse.Action):
        """--version, to standard output; looked up only when asked (importlib.metadata is slow to import)."""

        def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
            print(f"{PROG} {package_version()}")
            parser.exit()

    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.ArgumentDefaultsHelpFormatter,
        description="Prometheus exporter for the Velmora NPU cards of this host.",
        epilog="Exit codes: 0 stopped by SIGTERM, SIGHUP or Ctrl-C; 1 could not serve; 2 usage error.")  # fmt: skip
    parser.add_argument(
        "--web.listen-address",
        dest="address",
        default=DEFAULT_ADDRESS,
        metavar="[HOST]:PORT",
        help="address to serve on; an empty host means every interface, port 0 any free port",
    )
    parser.add_argument(
        "--web.telemetry-path", dest="path", default=DEFAULT_PATH, metavar="PATH", help="path of the metrics"
    )
    parser.add_argument(
        "--collect.timeout",
        dest="timeout",
        type=float,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help="deadline of one collection, counted from its start, however many cards hang: it bounds the "
        "start of the reading processes, the library calls and every card's reads (a scrape that sends "
        "X-Prometheus-Scrape-Timeout-Seconds gets that timeout less a margin, when shorter); scrapes that "
        "overlap share it. Cards not read by then are reported down, and their reading processes replaced",
    )
    parser.add_argument(
        "--cards.expected",
        dest="expected",
        type=int,
        default=None,
        metavar="N",
        help="cards this host should list, exported as velmora_exporter_cards_expected",
    )
    parser.add_argument(
        "--collect.processes",
        dest="processes",
        action="store_true",
        help="export the processes holding each card's device files, with their pod UID and container id "
        "(in a container, this needs the host's process namespace)",
    )
    parser.add_argument("--web.tls-cert-file", dest="cert", metavar="FILE", help="serve HTTPS with this certificate")
    parser.add_argument("--web.tls-key-file", dest="key", metavar="FILE", help="private key of the certificate")
    parser.add_argument(
        "--web.tls-client-ca-file",
        dest="client_ca",
        metavar="FILE",
        help="require client certificates signed by these CAs",
    )
    parser.add_argument("--version", action=_Version, nargs=0, default=argparse.SUPPRESS,
                        help="show the version and exit")  # fmt: skip
    return parser


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    from velmora_smi_tools.snapshot import deadline_problem

    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        args.host, args.port = parse_address(args.address)
    except ValueError as error:
        parser.error(str(error))
    if not args.path.startswith("/") or args.path in ("/", "/healthz"):
        parser.error(f"invalid telemetry path {args.path!r}: must start with '/' and not be '/' or '/healthz'")
    problem = deadline_problem(args.timeout)
    if problem is not None:
        parser.error(f"invalid collection timeout {args.timeout!r}: {problem}")
    if args.expected is not None and args.expected < 0:
        parser.error(f"invalid expected card count {args.expected}: must be 0 or more")
    if bool(args.cert) != bool(args.key):
        parser.error("--web.tls-cert-file and --web.tls-key-file go together")
    if args.client_ca and not args.cert:
        parser.error("--web.tls-client-ca-file needs --web.tls-cert-file and --web.tls-key-file")
    return args


# Pages -----------------------------------------------------------------------------------------


def health(state: FleetState, reader: Reader) -> tuple[bool, dict[str, Any]]:
    """Whether the exporter can report the cards, and why. Failing (503) only while the library
    cannot be loaded or initialised or the cards cannot be listed; degraded (200) while a card is
    down, timed out or failed a read, a library-level read failed, or the host lists no card."""
    view = state.last
    status = reader.status()
    report: dict[str, Any] = {"reader": status, "last_collection": None}
    if view is None:
        report["status"] = "ok"
        return True, report
    collection = view.collection
    listed = collection.count is not None
    errors = {read: {"kind": error.kind, "message": error.message} for read, error in collection.errors.items()}
    up = sum(card.up for card in view.cards)
    report["last_collection"] = {
        "complete": collection.complete, "listed": listed, "duration_seconds": round(collection.duration_s, 6),
        "cards": len(view.cards), "cards_up": up, "errors": errors,
    }  # fmt: skip
    fatal = [f"{read}: {errors[read]['message']}" for read in ("load", "init", "list") if read in errors]
    if not listed and not fatal:
        fatal.append("the cards were not listed")
    reasons = fatal or [f"{read}: {error['message']}" for read, error in errors.items()]
    if listed and collection.count == 0:
        reasons.append("the host lists no card")
    down = [card.labels[0] for card in view.cards if not card.up]
    if down:
        reasons.append(f"{len(down)} of {len(view.cards)} cards down: {', '.join(down)}")
    if listed and not collection.complete:
        reasons.append(f"the collection did not finish ({collection.outcome})")
    if status.get("stuck"):
        reasons.append(f"{status['stuck']} killed reading processes have not ended")
    if reasons:
        report["reason"] = "; ".join(reasons)
    report["status"] = "failing" if fatal else "degraded" if reasons else "ok"
    return not fatal, report


# Below a scrape's own timeout, the time to render and send what was read.
SCRAPE_MARGIN = 0.25
SCRAPE_MARGIN_SHARE = 0.1


def scrape_deadline(header: str | None) -> float | None:
    """The deadline a scraper's `header` (X-Prometheus-Scrape-Timeout-Seconds) leaves for the
    collection: its timeout less a margin; None without a usable header."""
    import math

    try:
        timeout = float(header) if header else math.nan
    except ValueError:
        return None
    if not (math.isfinite(timeout) and timeout > 0):
        return None
    return max(timeout - max(SCRAPE_MARGIN, SCRAPE_MARGIN_SHARE * timeout), timeout / 2)


class Renderings:
    """Each collection rendered once per format (and encoding), however many scrapes share it.
    ``current`` is the collection being rendered, which the card collector renders."""

    def __init__(self, registry: CollectorRegistry) -> None:
        self.registry = registry
        self.current: FleetSnapshot | None = None
        self._lock = threading.Lock()
        self._collection: FleetSnapshot | None = None  # guarded by _lock, as is _bodies
        self._bodies: dict[tuple[str, bool], bytes] = {}

    def body(self, collection: FleetSnapshot, content_type: str, encoder: Callable[[Any], bytes],
             compressed: bool) -> bytes:  # fmt: skip
        with self._lock:
            if collection is not self._collection:
                self._collection, self._bodies = collection, {}
            body = self._bodies.get((content_type, compressed))
            if body is None:
                plain = self._bodies.get((content_type, False))
                if plain is None:
                    self.current = collection
                    plain = self._bodies[(content_type, False)] = encoder(self.registry)
                if compressed:
                    import gzip

                    body = self._bodies[(content_type, True)] = gzip.compress(plain, compresslevel=6)
                else:
                    body = plain
            return body


def make_app(renderings: Renderings, state: FleetState, reader: Reader,
             collect: Callable[[float | None, float | None], FleetSnapshot],
             telemetry_path: str) -> Callable[[dict[str, Any], Callable[..., Any]], Iterable[bytes]]:  # fmt: skip
    """The exporter's pages: the metrics, /healthz and a landing page. HEAD answers as GET would,
    without the body. A scrape's collection has the deadline the scraper's timeout leaves; `collect`
    takes that deadline and when the request arrived (environ[ARRIVED], when the server set it)."""
    import json

    from prometheus_client.exposition import choose_encoder, gzip_accepted

    from velmora_smi_tools.reader import ReaderClosed

    landing = (f"<html><head><title>Velmora NPU exporter</title></head><body><h1>Velmora NPU exporter</h1>"
               f'<p><a href="{telemetry_path}">Metrics</a></p><p><a href="/healthz">Health</a></p></body></html>'
               ).encode()  # fmt: skip

    def app(environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        path, method = environ.get("PATH_INFO", ""), environ["REQUEST_METHOD"]

        def respond(status: str, content_type: str, body: bytes, *headers: tuple[str, str]) -> list[bytes]:
            start_response(status, [("Content-Type", content_type), ("Content-Length", str(len(body))), *headers])
            return [body if method != "HEAD" else b""]

        if method not in ("GET", "HEAD"):
            return respond("405 Method Not Allowed", "text/plain; charset=utf-8", b"Method not allowed\n",
                           ("Allow", "GET, HEAD"))  # fmt: skip
        if path == telemetry_path:
            encoder, content_type = choose_encoder(environ.get("HTTP_ACCEPT", ""))
            compressed = gzip_accepted(environ.get("HTTP_ACCEPT_ENCODING", ""))
            try:
                collection = collect(scrape_deadline(environ.get("HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS")),
                                     environ.get(ARRIVED))  # fmt: skip
                body = renderings.body(collection, content_type, encoder, compressed)
            except ReaderClosed as error:  # the exporter is stopping
                return respond("503 Service Unavailable", "text/plain; charset=utf-8", f"{error}\n".encode())
            if compressed:
                return respond("200 OK", content_type, body, ("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding"))
            return respond("200 OK", content_type, body, ("Vary", "Accept-Encoding"))
        if path == "/healthz":
            if state.last is None:
                try:
                    state.view(collect(None, environ.get(ARRIVED)))  # nothing collected yet: wait for the first
                except ReaderClosed as error:  # the exporter is stopping
                    return respond("503 Service Unavailable", "text/plain; charset=utf-8", f"{error}\n".encode())
            healthy, report = health(state, reader)
            return respond(
                "200 OK" if healthy else "503 Service Unavailable",
                "application/json",
                json.dumps(report, sort_keys=True).encode() + b"\n",
                ("Cache-Control", "no-store"),
            )
        if path == "/":
            return respond("200 OK", "text/html; charset=utf-8", landing)
        return respond("404 Not Found", "text/plain; charset=utf-8", b"Not found\n")

    return app


# The HTTP server -------------------------------------------------------------------------------


class Waiting:
    """Connections that have sent nothing yet, waiting without a thread: each is handed to
    `ready` once it has something to read (its request, or its end). One thread; it stops with
    ``close``."""

    def __init__(self, ready: Callable[[Any, Any], None]) -> None:
        import os
        import select

        self._ready = ready
        self._poll = select.epoll()
        self._wake_r, self._wake_w = os.pipe()
        self._poll.register(self._wake_r, select.EPOLLIN)
        self._lock = threading.Lock()
        self._waiting: dict[int, tuple[Any, Any]] = {}  # guarded by _lock: fd -> (connection, client)
        self._closed = False
        self._thread = threading.Thread(target=self._run, name=f"{PROG}-waiting", daemon=True)
        self._thread.start()

    def add(self, conn: Any, client: Any) -> None:
        import select

        with self._lock:
            self._waiting[conn.fileno()] = (conn, client)
            self._poll.register(conn.fileno(), select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLONESHOT)

    def _run(self) -> None:
        while not self._closed:
            for fd, _ in self._poll.poll():
                if fd == self._wake_r:
                    continue
                with self._lock:
                    entry = self._waiting.pop(fd, None)
                    if entry is not None:
                        self._poll.unregister(fd)
                if entry is not None:
                    self._ready(*entry)

    def close(self) -> list[Any]:
        """Stops the thread; the connections still waiting."""
        import os

        self._closed = True
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        with self._lock:
            left = [conn for conn, _ in self._waiting.values()]
            self._waiting.clear()
        self._poll.close()
        for fd in (self._wake_r, self._wake_w):
            os.close(fd)
        return left


class HeaderDeadlines:
    """Cuts off connections that have not sent their request in time: a client sending a byte a
    second, or stalling its TLS handshake, holds a serving thread for HEADER_DEADLINE at most.
    One thread for every connection; it stops with ``close``."""

    def __init__(self, deadline: float) -> None:
        import time

        self._deadline = deadline
        self._clock = time.monotonic
        self._lock = threading.Lock()
        self._watched: dict[int, tuple[socket.socket, float]] = {}  # guarded by _lock
        self._closed = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"{PROG}-deadlines", daemon=True)
        self._thread.start()

    def watch(self, conn: socket.socket) -> None:
        with self._lock:
            self._watched[id(conn)] = (conn, self._clock() + self._deadline)

    def release(self, conn: socket.socket) -> None:
        with self._lock:
            self._watched.pop(id(conn), None)

    def _run(self) -> None:
        import socket

        while not self._closed.wait(0.25):
            now = self._clock()
            with self._lock:
                late = [conn for conn, deadline in self._watched.values() if deadline <= now]
                for conn in late:
                    del self._watched[id(conn)]
            for conn in late:
                try:
                    # The plain socket's shutdown, also for a TLS socket: the serving thread's
                    # blocked read returns, and it ends the connection.
                    socket.socket.shutdown(conn, socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self) -> None:
        self._closed.set()
        self._thread.join(5)


def make_http_server(host: str, port: int, app: Any, context: ssl.SSLContext | None) -> Any:
    """A threading server on (host, port), every interface (IPv4 and IPv6) for an empty host: at
    most MAX_CONNECTIONS requests served at once, a serving slot taken only once a request is in
    (a connection that sends nothing holds no thread, one whose request is arriving a thread of
    its own), HEADER_DEADLINE for a request to arrive, and no traceback for a client that goes
    away, stalls or fails its handshake."""
    import queue
    import socket
    import time
    from wsgiref.simple_server import WSGIRequestHandler

    from prometheus_client.exposition import ThreadingWSGIServer

    class Handler(WSGIRequestHandler):
        timeout = REQUEST_TIMEOUT
        # The answer is written through a buffer: its status line, headers and a body of up to
        # this size go out in one send, not one per header.
        wbufsize = 1 << 16
        server: Server

        serving = False

        def handle(self) -> None:
            try:
                super().handle()
            finally:
                self.server.deadlines.release(self.connection)
                if self.serving:
                    self.server.slots.release()

        def parse_request(self) -> bool:
            parsed = super().parse_request()
            self.server.deadlines.release(self.connection)  # the request is in: now it needs a slot
            while not self.server.slots.acquire(timeout=0.2):
                if self.server.closing:
                    return False
            self.serving = True
            return parsed

        def get_environ(self) -> dict[str, Any]:
            environ: dict[str, Any] = super().get_environ()
            arrived = self.server.arrivals.get(self.request)
            if arrived is not None:
                environ[ARRIVED] = arrived
            return environ

        def log_message(self, format: str, *args: Any) -> None:
            """Requests are not logged."""

    class Server(ThreadingWSGIServer):
        daemon_threads = True
        request_queue_size = 128

        def __init__(self, address: tuple[str, int], family: socket.AddressFamily, every_interface: bool) -> None:
            self.address_family = family
            self.every_interface = every_interface
            self.context = context
            self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
            self.arriving = threading.BoundedSemaphore(MAX_ARRIVING)
            self.closing = False
            # When each connection's request began to arrive; written by the waiting thread before
            # the connection's own thread starts, removed by that thread when it ends.
            self.arrivals: dict[Any, float] = {}
            # Serving threads outlive their request and wait for the next one: starting a thread
            # per request would cost more than most of the requests. Guarded by pool_lock.
            self.pool_lock = threading.Lock()
            self.idle = 0
            self.servers: list[threading.Thread] = []
            self.requests: queue.SimpleQueue[tuple[Any, Any] | None] = queue.SimpleQueue()
            # Both stopped by server_close, also when binding fails.
            self.deadlines = HeaderDeadlines(HEADER_DEADLINE)
            self.waiting = Waiting(self.arrived)
            super().__init__(address, Handler)

        def server_bind(self) -> None:
            if self.address_family == socket.AF_INET6 and self.every_interface:
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # IPv4 too
            super().server_bind()

        def get_request(self) -> tuple[socket.socket, Any]:
            conn, client = self.socket.accept()
            if self.context is not None:
                # The handshake happens on the request's own thread, at its first read, under
                # the header deadline: a client that stalls it holds up no other client.
                conn = self.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
            return conn, client

        def process_request(self, request: Any, client_address: Any) -> None:
            # The header deadline counts from the connection; until something arrives, it waits.
            self.deadlines.watch(request)
            self.waiting.add(request, client_address)

        def arrived(self, request: Any, client_address: Any) -> None:
            """A waiting connection has something to read: a serving thread of its own (an idle one,
            or a new one) reads its request."""
            arrived = time.monotonic()
            if self.closing or not self.arriving.acquire(blocking=False):
                self.deadlines.release(request)
                self.shutdown_request(request)
                return
            self.arrivals[request] = arrived
            try:
                with self.pool_lock:
                    reuse = self.idle > 0
                    if reuse:
                        self.idle -= 1  # an idle thread takes this request
                if not reuse:
                    thread = threading.Thread(target=self.serve_requests, name=f"{PROG}-request", daemon=True)
                    thread.start()
                    with self.pool_lock:
                        self.servers.append(thread)
                self.requests.put((request, client_address))
            except BaseException:
                self.arrivals.pop(request, None)
                self.arriving.release()
                self.deadlines.release(request)
                self.shutdown_request(request)

        def serve_requests(self) -> None:
            """A serving thread: the requests handed to it, one after another, until None. It is
            idle again before its answer ends, so that the client's next request finds it so."""
            while (item := self.requests.get()) is not None:
                request, client_address = item
                try:
                    self.finish_request(request, client_address)
                except Exception:
                    self.handle_error(request, client_address)
                finally:
                    self.arrivals.pop(request, None)
                    self.arriving.release()
                    with self.pool_lock:
                        self.idle += 1
                    self.shutdown_request(request)

        def handle_error(self, request: Any, client_address: Any) -> None:
            error = sys.exc_info()[1]
            if isinstance(error, (OSError, EOFError)):  # timeouts, resets, failed TLS handshakes
                return
            print(f"{PROG}: request failed: {type(error).__name__}: {error}", file=sys.stderr, flush=True)

        def server_close(self) -> None:
            self.closing = True
            super().server_close()
            with self.pool_lock:
                servers, self.servers = self.servers, []
            for _ in servers:
                self.requests.put(None)
            for thread in servers:
                thread.join()
            for conn in self.waiting.close():
                self.shutdown_request(conn)
            self.deadlines.close()

    candidates = [(socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")] if not host else [
        (info[0], str(info[4][0])) for info in socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                                  flags=socket.AI_PASSIVE)]  # fmt: skip
    error: OSError | None = None
    for family, address in candidates:
        try:
            server = Server((address, port), family, not host)
            server.set_app(app)
            return server
        except OSError as e:
            error = e
            if family != socket.AF_INET6 or host:
                break
    assert error is not None
    raise error


def tls_context(cert_file: str, key_file: str, client_ca_file: str | None) -> ssl.SSLContext:
    """The server's TLS context: TLS 1.2 or later; with a client CA, clients must present a
    certificate it signed."""
    import ssl

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(certfile=cert_file, keyfile=key_file)
    if client_ca_file:
        context.load_verify_locations(cafile=client_ca_file)
        context.verify_mode = ssl.CERT_REQUIRED
    return context


# The command -----------------------------------------------------------------------------------


def build_registry(collector: CardCollector, reader: Reader) -> CollectorRegistry:
    """The cards and the exporter (one collector), this process as the default registry has it,
    and the reading process."""
    from prometheus_client import (
        GC_COLLECTOR,
        PLATFORM_COLLECTOR,
        PROCESS_COLLECTOR,
        CollectorRegistry,
        ProcessCollector,
    )

    registry = CollectorRegistry(auto_describe=False)
    for default in (PROCESS_COLLECTOR, PLATFORM_COLLECTOR, GC_COLLECTOR):
        registry.register(default)
    registry.register(
        ProcessCollector(namespace="velmora_exporter_worker", pid=lambda: str(reader.pid or "none"), registry=None)
    )
    registry.register(collector)
    return registry


def main(argv: list[str] | None = None, stopped: Sequence[int] = ()) -> int:
    """Runs the exporter until SIGTERM, SIGHUP or Ctrl-C; the exit code. `stopped`: the stop
    signals caught before this was called (the command catches them from its first line)."""
    stop = threading.Event()

    def request_stop(signum: int, frame: Any) -> None:
        stop.set()

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, request_stop)
    if stopped:  # read once this process's handlers are in: a later stop sets the event itself
        stop.set()
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        import prometheus_client  # noqa: F401
    except ImportError:
        print(f"{PROG}: prometheus_client is not installed: install the exporter extra, "
              "pip install 'velmora_smi_py[exporter]'", file=sys.stderr)  # fmt: skip
        return 1
    return serve(args, stop)


def serve(args: argparse.Namespace, stop: threading.Event) -> int:
    """Serves until `stop` is set; the exit code."""
    import ssl

    from velmora_smi_tools.exporter_metrics import READS, CardCollector, FleetState
    from velmora_smi_tools.reader import Reader

    if stop.is_set():
        return _stopped()
    try:
        context = tls_context(args.cert, args.key, args.client_ca) if args.cert else None
    except (OSError, ssl.SSLError) as error:
        print(f"{PROG}: cannot serve on {args.address}: {error}", file=sys.stderr)
        return 1
    reader = Reader(args.timeout, start="spawn")
    try:
        state = FleetState()

        reads = READS + (("device_files",) if args.processes and "device_files" not in READS else ())

        def collect(timeout: float | None, arrived: float | None) -> FleetSnapshot:
            # The same reads for every scrape: scrapes that arrived while a collection was in
            # flight share it, also those whose turn came only after it ended.
            return reader.collect(reads, timeout=timeout, arrived=arrived)

        def rendered() -> FleetSnapshot:
            assert renderings.current is not None
            return renderings.current

        collector = CardCollector(rendered, state, args.timeout, lambda: dict(reader.replaced), args.expected,
                                  lambda: reader.stuck)  # fmt: skip
        registry = build_registry(collector, reader)
        if args.processes:
            from velmora_smi_tools.exporter_processes import ProcessCollector

            registry.register(ProcessCollector(state, lambda: set(reader.pids)))
        renderings = Renderings(registry)
        app = make_app(renderings, state, reader, collect, args.path)
        try:
            server = make_http_server(args.host, args.port, app, context)
        except OSError as error:
            print(f"{PROG}: cannot serve on {args.address}: {error}", file=sys.stderr)
            return 1
        thread = threading.Thread(target=server.serve_forever, name=f"{PROG}-http", daemon=True)
        thread.start()
        try:
            host, port = str(server.server_address[0]), server.server_address[1]
            shown = f"[{host}]" if ":" in host else host
            print(f"{PROG}: serving {'https' if context else 'http'}://{shown}:{port}{args.path}", file=sys.stderr,
                  flush=True)  # fmt: skip
            while not stop.wait(1.0):
                pass
        finally:
            server.closing = True
            server.shutdown()
            server.server_close()
            thread.join(timeout=5)
    finally:
        reader.close()
    return _stopped()


def _stopped() -> int:
    print(f"{PROG}: stopped", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
