#!/usr/bin/env python3
"""A fleet on one host, shaken while it ships, and counted at the end.

  bench/fleet_soak.py --build DIR [--agents 200] [--entries 400] [--sinks 8]
                      [--pace 10] [--timeout 900] [--keep]

Runs, all on 127.0.0.1: a three-node NATS JetStream cluster (the stream
replicated three times), two gateways (kelo-broker -nats) in front of it,
`agents` real kelo-bot processes (each with a state file of its own, all
shipping the same journal of `entries` entries over the publish stream, each
to a topic of its own, half of them through each gateway), and for every
topic a durable kelo-sink writing the export form into a
systemd-journal-remote of its own (the central journal of that topic).

While they run it restarts every NATS node in turn, SIGKILLs one gateway and
starts it again, SIGKILLs a tenth of the agents and starts them again (they
resume from their state files), and SIGKILLs `sinks` of the kelo-sinks and
starts them again with their durable names (the pipe into the central
journal with them). At the end it reads every central journal and counts,
per topic, the entries it holds: each entry should be there exactly once.

Not part of CI: it needs root for the inotify limit (a host running hundreds
of agents meets the per-user inotify instance limit, which is raised for the
run and put back), a few GiB of memory and several minutes. DIR is a build
with kelo-bot, kelo-broker and kelo-sink (make build, or make bench's).
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"
INOTIFY = "/proc/sys/fs/inotify/max_user_instances"
BOOT_ID = "0123456789abcdef0123456789abcdef"


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.1)
    sys.exit(f"fleet_soak: {what} did not happen within {timeout} s")


def kill(proc, sig=signal.SIGKILL):
    if proc is not None and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Nats:
    """One node of the cluster; its ports and storage survive restarts."""

    def __init__(self, work, name):
        self.name = name
        self.port = free_port()
        self.cluster_port = free_port()
        self.store = os.path.join(work, "nats-" + name)
        os.makedirs(self.store, exist_ok=True)
        self.routes = ""
        self.proc = None

    def start(self):
        self.log = open(self.store + ".log", "a")
        self.proc = subprocess.Popen(
            [NATS_SERVER, "-js", "-sd", self.store, "-a", "127.0.0.1", "-p", str(self.port), "-n", self.name,
             "--cluster_name", "soak", "--cluster", f"nats://127.0.0.1:{self.cluster_port}", "--routes",
             self.routes], stdout=self.log, stderr=subprocess.STDOUT)

    def url(self):
        return f"nats://127.0.0.1:{self.port}"


class Gateway:
    def __init__(self, build, work, certs, nats_urls, name):
        self.argv = [os.path.join(build, "kelo-broker"), "-cert", os.path.join(certs, "server.pem"), "-key",
                     os.path.join(certs, "server.key"), "-nats", nats_urls, "-nats-replicas", "3"]
        self.port = free_port()
        self.logfile = os.path.join(work, name + ".log")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv + ["-listen", f"127.0.0.1:{self.port}"], stdout=subprocess.DEVNULL,
                                     stderr=open(self.logfile, "a"))

    def log_text(self):
        with open(self.logfile, errors="replace") as f:
            return f.read()


class Agent:
    def __init__(self, build, work, certs, journal, index, gateway, pace):
        self.dir = os.path.join(work, "agent-%03d" % index)
        os.makedirs(self.dir, exist_ok=True)
        self.topic = "soak-%03d" % index
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write(f"""kelo_link_client:
  host: localhost
  port: {gateway.port}
  stream: true
uploader:
  log:
    journal:
      path: {journal}
      state_file: {os.path.join(self.dir, "position")}
    window:
      max_batch: 100
      messages_per_second: {pace}
    upload_topic: {self.topic}
    quiet: true
""")
        self.argv = [os.path.join(build, "kelo-bot"), "-cp", self.dir]
        self.env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "agent.log"), "a"))


class Sink:
    """kelo-sink -durable piped into systemd-journal-remote: the topic's central journal."""

    def __init__(self, build, work, certs, topic, gateway):
        self.topic = topic
        self.dir = os.path.join(work, "central-" + topic)
        os.makedirs(self.dir, exist_ok=True)
        self.journal = os.path.join(self.dir, "central.journal")
        self.argv = [os.path.join(build, "kelo-sink"), "-target", f"localhost:{gateway.port}", "-topic", topic,
                     "-ca", os.path.join(certs, "ca.pem"), "-durable", "central-" + topic, "-o", "export"]
        self.sink = self.remote = None

    def start(self):
        err = open(os.path.join(self.dir, "sink.log"), "a")
        self.sink = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=err)
        self.remote = subprocess.Popen([JOURNAL_REMOTE, "-o", self.journal, "-"], stdin=self.sink.stdout,
                                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "remote.log"), "a"))
        self.sink.stdout.close()

    def kill_sink(self):
        """SIGKILL of kelo-sink; the central journal's writer sees the end of its input and finishes."""
        kill(self.sink)
        try:
            self.remote.wait(30)
        except subprocess.TimeoutExpired:
            kill(self.remote, signal.SIGTERM)

    def stop(self):
        kill(self.sink, signal.SIGTERM)
        try:
            self.remote.wait(30)
        except subprocess.TimeoutExpired:
            kill(self.remote, signal.SIGTERM)

    def messages(self):
        """The MESSAGE of every entry in the central journal, in order."""
        files = [os.path.join(self.dir, f) for f in os.listdir(self.dir) if f.endswith(".journal")]
        if not files:
            return []
        args = ["journalctl", "-o", "json", "--output-fields=MESSAGE", "--no-pager"]
        for f in files:
            args += ["--file", f]
        out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return [json.loads(line).get("MESSAGE") for line in out.splitlines() if line.startswith("{")]


def make_journal(work, entries):
    """`entries` entries "soak-NNNNN" in a journal directory, written by systemd-journal-remote."""
    path = os.path.join(work, "journal")
    os.makedirs(path)
    now = int(time.time() * 1e6) - entries
    text = []
    for i in range(entries):
        text.append(f"__REALTIME_TIMESTAMP={now + i}\n__MONOTONIC_TIMESTAMP={i + 1}\n_BOOT_ID={BOOT_ID}\n"
                    f"MESSAGE=soak-{i:05d}\nPRIORITY=6\nSYSLOG_IDENTIFIER=soak\n_HOSTNAME=soak-host\n\n")
    subprocess.run([JOURNAL_REMOTE, "-o", os.path.join(path, "soak.journal"), "-"], input="".join(text).encode(),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--agents", type=int, default=200)
    ap.add_argument("--entries", type=int, default=400)
    ap.add_argument("--sinks", type=int, default=8, help="kelo-sinks SIGKILLed and started again")
    ap.add_argument("--pace", type=int, default=10, help="each agent's messages_per_second")
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    rng = random.Random(1)
    work = tempfile.mkdtemp(prefix="kelo-soak-")
    certs = os.path.join(work, "certs")
    subprocess.run(["/bin/bash", os.path.join(ROOT, "scripts", "make-test-certs"), certs], check=True,
                   stdout=subprocess.DEVNULL)

    old_inotify = None
    if os.path.exists(INOTIFY) and os.geteuid() == 0:
        old_inotify = open(INOTIFY).read().strip()
        want = max(int(old_inotify), 4 * a.agents + 1024)
        open(INOTIFY, "w").write(str(want))
        log(f"inotify instances per user: {old_inotify} -> {want} for the run")

    nodes, gateways, agents, sinks = [], [], [], []
    started = time.time()
    try:
        nodes = [Nats(work, f"n{i}") for i in range(3)]
        for n in nodes:
            n.routes = ",".join(f"nats://127.0.0.1:{m.cluster_port}" for m in nodes if m is not n)
            n.start()
        urls = ",".join(n.url() for n in nodes)
        gateways = [Gateway(build, work, certs, urls, f"gateway-{i}") for i in range(2)]
        for g in gateways:
            g.start()
        journal = make_journal(work, a.entries)
        agents = [Agent(build, work, certs, journal, i, gateways[i % 2], a.pace) for i in range(a.agents)]
        sinks = [Sink(build, work, certs, ag.topic, gateways[(i + 1) % 2]) for i, ag in enumerate(agents)]
        for s in sinks:
            s.start()
        # Every durable subscription exists before its first entry is stored.
        wait_for("every kelo-sink's subscription",
                 lambda: sum(g.log_text().count("(durable), acknowledged") for g in gateways) >= len(sinks), 120)
        log(f"{len(nodes)} NATS nodes, {len(gateways)} gateways, {len(sinks)} durable kelo-sinks up; "
            f"starting {len(agents)} agents, {a.entries} entries each")
        for ag in agents:
            ag.start()

        chaos = []
        for n in nodes:
            chaos.append(("restart NATS node " + n.name, lambda n=n: (kill(n.proc, signal.SIGTERM), time.sleep(1),
                                                                      n.start(), time.sleep(4))))
        chaos.append(("SIGKILL gateway-0 and start it again", lambda: (kill(gateways[0].proc), time.sleep(1),
                                                                     gateways[0].start())))
        for ag in rng.sample(agents, max(1, len(agents) // 10)):
            chaos.append((f"SIGKILL agent {ag.topic} and start it again", lambda ag=ag: (kill(ag.proc), ag.start())))
        for s in rng.sample(sinks, min(a.sinks, len(sinks))):
            chaos.append((f"SIGKILL kelo-sink of {s.topic} and start it again",
                          lambda s=s: (s.kill_sink(), s.start())))
        rng.shuffle(chaos)
        # The node restarts go one at a time, a few seconds apart, so that
        # a majority always stands.
        for what, act in chaos:
            log(what)
            act()
            time.sleep(3 if "NATS" in what or "gateway" in what else 0.3)

        want = [f"soak-{i:05d}" for i in range(a.entries)]
        deadline = time.time() + a.timeout
        pending = list(sinks)
        while pending and time.time() < deadline:
            time.sleep(5)
            # A central journal is read only once its kelo-sink has written
            # as many entries as the topic should hold.
            pending = [s for s in pending if len(set(s.messages())) < a.entries]
            log(f"{len(sinks) - len(pending)} of {len(sinks)} topics complete")
        elapsed = time.time() - started
        for ag in agents:
            kill(ag.proc, signal.SIGTERM)
        for s in sinks:
            s.stop()

        complete = missing = repeated = 0
        worst = []
        for s in sinks:
            got = s.messages()
            counts = {}
            for m in got:
                counts[m] = counts.get(m, 0) + 1
            lost = [m for m in want if m not in counts]
            twice = sum(c - 1 for c in counts.values())
            missing += len(lost)
            repeated += twice
            if not lost and not twice:
                complete += 1
            else:
                worst.append((s.topic, len(lost), twice))
        total = a.agents * a.entries
        print(f"fleet soak: {a.agents} agents x {a.entries} entries = {total} entries, "
              f"3 NATS nodes (R3), 2 gateways, {len(sinks)} durable kelo-sinks into systemd-journal-remote")
        print(f"  chaos: every NATS node restarted in turn, a gateway SIGKILLed, "
              f"{max(1, len(agents) // 10)} agents and {min(a.sinks, len(sinks))} kelo-sinks SIGKILLed and started again")
        print(f"  {elapsed:.0f} s; topics exactly once: {complete} of {len(sinks)}; entries missing: {missing}; "
              f"entries repeated: {repeated}")
        for topic, lost, twice in sorted(worst)[:20]:
            print(f"  {topic}: {lost} missing, {twice} repeated")
        return 0 if missing == 0 and repeated == 0 else 1
    finally:
        # What was started is ended and the limit put back, even after ^C.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for ag in agents:
            kill(ag.proc)
        for s in sinks:
            kill(s.sink)
            kill(s.remote)
        for g in gateways:
            kill(g.proc, signal.SIGTERM)
        for n in nodes:
            kill(n.proc, signal.SIGTERM)
        if old_inotify is not None:
            open(INOTIFY, "w").write(old_inotify)
            log(f"inotify instances per user back to {old_inotify}")
        if a.keep:
            log("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
