#!/usr/bin/env python3
"""End-to-end benchmark: the program against the transfer-only floor.

Starts the Admin API simulator with N records (the four endpoint types mixed,
N/4 each) and a TCP receiver that counts lines and bytes, then runs in turn,
alternating, several times each:
  1. quvela-log-sync --once, CEF + rfc5424, checkpointing on;
  2. quvela-log-sync --once, JSON + bare, checkpointing on;
  3. with --protocols TLS (the default runs TCP and TLS), the same two over
     TLS with line feeds (so that the receiver counts lines) to a second
     receiver that speaks TLS with the test CA's certificate; with RELP
     (needs root and rsyslogd with imrelp), to an rsyslogd of the
     benchmark's own that acknowledges each record and writes it, one line
     each, to a file whose lines are counted;
  4. with --protocols HEC ES NDJSON, the program's HTTP targets: Splunk HEC
     (without acknowledgement; HEC-ACK with it), Elasticsearch bulk and NDJSON,
     each to a tools/http_siem_simulator of its kind that counts what it
     takes and keeps nothing (HEC and ES take bare payloads only, so their
     CEF variant is CEF + bare);
  5. transfer_baseline: the same signed page requests over one keep-alive TLS
     connection, each response body written to the receiver.
With --metrics-flood N, every program variant serves metrics on a port of its
own, and runs once more while N connections flood that port (opened, closed
and opened again without end, a few of them asking for /metrics), to show
what a metrics client can cost delivery (--flood-cpus keeps the flooding
processes on CPUs of their own, so that the CPU they take themselves does not
count as the program's slowdown).
With --fleet, only the fleet runs: continuous instances sharing an etcd
checkpoint store (a private three-member cluster), one instance against three
on the same --fleet-jobs jobs and records (aggregate records per second and CPU
seconds per million, from the start until the receivers hold every record),
and the failover time from the SIGKILL of one of three instances to the next
batch delivered for each of its jobs (pages then come after a 200 ms delay, so
that the jobs are busy).
With --jobs, the program variants also run with that many jobs in one process
(N records in all: each job reads its own simulator share of N / jobs, and
opens its own connection to the receiver). With several --program, each
program variant runs once per binary, the binaries alternating in every round.
Every process (simulators, receivers, the program, the floor) reads an
OpenSSL configuration of the benchmark's own that lists the TLS key-exchange
groups (--tls-groups, X25519 first), so that the comparison does not depend on
the host's OpenSSL defaults (--tls-groups "" keeps them).
Reports the median records per second, CPU seconds per million records and
peak RSS of each, and the ratio of the program's wall time to the floor's.
Figures are reported, never asserted.
"""
import argparse
import json
import multiprocessing
import os
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TYPES = ["activity", "audit", "authentication", "phone"]
TOKEN = "bench-system-token"
KEY = "bench-secret-key-" + os.urandom(8).hex()


def wait_for_file(path, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {path}")


def read_stats(path):
    with open(path) as f:
        return json.load(f)


def run_measured(argv, env):
    """Runs a command; returns (status, wall seconds, cpu seconds, peak RSS bytes)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.stderr.write(err)
    run_measured.last_split = (usage.ru_utime, usage.ru_stime)
    return proc.returncode, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def wait_for_lines(receiver, expected, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if receiver()["lines"] >= expected:
            return
        time.sleep(0.02)
    raise RuntimeError(f"receiver got {receiver()['lines']} lines, expected {expected}")


def start_simulator(build, certs, work, name, per_type, env):
    port_file = os.path.join(work, f"{name}.port")
    proc = subprocess.Popen(
        [os.path.join(build, "tools/quvela_api_simulator"), "--cert", os.path.join(certs, "server.pem"),
         "--key", os.path.join(certs, "server.key"), "--port-file", port_file,
         "--records", str(per_type)], env=env)
    return proc, port_file


HTTP_KINDS = {"HEC": "splunk_hec", "HEC-ACK": "splunk_hec", "ES": "elasticsearch", "NDJSON": "ndjson"}
HTTP_TOKEN = "bench-http-token"


def start_http_receiver(build, work, protocol, env):
    """A tools/http_siem_simulator of the protocol's kind that only counts;
    returns the process, its service port and a function reading its count of
    records taken (events, bulk items or lines)."""
    name = protocol.lower()
    port_file = os.path.join(work, f"{name}.port")
    control_file = os.path.join(work, f"{name}.control-port")
    argv = [os.path.join(build, "tools/http_siem_simulator"), "--kind", HTTP_KINDS[protocol],
            "--no-store", "--port-file", port_file, "--control-port", "0",
            "--control-port-file", control_file]
    if protocol == "HEC-ACK":
        argv.append("--acknowledgement")
    proc = subprocess.Popen(argv, env=dict(env, QLS_SIM_HTTP_TOKEN=HTTP_TOKEN))
    wait_for_file(port_file)
    control = int(open(control_file).read())
    member = {"HEC": "events", "HEC-ACK": "events", "ES": "items", "NDJSON": "lines"}[protocol]

    def stats():
        with urllib.request.urlopen(f"http://127.0.0.1:{control}/__control/stats") as answer:
            taken = json.load(answer)
        return {"lines": taken[member], "bytes": 0}
    return proc, int(open(port_file).read()), stats


def flood(port, connections, stop, cpus):
    """Keeps `connections` connections to 127.0.0.1:`port` coming and going
    until `stop` is set: each asks for /metrics as soon as it is connected
    (and never reads the answer); a tenth of them are closed and opened again
    at each turn. On `cpus` (a set of CPU numbers) when given."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, connections + 64)), hard))
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    waiting = selectors.DefaultSelector()
    open_sockets = []
    while not stop.is_set():
        while len(open_sockets) < connections:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            waiting.register(s, selectors.EVENT_WRITE)
            open_sockets.append(s)
        for key, _ in waiting.select(timeout=0):
            waiting.unregister(key.fileobj)
            try:
                key.fileobj.send(request)
            except OSError:
                pass
        churn = max(1, connections // 10)
        for s in open_sockets[:churn]:
            try:
                waiting.unregister(s)
            except KeyError:
                pass  # connected and asked already
            s.close()
        del open_sockets[:churn]
    for s in open_sockets:
        s.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LineFile:
    """Counts the lines and bytes written to a file so far, reading only what is new."""

    def __init__(self, path):
        self.path, self.offset, self.lines = path, 0, 0

    def stats(self):
        if os.path.exists(self.path):
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                while chunk := f.read(1 << 20):
                    self.offset += len(chunk)
                    self.lines += chunk.count(b"\n")
        return {"lines": self.lines, "bytes": self.offset}


def start_relp_receiver(work):
    """An rsyslogd of our own (config, pid file, work directory, port) that takes
    RELP and writes each message's raw text as one line to a file; returns the
    process, its port and the file's LineFile."""
    directory = os.path.join(work, "rsyslog")
    os.makedirs(os.path.join(directory, "work"))
    port = free_port()
    conf = os.path.join(directory, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write(f"""global(workDirectory="{directory}/work" maxMessageSize="64k"
       parser.escapeControlCharactersOnReceive="off")
module(load="imrelp")
template(name="raw" type="string" string="%rawmsg%\\n")
ruleset(name="relp" queue.type="LinkedList" queue.size="200000") {{
  action(type="omfile" file="{directory}/out.log" template="raw")
}}
input(type="imrelp" address="127.0.0.1" port="{port}" ruleset="relp" maxDataSize="64k")
""")
    proc = subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-i", os.path.join(directory, "rsyslogd.pid"),
                             "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port, LineFile(os.path.join(directory, "out.log"))
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    raise RuntimeError("rsyslogd did not start listening for RELP")


class EtcdCluster:
    """A private etcd cluster for the fleet runs: members on free loopback
    ports with data directories under `work`, stopped by their process ids."""

    def __init__(self, work, members=3):
        self.procs, self.client_ports = [], []
        peers = [free_port() for _ in range(members)]
        self.client_ports = [free_port() for _ in range(members)]
        initial = ",".join(f"m{i}=http://127.0.0.1:{p}" for i, p in enumerate(peers))
        for i in range(members):
            client = f"http://127.0.0.1:{self.client_ports[i]}"
            self.procs.append(subprocess.Popen(
                ["etcd", "--name", f"m{i}", "--data-dir", os.path.join(work, f"etcd{i}"),
                 "--listen-client-urls", client, "--advertise-client-urls", client,
                 "--listen-peer-urls", f"http://127.0.0.1:{peers[i]}",
                 "--initial-advertise-peer-urls", f"http://127.0.0.1:{peers[i]}",
                 "--initial-cluster", initial, "--initial-cluster-token", os.path.basename(work),
                 "--heartbeat-interval", "50", "--election-timeout", "500",
                 "--logger", "zap", "--log-level", "error"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.client_ports[0]}/health", timeout=1) as r:
                    if json.load(r).get("health") == "true":
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("the etcd cluster did not start")

    def urls(self):
        return [f"http://127.0.0.1:{p}" for p in self.client_ports]

    def prefix(self, prefix):
        """Key -> value under the prefix, read from the first member."""
        import base64
        end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
        body = json.dumps({"key": base64.b64encode(prefix.encode()).decode(),
                           "range_end": base64.b64encode(end.encode()).decode(),
                           "serializable": True}).encode()
        request = urllib.request.Request(f"{self.urls()[0]}/v3/kv/range", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as r:
            kvs = json.load(r).get("kvs", [])
        return {base64.b64decode(kv["key"]).decode()[len(prefix):]: base64.b64decode(kv.get("value", "")).decode()
                for kv in kvs}

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def fleet_benchmark(args, build, certs, work, env, in_namespace):
    """One instance against three on the same jobs and records, continuous
    instances sharing an etcd checkpoint store: aggregate records per second
    and CPU seconds per million records (from the start until the receiver
    holds every record), then the failover time, from the SIGKILL of an
    instance to the next batch delivered for one of its jobs."""
    program = args.program[0].split("=", 1)[1] if args.program else os.path.join(build, "quvela-log-sync")
    jobs = args.fleet_jobs
    per_type = args.records // len(TYPES)
    if per_type % jobs:
        raise SystemExit(f"--records / 4 must be a multiple of --fleet-jobs ({jobs})")
    total = per_type * len(TYPES)
    cluster = EtcdCluster(os.path.join(work, "fleet-etcd"))
    fleet_procs = []
    try:
        sim, sim_port_file = start_simulator(build, certs, work, "fleet-api", per_type // jobs, env)
        fleet_procs.append(sim)
        wait_for_file(sim_port_file, timeout=300)
        api = f"https://localhost:{int(open(sim_port_file).read())}"
        # One receiver per job: each logs its connections for the failover time.
        receivers = []
        for j in range(jobs):
            base = os.path.join(work, f"fleet-rx{j}")
            fleet_procs.append(subprocess.Popen(
                [os.path.join(build, "tools/tcp_line_receiver"), "--port-file", base + ".port",
                 "--stats-file", base + ".stats", "--connections-log", base + ".connections"], env=env))
            wait_for_file(base + ".port")
            receivers.append((int(open(base + ".port").read()), base))

        def lines():
            return sum(read_stats(base + ".stats")["lines"] for _, base in receivers)

        def config(run_dir, prefix):
            endpoints = "".join(f"      - type: {t}\n" for t in TYPES)
            entries = "".join(f"""  - id: fleet-{j}
    quvela_endpoints:
{endpoints}    per_page: {args.per_page}
    target:
      hostname: 127.0.0.1
      port: {receivers[j][0]}
      protocol: TCP
      format: json
      envelope: bare
""" for j in range(jobs))
            path = os.path.join(run_dir, "config.yaml")
            with open(path, "w") as f:
                f.write(f"""global:
  secret_source: env
quvela:
  api_server: {api}
  system_token: QUVELA_SYSTEM_TOKEN
  secret_key: QUVELA_SECRET_KEY
checkpoint_store:
  kind: etcd
  endpoints: [{", ".join(cluster.urls())}]
  key_prefix: "{prefix}"
  lease_seconds: {args.fleet_lease}
sync_jobs:
{entries}""")
            return path

        def start_instance(run_dir, config_path, name):
            inst_dir = os.path.join(run_dir, name)
            os.makedirs(inst_dir, exist_ok=True)
            return subprocess.Popen(
                in_namespace + [program, "--config-file-path", config_path,
                                "--logs-dir-path", os.path.join(inst_dir, "logs"),
                                "--checkpoints-dir-path", os.path.join(inst_dir, "checkpoints"),
                                "--instance-id", name],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop_all(instances):
            cpu = 0.0
            for p in instances:
                if p.poll() is None:
                    p.terminate()
            for p in instances:
                _, _, usage = os.wait4(p.pid, 0)
                cpu += usage.ru_utime + usage.ru_stime
            return cpu

        results = {1: [], 3: []}
        failovers = []
        for rep in range(args.repeats):
            for count in (1, 3):
                run_dir = os.path.join(work, f"fleet-{count}-{rep}")
                os.makedirs(run_dir)
                config_path = config(run_dir, f"bench-{count}-{rep}/")
                before = lines()
                start = time.monotonic()
                instances = [start_instance(run_dir, config_path, f"inst-{i}") for i in range(count)]
                wait_for_lines(lambda: {"lines": lines()}, before + total, timeout=600)
                wall = time.monotonic() - start
                cpu = stop_all(instances)
                results[count].append((wall, cpu))
                print(f"run {rep + 1} fleet {count} instance{'s' if count > 1 else ''} "
                      f"wall={wall:.2f}s cpu={cpu:.2f}s", flush=True)

            # Failover: the simulator answers every page after a delay, so
            # that jobs are busy when one instance is killed.
            run_dir = os.path.join(work, f"fleet-failover-{rep}")
            os.makedirs(run_dir)
            prefix = f"bench-failover-{rep}/"
            config_path = config(run_dir, prefix)
            fault = json.dumps({"delay_ms": 200, "times": 1_000_000_000}).encode()
            control_port_file = os.path.join(work, f"fleet-control-{rep}.port")
            sim_f = subprocess.Popen(
                [os.path.join(build, "tools/quvela_api_simulator"), "--cert", os.path.join(certs, "server.pem"),
                 "--key", os.path.join(certs, "server.key"), "--port-file", os.path.join(work, f"fleet-f-{rep}.port"),
                 "--control-port", "0", "--control-port-file", control_port_file,
                 "--records", str(args.per_page * 200)], env=env)
            try:
                wait_for_file(os.path.join(work, f"fleet-f-{rep}.port"))
                wait_for_file(control_port_file)
                request = urllib.request.Request(
                    f"http://127.0.0.1:{int(open(control_port_file).read())}/__control/faults/*", data=fault)
                urllib.request.urlopen(request).read()
                with open(config_path) as f:
                    text = f.read().replace(api, f"https://localhost:{int(open(os.path.join(work, f'fleet-f-{rep}.port')).read())}")
                with open(config_path, "w") as f:
                    f.write(text)
                instances = [start_instance(run_dir, config_path, f"inst-{i}") for i in range(3)]
                deadline = time.time() + 60
                holds = {}
                while time.time() < deadline:
                    holds = cluster.prefix(prefix + "holds/")
                    loads = [list(holds.values()).count(f"inst-{i}") for i in range(3)]
                    if len(holds) == jobs and max(loads) - min(loads) <= 1:
                        break
                    time.sleep(0.1)
                time.sleep(1)
                victim = "inst-0"
                its_jobs = [int(job.split("-")[1]) for job, holder in cluster.prefix(prefix + "holds/").items()
                            if holder == victim]
                killed = time.monotonic()
                instances[0].kill()
                instances[0].wait()
                waits = []
                deadline = time.time() + 60
                for j in its_jobs:
                    while time.time() < deadline:
                        accepted = [int(line.split()[0]) / 1e6 for line in open(receivers[j][1] + ".connections")]
                        after = [a for a in accepted if a > killed]
                        if after:
                            waits.append(min(after) - killed)
                            break
                        time.sleep(0.05)
                if waits:
                    failovers.append(max(waits))
                    print(f"run {rep + 1} fleet failover: {len(its_jobs)} jobs moved, first batch after "
                          f"{min(waits):.2f}s, last after {max(waits):.2f}s", flush=True)
                stop_all(instances[1:])
            finally:
                sim_f.terminate()
                sim_f.wait()

        print(f"\nfleet: {total} records, {jobs} jobs, {args.per_page} per page, lease "
              f"{args.fleet_lease}s, median of {args.repeats} runs")
        print(f"{'variant':20} {'records/s':>12} {'cpu s/M rec':>12}")
        for count, runs in results.items():
            wall = statistics.median(w for w, _ in runs)
            cpu = statistics.median(c for _, c in runs)
            print(f"{f'{count} instance' + ('s' if count > 1 else ''):20} {total / wall:12,.0f} "
                  f"{cpu * 1e6 / total:12.2f}")
        if failovers:
            print(f"failover (SIGKILL to the next delivered batch of each moved job, the slowest): "
                  f"median {statistics.median(failovers):.2f}s")
    finally:
        for p in fleet_procs:
            p.terminate()
        for p in fleet_procs:
            p.wait()
        cluster.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--per-page", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--jobs", type=int, nargs="*", default=[1],
                        help="job counts of the program variants, e.g. 1 10 100 (default 1)")
    parser.add_argument("--program", action="append", default=[],
                        help="NAME=PATH of a quvela-log-sync binary to compare; repeat to alternate "
                             "several (default: the build directory's)")
    parser.add_argument("--protocols", nargs="*", default=["TCP", "TLS"],
                        choices=["TCP", "TLS", "RELP"] + list(HTTP_KINDS),
                        help="target protocols of the program variants (default TCP and TLS; HEC, "
                             "HEC-ACK, ES and NDJSON are the HTTP targets)")
    parser.add_argument("--receiver-bytes-per-second", type=int, default=0,
                        help="pace the receiver (a slow SIEM); 0 reads as fast as it can")
    parser.add_argument("--receiver-receive-buffer", type=int, default=0,
                        help="the receiver's socket receive buffer in bytes (0: the system's)")
    parser.add_argument("--only", nargs="*", default=[],
                        help="run only these variants (cef+rfc5424, json+bare, transfer-only)")
    parser.add_argument("--page-memory-budget-mib", type=int, default=None,
                        help="global.page_memory_budget_mib of the program runs (default: the program's)")
    parser.add_argument("--skip-floor", action="store_true",
                        help="leave out the transfer-only runs (wall/floor is then not reported)")
    parser.add_argument("--metrics-flood", type=int, default=0, metavar="CONNECTIONS",
                        help="serve metrics in every program run and add a run of each variant whose "
                             "metrics port CONNECTIONS connections flood")
    parser.add_argument("--flood-cpus", default="",
                        help="CPUs the flooding processes run on, e.g. 12,13,14 (default: any), so that "
                             "the flood measures what it costs the program rather than the CPU it takes")
    parser.add_argument("--tls-groups",
                        default="X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192",
                        help="TLS key-exchange groups of every process, through OPENSSL_CONF "
                             '(default X25519 first; "" keeps the host\'s configuration)')
    parser.add_argument("--profile-command", default="",
                        help='prefix for the program runs, e.g. "perf record -g -o perf.data"')
    parser.add_argument("--accounts", type=int, nargs="*", default=[1],
                        help="Admin API account counts of the program variants, e.g. 1 10: the jobs "
                             "are spread over that many accounts, each a simulator of its own with its "
                             "own credentials (default 1: the quvela section alone)")
    parser.add_argument("--fleet", action="store_true",
                        help="only the fleet runs: one continuous instance against three sharing an "
                             "etcd checkpoint store (a private three-member cluster), on the same jobs "
                             "and records, and the failover time after a SIGKILL")
    parser.add_argument("--fleet-jobs", type=int, default=12, help="jobs of the fleet runs (default 12)")
    parser.add_argument("--fleet-lease", type=int, default=3,
                        help="checkpoint_store.lease_seconds of the fleet runs (default 3)")
    args = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build_dir)
    programs = [tuple(p.split("=", 1)) for p in args.program] or [("", os.path.join(build, "quvela-log-sync"))]
    work = tempfile.mkdtemp(prefix="qls-bench-")
    procs = []
    try:
        certs = os.path.join(work, "certs")
        subprocess.run(["bash", os.path.join(root, "scripts/make-test-certs.sh"), certs],
                       check=True, stdout=subprocess.DEVNULL)
        trust = os.path.join(work, "trust")
        os.makedirs(trust)
        shutil.copy(os.path.join(certs, "ca.pem"), os.path.join(trust, "ca-certificates.crt"))

        per_type = args.records // len(TYPES)
        total = per_type * len(TYPES)
        env = dict(os.environ, QLS_SIM_SYSTEM_TOKEN=TOKEN, QLS_SIM_SECRET_KEY=KEY,
                   QUVELA_SYSTEM_TOKEN=TOKEN, QUVELA_SECRET_KEY=KEY, BENCH_HTTP_TOKEN=HTTP_TOKEN)
        if args.tls_groups:
            # The same groups for the floor, the program's Admin API client
            # (libcurl) and the servers; the program's SIEM connections list
            # their own.
            openssl_conf = os.path.join(work, "openssl.cnf")
            with open(openssl_conf, "w") as f:
                f.write("openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_module\n"
                        "[ssl_module]\nsystem_default = tls_defaults\n"
                        f"[tls_defaults]\nGroups = {args.tls_groups}\n")
            env["OPENSSL_CONF"] = openssl_conf
        # One simulator per job count: with J jobs each job reads per_type / J
        # records of each type, so every variant moves the same records in all.
        job_counts = sorted(set(args.jobs) | {1})
        sim_ports = {}
        # With several accounts each job count has a simulator per account,
        # each with the credentials of its account only.
        if min(args.accounts) < 1:
            raise SystemExit("--accounts counts must be at least 1")
        most_accounts = max(args.accounts)
        for account in range(1, most_accounts):
            env[f"ACCOUNT_{account}_TOKEN"] = f"{TOKEN}-{account}"
            env[f"ACCOUNT_{account}_KEY"] = f"{KEY}-{account}"
        for jobs in job_counts:
            if per_type % jobs:
                raise SystemExit(f"--records / 4 must be a multiple of every --jobs count ({jobs})")
            proc, port_file = start_simulator(build, certs, work, f"api{jobs}", per_type // jobs, env)
            procs.append(proc)
            sim_ports[jobs] = port_file
            for account in range(1, min(most_accounts, jobs)):
                proc, port_file = start_simulator(
                    build, certs, work, f"api{jobs}-{account}", per_type // jobs,
                    dict(env, QLS_SIM_SYSTEM_TOKEN=env[f"ACCOUNT_{account}_TOKEN"],
                         QLS_SIM_SECRET_KEY=env[f"ACCOUNT_{account}_KEY"]))
                procs.append(proc)
                sim_ports[(jobs, account)] = port_file
        stats = os.path.join(work, "rx.stats")
        procs.append(subprocess.Popen(
            [os.path.join(build, "tools/tcp_line_receiver"), "--port-file", os.path.join(work, "rx.port"),
             "--stats-file", stats] +
            (["--bytes-per-second", str(args.receiver_bytes_per_second)]
             if args.receiver_bytes_per_second else []) +
            (["--receive-buffer", str(args.receiver_receive_buffer)]
             if args.receiver_receive_buffer else []), env=env))
        tls_stats = os.path.join(work, "rx-tls.stats")
        procs.append(subprocess.Popen(
            [os.path.join(build, "tools/tcp_line_receiver"), "--port-file", os.path.join(work, "rx-tls.port"),
             "--stats-file", tls_stats, "--tls-cert", os.path.join(certs, "server.pem"),
             "--tls-key", os.path.join(certs, "server.key")], env=env))
        for port_file in sim_ports.values():
            wait_for_file(port_file, timeout=300)
        wait_for_file(os.path.join(work, "rx.port"))
        wait_for_file(os.path.join(work, "rx-tls.port"))
        rx_tls_port = int(open(os.path.join(work, "rx-tls.port")).read())
        api_servers = {key: f"https://localhost:{int(open(f).read())}" for key, f in sim_ports.items()}
        rx_port = int(open(os.path.join(work, "rx.port")).read())
        rx_relp_port, relp_out = None, None
        if "RELP" in args.protocols:
            proc, rx_relp_port, relp_out = start_relp_receiver(work)
            procs.append(proc)
        http_receivers = {}
        for protocol in args.protocols:
            if protocol in HTTP_KINDS:
                proc, port, stats_of = start_http_receiver(build, work, protocol, env)
                procs.append(proc)
                http_receivers[protocol] = (port, stats_of)
        in_namespace = ["unshare", "-m", "sh", "-c",
                        'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"', "_", trust]
        if args.fleet:
            fleet_benchmark(args, build, certs, work, env, in_namespace)
            return 0

        def program_run(fmt, envelope, jobs, program, rep, protocol, flooded=False, accounts=1):
            run_dir = os.path.join(work, f"{fmt}-{envelope}-{jobs}-{accounts}-{program[0]}-{protocol}-"
                                         f"{flooded}-{rep}")
            tls = protocol == "TLS"
            os.makedirs(run_dir)
            endpoints = "".join(f"      - type: {t}\n" for t in TYPES)
            if protocol in HTTP_KINDS:
                kind = HTTP_KINDS[protocol]
                target = f"""      protocol: HTTP
      format: {fmt}
      envelope: {envelope if kind == "ndjson" else "bare"}
      http:
        kind: {kind}
        url: "http://127.0.0.1:{http_receivers[protocol][0]}"
        token: BENCH_HTTP_TOKEN
{"        acknowledgement: true" + chr(10) if protocol == "HEC-ACK" else ""}"""
            else:
                target = f"""      hostname: 127.0.0.1
      port: {rx_tls_port if tls else rx_relp_port if protocol == "RELP" else rx_port}
      protocol: {protocol}
      format: {fmt}
      envelope: {envelope}
{"      framing: line_feed" + chr(10) if tls else ""}"""
            # Job j reads account (j - 1) % accounts; account 0 is the quvela section.
            accounts = min(accounts, jobs)
            job_entries = "".join(f"""  - id: bench-{j}
{f"    account: account-{(j - 1) % accounts}{chr(10)}" if (j - 1) % accounts else ""}    quvela_endpoints:
{endpoints}    per_page: {args.per_page}
    target:
{target}""" for j in range(1, jobs + 1))
            account_entries = "".join(f"""  - name: account-{a}
    api_server: {api_servers[(jobs, a)]}
    system_token: ACCOUNT_{a}_TOKEN
    secret_key: ACCOUNT_{a}_KEY
""" for a in range(1, accounts))
            if account_entries:
                account_entries = "quvela_accounts:\n" + account_entries
            with open(os.path.join(run_dir, "config.yaml"), "w") as f:
                budget = (f"  page_memory_budget_mib: {args.page_memory_budget_mib}\n"
                          if args.page_memory_budget_mib else "")
                metrics = ""
                if args.metrics_flood:
                    program_run.metrics_port = free_port()
                    metrics = f"metrics:\n  listen: \"127.0.0.1:{program_run.metrics_port}\"\n"
                f.write(f"""{metrics}global:
  secret_source: env
{budget}quvela:
  api_server: {api_servers[jobs]}
  system_token: QUVELA_SYSTEM_TOKEN
  secret_key: QUVELA_SECRET_KEY
{account_entries}sync_jobs:
{job_entries}""")
            argv = in_namespace + args.profile_command.split() + [
                                   program[1], "--once",
                                   "--config-file-path", os.path.join(run_dir, "config.yaml"),
                                   "--logs-dir-path", os.path.join(run_dir, "logs"),
                                   "--checkpoints-dir-path", os.path.join(run_dir, "checkpoints")]
            program_run.flooded = flooded
            return argv, total

        def baseline_run(rep):
            program_run.flooded = False
            argv = in_namespace + [os.path.join(build, "bench/transfer_baseline"), "--api-server",
                                   api_servers[1], "--receiver-port", str(rx_port),
                                   "--per-page", str(args.per_page)] + TYPES
            # One line per page body.
            pages = sum(-(-per_type // args.per_page) + (1 if per_type % args.per_page == 0 else 0)
                        for _ in TYPES)
            return argv, pages

        variants = {}
        variant_protocols = {}
        for base, fmt, envelope in (("cef+rfc5424", "cef", "rfc5424"), ("json+bare", "json", "bare")):
            if args.only and base not in args.only:
                continue
            for protocol in args.protocols:
                for jobs, accounts in ((j, a) for j in args.jobs for a in args.accounts):
                    for program, flooded in ((p, f) for p in programs
                                             for f in ([False, True] if args.metrics_flood else [False])):
                        # HEC and Elasticsearch take bare payloads only.
                        shown = (base.replace("rfc5424", "bare")
                                 if protocol in HTTP_KINDS and protocol != "NDJSON" else base)
                        name = (shown + ("" if protocol == "TCP" else " " + protocol) +
                                (f"/{jobs}jobs" if jobs != 1 else "") +
                                (f"/{accounts}accounts" if accounts != 1 else "") +
                                (f"@{program[0]}" if program[0] else "") +
                                (" flood" if flooded else ""))
                        variant_protocols[name] = protocol
                        variants[name] = (lambda rep, fmt=fmt, envelope=envelope, jobs=jobs, program=program,
                                          protocol=protocol, flooded=flooded, accounts=accounts:
                                          program_run(fmt, envelope, jobs, program, rep, protocol, flooded,
                                                      accounts))
        if not args.skip_floor and (not args.only or "transfer-only" in args.only):
            variants["transfer-only"] = baseline_run
        width = max(14, max(len(name) for name in variants))
        results = {name: [] for name in variants}
        for rep in range(args.repeats):
            for name, make in variants.items():
                argv, expected_lines = make(rep)
                protocol = variant_protocols.get(name)
                if protocol in http_receivers:
                    receiver = http_receivers[protocol][1]
                elif " RELP" in name:
                    receiver = relp_out.stats
                else:
                    receiver = (lambda path=(tls_stats if " TLS" in name else stats): read_stats(path))
                before_stats = receiver()
                before = before_stats["lines"]
                flooders, stop_flood = [], multiprocessing.Event()
                if program_run.flooded:
                    # Four processes share the connections, so that the flood
                    # is not bounded by one Python interpreter.
                    for _ in range(4):
                        flooders.append(multiprocessing.Process(
                            target=flood, args=(program_run.metrics_port, args.metrics_flood // 4, stop_flood,
                                                {int(c) for c in args.flood_cpus.split(",") if c})))
                        flooders[-1].start()
                try:
                    status, wall, cpu, rss = run_measured(argv, env)
                finally:
                    stop_flood.set()
                    for flooder in flooders:
                        flooder.join()
                if status != 0:
                    raise RuntimeError(f"{name} exited with status {status}")
                # The receiver must hold every line before the run counts, and
                # before the next run starts (so that bytes arriving late are
                # counted for the run that sent them).
                wait_for_lines(receiver, before + expected_lines)
                results[name].append((wall, cpu, rss))
                after_stats = receiver()
                sent = after_stats.get("bytes", 0) - before_stats.get("bytes", 0)
                print(f"run {rep + 1} {name:{width}} wall={wall:.2f}s cpu={cpu:.2f}s rss={rss / 2**20:.1f}MiB "
                      f"(user {run_measured.last_split[0]:.2f}s, system {run_measured.last_split[1]:.2f}s) "
                      f"received={sent / 2**20:.1f}MiB", flush=True)

        floor = (statistics.median(w for w, _, _ in results["transfer-only"])
                 if "transfer-only" in results else float("nan"))
        print(f"\n{total} records, {args.per_page} per page, median of {args.repeats} runs")
        print(f"{'variant':{width}} {'records/s':>12} {'cpu s/M rec':>12} {'peak RSS':>10} {'wall/floor':>10}")
        for name, runs in results.items():
            wall = statistics.median(w for w, _, _ in runs)
            cpu = statistics.median(c for _, c, _ in runs)
            rss = statistics.median(r for _, _, r in runs)
            print(f"{name:{width}} {total / wall:12,.0f} {cpu * 1e6 / total:12.2f} {rss / 2**20:9.1f}M "
                  f"{wall / floor:10.2f}")
        return 0
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
