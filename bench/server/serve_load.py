#!/usr/bin/env python3
# Load on a running `harklet-server serve`, by hand: 16 clients send saved
# client uploads, on kept connections or a new one per upload, and the
# server's resident memory is read at each checkpoint, with the rate and
# the latency percentiles. Run from the repository:
#   bench/server/serve_load.py --server build/server/harklet-server \
#       --store INDEX --uploads FOLDER [--connections kept|new] [--checkpoints 1000,10000]
import argparse
import http.client
import os
import threading
import time

from serve_process import TARGET, resident_kib, start_server



def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))



def memory(pid):
    """Resident memory, and its parts: the process's own (anonymous) and its
    mapped files' (the program, its libraries and the index's pages while
    they are mapped; these are the page cache's, shared and reclaimable)."""
    own, files = resident_kib(pid, "RssAnon"), resident_kib(pid, "RssFile")
    return f"{resident_kib(pid) / 1024:.1f} MB resident ({own / 1024:.1f} own, {files / 1024:.1f} mapped files)"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--store", required=True)
    p.add_argument("--uploads", required=True, help="a folder of saved client uploads")
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--connections", choices=["kept", "new"], default="kept")
    p.add_argument("--checkpoints", default="1000,10000")
    p.add_argument("--serve-option", action="append", default=[], help="passed on to serve")
    p.add_argument("--cpus", help="run the server on these CPUs only (taskset -c), the clients beside them")
    a = p.parse_args()

    names = sorted(os.listdir(a.uploads))
    bodies = []
    for n in names[:2000]:
        with open(os.path.join(a.uploads, n), "rb") as f:
            bodies.append(f.read())
    checkpoints = [int(c) for c in a.checkpoints.split(",")]
    # A few more than the last checkpoint, so that every reading is taken
    # under the same load, none as the clients stop.
    total = checkpoints[-1] + checkpoints[-1] // 20

    server, port = start_server(a.server, a.store, a.serve_option, a.cpus)
    print(f"idle: {memory(server.pid)}, {thread_count(server.pid)} threads")
    lock = threading.Lock()
    next_upload = [0]
    latencies = []
    errors = [0]
    reached = threading.Condition(lock)
    done = [0]

    def client():
        conn = None
        while True:
            with lock:
                i = next_upload[0]
                if i >= total:
                    break
                next_upload[0] += 1
            body = bodies[i % len(bodies)]
            if conn is None or a.connections == "new":
                if conn:
                    conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            t = time.monotonic()
            try:
                conn.request("POST", TARGET, body=body, headers={"User-Agent": "WindowsMobile-Harklet-0.9"})
                r = conn.getresponse()
                r.read()
                ok = r.status == 200
            except (OSError, http.client.HTTPException):
                ok = False
                conn.close()
                conn = None
            ms = (time.monotonic() - t) * 1000
            with lock:
                latencies.append(ms)
                errors[0] += 0 if ok else 1
                done[0] += 1
                reached.notify_all()
        if conn:
            conn.close()

    threads = [threading.Thread(target=client) for _ in range(a.clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for c in checkpoints:
        with lock:
            reached.wait_for(lambda: done[0] >= c)
            elapsed = time.monotonic() - start
            window = sorted(latencies)
        p50 = window[len(window) // 2]
        p99 = window[min(len(window) - 1, len(window) * 99 // 100)]
        print(f"after {c} uploads ({a.connections} connections): {memory(server.pid)}, "
              f"{thread_count(server.pid)} threads, {c / elapsed:.0f} uploads/s, p50 {p50:.1f} ms, "
              f"p99 {p99:.1f} ms, {errors[0]} errors", flush=True)
    for t in threads:
        t.join()
    time.sleep(2)
    print(f"2 s after the last upload: {memory(server.pid)}")
    server.terminate()
    server.wait()


if __name__ == "__main__":
    main()
