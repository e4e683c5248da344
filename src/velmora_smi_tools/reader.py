"""The reader: the cards are read under a deadline by reading processes, which alone load the native library.

The native library may hold the interpreter lock for as long as a call takes, and a call may never
return; nor can a host without the driver load it at all. So neither the command line nor the
exporter ever imports the extension: a ``Reader`` starts a reading process (the only importer of
``velmora_smi_tools.reading``), which reads card by card and sends each card as plain values the
moment it is read. The reader enforces one deadline, counted from the start of each collection,
however many cards hang: what arrived is kept, and the cards not read in time are marked as timed
out. A card that has not answered after a short delay (``hedge_delay``) is left to its reading
process while another one reads the cards after it, up to ``MAX_EXTRA`` reading processes more
than the one a healthy collection uses; at the deadline every reading process still at work is
killed and replaced. A reading process that died is replaced too, and one that could not load the
library is replaced at the next collection, at most once per deadline, so that a driver installed
later is picked up without a restart. Killed reading processes that do not end (stuck in the
kernel) are kept at most ``MAX_STUCK``: beyond that none is started.

One collection runs at a time, on the reader's own thread, which also starts every reading
process: a reading process asks the kernel to kill it when the thread that started it ends
(``PR_SET_PDEATHSIG``), so that thread must live as long as the reader, not as long as a request.
Callers that ask for the same collection while it is in flight share it, and so do those that
say their request arrived while it was (``arrived``), even when it has ended since; any other
waits for it to end and then gets its own.

Reading processes start by ``fork`` (the command line: a one-shot run pays for the interpreter
once) or by ``spawn``, a fresh interpreter (the exporter: forking a process that serves on many
threads is unsafe, and it starts a reading process once, not per scrape).

The messages and their framing are in ``velmora_smi_tools.protocol``.
"""

from __future__ import annotations

import _thread
import os
import select as _select
import sys
import time

from velmora_smi_tools import protocol
from velmora_smi_tools.protocol import Channel, ProtocolError
from velmora_smi_tools.snapshot import (
    CARD_READ,
    NOT_LOADED,
    READS,
    TIMEOUT,
    WORKER_DIED,
    CardSnapshot,
    FleetSnapshot,
    ReadError,
    card_key,
    deadline_problem,
)  # fmt: skip

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing
    from collections.abc import Sequence
    from typing import Any

__all__ = ["Reader", "ActResult"]

_KILL_WAIT_S = 1.0  # how long to wait for a killed reading process to be gone before leaving it to be reaped later
_STOP_WAIT_S = 0.2  # how long a reading process told to stop has to end before it is killed
_SIGKILL = 9  # signal.SIGKILL, without importing signal (and enum) into the command
MAX_EXTRA = 3  # reading processes started beside the one a collection began with, when cards are slow
MAX_STUCK = 2  # killed reading processes that have not ended, at most; beyond that no reading process is started


def hedge_delay(timeout: float) -> float:
    """How long a card may keep a collection waiting before another reading process reads the cards after it."""
    return min(0.25, timeout / 8)


# The reading process ------------------------------------------------------------------------------


def _die_with_parent(parent: int) -> None:
    """Asks the kernel to kill this process when the thread that started it ends (a reading process
    stuck in a native call never sees its pipe close); ends at once if the parent is already gone."""
    if sys.platform.startswith("linux"):
        import _ctypes  # the C calls alone: ctypes itself would cost a third of this process's start

        class Int(_ctypes._SimpleCData):  # type: ignore[type-arg]
            _type_ = "i"

        class Function(_ctypes.CFuncPtr):
            _flags_ = _ctypes.FUNCFLAG_CDECL
            _restype_ = Int

        pr_set_pdeathsig = 1
        try:
            this = _ctypes.dlopen(None, os.RTLD_NOW)  # type: ignore[arg-type]  # None: the process itself
            Function(_ctypes.dlsym(this, "prctl"))(pr_set_pdeathsig, _SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
    if os.getppid() != parent:
        os._exit(0)


def _serve_unloaded(channel: Channel, reason: str) -> None:
    """Answers every request with the failure to load the library."""
    errors = {"load": (NOT_LOADED, reason)}
    while True:
        request = channel.recv()
        assert request is not None
        if request[0] == "collect":
            channel.send(protocol.fleet(request[1], None, None, errors, None))
            channel.send(protocol.done(request[1], 0.0))
        elif request[0] == "act":
            channel.send(protocol.acted(request[1], errors, [], []))
        else:
            return


def reading_process_main(rfd: int, wfd: int, parent: int, retry: float = 0.0) -> None:
    """The reading process's life: loads the library, then answers requests until told to stop or
    the pipe closes. `retry`: seconds before an initialisation that failed is tried again. Never returns
    into the caller's code: the process ends here, quietly."""
    try:
        import _signal  # type: ignore[import-not-found]  # signal itself would import enum

        _signal.signal(_signal.SIGINT, _signal.SIG_IGN)  # Ctrl-C is the parent's to handle
        _die_with_parent(parent)
        channel = Channel(rfd, wfd)
        try:
            from velmora_smi_tools import reading
        except ImportError as error:
            channel.send(protocol.ready(os.getpid(), None, str(error)))
            _serve_unloaded(channel, str(error))
            return
        import gc

        # Forked from the command, which runs without the collector: what the command made is
        # never garbage here, and the garbage of a request is collected after it is answered.
        collect_garbage = not gc.isenabled()
        if collect_garbage:
            gc.freeze()
        channel.send(reading.hello())
        session = reading.Session(retry)
        while True:
            request = channel.recv()
            assert request is not None
            if request[0] == "collect":
                session.collect(channel.send, *request[1:])
            elif request[0] == "act":
                session.act(channel.send, *request[1:])
            else:
                return
            if collect_garbage:
                gc.collect(0)
    except BaseException:  # the parent is gone, or killed us: nothing to tell anyone
        pass
    finally:
        os._exit(0)


def _fork() -> int:
    """os.fork(), without the warning that Python 3.12 and later give when the process has other
    threads: the only other thread of the command, its main thread, waits for this one. Before
    3.12 there is no such warning, and the import of warnings would cost a one-shot run a
    twentieth of its time."""
    if sys.version_info < (3, 12):
        return os.fork()
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


class _ReadingProcess:
    """A reading process and the parent's end of its pipes."""

    def __init__(self, start: str, retry: float) -> None:
        to_process, from_process = os.pipe(), os.pipe()
        parent = os.getpid()
        process_fds = (to_process[0], from_process[1])
        if start == "fork":
            pid = _fork()
            if pid == 0:
                os.close(to_process[1])
                os.close(from_process[0])
                reading_process_main(*process_fds, parent, retry)
        else:
            code = (f"import sys; sys.path[:] = {sys.path!r}; from velmora_smi_tools.reader import reading_process_main; "
                    f"reading_process_main({process_fds[0]}, {process_fds[1]}, {parent}, {retry!r})")  # fmt: skip
            for fd in process_fds:
                os.set_inheritable(fd, True)
            try:
                pid = os.posix_spawn(sys.executable, [sys.executable, "-c", code], os.environ)
            except OSError:
                for fd in (*to_process, *from_process):
                    os.close(fd)
                raise
        for fd in process_fds:
            os.close(fd)
        self.pid = pid
        self.started = time.monotonic()
        self.channel = Channel(from_process[0], to_process[1])
        self.ready = False
        self.simulated: bool | None = None
        self.load_error: str | None = None
        self.reaped = False
        self.ready_at = 0.0  # when its start-up report came
        self.busy: int | None = None  # the request it has not answered to the end yet
        self.busy_since = 0.0

    def take(self) -> tuple[Any, ...] | None:
        """A message received and not handled yet, but the start-up report, which is taken here.
        Raises ProtocolError for one that is not a message."""
        while True:
            message = self.channel.take()
            if message is None or message[0] != "ready":
                if message is not None and message[0] in ("done", "acted") and message[1] == self.busy:
                    self.busy = None
                return message
            self.ready, self.ready_at = True, time.monotonic()
            self.simulated, self.load_error = message[2], message[3]

    def drain(self) -> None:
        """Takes, without waiting, what the reading process sent outside a request: its start-up
        report and the rest of a request it was left to finish. Raises EOFError when it is gone, ProtocolError
        for what is not a message."""
        poller = _select.poll()
        poller.register(self.channel.rfd, _select.POLLIN)
        while True:
            while self.take() is not None:
                if self.busy is None:
                    return  # a message outside any request: the next request skips it by its number
            if not poller.poll(0):
                return
            self.fill()

    def fill(self) -> None:
        """Reads what the reading process sent; raises EOFError when it is gone."""
        try:
            self.channel.fill()
        except OSError as error:
            raise EOFError(str(error)) from None

    def recv(self, deadline: float) -> tuple[Any, ...] | None:
        """The next message, None when none came before `deadline`; raises EOFError when the reading process
        is gone, ProtocolError for what is not a message."""
        poller = _select.poll()
        poller.register(self.channel.rfd, _select.POLLIN)
        while True:
            message = self.take()
            if message is not None:
                return message
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            if poller.poll(int(remaining * 1000) + 1):
                self.fill()

    def send(self, message: tuple[Any, ...], deadline: float) -> bool:
        """Whether the reading process took `message` before `deadline`; raises EOFError when it is gone."""
        try:
            sent = self.channel.send(message, deadline)
        except OSError as error:  # BrokenPipeError, mostly
            raise EOFError(str(error)) from None
        if sent and message[0] in ("collect", "act"):
            self.busy, self.busy_since = message[1], time.monotonic()
        return sent

    def reap(self, wait: float) -> bool:
        """Whether the reading process is gone (and reaped), waiting up to `wait` seconds for it."""
        deadline = time.monotonic() + wait
        while not self.reaped:
            try:
                pid, _ = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                pid = self.pid
            if pid:
                self.reaped = True
            elif time.monotonic() >= deadline:
                break
            else:
                time.sleep(0.001)
        return self.reaped

    def kill(self) -> None:
        try:
            os.kill(self.pid, _KILL_SIGNAL)
        except ProcessLookupError:
            pass


_KILL_SIGNAL = _SIGKILL  # what kills a reading process; the tests make it one that leaves the process in place


class _Run:
    """One reading process's part of a collection: the cards it announced and has not sent yet (the
    first is the one it is reading), and when it last sent something. With a sampling `window`, it
    first takes a counter reading of each card it reads (``sampling`` holds those not taken yet,
    the first of them the one it is taking), then waits out the window before the reads."""

    def __init__(self, process: _ReadingProcess, seq: int, skip: list[int], done: list[int], window: float) -> None:
        self.process = process
        self.seq = seq
        self.skip = skip
        self.done = done
        self.window = window
        self.queue: list[int] = []
        self.sampling: list[int] = []
        self.window_started = 0.0
        self.announced = False  # whether it said which cards it reads
        self.progress = time.monotonic()

    @property
    def holds(self) -> int | None:
        if self.sampling:
            return self.sampling[0]
        return self.queue[0] if self.queue else None


# The reader -------------------------------------------------------------------------------------


class ActResult:
    """What the reading process reported of an action (see ``reading.Session.act``): ``errors``: read ->
    ``ReadError`` ("load", "init", "list", the verb); ``results``: ``(position, index, bdf,
    errors)`` per card acted on; ``unmatched``: selection terms that named no card."""

    def __init__(self, errors: dict[str, ReadError], results: list[tuple[int, int | None, str | None,
                 dict[str, ReadError]]], unmatched: list[str]) -> None:  # fmt: skip
        self.errors = errors
        self.results = results
        self.unmatched = unmatched


class _Flight:
    """One collection or action, asked for by one caller or shared by several."""

    def __init__(self, key: tuple[Any, ...], timeout: float) -> None:
        self.key = key
        self.timeout = timeout  # the shortest deadline a caller of this flight asked for
        self.started = False
        self.done = False
        self.result: Any = None
        self.error: BaseException | None = None
        self.ended = 0.0  # time.monotonic() when it was done
        self._finished = _thread.allocate_lock()  # held until the flight is done
        self._finished.acquire()

    def finish(self) -> None:
        """Marks the flight done and lets its callers go; called once, with the reader's mutex held."""
        self.done = True
        self.ended = time.monotonic()
        self._finished.release()

    def wait(self) -> None:
        """Waits until the flight is done (Ctrl-C interrupts the wait)."""
        self._finished.acquire()
        self._finished.release()  # for the next caller waiting on it


def _errors(errors: dict[str, tuple[str, str]]) -> dict[str, ReadError]:
    return {read: ReadError(kind, message) for read, (kind, message) in errors.items()}


def card_of(message: tuple[Any, ...]) -> CardSnapshot:
    """The card of a "card" message."""
    position, index, bdf, uuid, values, errors, duration, first = message[2:]
    return CardSnapshot(position, index, bdf, uuid, values, _errors(errors), duration, first)


def take_fleet(fleet: FleetSnapshot, message: tuple[Any, ...]) -> None:
    """Puts the library-level reads of a "fleet" message into `fleet`."""
    fleet.driver, fleet.disabled, errors, fleet.count = message[2:]
    fleet.errors.update(_errors(errors))


def _name_peers(read: list[CardSnapshot], known: dict[int, CardSnapshot]) -> None:
    """Names, in the per-peer values of the cards `read`, the peers that a later reading process could not
    name, as it left them alone, by the index an earlier reading process had read."""
    for card in read:
        for key in ("p2p", "link_types"):
            for entry in card.values.get(key, ()):
                peer = known.get(entry["position"])
                if entry["index"] is None and peer is not None:
                    entry["index"] = peer.index


class ReaderClosed(RuntimeError):
    """What a caller of a closed reader gets, or one whose collection the closing ended."""


class Reader:
    """Reads the cards in reading processes, one collection at a time, each under a deadline of
    `timeout` seconds counted from its start, however many cards hang. `start`: "fork" or "spawn"
    (see the module's docstring). `warm`: start a reading process at once, and a replacement as soon as one
    was killed, so that the next collection does not wait for it. Safe to call from any thread."""

    def __init__(self, timeout: float, *, start: str = "spawn", warm: bool = True) -> None:
        problem = deadline_problem(timeout)
        if problem is not None:
            raise ValueError(f"the deadline {problem}, not {timeout!r}")
        if start not in ("fork", "spawn"):
            raise ValueError(f"unknown start method {start!r}")
        self.timeout = timeout
        self.start_method = start
        self.warm = warm
        # Read by any thread, written by the reader's thread only.
        self.replaced = {TIMEOUT: 0, WORKER_DIED: 0}
        self.last: FleetSnapshot | None = None  # the last collection
        self.stuck = 0  # killed reading processes that have not ended
        # The reader's thread's own.
        self._processes: list[_ReadingProcess] = []  # alive; the first is the one a collection starts with
        self._seq = 0
        self._suspects: set[str] = set()
        self._gone: list[_ReadingProcess] = []  # killed, not yet reaped
        self._collecting = False
        # Guarded by _mutex. The locks of the low-level thread module serve here, not the
        # threading module's, whose import alone would cost the command a seventh of its time.
        self._mutex = _thread.allocate_lock()
        self._flight: _Flight | None = None  # the flight in progress or next, or the last one
        self._closed = False
        # Released to wake the reader's thread, which alone acquires it; released only with
        # _mutex held and only while held, so never released twice.
        self._wake = _thread.allocate_lock()
        self._wake.acquire()
        self._stopped = _thread.allocate_lock()  # released when the reader's thread ends
        self._stopped.acquire()
        _thread.start_new_thread(self._serve, ())

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # The callers' side.

    def collect(self, reads: Sequence[str], select: Sequence[str] | None = None, *, sample: float = 0.0,
                timeout: float | None = None, resume: bool = True,
                arrived: float | None = None) -> FleetSnapshot:  # fmt: skip
        """Reads the library-level values and the cards (those that the selection terms `select`
        name: indexes, PCI addresses, UUIDs; every card without), making the `reads` of each
        (``snapshot.READS``; the identity is always read). Failures are recorded in the snapshot;
        the cards not read by the deadline (the reader's, or `timeout` when shorter) are marked as
        timed out. With `sample` (seconds) and ``counters`` among the reads, the reading process reads every
        chosen card's counters, waits `sample` seconds, then makes the reads: each card's first
        reading is its snapshot's ``sample``, from which and ``counters`` its utilization over the
        window follows. The window counts against the deadline. `resume` is what every collection
        does now (the cards after a hung one are read by another process, under the same deadline),
        accepted for the callers that still ask for it. `arrived`: when (``time.monotonic()``) the
        request this answers arrived; the same collection that was in flight then serves it, even
        when it has ended since, and one that had ended before never does. Raises ValueError for an
        unknown read name."""
        unknown = set(reads) - set(READS)
        if unknown:
            raise ValueError(f"unknown reads: {', '.join(sorted(unknown))}")
        if not 0 <= sample < self.timeout:
            raise ValueError(f"the sampling window must be at least 0 and shorter than the deadline, not {sample!r}")
        deadline = self.timeout if timeout is None else min(self.timeout, max(timeout, 0.001))
        key = ("collect", tuple(reads), None if select is None else tuple(select), sample)
        result: FleetSnapshot = self._share(key, deadline, arrived)
        return result

    def act(self, verb: str, target: str, select: Sequence[str] | None = None) -> ActResult:
        """Disables ("disable") or enables ("enable") the card at PCI address `target`, or sets
        ("governor") the profile `target` ("performance", "powersave") on the cards `select` names.
        What did not answer within the deadline is reported as timed out."""
        result: ActResult = self._share(("act", verb, target, None if select is None else tuple(select)), self.timeout)
        return result

    def status(self) -> dict[str, Any]:
        """The reading process's state ("starting", "idle", "collecting", "none"), its pid, how many
        reading processes were replaced, by reason, and how many killed ones have not ended ("stuck")."""
        processes = self._processes  # racy on purpose: a report, never acted upon
        process = processes[0] if processes else None
        state = (
            "none" if process is None else "collecting" if self._collecting else "idle" if process.ready else "starting"
        )
        return {"state": state, "pid": None if process is None else process.pid, "replaced": dict(self.replaced),
                "stuck": self.stuck}  # fmt: skip

    @property
    def pid(self) -> int | None:
        """Process id of the current reading process, None while there is none."""
        processes = self._processes
        return processes[0].pid if processes else None

    @property
    def pids(self) -> list[int]:
        """Process ids of every reading process alive, the current one first."""
        return [process.pid for process in list(self._processes)]

    def close(self) -> None:
        """Stops the reading processes (a collection still waiting on one ends as if it died) and the thread."""
        with self._mutex:
            self._closed = True
            self._wake_up()
        if self._collecting:  # the collection in flight ends as if its reading processes died
            for process in list(self._processes):
                process.kill()
        if self._stopped.acquire(timeout=2 * _KILL_WAIT_S):
            self._stopped.release()

    def _wake_up(self) -> None:
        """Wakes the reader's thread; called with _mutex held."""
        if self._wake.locked():
            self._wake.release()

    def _share(self, key: tuple[Any, ...], timeout: float, arrived: float | None = None) -> Any:
        while True:
            with self._mutex:
                if self._closed:
                    raise ReaderClosed("the reader is closed")
                flight = self._flight
                if (flight is not None and flight.done and flight.key == key and flight.error is None
                        and arrived is not None and arrived <= flight.ended):  # fmt: skip
                    return flight.result  # it was in flight when the request arrived
                ours = flight is not None and not flight.done and flight.key == key  # share the one in flight
                if ours and flight is not None and not flight.started:
                    flight.timeout = min(flight.timeout, timeout)
                if flight is None or flight.done:
                    flight = self._flight = _Flight(key, timeout)
                    self._wake_up()
                    ours = True
            flight.wait()  # when it is another kind of flight, for it to end
            if ours:
                break
        if flight.error is not None:
            raise flight.error
        return flight.result

    # The reader's thread.

    def _serve(self) -> None:
        flight: _Flight | None = None
        warm = self.warm
        try:
            while True:
                if warm and not self._processes:
                    self._start_process()
                while True:
                    with self._mutex:
                        if self._closed:
                            return
                        flight = self._flight
                        if flight is not None and not flight.started:
                            flight.started = True
                            break
                    starting = [process for process in self._processes if not process.ready]
                    if not starting:
                        self._wake.acquire()
                    elif not self._wake.acquire(timeout=0.02):  # take the start-up reports meanwhile
                        for process in starting:
                            try:
                                process.drain()
                            except (EOFError, ProtocolError):
                                self._end_process(process, WORKER_DIED)
                                warm = False  # it died at once: the next collection starts another
                try:
                    self._collecting = True
                    if flight.key[0] == "collect":
                        flight.result = self._collect(*flight.key[1:], timeout=flight.timeout)
                        self.last = flight.result
                    else:
                        flight.result = self._act(*flight.key[1:])
                except BaseException as error:  # handed to the callers
                    flight.error = error
                finally:
                    self._collecting = False
                    with self._mutex:
                        flight.finish()
                warm = self.warm
        finally:
            with self._mutex:
                self._closed = True
                flight = self._flight
                if flight is not None and not flight.done:
                    flight.error = ReaderClosed("the reader is closed")
                    flight.finish()
            self._end_processes()
            self._stopped.release()

    def _end_processes(self) -> None:
        for process in self._processes:
            self._gone.append(process)
            try:
                process.send(protocol.stop(), time.monotonic() + _STOP_WAIT_S)
                process.reap(_STOP_WAIT_S)
            except EOFError:
                pass
        self._processes = []
        for process in self._gone:
            if not process.reaped:
                process.kill()
                process.reap(_KILL_WAIT_S)
            process.channel.close()
        self._gone.clear()

    def _start_process(self) -> _ReadingProcess | None:
        """A new reading process, not yet ready; None when none could be started (or may be: too many
        killed ones have not ended)."""
        self._reap_gone()
        if self._closed or len(self._gone) >= MAX_STUCK:
            return None
        try:
            process = _ReadingProcess(self.start_method, self.timeout)
        except OSError as error:
            print(f"velmora-smi: cannot start the reading process: {error}", file=sys.stderr)
            return None
        self._processes.append(process)
        return process

    def _reap_gone(self) -> None:
        for process in list(self._gone):
            if process.reap(0):
                process.channel.close()
                self._gone.remove(process)
        self.stuck = len(self._gone)

    def _end_process(self, process: _ReadingProcess, reason: str | None) -> None:
        """Kills `process`, which overran a deadline or died (`reason`, counted), or is let go (None)."""
        process.kill()
        if reason is not None:
            self.replaced[reason] += 1
        self._processes.remove(process)
        if not process.reap(0.05):  # gone at once, unless stuck in the kernel: then reaped later
            self._gone.append(process)
        else:
            process.channel.close()
        self.stuck = len(self._gone)

    def _stuck_error(self) -> ReadError:
        return ReadError(WORKER_DIED, f"{len(self._gone)} killed reading processes have not ended (stuck in the "
                         "driver): no new one is started")  # fmt: skip

    def _idle_process(self, taken: list[_ReadingProcess], now: float) -> _ReadingProcess | None:
        """A reading process ready for a request, started if need be (within the cap); None when there
        is none."""
        for process in list(self._processes):
            if process in taken:
                continue
            try:
                process.drain()  # what it sent since: its start-up report, the end of an earlier request
            except (EOFError, ProtocolError):
                self._end_process(process, WORKER_DIED)
                continue
            if process.reap(0):  # it died between collections
                self._end_process(process, WORKER_DIED)
            elif process.busy is not None and now - process.busy_since > self.timeout:
                self._end_process(process, TIMEOUT)  # still on a card of an earlier collection
            elif process.ready and process.load_error is not None and now - process.ready_at >= self.timeout:
                self._end_process(process, None)  # the library may be there by now
            elif process.busy is None:
                return process
        if len(self._processes) > MAX_EXTRA:
            return None
        return self._start_process()

    def _unfinished_message(self, outcome: str, timeout: float) -> str:
        if outcome == TIMEOUT:
            return f"timed out (deadline {timeout:g} s)"
        return "the reading process died"

    def _collect(self, reads: tuple[str, ...], select: tuple[str, ...] | None, sample: float = 0.0, *,
                 timeout: float) -> FleetSnapshot:  # fmt: skip
        started = time.monotonic()
        deadline = started + timeout
        hedge = hedge_delay(timeout)
        fleet = FleetSnapshot(taken_at=time.time())
        cards: dict[int, CardSnapshot] = {}  # read, or only named on the way
        stuck: dict[int, str] = {}  # cards held by a reading process that overran or died, and why
        chosen: list[int] | None = None
        fleet_seen = False
        runs: list[_Run] = []
        outcome = "complete"
        poller = _select.poll()

        def read(position: int) -> bool:
            card = cards.get(position)
            return card is not None and bool(card.values or card.errors)

        failure = WORKER_DIED  # why the last run that could not begin did not

        def begin() -> bool:
            """Starts a run on a reading process that reads what no run holds; whether one began."""
            nonlocal failure
            process = self._idle_process([r.process for r in runs], time.monotonic())
            if process is None:
                return False
            held = [r.holds for r in runs if r.holds is not None]
            skip = sorted(set(stuck) | set(held))
            done = sorted(p for p in cards if read(p))
            self._seq += 1
            window = sample if not runs else max(sample - (time.monotonic() - started), min(sample, hedge))
            run = _Run(process, self._seq, skip, done, window if "counters" in reads else 0.0)
            request = protocol.collect(run.seq, list(reads), None if select is None else list(select),
                                       sorted(self._suspects), skip, done, window)  # fmt: skip
            try:
                if not process.send(request, deadline):
                    self._end_process(process, TIMEOUT)
                    failure = TIMEOUT
                    return False
            except EOFError:
                self._end_process(process, WORKER_DIED)
                return False
            runs.append(run)
            poller.register(process.channel.rfd, _select.POLLIN)
            return True

        def end(run: _Run, reason: str | None) -> None:
            """Ends `run`: its reading process is killed for `reason` (None: it answered to the end)."""
            runs.remove(run)
            poller.unregister(run.process.channel.rfd)
            if reason is None:
                return
            at = run.holds
            if at is not None and not read(at):
                stuck[at] = reason
                if reason == TIMEOUT:  # the next collections read it after the others
                    self._suspects.add(card_key(at, None))
                    self._suspects.add(card_key(at, cards[at].bdf if at in cards else None))
            self._end_process(run.process, reason)

        def handle(run: _Run, message: tuple[Any, ...]) -> None:
            nonlocal chosen, fleet_seen
            kind = message[0]
            if kind == "ready" or message[1] != run.seq:
                return
            run.progress = time.monotonic()
            if kind == "ident":
                position, index, bdf, uuid = message[2:]
                if position not in cards:
                    cards[position] = CardSnapshot(position, index, bdf, uuid)
                if position in run.queue:
                    run.queue.remove(position)
            elif kind == "card":
                position = message[2]
                if not read(position):
                    cards[position] = card_of(message)
                    self._suspects.discard(card_key(position, None))
                    self._suspects.discard(card_key(position, message[4]))
                if position in run.queue:
                    run.queue.remove(position)
            elif kind == "sampled":
                if message[2] in run.sampling:
                    run.sampling.remove(message[2])
                if not run.sampling:  # it waits out the window: not a stall
                    run.progress = max(run.progress, run.window_started + run.window)
            elif kind == "order":
                run.queue = list(message[2])
                run.announced = True
            elif kind == "chosen":
                order, unmatched = message[2:]
                run.queue = [p for p in order if p not in run.done]
                if run.window > 0:
                    run.sampling, run.window_started = list(run.queue), run.progress
                if chosen is None:
                    fleet.unmatched = unmatched
                    # A card left behind before it was named may be one a term names.
                    chosen = order + [p for p in run.skip if select is None or unmatched]
            elif kind == "fleet":
                run.announced = not message[5]  # no card to read: the end follows
                if not fleet_seen:
                    fleet_seen = True
                    fleet.simulated = run.process.simulated
                    take_fleet(fleet, message)
            elif kind == "done":
                end(run, None)

        def answered() -> bool:
            if fleet_seen and fleet.count is None:
                return True  # not listed: nothing more to read
            return chosen is not None and all(read(p) or p in stuck for p in chosen)

        def finished() -> bool:
            return not runs or answered()

        if not begin():
            outcome = failure
            if failure == TIMEOUT:
                fleet.errors["list"] = ReadError(TIMEOUT, self._unfinished_message(TIMEOUT, timeout))
            elif len(self._gone) >= MAX_STUCK:
                fleet.errors["list"] = self._stuck_error()
            else:
                fleet.errors["list"] = ReadError(WORKER_DIED, "cannot start the reading process")
        while runs and not finished():
            for run in list(runs):
                try:
                    while run in runs and (message := run.process.take()) is not None:
                        handle(run, message)
                except ProtocolError:
                    end(run, WORKER_DIED)
            if not runs or finished():
                break
            now = time.monotonic()
            if now >= deadline:
                for run in list(runs):
                    end(run, TIMEOUT)
                outcome = TIMEOUT
                break
            # Every run waits on a card: another reading process reads what none of them holds.
            wait_until = deadline
            count = fleet.count if fleet_seen else None
            if count is not None and len(runs) <= MAX_EXTRA and all(r.holds is not None for r in runs):
                held = {r.holds for r in runs}
                left = [p for p in (chosen if chosen is not None else range(count))
                        if not read(p) and p not in held and p not in stuck]  # fmt: skip
                stalled = max(r.progress for r in runs) + hedge
                if left and now >= stalled:
                    if begin():
                        continue
                elif left:
                    wait_until = min(deadline, stalled)
            ready = poller.poll(max(0, int((wait_until - now) * 1000) + 1))
            for fd, _ in ready:
                readable = next((r for r in runs if r.process.channel.rfd == fd), None)
                if readable is None:
                    continue
                try:
                    readable.process.fill()
                except EOFError:
                    end(readable, WORKER_DIED)
        for run in list(runs):
            # One that has sent all it announced is about to end its answer: take the end, so that
            # it is ready for the next request. What the others still read was read by another:
            # they are left to finish it.
            try:
                while run in runs and run.announced and not run.queue and time.monotonic() < deadline:
                    message = run.process.recv(deadline)
                    if message is None:
                        break
                    handle(run, message)
            except (EOFError, ProtocolError):
                end(run, WORKER_DIED)
            if run in runs:
                runs.remove(run)
                poller.unregister(run.process.channel.rfd)
        if outcome == "complete" and stuck:
            outcome = TIMEOUT if TIMEOUT in stuck.values() else WORKER_DIED
        elif outcome == "complete" and not answered():  # every run died, and something was not read
            outcome = WORKER_DIED
        fleet.outcome = outcome
        if not fleet_seen and "list" not in fleet.errors:
            # No reading process reported the library-level reads: the listing is not known.
            fleet.errors["list"] = ReadError(outcome, self._unfinished_message(outcome, timeout))
        if fleet.count is not None:
            if chosen is None:  # stopped before the cards were chosen
                chosen = list(range(fleet.count)) if select is None else sorted(stuck)
            for position in chosen:
                card = cards.setdefault(position, CardSnapshot(position))
                if not (card.values or card.errors):
                    reason = stuck.get(position, outcome if outcome != "complete" else WORKER_DIED)
                    card.errors = {CARD_READ: ReadError(reason, self._unfinished_message(reason, timeout))}
            fleet.cards = [cards[p] for p in sorted(set(chosen))]
            if stuck:
                _name_peers(fleet.cards, cards)
        if not stuck:  # a healthy collection: the reading processes started for slow cards are let go
            for process in self._processes[1:]:
                if process.busy is None:
                    self._end_process(process, None)
        fleet.duration_s = time.monotonic() - started
        return fleet

    def _act(self, verb: str, target: str, select: tuple[str, ...] | None) -> ActResult:
        deadline = time.monotonic() + self.timeout
        process = self._idle_process([], time.monotonic())
        outcome = WORKER_DIED
        if process is not None:
            self._seq += 1
            seq = self._seq
            try:
                if not process.send(protocol.act(seq, verb, target, None if select is None else list(select)),
                                  deadline):  # fmt: skip
                    self._end_process(process, TIMEOUT)
                    outcome = TIMEOUT
                else:
                    while True:
                        message = process.recv(deadline)
                        if message is None:
                            self._end_process(process, TIMEOUT)
                            outcome = TIMEOUT
                            break
                        if message[0] == "acted" and message[1] == seq:
                            errors, results, unmatched = message[2:]
                            return ActResult(_errors(errors), [(p, i, b, _errors(e)) for p, i, b, e in results],
                                             unmatched)  # fmt: skip
            except (EOFError, ProtocolError):
                self._end_process(process, WORKER_DIED)
        elif len(self._gone) >= MAX_STUCK:
            return ActResult({verb: self._stuck_error()}, [], [])
        return ActResult({verb: ReadError(outcome, self._unfinished_message(outcome, self.timeout))}, [], [])
