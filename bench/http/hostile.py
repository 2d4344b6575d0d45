#!/usr/bin/env python3
"""Hostile clients against a running gateway, on loopback.

While each scenario holds its connections, a fresh client asks /healthz every
100 ms; the script reports that client's p50/p99 latency (and failures), the
gateway's resident memory before and during the scenario, and how many of
the scenario's connections the gateway closed, and when.

  bench/http/hostile.py --addr 127.0.0.1:8090 --pid PID [--only NAME ...]

Scenarios (counts and durations bounded by flags):
  silent      10,000 connections that send nothing
  slowheader  1,000 connections sending a header byte every 5 s
  midbody     1,000 connections stalled in the middle of a declared body
  idle        1,000 kept-alive connections idle after one request
  trickle1    1,500 connections from one address whose body trickles (a
              byte every 20 s)
  trickle2    the same with 5,000 connections
  trickle4    5,000 such connections spread over 127.0.0.3-127.0.0.6
  batches     three concurrent /mcp batches of 80,000 tools/list items
              (needs --token)

The prober connects from 127.0.0.2 (--probe-from), the scenarios from
127.0.0.1 unless they say otherwise.

Needs a descriptor limit above the largest count (the script raises its soft
limit to the hard one). Loopback only; nothing here is a test.
"""

import argparse
import resource
import select
import socket
import statistics
import sys
import threading
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_conns(host, port, count, first_bytes, sources=("127.0.0.1",)):
    """Opens `count` connections (in waves, so the listen backlog keeps up),
    from `sources` in turn, and sends `first_bytes` on each; returns the
    sockets that connected."""
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((sources[i % len(sources)], 0))
        s.setblocking(False)
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        socks.append(s)
        if i % 200 == 199:
            time.sleep(0.05)
    # Wait for the handshakes, then send what each scenario sends first.
    deadline = time.monotonic() + 10
    ep = select.epoll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        ep.register(fd, select.EPOLLOUT)
    pending = set(socks)
    while pending and time.monotonic() < deadline:
        for fd, _ in ep.poll(0.5):
            ep.unregister(fd)
            pending.discard(by_fd[fd])
    ep.close()
    ok = []
    for s in socks:
        if s in pending or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            s.close()
            continue
        if first_bytes:
            try:
                s.send(first_bytes)
            except OSError:
                s.close()
                continue
        ok.append(s)
    return ok


class Watch:
    """Notices when the gateway closes a scenario's connection."""

    def __init__(self, socks):
        self.ep = select.epoll()
        self.by_fd = {}
        self.closed_at = {}
        for s in socks:
            self.by_fd[s.fileno()] = s
            self.ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)

    def poll(self, start, keep_reading=False):
        for fd, _ in self.ep.poll(0):
            s = self.by_fd.get(fd)
            if s is None:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data and keep_reading:
                continue
            if not data:
                self.closed_at[fd] = time.monotonic() - start
                self.ep.unregister(fd)

    def close_all(self):
        for s in self.by_fd.values():
            s.close()
        self.ep.close()


def prober(host, port, stop, out, source):
    """A fresh connection asking /healthz every 100 ms."""
    req = b"GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            with socket.create_connection((host, port), timeout=20,
                                          source_address=(source, 0)) as s:
                s.sendall(req)
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            ok = got.startswith(b"HTTP/1.1 200")
        except OSError:
            ok = False
        elapsed = (time.monotonic() - t0) * 1000
        out.append((ok, elapsed))
        time.sleep(max(0.0, 0.1 - elapsed / 1000))


def probe_summary(samples):
    """The prober's /healthz figures: "healthz n=.. fail=.. p50=.. p99=.. max=.."."""
    lat = [ms for ok, ms in samples if ok]
    fails = sum(1 for ok, _ in samples if not ok)
    return "healthz n=%d fail=%d p50=%.1fms p99=%.1fms max=%.1fms" % (
        len(samples), fails, percentile(lat, 50), percentile(lat, 99),
        max(lat) if lat else float("nan"))


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))
    return values[k]


def open_in_waves(host, port, count, first_bytes, sources, wave=100):
    """open_conns in waves that each send their first bytes before the next
    wave connects, as clients that start at once do: none of them is ever a
    silent connection."""
    socks = []
    while len(socks) < count:
        n = min(wave, count - len(socks))
        socks += open_conns(host, port, n, first_bytes, sources)
        time.sleep(0.05)
    return socks


def run(name, args, count, first_bytes, hold, trickle=None, keep_reading=False,
        sources=("127.0.0.1",), trickle_every=5, waves=False):
    host, port = args.addr.rsplit(":", 1)
    port = int(port)
    before = rss_kib(args.pid)
    samples = []
    stop = threading.Event()
    t = threading.Thread(target=prober, args=(host, port, stop, samples, args.probe_from))
    t.start()
    start = time.monotonic()
    if waves:
        socks = open_in_waves(host, port, count, first_bytes, sources)
    else:
        socks = open_conns(host, port, count, first_bytes, sources)
    opened = time.monotonic() - start
    if keep_reading:
        # The idle scenario reads its answers, then stays silent.
        time.sleep(1)
    watch = Watch(socks)
    peak = rss_kib(args.pid)
    next_trickle = time.monotonic() + trickle_every
    while time.monotonic() - start < hold:
        watch.poll(start, keep_reading)
        peak = max(peak, rss_kib(args.pid))
        if trickle and time.monotonic() >= next_trickle:
            for s in socks:
                if s.fileno() in watch.closed_at or s.fileno() < 0:
                    continue
                try:
                    s.send(trickle)
                except OSError:
                    pass
            next_trickle += trickle_every
        time.sleep(0.2)
    watch.poll(start, keep_reading)
    stop.set()
    t.join()
    alive = True
    try:
        rss_kib(args.pid)
    except OSError:
        alive = False
    closed = sorted(watch.closed_at.values())
    print("%-11s conns=%5d (opened in %.1fs)  %s"
          % (name, len(socks), opened, probe_summary(samples)))
    print("%-11s rss before=%d KiB peak=%d KiB (+%.1f KiB per connection)"
          % ("", before, peak, (peak - before) / max(1, len(socks))))
    if closed:
        print("%-11s closed by the gateway: %d of %d, first at %.1fs, median %.1fs, last at %.1fs"
              % ("", len(closed), len(socks), closed[0], percentile(closed, 50), closed[-1]))
    else:
        print("%-11s closed by the gateway: none of %d within %ds" % ("", len(socks), hold))
    print("%-11s gateway alive: %s" % ("", "yes" if alive else "NO"))
    sys.stdout.flush()
    watch.close_all()
    time.sleep(1)


def batch_body(items):
    return b"[" + b",".join(b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}' % i
                            for i in range(items)) + b"]"


def post_batch(host, port, token, body, out):
    """One /mcp POST of a batch; records the status, the answer's size and
    the seconds it took."""
    head = ("POST /mcp HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (host, port, token, len(body)))
    t0 = time.monotonic()
    got = 0
    status = "none"
    try:
        with socket.create_connection((host, port), timeout=120) as s:
            s.sendall(head.encode() + body)
            first = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                if len(first) < 64:
                    first += chunk[:64]
                got += len(chunk)
            status = first[9:12].decode(errors="replace")
    except OSError as e:
        status = "error: %s" % e
    out.append((status, got, time.monotonic() - t0))


def run_batches(args, items=80000, clients=3):
    host, port = args.addr.rsplit(":", 1)
    port = int(port)
    before = rss_kib(args.pid)
    # Built before the prober starts: building it holds the interpreter.
    body = batch_body(items)
    samples = []
    stop = threading.Event()
    t = threading.Thread(target=prober, args=(host, port, stop, samples, args.probe_from))
    t.start()
    time.sleep(1)  # a few quiet samples first
    results = []
    posters = [threading.Thread(target=post_batch, args=(host, port, args.token, body, results))
               for _ in range(clients)]
    for p in posters:
        p.start()
    peak = before
    alive = True
    while any(p.is_alive() for p in posters):
        try:
            peak = max(peak, rss_kib(args.pid))
        except OSError:
            alive = False
            break
        time.sleep(0.05)
    for p in posters:
        p.join()
    time.sleep(1)
    stop.set()
    t.join()
    try:
        rss_kib(args.pid)
    except OSError:
        alive = False
    print("%-11s %d x %d items  %s" % ("batches", clients, items, probe_summary(samples)))
    print("%-11s rss before=%d KiB peak=%d KiB" % ("", before, peak))
    for status, size, secs in results:
        print("%-11s answer %s, %d bytes, %.1fs" % ("", status, size, secs))
    print("%-11s gateway alive: %s" % ("", "yes" if alive else "NO"))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--addr", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--only", nargs="*", default=[])
    ap.add_argument("--silent", type=int, default=10000)
    ap.add_argument("--slow", type=int, default=1000)
    ap.add_argument("--midbody", type=int, default=1000)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--hold", type=int, default=20, help="seconds per scenario (midbody: +15)")
    ap.add_argument("--probe-from", default="127.0.0.2")
    ap.add_argument("--token", default="", help="a bearer token for the batches scenario")
    ap.add_argument("--batch-items", type=int, default=80000)
    ap.add_argument("--batch-clients", type=int, default=3)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def want(n):
        return not args.only or n in args.only

    if want("silent"):
        run("silent", args, args.silent, b"", args.hold)
    if want("slowheader"):
        run("slowheader", args, args.slow, b"GET /healthz HTTP/1.1\r\nHost: bench\r\nX-Slow: ",
            args.hold, trickle=b"a")
    if want("midbody"):
        run("midbody", args, args.midbody,
            b"POST /v1/auth/device HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1000\r\n\r\n{\"a\":", args.hold + 15)
    if want("idle"):
        run("idle", args, args.idle, b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n", args.hold,
            keep_reading=True)
    upload = (b"POST /v1/sites HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
              b"Content-Length: 100\r\n\r\n{")
    # A byte every 20 s keeps each connection short of every deadline.
    for name, count, sources in (("trickle1", 1500, ("127.0.0.1",)),
                                 ("trickle2", 5000, ("127.0.0.1",)),
                                 ("trickle4", 5000, ("127.0.0.3", "127.0.0.4", "127.0.0.5",
                                                     "127.0.0.6"))):
        if want(name):
            run(name, args, count, upload, args.hold + 10, trickle=b" ", sources=sources,
                trickle_every=20, waves=True)
    if want("batches"):
        if args.token:
            run_batches(args, args.batch_items, args.batch_clients)
        else:
            print("batches    skipped: no --token")


if __name__ == "__main__":
    main()
