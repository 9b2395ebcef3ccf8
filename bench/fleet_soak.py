#!/usr/bin/env python3
"""A fleet on one host, shaken while it ships, and counted at the end.

  bench/fleet_soak.py --build DIR [--agents 200] [--entries 400] [--sink-kills 3]
                      [--remote-kills N] [--twins N] [--twin-entries 100]
                      [--early 20] [--pace 10] [--seed 1] [--pipe] [--timeout 900] [--keep]

Runs, all on 127.0.0.1: a three-node NATS JetStream cluster (the stream
replicated three times), two gateways (kelo-broker -nats) in front of it,
`agents` real kelo-bot processes (each with a state file of its own, all
shipping the same journal of `entries` entries over the publish stream, each
to a topic of its own, half of them through each gateway), and for every
topic a durable `kelo-sink -journal DIR`: the topic's central journal, which
kelo-sink writes through a systemd-journal-remote it runs itself (with
--pipe: `kelo-sink -o export` piped into a systemd-journal-remote started
here, the form that stays at least once).

The faults, all while the fleet ships:
- every NATS node restarted in turn, one gateway SIGKILLed and started again,
  a tenth of the agents SIGKILLed and started again (they resume from their
  state files);
- every kelo-sink SIGKILLed `sink-kills` times and started again with its
  durable name, and `remote-kills` kelo-sinks' systemd-journal-remote (the
  child kelo-sink owns, found through /proc) SIGKILLed;
- durables that end before their first acknowledgement: half the topics
  first get a short history ("early-NNNNN", shipped by an agent of its own
  before any kelo-sink subscribes), and their kelo-sink is SIGKILLed right
  after its first subscription, before anything is written; none of that
  history may reach the central journal;
- two agents on one host sharing a topic: on `twins` topics a second agent
  (the same machine id, another journal folder) ships "twin-NNNNN" entries,
  every tenth of them 1 MiB long (17 pieces), interleaved with the first
  agent's.

At the end it reads every central journal (journalctl -D) and counts, per
topic, the entries it holds: each entry the topic was sent should be there
exactly once and whole, and nothing else.

Not part of CI: it needs root for the inotify limit (a host running hundreds
of agents and sinks meets the per-user inotify instance limit, which is
raised for the run and put back), a few GiB of memory and several minutes.
DIR is a build with kelo-bot, kelo-broker and kelo-sink (make build, or make
bench's).
"""
import argparse
import json
import os
import random
import re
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
LONG = 1 << 20  # the length of a long twin entry's MESSAGE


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
    def __init__(self, build, work, certs, journal, name, topic, gateway, pace):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.topic = topic
        self.position = os.path.join(self.dir, "position")
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write(f"""kelo_link_client:
  host: localhost
  port: {gateway.port}
  stream: true
uploader:
  log:
    journal:
      path: {journal}
      state_file: {self.position}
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

    def saved_realtime(self):
        """The realtime timestamp of the last entry the broker acknowledged, from the state file."""
        try:
            with open(self.position) as f:
                m = re.search(r"^realtime_usec=(\d+)$", f.read(), re.M)
            return int(m.group(1)) if m else 0
        except OSError:
            return 0


def proc_children(pid):
    """The pids whose parent is `pid`, with their start times (to tell a reused pid apart)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append((int(d), fields[19]))
    return out


def alive(pid, start):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[19] == start and fields[0] != "Z"
    except OSError:
        return False


class Sink:
    """kelo-sink -durable -journal DIR: the topic's central journal, written by the
    systemd-journal-remote kelo-sink runs itself."""

    orphans = []  # the writers of kelo-sinks SIGKILLed, left to finish; ended at the close

    def __init__(self, build, work, certs, topic, gateway, pipe=False):
        self.topic = topic
        self.dir = os.path.join(work, "central-" + topic)
        os.makedirs(self.dir, exist_ok=True)
        # With `pipe`, the form that stays at least once: -o export piped into
        # a systemd-journal-remote started here.
        self.pipe = pipe
        self.argv = [os.path.join(build, "kelo-sink"), "-target", f"localhost:{gateway.port}", "-topic", topic,
                     "-ca", os.path.join(certs, "ca.pem"), "-durable", "central-" + topic]
        self.argv += ["-o", "export"] if pipe else ["-journal", self.dir]
        self.sink = self.remote = None
        self.kills = self.remote_kills = self.ended = 0

    def start(self):
        err = open(os.path.join(self.dir, "sink.log"), "a")
        if not self.pipe:
            self.sink = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=err)
            return
        self.sink = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=err)
        self.remote = subprocess.Popen([JOURNAL_REMOTE, "-o", os.path.join(self.dir, "central.journal"), "-"],
                                       stdin=self.sink.stdout, stdout=subprocess.DEVNULL, stderr=err)
        self.sink.stdout.close()

    def wait_remote(self):
        """The piped systemd-journal-remote sees the end of its input and finishes."""
        try:
            self.remote.wait(30)
        except subprocess.TimeoutExpired:
            kill(self.remote, signal.SIGTERM)

    def kill_sink(self):
        """SIGKILL of kelo-sink; its systemd-journal-remote writes out what its pipe held and ends."""
        if self.sink.poll() is not None:
            log(f"kelo-sink of {self.topic} had ended by itself, status {self.sink.returncode}")
            self.ended += 1
            return
        children = proc_children(self.sink.pid)
        kill(self.sink)
        Sink.orphans += children
        self.kills += 1
        if self.pipe:
            self.wait_remote()

    def kill_remote(self, timeout=10):
        """SIGKILL of the systemd-journal-remote kelo-sink runs (once it runs one). In the
        pipe form, of the one started here: kelo-sink's next write fails and it ends, and
        both are started again."""
        if self.pipe:
            kill(self.remote)
            self.remote_kills += 1
            try:
                self.sink.wait(10)
            except subprocess.TimeoutExpired:
                kill(self.sink, signal.SIGTERM)
            self.start()
            return True
        deadline = time.time() + timeout
        while time.time() < deadline and self.sink.poll() is None:
            for pid, start in proc_children(self.sink.pid):
                try:
                    if os.readlink(f"/proc/{pid}/exe").endswith("systemd-journal-remote") and alive(pid, start):
                        os.kill(pid, signal.SIGKILL)
                        self.remote_kills += 1
                        return True
                except OSError:
                    pass
            time.sleep(0.05)
        return False

    def stop(self):
        if self.sink.poll() is not None:
            log(f"kelo-sink of {self.topic} had ended by itself, status {self.sink.returncode}")
            self.ended += 1
        kill(self.sink, signal.SIGTERM)
        if self.pipe:
            self.wait_remote()

    def log_text(self):
        with open(os.path.join(self.dir, "sink.log"), errors="replace") as f:
            return f.read()

    def messages(self):
        """The MESSAGE of every entry in the central journal, in order."""
        if not any(f.endswith((".journal", ".journal~")) for f in os.listdir(self.dir)):
            return []
        out = subprocess.run(["journalctl", "-D", self.dir, "-a", "-o", "json", "--output-fields=MESSAGE",
                              "--no-pager"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return [json.loads(line).get("MESSAGE") for line in out.splitlines() if line.startswith("{")]


def subscribed(gateways):
    """The topics of the durable subscriptions the gateways have logged."""
    return {m.group(1) for g in gateways for m in re.finditer(r'subscribe: topic "([^"]+)", consumer \S+ \(durable\)',
                                                              g.log_text())}


def twin_message(i):
    return f"twin-{i:05d}" + ("" if i % 10 else " " + "x" * (LONG - 11))


def make_journal(work, name, count, message, monotonic_base=0):
    """`count` entries message(i) in a journal folder `name`, written by systemd-journal-remote."""
    path = os.path.join(work, name)
    os.makedirs(path)
    now = int(time.time() * 1e6) - count
    text = []
    for i in range(count):
        text.append(f"__REALTIME_TIMESTAMP={now + i}\n__MONOTONIC_TIMESTAMP={monotonic_base + i + 1}\n"
                    f"_BOOT_ID={BOOT_ID}\nMESSAGE={message(i)}\nPRIORITY=6\nSYSLOG_IDENTIFIER=soak\n"
                    f"_HOSTNAME=soak-host\n\n")
    subprocess.run([JOURNAL_REMOTE, "-o", os.path.join(path, name + ".journal"), "-"], input="".join(text).encode(),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path, now + count - 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--agents", type=int, default=200)
    ap.add_argument("--entries", type=int, default=400)
    ap.add_argument("--sink-kills", type=int, default=3, help="SIGKILLs of every kelo-sink while the fleet ships")
    ap.add_argument("--remote-kills", type=int, default=-1,
                    help="kelo-sinks whose systemd-journal-remote is SIGKILLed (default: a third)")
    ap.add_argument("--twins", type=int, default=-1,
                    help="topics a second agent on the host ships to as well (default: a fifth)")
    ap.add_argument("--twin-entries", type=int, default=100, help="entries of the second agents' journal")
    ap.add_argument("--early", type=int, default=20, help="entries on a topic before its durable subscribes")
    ap.add_argument("--pace", type=int, default=10, help="each agent's messages_per_second")
    ap.add_argument("--pipe", action="store_true",
                    help="kelo-sink -o export piped into systemd-journal-remote, in place of -journal")
    ap.add_argument("--seed", type=int, default=1, help="picks and orders the faults")
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    form = "-o export | systemd-journal-remote" if a.pipe else "-journal"
    rng = random.Random(a.seed)
    n_remote = a.agents // 3 if a.remote_kills < 0 else min(a.remote_kills, a.agents)
    n_twins = a.agents // 5 if a.twins < 0 else min(a.twins, a.agents)
    work = tempfile.mkdtemp(prefix="kelo-soak-")
    certs = os.path.join(work, "certs")
    subprocess.run(["/bin/bash", os.path.join(ROOT, "scripts", "make-test-certs"), certs], check=True,
                   stdout=subprocess.DEVNULL)

    old_inotify = None
    if os.path.exists(INOTIFY) and os.geteuid() == 0:
        old_inotify = open(INOTIFY).read().strip()
        want = max(int(old_inotify), 8 * a.agents + 1024)
        open(INOTIFY, "w").write(str(want))
        log(f"inotify instances per user: {old_inotify} -> {want} for the run")

    nodes, gateways, agents, twins, early_agents, sinks = [], [], [], [], [], []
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
        journal, _ = make_journal(work, "journal", a.entries, lambda i: f"soak-{i:05d}")
        twin_journal, _ = make_journal(work, "twin-journal", a.twin_entries, twin_message, 10 ** 9)
        early_journal, early_last = make_journal(work, "early-journal", a.early, lambda i: f"early-{i:05d}",
                                                 2 * 10 ** 9)
        topics = ["soak-%03d" % i for i in range(a.agents)]
        agents = [Agent(build, work, certs, journal, "agent-" + t, t, gateways[i % 2], a.pace)
                  for i, t in enumerate(topics)]
        twin_topics = set(rng.sample(topics, n_twins))
        twins = [Agent(build, work, certs, twin_journal, "twin-" + ag.topic, ag.topic, gateways[i % 2], a.pace)
                 for i, ag in enumerate(agents) if ag.topic in twin_topics]
        early_topics = set(topics[::2])

        # A history on half the topics before any durable of theirs exists.
        if a.early > 0:
            early_agents = [Agent(build, work, certs, early_journal, "early-" + t, t, gateways[i % 2], a.pace)
                            for i, t in enumerate(topics) if t in early_topics]
            for ag in early_agents:
                ag.start()
            wait_for("the early entries' acknowledgement",
                     lambda: all(ag.saved_realtime() >= early_last for ag in early_agents), 120)
            for ag in early_agents:
                kill(ag.proc, signal.SIGTERM)
            log(f"{a.early} early entries on each of {len(early_agents)} topics before their durables exist")

        sinks = [Sink(build, work, certs, t, gateways[(i + 1) % 2], a.pipe) for i, t in enumerate(topics)]
        for s in sinks:
            s.start()
        wait_for("every kelo-sink's subscription", lambda: subscribed(gateways) >= {s.topic for s in sinks}, 120)
        # Half the durables end before their first acknowledgement: nothing
        # has been delivered to them yet, so none can have been acknowledged.
        early_killed = [s for s in sinks if s.topic in early_topics]
        for s in early_killed:
            s.kill_sink()
            s.start()
        log(f"{len(nodes)} NATS nodes, {len(gateways)} gateways, {len(sinks)} durable kelo-sinks {form} up, "
            f"{len(early_killed)} of them SIGKILLed after subscribing and started again; starting {len(agents)} "
            f"agents ({a.entries} entries each) and {len(twins)} second agents on shared topics "
            f"({a.twin_entries} entries each, {a.twin_entries // 10} of 1 MiB)")
        for ag in agents + twins:
            ag.start()

        chaos = []
        for n in nodes:
            chaos.append(("restart NATS node " + n.name, lambda n=n: (kill(n.proc, signal.SIGTERM), time.sleep(1),
                                                                      n.start(), time.sleep(4))))
        chaos.append(("SIGKILL gateway-0 and start it again", lambda: (kill(gateways[0].proc), time.sleep(1),
                                                                     gateways[0].start())))
        for ag in rng.sample(agents + twins, max(1, len(agents + twins) // 10)):
            chaos.append((f"SIGKILL agent {ag.dir[len(work) + 1:]} and start it again",
                          lambda ag=ag: (kill(ag.proc), ag.start())))
        rounds = [[] for _ in range(a.sink_kills)]
        for r in rounds:
            for s in sinks:
                r.append((f"SIGKILL kelo-sink of {s.topic} and start it again", lambda s=s: (s.kill_sink(), s.start())))
        for s in rng.sample(sinks, n_remote):
            rounds[rng.randrange(len(rounds))].append(
                (f"SIGKILL systemd-journal-remote of kelo-sink of {s.topic}",
                 lambda s=s: s.kill_remote() or log(f"  (kelo-sink of {s.topic} ran no systemd-journal-remote)")))
        # The sinks' kills go in rounds (each sink once a round, the rounds one
        # after another), the other faults among them.
        for r in rounds:
            rng.shuffle(r)
        per_round = (len(chaos) + len(rounds) - 1) // max(1, len(rounds))
        rng.shuffle(chaos)
        plan = []
        for k, r in enumerate(rounds):
            mix = chaos[k * per_round:(k + 1) * per_round]
            for j, item in enumerate(mix):
                r.insert((j + 1) * len(r) // (len(mix) + 1), item)
            plan += r
        if not rounds:
            plan = chaos
        # The node restarts go one at a time, a few seconds apart, so that
        # a majority always stands.
        for what, act in plan:
            log(what)
            act()
            time.sleep(3 if "NATS" in what or "gateway" in what else 0.1)
        log("faults done")

        want = {f"soak-{i:05d}": f"soak-{i:05d}" for i in range(a.entries)}
        want_twin = dict(want)
        want_twin.update((f"twin-{i:05d}", twin_message(i)) for i in range(a.twin_entries))
        expect = {s.topic: (want_twin if s.topic in twin_topics else want) for s in sinks}
        deadline = time.time() + a.timeout
        pending = list(sinks)
        while pending and time.time() < deadline:
            time.sleep(5)
            # A central journal is read only once it holds as many entries as
            # the topic should.
            pending = [s for s in pending if len(set(s.messages())) < len(expect[s.topic])]
            log(f"{len(sinks) - len(pending)} of {len(sinks)} topics complete")
        elapsed = time.time() - started
        for ag in agents + twins:
            kill(ag.proc, signal.SIGTERM)
        for s in sinks:
            s.stop()

        complete = missing = repeated = broken = early = other = 0
        worst = []
        for s in sinks:
            got = s.messages()
            counts = {}
            whole = {}
            for m in got:
                key = (m or "").split(" ", 1)[0]
                counts[key] = counts.get(key, 0) + 1
                whole[key] = whole.get(key, True) and m == expect[s.topic].get(key)
            lost = sum(1 for k in expect[s.topic] if k not in counts)
            twice = sum(c - 1 for k, c in counts.items() if k in expect[s.topic])
            cut = sum(1 for k in counts if k in expect[s.topic] and not whole[k])
            before = sum(c for k, c in counts.items() if k.startswith("early-"))
            stray = sum(c for k, c in counts.items() if k not in expect[s.topic] and not k.startswith("early-"))
            missing += lost
            repeated += twice
            broken += cut
            early += before
            other += stray
            if not (lost or twice or cut or before or stray):
                complete += 1
            else:
                worst.append((s.topic, lost, twice, cut, before, stray))
        read_back = [float(x) for s in sinks for x in re.findall(r"read back the newest \d+ entries .* in ([\d.]+) ms",
                                                                s.log_text())]
        remote_ends = sum(s.log_text().count("was killed by SIGKILL") for s in sinks)
        total = a.agents * a.entries + len(twins) * a.twin_entries
        print(f"fleet soak: {a.agents} agents x {a.entries} entries + {len(twins)} second agents on shared topics x "
              f"{a.twin_entries} entries ({a.twin_entries // 10} of 1 MiB) = {total} entries, "
              f"3 NATS nodes (R3), 2 gateways, {len(sinks)} durable kelo-sinks {form}, pace {a.pace}/s, "
              f"seed {a.seed}, {os.cpu_count()} cores")
        print(f"  faults: every NATS node restarted in turn, a gateway SIGKILLed, "
              f"{max(1, len(agents + twins) // 10)} agents SIGKILLed and started again; "
              f"{sum(s.kills for s in sinks)} SIGKILLs of kelo-sink ({a.sink_kills} of each while shipping, "
              f"{len(early_killed)} before their first acknowledgement, their topics holding {a.early} entries "
              f"from before), {sum(s.remote_kills for s in sinks)} of systemd-journal-remote "
              f"({remote_ends} seen by kelo-sink); kelo-sinks that ended by themselves: {sum(s.ended for s in sinks)}")
        if read_back:
            print(f"  the central journals read back {len(read_back)} times (each start of kelo-sink or of its "
                  f"systemd-journal-remote), in {min(read_back):.1f} to {max(read_back):.1f} ms")
        print(f"  {elapsed:.0f} s; topics exactly once: {complete} of {len(sinks)}; entries missing: {missing}; "
              f"repeated: {repeated}; not whole: {broken}; from before the durable: {early}; stray: {other}")
        for row in sorted(worst)[:20]:
            print("  %s: %d missing, %d repeated, %d not whole, %d from before, %d stray" % row)
        return 0 if not worst and not any(s.ended for s in sinks) else 1
    finally:
        # What was started is ended and the limit put back, even after ^C.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for ag in agents + twins + early_agents:
            kill(ag.proc)
        for s in sinks:
            kill(s.sink)
            kill(s.remote)
        for pid, start in Sink.orphans:
            if alive(pid, start):
                os.kill(pid, signal.SIGKILL)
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
