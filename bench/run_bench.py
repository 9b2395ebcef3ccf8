#!/usr/bin/env python3
"""Runs every benchmark of kelo-bot and prints one table.

  bench/run_bench.py --build DIR [--quick]

DIR is a Release build configured with -DKELO_BENCH=ON and built (make bench
does both). The seeded 100,000-entry journal is generated once with
systemd-journal-remote and kept in DIR/bench-data/. Timed code runs
side by side with its references in the same process and the same run
(Google Benchmark repetitions, randomly interleaved); medians are reported,
and ratios are ratios of those medians. --quick shortens every measure, for
trying the driver out; its figures are not the ones to record.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

SEED = 1
ENTRIES = 100_000


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def ensure_journal(build, count):
    """The seeded journal directory, generated once and cached."""
    data = os.path.join(build, "bench-data")
    path = os.path.join(data, f"journal-seed{SEED}-{count}")
    done = os.path.join(path, ".complete")
    if os.path.exists(done):
        return path
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    log(f"generating {count} entries into {path} (once)")
    gen = subprocess.Popen([os.path.join(build, "bench", "kelo_bench_journal"), f"--seed={SEED}",
                            f"--count={count}"], stdout=subprocess.PIPE)
    remote = subprocess.run(["/lib/systemd/systemd-journal-remote", "-o",
                             os.path.join(path, "bench.journal"), "-"], stdin=gen.stdout,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    gen.stdout.close()
    if gen.wait() != 0 or remote.returncode != 0:
        sys.exit(f"generating the journal failed: {remote.stderr.decode(errors='replace')}")
    open(done, "w").close()
    return path


def google_benchmark(binary, args, reps):
    """Runs a Google Benchmark binary; returns {name: median run} with times in seconds."""
    cmd = [binary, *args, f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
           "--benchmark_format=json"]
    log(" ".join(cmd))
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        runs.setdefault(name, []).append(b)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    medians = {}
    for name, rs in runs.items():
        def med(key):
            vals = sorted(r[key] * scale[r["time_unit"]] if key.endswith("_time") else r[key] for r in rs)
            return vals[len(vals) // 2]
        m = {"real_time": med("real_time"), "cpu_time": med("cpu_time"), "reps": len(rs)}
        for key in ("bytes_per_second", "entries", "payload_bytes", "avg_payload_bytes"):
            if key in rs[0]:
                m[key] = med(key)
        medians[name] = m
    return medians


CPUS = None  # --cpus: the cores the whole-process runs are pinned to (taskset -c)
BROKER_CPUS = None  # --broker-cpus: the cores of everything but the agent and journal-upload


def agent_bench(build, args):
    cmd = [os.path.join(build, "bench", "kelo_agent_bench"), *args]
    if BROKER_CPUS:
        cmd.append("--broker-cpus=" + BROKER_CPUS)
    if CPUS:
        cmd = ["taskset", "-c", CPUS, *cmd]
    log(" ".join(cmd))
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    results = {}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            _, key, value = line.split()
            results[key] = float(value)
        else:
            print(line, file=sys.stderr)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {proc.returncode}")
    return results


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="format,follow,latency,idle,backlog,throughput,nats")
    ap.add_argument("--cpus", help="pin the whole-process runs (agent, brokers, journal-upload) to these cores "
                    "(taskset -c LIST, e.g. 8-12)")
    ap.add_argument("--broker-cpus", help="with --cpus: run kelo-broker, journal-remote, nats-server, kelo-sink, "
                    "the load clients and the subscriber on these cores instead, the agent and journal-upload "
                    "alone on --cpus (taskset -c LIST, e.g. 13-14)")
    a = ap.parse_args()
    global CPUS, BROKER_CPUS
    CPUS = a.cpus
    BROKER_CPUS = a.broker_cpus
    build = os.path.abspath(a.build)
    only = set(a.only.split(","))
    reps = 3 if a.quick else 9
    rows = []  # (measure, figure, reference, target, verdict)

    if "format" in only:
        fmt = google_benchmark(os.path.join(build, "bench", "kelo_format_bench"),
                               ["--benchmark_min_time=0.2" if a.quick else "--benchmark_min_time=1"], reps)
        t = fmt["BM_FormatTypicalEntry"]
        rows.append(("formatter, typical entry (%d B payload)" % t.get("payload_bytes", 0),
                     "%.0f ns/entry, %.0f MB/s" % (t["cpu_time"] * 1e9, t["bytes_per_second"] / 1e6),
                     "", "< 1000 ns", verdict(t["cpu_time"] < 1e-6)))
        m = fmt["BM_FormatMixedEntries"]
        rows.append(("formatter, realistic mix (avg %.0f B payload)" % m.get("avg_payload_bytes", 0),
                     "%.0f ns/entry, %.0f MB/s" % (m["cpu_time"] * 1e9, m["bytes_per_second"] / 1e6), "", "", ""))
        for name, label in (("BM_JsonStringAscii", "JSON string, 1 KiB ASCII"),
                            ("BM_JsonStringMixed", "JSON string, 1 KiB mixed")):
            r = fmt[name]
            rows.append((label, "%.0f ns, %.0f MB/s" % (r["cpu_time"] * 1e9, r["bytes_per_second"] / 1e6),
                         "", "", ""))

    if "follow" in only:
        journal = ensure_journal(build, 20_000 if a.quick else ENTRIES)
        fol = google_benchmark(os.path.join(build, "bench", "kelo_follow_bench"), [f"--journal={journal}"],
                               3 if a.quick else 7)
        n = fol["BM_RawFloor"]["entries"]
        rate = {k: n / v["real_time"] for k, v in fol.items()}
        agent, floor, jctl = rate["BM_FollowerRead"], rate["BM_RawFloor"], rate["BM_Journalctl"]
        rows.append((f"follower Read+format, {int(n)} entries", "%.0f entries/s" % agent,
                     "floor %.0f/s" % floor, ">= 0.5 of floor (aim 0.7)",
                     "%.2f of floor: %s" % (agent / floor, verdict(agent / floor >= 0.5))))
        rows.append(("  vs journalctl -D DIR -o json", "",
                     "journalctl %.0f/s (%.3f of floor)" % (jctl, jctl / floor), ">= 5x journalctl",
                     "%.1fx: %s" % (agent / jctl, verdict(agent / jctl >= 5))))

    if "latency" in only:
        lat = agent_bench(build, ["latency", "--count=%d" % (20 if a.quick else 100), "--gap-ms=300"])
        for p in ("p50", "p90", "p99"):
            ag, jc = lat[f"latency_agent_{p}_ms"], lat[f"latency_journalctl_{p}_ms"]
            target = "within 5 ms of journalctl" if p != "p99" else ""
            rows.append((f"end-to-end latency {p}", "agent %.1f ms" % ag, "journalctl -f %.1f ms" % jc, target,
                         ("+%.1f ms: %s" % (ag - jc, verdict(ag - jc <= 5))) if target else "+%.1f ms" % (ag - jc)))
        if lat["latency_lost_agent"] or lat["latency_lost_journalctl"]:
            rows.append(("  probes not seen", "agent %d" % lat["latency_lost_agent"],
                         "journalctl %d" % lat["latency_lost_journalctl"], "0", "MISSED"))

    if "idle" in only:
        idle = agent_bench(build, ["idle", "--seconds=%d" % (10 if a.quick else 60)])
        rows.append(("idle %.0f s: CPU" % idle["idle_seconds"],
                     "%.3f s (%.3f%% of a core)" % (idle["idle_cpu_s"], idle["idle_cpu_pct"]), "", "< 0.1%",
                     verdict(idle["idle_cpu_pct"] < 0.1)))
        rows.append(("idle: voluntary context switches", "%.1f /s" % idle["idle_wakeups_per_s"], "", "<= 12/s",
                     verdict(idle["idle_wakeups_per_s"] <= 12)))
        rows.append(("idle: private (anonymous) memory", "%.1f MiB" % (idle["idle_anon_kib"] / 1024),
                     "RSS %.1f MiB" % (idle["idle_rss_kib"] / 1024), "< 16 MiB",
                     verdict(idle["idle_anon_kib"] < 16 * 1024)))

    if "backlog" in only:
        bl = agent_bench(build, ["backlog", "--seconds=%d" % (15 if a.quick else 60), "--entries=20000"])
        rows.append(("backlog 20,000: drain rate", "%.2f chunks/s" % bl["backlog_rate_per_s"], "pacing 10/s",
                     "within 5% of 10/s", "%.1f%%: %s" % (100 * (bl["backlog_rate_per_s"] / 10 - 1),
                                                          verdict(abs(bl["backlog_rate_per_s"] / 10 - 1) <= 0.05))))
        growth = bl["backlog_anon_second_kib"] - bl["backlog_anon_first_kib"]
        rows.append(("backlog: anonymous memory", "%.1f MiB -> %.1f MiB" % (bl["backlog_anon_first_kib"] / 1024,
                                                                          bl["backlog_anon_second_kib"] / 1024),
                     "min %.1f, max %.1f MiB" % (bl["backlog_anon_min_kib"] / 1024, bl["backlog_anon_max_kib"] / 1024),
                     "flat", "%+.0f KiB: %s" % (growth, verdict(abs(growth) <= 256))))

    if "throughput" in only:
        n = 20_000 if a.quick else ENTRIES
        journal = ensure_journal(build, n)
        tp = agent_bench(build, ["throughput", f"--journal={journal}", f"--entries={n}",
                                 "--repeat=%d" % (1 if a.quick else 3)])
        ag, st, up = tp["throughput_agent_per_s"], tp["throughput_stream_per_s"], tp["throughput_upload_per_s"]
        rows.append((f"throughput, {n} entries, TLS, pace lifted, stream", "%.0f entries/s" % st,
                     "journal-upload %.0f/s" % up, ">= 20000/s and >= 0.5 of journal-upload",
                     "%.2f of journal-upload: %s" % (st / up, verdict(st >= 20000 and st / up >= 0.5))))
        steady = tp["throughput_stream_steady_cpu_us_per_entry"]
        rows.append(("  CPU per entry acknowledged, steady, stream", "agent %.1f us" % steady,
                     "at %.0f entries/s" % tp["throughput_stream_steady_per_s"], "agent <= 12 us",
                     verdict(steady <= 12)))
        if "throughput_upload_cpu_us_per_entry" in tp:
            # journal-upload's whole run against the agent's steady window, both
            # over TLS (journal-upload over plain HTTP beside it).
            jup, jup_http = tp["throughput_upload_cpu_us_per_entry"], tp["throughput_upload_http_cpu_us_per_entry"]
            rows.append(("  CPU per entry, stream vs journal-upload", "agent %.1f us (steady)" % steady,
                         "journal-upload %.1f us (whole run; plain HTTP %.1f us)" % (jup, jup_http),
                         "<= journal-upload at >= 1.5x its rate",
                         "%.2fx its CPU, %.2fx its rate: %s" % (steady / jup, st / up,
                                                                verdict(steady <= jup and st / up >= 1.5))))
        rows.append(("  CPU per entry, whole run, stream", "agent %.1f us" % tp["throughput_stream_cpu_us_per_entry"],
                     "kelo-broker %.1f us" % tp["throughput_stream_broker_cpu_us_per_entry"], "agent <= 20 us",
                     verdict(tp["throughput_stream_cpu_us_per_entry"] <= 20)))
        rows.append((f"throughput, unary (default)", "%.0f entries/s" % ag,
                     "journal-upload %.0f/s" % up, "no slower than before", "%.2f of journal-upload" % (ag / up)))
        rows.append(("  CPU per entry, unary", "agent %.0f us" % tp["throughput_agent_cpu_us_per_entry"],
                     "kelo-broker %.0f us" % tp["throughput_broker_cpu_us_per_entry"], "", ""))
        unary_steady = tp["throughput_agent_steady_cpu_us_per_entry"]
        rows.append(("  CPU per entry acknowledged, steady, unary", "agent %.1f us" % unary_steady,
                     "at %.0f entries/s" % tp["throughput_mode_unary_steady_per_s"], "reported", ""))
        rows.append(("what `stream: true` buys", "%.1fx the rate" % (st / ag),
                     "%.2f of unary's CPU per entry" % (steady / unary_steady), "reported",
                     "stream %.0f/s, %.1f us; unary %.0f/s, %.1f us" % (st, steady, ag, unary_steady)))
        for mode, label in (("stream", "stream"), ("unary", "unary")):
            plain, gz = f"throughput_mode_{mode}", f"throughput_mode_{mode}_gzip"
            if gz + "_per_s" not in tp:
                continue
            bytes_plain, bytes_gz = tp[plain + "_wire_bytes_per_entry"], tp[gz + "_wire_bytes_per_entry"]
            target = ">= 4x fewer bytes" if mode == "stream" else "reported"
            rows.append((f"compression: gzip, {label}, bytes on the wire per entry", "%.0f B" % bytes_gz,
                         "without %.0f B" % bytes_plain, target,
                         "%.1fx fewer%s" % (bytes_plain / bytes_gz,
                                            (": " + verdict(bytes_plain / bytes_gz >= 4)) if mode == "stream" else "")))
            cpu_plain, cpu_gz = tp[plain + "_steady_cpu_us_per_entry"], tp[gz + "_steady_cpu_us_per_entry"]
            rows.append((f"  CPU per entry acknowledged, steady, {label}, gzip", "agent %.1f us" % cpu_gz,
                         "without %.1f us" % cpu_plain, "what it costs",
                         "%+.1f us (%.2fx)" % (cpu_gz - cpu_plain, cpu_gz / cpu_plain)))
            rows.append((f"  rate and kelo-broker CPU, {label}, gzip", "%.0f entries/s, broker %.1f us" % (
                tp[gz + "_per_s"], tp[gz + "_broker_cpu_us_per_entry"]),
                         "without %.0f/s, %.1f us" % (tp[plain + "_per_s"], tp[plain + "_broker_cpu_us_per_entry"]),
                         "", "%.2f of the rate" % (tp[gz + "_per_s"] / tp[plain + "_per_s"])))

    if "nats" in only:
        n = 20_000 if a.quick else ENTRIES
        journal = ensure_journal(build, n)
        one = agent_bench(build, ["nats", f"--journal={journal}", f"--entries={n}", "--nodes=1", "--fleet=200",
                                  "--upload=1",
                                  "--streams=%d" % (200 if a.quick else 2000),
                                  "--stream-seconds=%d" % (10 if a.quick else 120),
                                  "--idle=%d" % (1000 if a.quick else 10000)])
        rows.append((f"gateway -> JetStream (1 node, file), stream, {n} entries", "%.0f entries/s" % one["nats_stream_per_s"],
                     "journal-upload %.0f/s" % one["nats_upload_per_s"], ">= journal-upload",
                     "%.2f of journal-upload: %s" % (one["nats_stream_per_s"] / one["nats_upload_per_s"],
                                                     verdict(one["nats_stream_per_s"] >= one["nats_upload_per_s"]))))
        rows.append(("  CPU per entry, gateway and nats-server", "gateway %.1f us" % one["nats_gateway_cpu_us_per_entry"],
                     "nats-server %.1f us" % one["nats_server_cpu_us_per_entry"], "reported", ""))
        rows.append(("kelo-sink -o export <- gateway (1 node), durable backlog",
                     "%.0f entries/s" % one["nats_sink_per_s"], "agent shipped %.0f/s" % one["nats_stream_per_s"],
                     ">= 20000/s and >= the agent's rate",
                     verdict(one["nats_sink_per_s"] >= 20000 and one["nats_sink_per_s"] >= one["nats_stream_per_s"])))
        rows.append(("  CPU per entry, kelo-sink", "%.1f us" % one["nats_sink_cpu_us_per_entry"], "", "", ""))
        rows.append(("fleet: 200 unary publishers -> gateway (1 node)", "%.0f messages/s" % one["nats_fleet_per_s"],
                     "before: 2116/s with 16", ">= 10000/s", verdict(one["nats_fleet_per_s"] >= 10000)))
        if "nats_streams_per_s" in one:
            rows.append(("fleet: %s publish streams x 10/s -> gateway" % ("200" if a.quick else "2000"),
                         "%.0f messages/s, all stored" % one["nats_streams_per_s"],
                         "load client %.1f us/message" % one["nats_streams_load_cpu_us_per_message"],
                         "every message stored", "met"))
            rows.append(("  gateway threads, resident memory", "%.0f-%.0f threads, %.0f -> %.0f MiB (max %.0f)" % (
                one["nats_streams_threads_min"], one["nats_streams_threads_max"], one["nats_streams_rss_first_mib"],
                one["nats_streams_rss_last_mib"], one["nats_streams_rss_max_mib"]), "before: 4022 threads, 153 MiB",
                         "steady", ""))
            rows.append(("  another client's Publish, worst", "%.3f s" % one["nats_streams_probe_worst_s"],
                         "before: up to 1.5 s", "< 1 s", verdict(one["nats_streams_probe_worst_s"] < 1)))
        if "nats_idle_threads_max" in one:
            rows.append(("%s idle publish streams -> gateway" % ("1000" if a.quick else "10000"), "%.0f threads, %.0f -> %.0f MiB" % (
                one["nats_idle_threads_max"], one["nats_idle_rss_first_mib"], one["nats_idle_rss_max_mib"]),
                         "Publish meanwhile worst %.3f s" % one["nats_idle_probe_worst_s"], "bounded", ""))
        three = agent_bench(build, ["nats", f"--journal={journal}", f"--entries={n}", "--nodes=3", "--fleet=0",
                                    "--streams=0", "--idle=0"])
        rows.append((f"gateway -> JetStream (3 nodes, R3), stream", "%.0f entries/s" % three["nats_stream_per_s"],
                     "", "reported", ""))
        rows.append(("  CPU per entry, gateway and the three nats-servers",
                     "gateway %.1f us" % three["nats_gateway_cpu_us_per_entry"],
                     "nats-servers %.1f us" % three["nats_cluster_cpu_us_per_entry"], "reported", ""))

    headers = ("measure", "figure (median)", "reference, same run", "target", "ratio / verdict")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(5)]
    line = "+".join("-" * (w + 2) for w in widths)
    print(time.strftime("kelo-bot benchmarks, %Y-%m-%d %H:%M, ") + os.uname().nodename +
          ", %d cores" % os.cpu_count() + (", whole-process runs on cores %s" % CPUS if CPUS else "") +
          (", brokers and receivers on cores %s" % BROKER_CPUS if BROKER_CPUS else "") +
          ", load %.1f %.1f %.1f" % os.getloadavg())
    print(line)
    print(" | ".join(h.ljust(w) for h, w in zip(headers, widths)))
    print(line)
    for r in rows:
        print(" | ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print(line)


if __name__ == "__main__":
    main()
