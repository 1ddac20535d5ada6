# What the serve load and attack scripts share: starting `harklet-server
# serve` on a free loopback port, and reading its resident memory.
import re
import subprocess
import sys

TARGET = "/servlet/TarvikId?id=1017&ownerIdentifier=2422"


def resident_kib(pid, field="VmRSS"):
    """VmRSS, or one of its parts: RssAnon (the process's own memory),
    RssFile (mapped files: the program, its libraries, the index if mapped)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_server(binary, store, extra, cpus=None):
    """The server process and the port it serves on; `cpus` (as taskset
    takes them) pins it, and its match threads follow."""
    pin = ["taskset", "-c", cpus] if cpus else []
    server = subprocess.Popen([*pin, binary, "serve", "--store", store, "--listen", "127.0.0.1:0", *extra],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = server.stderr.readline()
    m = re.search(r"serving on [^ ]+:(\d+)", line)
    if not m:
        server.kill()
        sys.exit(f"serve did not start: {line}")
    return server, int(m.group(1))
