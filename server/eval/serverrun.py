# Runs harklet-server for the evaluation: builds an index in a folder of its
# own, serves it on a free loopback port, and sends uploads exactly as the
# client does (its user agent and Accept list, no Content-Type), reading
# answers the way the client's parser does.
import concurrent.futures
import csv
import glob
import http.client
import os
import re
import signal
import socket
import sqlite3
import subprocess
import time

USER_AGENT = "WindowsMobile-Harklet-0.9"
POST_ACCEPT = "application/octet-stream, text/plain, text/html"
OWNER = "2422"
TARGET = f"/servlet/TarvikId?id=1017&ownerIdentifier={OWNER}"
SERVER_START_SECONDS = 60


class ServerError(Exception):
    pass


def find_server(repo):
    """The newest harklet-server built in one of the repository's build folders."""
    found = glob.glob(os.path.join(repo, "build*", "server", "harklet-server"))
    found = [f for f in found if os.access(f, os.X_OK)]
    if not found:
        raise ServerError(f"no harklet-server under {repo}/build*/server/: build it, or pass --server PATH")
    return max(found, key=os.path.getmtime)


def build_index(server, store, folders):
    """Indexes the folders into store; returns the wall-clock seconds."""
    start = time.monotonic()
    run = subprocess.run([server, "index", "--store", store, *folders], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    if run.returncode != 0:
        raise ServerError(f"harklet-server index failed ({run.returncode}):\n{run.stderr.decode(errors='replace')[-2000:]}")
    return seconds, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")


def stats_index_bytes(server, store):
    """The index bytes `harklet-server stats` reports (pages in use), or None."""
    run = subprocess.run([server, "stats", "--store", store], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, text=True)
    found = re.search(r"^index bytes:\s+(\d+)", run.stdout, re.M)
    return int(found.group(1)) if run.returncode == 0 and found else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A `harklet-server serve` on a loopback port, stopped on exit."""

    def __init__(self, server, store, log_path):
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen([server, "serve", "--store", store, "--listen", f"127.0.0.1:{self.port}"],
                                        stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._wait_until_listening(log_path)

    def _wait_until_listening(self, log_path):
        # The server opens its index before it listens; a refused connection
        # means not yet, an exited process means never.
        deadline = time.monotonic() + SERVER_START_SECONDS
        delay = 0.01
        while True:
            if self.process.poll() is not None:
                with open(log_path, errors="replace") as f:
                    raise ServerError(f"harklet-server serve ended with {self.process.returncode}:\n{f.read()[-2000:]}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise ServerError(f"harklet-server serve did not listen within {SERVER_START_SECONDS} s")
                time.sleep(delay)
                delay = min(delay * 2, 0.5)

    def resident_bytes(self):
        try:
            with open(f"/proc/{self.process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Client:
    """One kept connection, as the client's HTTP layer keeps one."""

    def __init__(self, port):
        self.port = port
        self.connection = None

    def post(self, body):
        """(status, reply bytes, seconds) of one upload."""
        for attempt in (0, 1):
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                self.connection.connect()
                # As libcurl does, so that no small write waits for an acknowledgement.
                self.connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                start = time.perf_counter()
                c = self.connection
                c.putrequest("POST", TARGET, skip_accept_encoding=True)
                c.putheader("User-Agent", USER_AGENT)
                c.putheader("Accept", POST_ACCEPT)
                c.putheader("Content-Length", str(len(body)))
                c.endheaders(body)
                response = c.getresponse()
                reply = response.read()
                seconds = time.perf_counter() - start
                if response.getheader("Connection", "").lower() == "close":
                    self.close()
                return response.status, reply, seconds
            except (http.client.HTTPException, ConnectionError):
                # A kept connection the server closed meanwhile: once more on a new one.
                self.close()
                if attempt:
                    raise

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def parse_reply(reply):
    """The reply's elements by name, read as the client reads them: a 4-byte
    prefix, then each element's value up to its closing tag."""
    text = reply[4:].decode("utf-8", errors="replace") if len(reply) >= 4 else ""
    return {m.group(1): m.group(2) for m in re.finditer(r"<([A-Z_]+)>(.*?)</\1>", text, re.S)}


def _catalogue_file(store):
    for name in sorted(os.listdir(store)):
        path = os.path.join(store, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                if f.read(16) == b"SQLite format 3\x00":
                    return path
    raise ServerError(f"no SQLite catalogue in {store}")


def read_catalogue(store):
    """{track id: (path, duplicate group, seconds)} of the complete tracks."""
    path = _catalogue_file(store)
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        rows = db.execute("SELECT id, path, dup_group, duration FROM tracks WHERE state = 1").fetchall()
    finally:
        db.close()
    return {row[0]: (row[1], row[2] or row[0], row[3]) for row in rows}


def store_bytes(store):
    """(bytes of the posting index, bytes of the catalogue), as used on disk."""
    catalogue = os.path.realpath(_catalogue_file(store))
    index = other = 0
    for root, _, files in os.walk(store):
        for name in files:
            path = os.path.join(root, name)
            used = os.stat(path).st_blocks * 512
            if os.path.realpath(path).startswith(catalogue):  # with its -wal and -shm
                other += used
            else:
                index += used
    return index, other


def match_scores(program, store, paths, workers):
    """harklet-match-scores over the uploads, in `workers` processes at once:
    (its header, {upload path: the rest of its row})."""
    chunks = [c for c in (paths[i::workers] for i in range(workers)) if c]
    runs = [subprocess.Popen([program, store], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for _ in chunks]
    with concurrent.futures.ThreadPoolExecutor(max(1, len(runs))) as pool:
        outputs = list(pool.map(lambda rc: rc[0].communicate("\n".join(rc[1]) + "\n")[0], zip(runs, chunks)))
    if any(r.returncode for r in runs):
        raise ServerError(f"{program} failed")
    header, rows = [], {}
    for output in outputs:
        reader = csv.reader(output.splitlines())
        header = next(reader, header)
        for row in reader:
            rows[row[0]] = row[1:]
    return header, rows
