"""The exporter's reading worker, and the supervisor that runs it under a deadline.

The native library may hold the interpreter lock for as long as a call takes, and a call may never
return. So the cards are read in a worker process of its own (multiprocessing's spawn context),
the only process that imports velmora_smi_py; the serving process only talks to it through a pipe.
Every collection has a deadline: the cards the worker reported before it are kept, the others are
failed by time-out, and a worker that overran is killed and replaced. A worker that died is
restarted.

Messages are tuples of plain values (str, int, float, bool, None, lists, dicts), so that the
serving side unpickles them without importing anything (``_plain_loads``).

To the worker:
    ("collect", seq, reads, last)   read the cards; ``last``: keys (``card_key``) of cards to read
                                    after the others, since they overran an earlier deadline
    ("stop",)
From the worker:
    ("ready", pid, simulated)       once, after start-up
    ("fleet", seq, simulated, driver, disabled, errors, count)   the library-level reads;
                                    ``count`` None when the cards could not be listed
    ("idents", seq, [(position, index, bdf, uuid), ...])   cards' identities, before those cards
    ("card", seq, position, index, bdf, uuid, errors, duration, chunks)   a card read: its metrics'
                                    text, one chunk per family (exporter_metrics.card_chunks)
    ("done", seq, duration)
``errors`` map a read's name to ``(kind, message)``; ``driver`` is a version value of the reading
layer (``{"text", "major", ...}``).
"""

from __future__ import annotations

import io
import multiprocessing
import os
import pickle
import signal
import sys
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from multiprocessing.context import SpawnContext, SpawnProcess
from typing import Any

# The reads the exporter makes of each card: everything but the per-peer topology and the device
# files, which no metric needs and which cost a native call per pair of cards.
READS: tuple[str, ...] = (
    "device_info", "arch", "core_status", "liveness", "core_frequency", "memory_frequency",
    "temperature", "power", "throttle_reason", "governor", "memory", "pcie", "counters",
)  # fmt: skip

# The error kind of a card the worker did not finish: not read before the deadline, or the worker
# died. Either is recorded under the read name CARD_READ, as no single read can be blamed.
TIMEOUT = "timeout"
WORKER_DIED = "worker_died"
CARD_READ = "card"


def card_key(position: int, bdf: str | None) -> str:
    """How a card is remembered across collections: its PCI address, or its position in the list
    while its identity is unknown."""
    return bdf if bdf else f"#{position}"


# The worker process ---------------------------------------------------------------------------


def _die_with_parent() -> None:
    """Asks the kernel to kill this process when its parent dies: a worker stuck in a native call
    never sees its pipe close."""
    if not sys.platform.startswith("linux"):
        return
    import ctypes

    pr_set_pdeathsig = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def vocabulary() -> dict[str, list[str]]:
    """Names of the throttle reasons and the governor profiles, as the card metrics label them.
    Imports the module: for the worker only."""
    import velmora_smi_py as smi
    from velmora_smi_tools.snapshot import THROTTLE_REASONS

    profiles = [str(v) for v in vars(smi.GovernorProfile).values() if isinstance(v, smi.GovernorProfile)]
    return {"throttle_reasons": list(THROTTLE_REASONS), "governor_profiles": profiles}


class _Reader:
    """The worker's side: reads the cards on request and reports each as soon as it is read.
    The module is imported here, in the worker, never on the serving side."""

    def __init__(self, conn: Connection, reading: Any) -> None:
        from velmora_smi_py.testing import is_simulated

        self.conn = conn
        self.reading = reading
        self.simulated = is_simulated()
        self.vocabulary = vocabulary()
        self.memos: dict[int, Any] = {}  # per card position, for exporter_metrics.card_chunks
        self.initialised = False

    @staticmethod
    def _library(errors: dict[str, tuple[str, str]], read: str, fn: Any) -> Any:
        from velmora_smi_tools.reading import read_error

        try:
            return fn()
        except BaseException as error:  # classified; Ctrl-C and exit are raised again
            failure = read_error(error)
            errors[read] = (failure.kind, failure.message)
            return None

    @staticmethod
    def _errors(card: Any) -> dict[str, tuple[str, str]]:
        return {read: (e.kind, e.message) for read, e in card.errors.items()}

    def collect(self, seq: int, reads: Sequence[str], last: Iterable[str]) -> None:
        import velmora_smi_py as smi
        from velmora_smi_tools.exporter_metrics import card_chunks, card_identity, card_prefix
        from velmora_smi_tools.reading import read_card, version_value

        started = time.perf_counter()
        send = self.conn.send
        self.reading.value = -1
        errors: dict[str, tuple[str, str]] = {}
        driver = disabled = devices = None
        if not self.initialised:
            self._library(errors, "init", smi.init)
            self.initialised = "init" not in errors
        if self.initialised:
            version = self._library(errors, "driver", smi.driver_info)
            driver = None if version is None else version_value(version)
            devices = self._library(errors, "list", smi.list_devices)
            disabled = self._library(errors, "disabled", smi.list_disabled_devices)
            # A library that lost its initialisation (a driver reload) is initialised again next time.
            self.initialised = devices is not None
        send(("fleet", seq, self.simulated, driver, disabled, errors, None if devices is None else len(devices)))

        if devices:
            suspects = set(last)
            # Identities first, so that a card not reached before the deadline is still named. Cards
            # that overran an earlier deadline come last, their identity read included, so that they
            # hold up no other card; should such a read hang, the cards of its batch that were
            # not yet named are named by position.
            idents: dict[int, tuple[int | None, str | None, str | None]] = {}
            overran = [p for p in range(len(devices)) if card_key(p, None) in suspects]
            for batch in ([p for p in range(len(devices)) if p not in overran], overran):
                for position in batch:
                    self.reading.value = position
                    ident = read_card(devices[position], position, ())
                    idents[position] = (ident.index, ident.bdf, ident.uuid)
                if not batch:
                    continue
                send(("idents", seq, [(position, *idents[position]) for position in batch]))
                for position in sorted(batch, key=lambda p: card_key(p, idents[p][1]) in suspects):
                    self.reading.value = position
                    card = read_card(devices[position], position, reads)
                    # This pass's identity, or the identity pass's when this one could not read it.
                    index, bdf, uuid = (card.index, card.bdf, card.uuid) if card.index is not None else idents[position]
                    prefix = card_prefix(*card_identity(index, bdf, uuid, position))
                    send(("card", seq, position, index, bdf, uuid, self._errors(card), card.duration_s,
                          card_chunks(card.values, prefix, self.vocabulary, self.memos.setdefault(position, {}))))
        send(("done", seq, time.perf_counter() - started))


def serve(conn: Connection, reading: Any) -> None:
    """Entry point of the worker process: answers requests on `conn` until told to stop or the
    pipe closes. `reading`: a shared integer, set to the position of each card before it is read,
    which tells the serving side the card that overran a deadline."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the serving process's to handle
    _die_with_parent()
    reader = _Reader(conn, reading)
    conn.send(("ready", os.getpid(), reader.simulated))
    while True:
        try:
            request = conn.recv()
        except (EOFError, OSError):
            return
        if request[0] == "stop":
            return
        reader.collect(*request[1:])


# The serving side ------------------------------------------------------------------------------


class _PlainUnpickler(pickle.Unpickler):
    def find_class(self, module: str, name: str) -> Any:
        raise pickle.UnpicklingError(f"unexpected object in a worker message: {module}.{name}")


def _plain_loads(data: bytes) -> Any:
    """A worker message; refuses anything but plain values, so nothing is ever imported here."""
    return _PlainUnpickler(io.BytesIO(data)).load()


@dataclass
class CardReading:
    """What one collection learnt of one card: ``errors`` (read -> (kind, message)) and ``chunks``
    (its metrics' text, one chunk per family) as the worker sent them; a card the worker did not
    finish has no chunks and the error CARD_READ."""

    position: int
    index: int | None = None
    bdf: str | None = None
    uuid: str | None = None
    errors: dict[str, tuple[str, str]] = field(default_factory=dict)
    duration_s: float = 0.0
    chunks: tuple[str, ...] = ()

    @property
    def up(self) -> bool:
        return not self.errors


@dataclass
class Collection:
    """One collection. ``outcome``: "complete" (the worker answered in time, whatever the reads
    met), "timeout", "worker_died" or "busy" (another collection held the worker until the
    deadline). ``listed``: the cards were listed; ``cards`` in list order."""

    outcome: str
    started_at: float
    duration_s: float = 0.0
    simulated: bool | None = None
    driver: dict[str, Any] | None = None
    disabled: list[str] | None = None
    errors: dict[str, tuple[str, str]] = field(default_factory=dict)
    listed: bool = False
    cards: list[CardReading] = field(default_factory=list)

    @property
    def complete(self) -> bool:
        return self.outcome == "complete"


class _Worker:
    """One worker process and the serving side's end of its pipe."""

    def __init__(self, context: SpawnContext) -> None:
        self.conn, child = context.Pipe(duplex=True)
        self.reading = context.RawValue("i", -1)
        self.process: SpawnProcess = context.Process(target=serve, args=(child, self.reading), name="velmora-smi-exporter-worker", daemon=True)
        self.process.start()
        child.close()
        self.ready = False
        self.started = time.monotonic()

    def alive(self) -> bool:
        return self.process.is_alive()

    def end(self, kill: bool, wait: bool = True) -> None:
        """Stops the worker: asks it to, or kills it; `wait` for it to be gone (else ``reap``)."""
        if not kill:
            try:
                self.conn.send(("stop",))
            except OSError:
                pass
            self.process.join(1.0)
        if self.process.is_alive():
            self.process.kill()
        if wait:
            self.reap()
        self.conn.close()

    def reap(self) -> None:
        self.process.join(5.0)


class Supervisor:
    """Runs the worker: one collection at a time, each under a deadline of `timeout` seconds."""

    def __init__(self, timeout: float, reads: Sequence[str] = READS) -> None:
        self.timeout = timeout
        self.reads = tuple(reads)
        self._context = multiprocessing.get_context("spawn")
        self._lock = threading.Lock()  # guards everything below; held for a whole collection
        self._worker: _Worker | None = None
        self._seq = 0
        self._suspects: set[str] = set()
        self.replaced = {TIMEOUT: 0, WORKER_DIED: 0}
        self.simulated: bool | None = None
        self.last: Collection | None = None
        self._collecting = False
        self._closed = False

    # Worker lifetime; called with the lock held.

    def _spawn(self) -> _Worker:
        self._worker = _Worker(self._context)
        return self._worker

    def _end(self, reason: str, wait: bool = True) -> _Worker:
        """Kills the worker, which overran a deadline or died; the worker, to ``reap`` unless `wait`."""
        worker = self._worker
        assert worker is not None
        worker.end(kill=True, wait=wait)
        self.replaced[reason] += 1
        print(f"velmora-smi-exporter: worker {worker.process.pid} "
              f"{'overran its deadline' if reason == TIMEOUT else 'died'}; starting another", file=sys.stderr,
              flush=True)  # fmt: skip
        self._worker = None
        return worker

    def _replace_soon(self, ended: _Worker) -> None:
        """Reaps the worker `ended` and starts the next one once the collection that ended it has
        returned, so that neither adds to that scrape."""

        def start() -> None:
            ended.reap()
            with self._lock:
                if self._worker is None and not self._closed:
                    self._spawn()

        threading.Thread(target=start, name="velmora-smi-exporter-respawn", daemon=True).start()

    def _live_worker(self) -> _Worker:
        worker = self._worker
        if worker is not None and not worker.alive():
            self._end(WORKER_DIED)
            worker = None
        return worker if worker is not None else self._spawn()

    def _receive(self, worker: _Worker, deadline: float | None) -> tuple[Any, ...] | None:
        """The next message, None when none came before the deadline (messages already waiting
        are still taken); raises EOFError or OSError when the worker died. Start-up reports are
        taken here."""
        while True:
            remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not worker.conn.poll(remaining):
                return None
            message: tuple[Any, ...] = _plain_loads(worker.conn.recv_bytes())
            if message[0] == "ready":
                worker.ready = True
                self.simulated = message[2]
                continue
            return message

    def worker_pid(self) -> int | None:
        """Process id of the current worker, None while there is none."""
        worker = self._worker
        return worker.process.pid if worker is not None else None

    def worker_proc_name(self) -> str:
        """The current worker's entry under /proc, "none" (no such entry) while there is none."""
        return str(self.worker_pid() or "none")

    def start(self) -> None:
        """Starts the worker ahead of the first collection."""
        with self._lock:
            self._live_worker()

    def collect(self) -> Collection:
        started = time.monotonic()
        deadline = started + self.timeout
        collection = Collection("busy", started_at=time.time())
        if not self._lock.acquire(timeout=self.timeout):
            collection.errors["list"] = (TIMEOUT, self._unfinished_message("busy"))
            collection.duration_s = time.monotonic() - started
            return collection
        try:
            self._collecting = True
            self._collect(collection, deadline)
            collection.duration_s = time.monotonic() - started
            self.last = collection
            return collection
        finally:
            self._collecting = False
            self._lock.release()

    def _collect(self, collection: Collection, deadline: float) -> None:
        worker = self._live_worker()
        self._seq += 1
        seq = self._seq
        suspects = sorted(self._suspects)
        cards: dict[int, CardReading] = {}
        reported: set[int] = set()
        count: int | None = None
        try:
            worker.conn.send(("collect", seq, self.reads, suspects))
            while True:
                message = self._receive(worker, deadline)
                if message is None:
                    collection.outcome = TIMEOUT
                    break
                kind, body = message[0], message[2:]
                if message[1] != seq:
                    continue
                if kind == "fleet":
                    collection.simulated, collection.driver, collection.disabled, collection.errors, count = body
                    collection.listed = count is not None
                elif kind == "idents":
                    for position, index, bdf, uuid in body[0]:
                        cards[position] = CardReading(position, index, bdf, uuid)
                elif kind == "card":
                    position, index, bdf, uuid, errors, duration, chunks = body
                    cards[position] = CardReading(position, index, bdf, uuid, errors, duration, chunks)
                    reported.add(position)
                    self._suspects.discard(card_key(position, None))
                    self._suspects.discard(card_key(position, bdf))
                elif kind == "done":
                    collection.outcome = "complete"
                    break
        except (EOFError, OSError):
            collection.outcome = WORKER_DIED

        if collection.complete:
            self.simulated = collection.simulated
        else:
            if count is None and "list" not in collection.errors:
                # The worker never reported the library-level reads: the listing is not known.
                collection.errors["list"] = (collection.outcome, self._unfinished_message(collection.outcome))
            if count is not None:
                self._fail_unfinished(collection, cards, reported, count, worker.reading.value)
            self._replace_soon(self._end(collection.outcome, wait=False))
        if count is not None:
            collection.cards = [cards.get(position, CardReading(position)) for position in range(count)]

    def _unfinished_message(self, outcome: str) -> str:
        if outcome == TIMEOUT:
            return f"not read within the deadline of {self.timeout:g} s"
        if outcome == WORKER_DIED:
            return "the reading worker died"
        return "another collection held the reading worker until the deadline"

    def _fail_unfinished(self, collection: Collection, cards: dict[int, CardReading], reported: set[int],
                         count: int, stuck: int) -> None:  # fmt: skip
        """Fails every card the worker did not finish, and remembers the one it was reading when
        the deadline passed, so that the next collections read it after the others."""
        message = self._unfinished_message(collection.outcome)
        for position in range(count):
            if position not in reported:
                card = cards.setdefault(position, CardReading(position))
                card.errors = {CARD_READ: (collection.outcome, message)}
        if collection.outcome != TIMEOUT:
            return
        if 0 <= stuck < count and stuck not in reported:
            self._suspects.add(card_key(stuck, None))
            self._suspects.add(card_key(stuck, cards[stuck].bdf))

    def health(self) -> dict[str, Any]:
        """The worker's state and the last collection's outcome, as /healthz reports them."""
        if self._lock.acquire(blocking=False):
            try:
                worker = self._live_worker()
                try:
                    self._receive(worker, time.monotonic())  # takes a pending start-up report
                except (EOFError, OSError):
                    pass
                state = "idle" if worker.ready else "starting"
                if not worker.alive():
                    state = "dead"
                pid = worker.process.pid
            finally:
                self._lock.release()
        else:  # a collection, or the start of a replacement
            current = self._worker
            state = "collecting" if self._collecting else "starting"
            pid = current.process.pid if current is not None else None
        return {"state": state, "pid": pid, "replaced": dict(self.replaced)}

    def close(self) -> None:
        """Stops the worker. A collection still waiting on it ends at once, as if its worker died."""
        self._closed = True
        if not self._lock.acquire(timeout=0.5):
            worker = self._worker
            if worker is not None:
                worker.process.kill()  # the waiting collection sees the pipe close
            self._lock.acquire()
        try:
            if self._worker is not None:
                self._worker.end(kill=False)
                self._worker = None
        finally:
            self._lock.release()
