#!/usr/bin/env python3
# Abuse of a `harklet-server serve` at full size, by hand: 1000 connections
# that drip a request's headers a byte a second and 100 kept-alive idle ones,
# while a good client uploads four times a second; then chunked bodies far
# past the upload limit, a header flood and 1500 pipelined requests. Prints
# the good client's latencies, what each attack got back and the server's
# peak resident memory. Run from the repository:
#   bench/server/serve_attack.py --server build/server/harklet-server \
#       --store INDEX --upload SAVED_UPLOAD [--slow 1000] [--idle 100] [--one-address]
import argparse
import http.client
import resource
import socket
import threading
import time

from serve_process import TARGET, resident_kib, start_server



class PeakMemory(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True

    def run(self):
        while self.running:
            self.peak = max(self.peak, resident_kib(self.pid))
            time.sleep(0.05)


def connect(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def slow_and_idle(port, slow_count, idle_count, one_address, upload, seconds):
    """Keeps the attackers up (reconnecting the dropped ones) while a good client uploads."""
    sources = lambda i, base: "127.0.0.1" if one_address else f"127.0.{base + i // 60}.{2 + i % 60}"
    request = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"y" * 4000 + b"\r\n\r\n"
    slow = [None] * slow_count   # (socket, bytes sent)
    idle = [None] * idle_count   # (socket, last request time)
    dropped = [0, 0]
    good = []
    stop = time.monotonic() + seconds

    def good_client():
        conn = None
        while time.monotonic() < stop:
            t = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("POST", TARGET, body=upload)
                r = conn.getresponse()
                r.read()
                good.append(((time.monotonic() - t) * 1000, r.status))
            except (OSError, http.client.HTTPException) as e:
                good.append(((time.monotonic() - t) * 1000, str(e)))
                conn = None
            time.sleep(max(0.0, 0.25 - (time.monotonic() - t)))

    g = threading.Thread(target=good_client)
    g.start()
    last_drip = 0.0
    while time.monotonic() < stop:
        now = time.monotonic()
        for i in range(idle_count):
            s = idle[i]
            if s is None or now - s[1] > 4.0:
                if s is not None:
                    try:
                        try:
                            if s[0].recv(65536) == b"" and now - s[1] < 60:
                                raise OSError("closed")
                        except BlockingIOError:
                            pass
                        s[0].send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                        idle[i] = (s[0], now)
                        continue
                    except OSError:
                        dropped[1] += 1
                        s[0].close()
                sock = connect(port, sources(i, 200))
                idle[i] = (sock, now - 3.9)
        if now - last_drip >= 1.0:
            last_drip = now
            for i in range(slow_count):
                s = slow[i]
                try:
                    if s is None:
                        raise OSError
                    s[0].send(request[s[1]:s[1] + 1])
                    slow[i] = (s[0], s[1] + 1)
                except BlockingIOError:
                    pass
                except OSError:
                    if s is not None:
                        dropped[0] += 1
                        s[0].close()
                    slow[i] = (connect(port, sources(i, 100)), 0)
        time.sleep(0.05)
    g.join()
    for s in slow + idle:
        if s:
            s[0].close()
    return good, dropped


def read_all(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, OSError):
        pass
    return data


def chunked_flood(port, count, megabytes):
    def one(results):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"POST {TARGET} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
        chunk = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
        sent = 0
        try:
            for _ in range(megabytes * 16):
                s.sendall(chunk)
                sent += 65536
        except OSError:
            pass
        results.append((sent, read_all(s, 5)[:12]))
        s.close()

    results = []
    threads = [threading.Thread(target=one, args=(results,)) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def header_flood(port, count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    line = b"X-Flood: y\r\n" * 1000
    sent = 0
    try:
        for _ in range(count // 1000):
            s.sendall(line)
            sent += 1000
    except OSError:
        pass
    answer = read_all(s, 5)[:12]
    s.close()
    return sent, answer


def pipelined(port, count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * count)
    s.settimeout(30)
    data = b""
    while data.count(b"HTTP/1.1 200") < count:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.count(b"HTTP/1.1 200")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--store", required=True)
    p.add_argument("--upload", required=True, help="a saved client upload that matches")
    p.add_argument("--slow", type=int, default=1000)
    p.add_argument("--idle", type=int, default=100)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--one-address", action="store_true", help="every attacker from 127.0.0.1, as the good client")
    p.add_argument("--serve-option", action="append", default=[])
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with open(a.upload, "rb") as f:
        upload = f.read()

    server, port = start_server(a.server, a.store, a.serve_option)
    peak = PeakMemory(server.pid)
    peak.start()
    print(f"idle server: {resident_kib(server.pid) / 1024:.1f} MB resident")

    good, dropped = slow_and_idle(port, a.slow, a.idle, a.one_address, upload, a.seconds)
    ms = sorted(g[0] for g in good)
    failed = [g for g in good if g[1] != 200]
    print(f"{a.slow} slow + {a.idle} idle connections{' from one address' if a.one_address else ''}, "
          f"{a.seconds:.0f} s: good client {len(good)} uploads, {len(failed)} failed, "
          f"p50 {ms[len(ms) // 2]:.1f} ms, max {ms[-1]:.1f} ms; server dropped {dropped[0]} slow and "
          f"{dropped[1]} idle ones; peak {peak.peak / 1024:.1f} MB resident")
    if failed:
        print("  failures:", failed[:5])

    results = chunked_flood(port, 4, 500)
    print("4 chunked bodies of 500 MB:", ", ".join(f"{sent / 2**20:.1f} MB sent, got {ans!r}" for sent, ans in results),
          f"; peak {peak.peak / 1024:.1f} MB")
    sent, answer = header_flood(port, 5_000_000)
    print(f"header flood: {sent} headers sent, got {answer!r}; peak {peak.peak / 1024:.1f} MB")
    print(f"1500 pipelined requests on one connection: {pipelined(port, 1500)} answered")
    time.sleep(1)
    print(f"at the end: {resident_kib(server.pid) / 1024:.1f} MB resident, peak {peak.peak / 1024:.1f} MB")
    peak.running = False
    server.terminate()
    server.wait()


if __name__ == "__main__":
    main()
