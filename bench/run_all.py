#!/usr/bin/python3
"""Runs every benchmark of the project, one after the other, and prints one
markdown table of all their figures:

    | figure | ours | peer | ratio | goal | met |

    bench/run_all.py [--size 256M] [--runs 1000] [--rounds 3] [--conns 1000] [--stalled 10000]
                     [--only NAME[,NAME...]] [--build-dir build] [--logs DIR]

Usually started by scripts/bench.sh, which installs the packages and builds
first.  Run as root (the benchmarks make namespaces).  --size is the data
size of the transfer figures (package, rsync file); the full-size figures
are --size 1G.

The benchmarks:

  startup   build/bench/startup_bench: `tandrel version` against a bare C++
            program printing the same bytes, once against the program as
            g++ links it by default and once with the C++ runtime linked
            statically as tandrel has it; --runs runs each, interleaved.
  install   bench/install/bench_install.py --size --runs 3.
  rsync     bench/rsync/bench_rsync.py --size-mib --rounds --conns --stalled.
  keys      bench/keys/bench_keys.py --build-dir, its own defaults.
  any other bench/*/bench_*.py or bench/*/bench_*.sh (bench/keys/ and those
            added later): run with no arguments and these environment
            variables: TANDREL_BIN, TANDREL_BUILD_DIR, TANDREL_APP_DOMAIN,
            TANDREL_SELF_APP_ID, TANDREL_PUBLIC_REGISTRY_HOST (as the build
            has them), BENCH_SIZE (bytes), BENCH_SIZE_MIB, BENCH_FULL (1 when
            --size is at least 1 GiB, else 0).

What a benchmark script prints: its figures as markdown table rows with the
five or six cells above; header and separator rows are dropped.  Where the
"met" cell is missing and the goal is one comparison with a number, it is
checked: a bare number against the ratio (or "ours" in a row without a
ratio), a number with a unit ("< 50 ms") against "ours"; otherwise the cell
stays empty.  Every other line of its standard output is kept as
a note under the table.  A benchmark that fails (or prints no row) gets a
row saying so, and run_all.py then exits with status 1.  The whole output of
each benchmark is kept in --logs (default build/bench-results/).
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PY = "/usr/bin/python3"
MiB = 1 << 20
GiB = 1 << 30
STARTUP_GOAL = 2.5


def parse_size(text):
    m = re.fullmatch(r"([0-9]+)([KMG]?)", text.upper().removesuffix("IB").removesuffix("B") or "0")
    if not m or int(m.group(1)) == 0:
        raise argparse.ArgumentTypeError(f"bad size {text!r} (e.g. 256M, 1G)")
    return int(m.group(1)) * {"": 1, "K": 1024, "M": MiB, "G": GiB}[m.group(2)]


def cmake_cache(build_dir, name, default):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return default


def cell(text):
    return re.sub(r"(?<!\\)\|", r"\\|", str(text)).strip()


def split_row(line):
    """The cells of a markdown table row, or None for any other line."""
    line = line.strip()
    if len(line) < 2 or not line.startswith("|") or not line.endswith("|"):
        return None
    cells = re.split(r"(?<!\\)\|", line[1:-1])
    return [c.strip() for c in cells]


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def goal_met(ours, peer, ratio, goal):
    """For a row without a "met" cell: a goal that is one comparison with a
    number is checked: "<= 2.5" against the ratio (against our figure where
    the row has no ratio), "< 50 ms" against our figure.  Any other goal
    leaves the cell empty."""
    m = re.fullmatch(r"(<=|>=|<|>)\s*([0-9.]+)(\s*[A-Za-z/]+)?", goal.strip())
    if not m:
        return ""
    # A bound with a unit is one for our figure; a bare number bounds the
    # ratio, where the row has one.
    value = number(ours) if m.group(3) else number(ratio)
    if value is None:
        value = number(ours)
    if value is None:
        return ""
    op, bound = m.group(1), float(m.group(2))
    met = {"<=": value <= bound, ">=": value >= bound, "<": value < bound, ">": value > bound}[op]
    return "yes" if met else "no"


def rows_and_notes(output):
    rows, notes = [], []
    for line in output.splitlines():
        cells = split_row(line)
        if cells is None:
            if line.strip():
                notes.append(line.rstrip())
            continue
        if all(re.fullmatch(r":?-+:?", c) for c in cells) or cells[0].lower() == "figure":
            continue  # header or separator
        if len(cells) == 5:
            cells.append(goal_met(*cells[1:5]))
        if len(cells) != 6:
            notes.append(line.rstrip())
            continue
        rows.append(cells)
    return rows, notes


class Bench:
    def __init__(self, name, argv, env=None, parse=rows_and_notes):
        self.name, self.argv, self.env, self.parse = name, argv, env, parse


def startup_parse(peer_label):
    """Reads startup_bench's report: two median lines (ours, then the peer)."""
    def parse(output):
        medians = [float(m) for m in re.findall(r" median ([0-9.]+) ms", output)]
        notes = [line for line in output.splitlines() if line.strip()]
        if len(medians) != 2 or medians[1] <= 0:
            return [], notes
        ours, peer = medians
        ratio = ours / peer
        return [[f"start-up, `tandrel version`, median ms, vs {peer_label}", f"{ours:.3f}", f"{peer:.3f}",
                 f"{ratio:.2f}", f"<= {STARTUP_GOAL}", "yes" if ratio <= STARTUP_GOAL else "no"]], notes
    return parse


def benchmarks(opt, build):
    tandrel = os.path.join(build, "backend", "tandrel")
    out = []
    for peer, label in (("bare_version", "bare C++ program"),
                        ("bare_version_static", "bare C++ program, static C++ runtime")):
        out.append(Bench(f"startup ({peer})",
                         [os.path.join(build, "bench", "startup_bench"), "--runs", str(opt.runs),
                          "--warmup", "50", "--", tandrel, "version", "--", os.path.join(build, "bench", peer)],
                         parse=startup_parse(label)))
    known = {
        "install/bench_install.py": ["--size", str(opt.size), "--runs", "3", "--build-dir", build],
        "rsync/bench_rsync.py": ["--bin", tandrel, "--size-mib", str(max(1, opt.size // MiB)),
                                 "--rounds", str(opt.rounds), "--conns", str(opt.conns),
                                 "--stalled", str(opt.stalled)],
        "keys/bench_keys.py": ["--build-dir", build],
    }
    scripts = sorted(glob.glob(os.path.join(ROOT, "bench", "*", "bench_*.py")) +
                     glob.glob(os.path.join(ROOT, "bench", "*", "bench_*.sh")))
    for path in scripts:
        rel = os.path.relpath(path, os.path.join(ROOT, "bench"))
        interp = [PY] if path.endswith(".py") else ["/bin/bash"]
        out.append(Bench(os.path.dirname(rel) + "/" + os.path.basename(rel), interp + [path] + known.get(rel, [])))
    return out


def run(bench, env, timeout, log_dir):
    log = os.path.join(log_dir, re.sub(r"[^A-Za-z0-9_.-]+", "_", bench.name) + ".log")
    print(f"bench: {bench.name} ...", file=sys.stderr, flush=True)
    t0 = time.monotonic()
    try:
        p = subprocess.run(bench.argv, env=env, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
        code, out, err = p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        code, out, err = f"no end within {timeout} s", e.stdout or b"", e.stderr or b""
    except OSError as e:
        code, out, err = str(e), b"", b""
    took = time.monotonic() - t0
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    with open(log, "w") as f:
        f.write(f"$ {' '.join(bench.argv)}\n# status {code}, {took:.0f} s\n--- stdout\n{out}--- stderr\n{err}")
    print(f"bench: {bench.name}: status {code}, {took:.0f} s (log: {log})", file=sys.stderr, flush=True)
    rows, notes = bench.parse(out)
    if code != 0 or not rows:
        why = f"exit status {code}" if code != 0 else "no figures"
        tail = [line for line in err.splitlines() if line.strip()][-3:]
        rows = rows + [[f"{bench.name}: failed ({why}; see {os.path.relpath(log, ROOT)})", "", "", "", "", "no"]]
        notes = notes + tail
    return rows, notes, code == 0 and bool(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=parse_size, default=parse_size(os.environ.get("SIZE", "256M")),
                    help="data size of the transfer figures (default $SIZE or 256M; full size: 1G)")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("RUNS", "1000")),
                    help="start-up runs of each program (default $RUNS or 1000)")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", "3")),
                    help="rsync rounds (default $ROUNDS or 3)")
    ap.add_argument("--conns", type=int, default=int(os.environ.get("CONNS", "1000")),
                    help="concurrent relayed connections for the memory figure (default $CONNS or 1000)")
    ap.add_argument("--stalled", type=int, default=int(os.environ.get("STALLED", "10000")),
                    help="connections stalled in the relay's opening (default $STALLED or 10000)")
    ap.add_argument("--only", default=os.environ.get("ONLY", ""),
                    help="comma-separated name prefixes of the benchmarks to run (e.g. startup,keys/)")
    ap.add_argument("--timeout", type=int, default=int(os.environ.get("BENCH_TIMEOUT", "3600")),
                    help="seconds one benchmark may take (default 3600)")
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--logs", default=None, help="where each benchmark's output is kept")
    ap.add_argument("--list", action="store_true", help="list the benchmarks and exit")
    opt = ap.parse_args()
    build = os.path.abspath(opt.build_dir)
    log_dir = os.path.abspath(opt.logs or os.path.join(build, "bench-results"))
    os.makedirs(log_dir, exist_ok=True)

    env = dict(os.environ)
    env.update({
        "TANDREL_BIN": os.path.join(build, "backend", "tandrel"),
        "TANDREL_BUILD_DIR": build,
        "TANDREL_APP_DOMAIN": cmake_cache(build, "TANDREL_APP_DOMAIN", "quorrel.box"),
        "TANDREL_SELF_APP_ID": cmake_cache(build, "TANDREL_SELF_APP_ID", "cloud.quorrel.tandrel"),
        "TANDREL_PUBLIC_REGISTRY_HOST": cmake_cache(build, "TANDREL_PUBLIC_REGISTRY_HOST", "registry.quorrel.cloud"),
        "BENCH_SIZE": str(opt.size),
        "BENCH_SIZE_MIB": str(max(1, opt.size // MiB)),
        "BENCH_FULL": "1" if opt.size >= GiB else "0",
    })

    todo = benchmarks(opt, build)
    if opt.only:
        prefixes = [p.strip() for p in opt.only.split(",") if p.strip()]
        todo = [b for b in todo if any(b.name.startswith(p) for p in prefixes)]
    if opt.list:
        for b in todo:
            print(f"{b.name}: {' '.join(b.argv)}")
        return 0

    table, all_notes, ok = [], [], True
    t0 = time.monotonic()
    for b in todo:
        rows, notes, good = run(b, env, opt.timeout, log_dir)
        table += rows
        if notes:
            all_notes.append((b.name, notes))
        ok &= good

    size = f"{opt.size / GiB:g} GiB" if opt.size >= GiB else f"{opt.size / MiB:g} MiB"
    print(f"Benchmarks, {time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC, {os.cpu_count()} cores, data size {size}, "
          f"{opt.runs} start-up runs, {opt.rounds} rsync rounds, {opt.conns} connections; "
          f"{time.monotonic() - t0:.0f} s in all.")
    print()
    print("| figure | ours | peer | ratio | goal | met |")
    print("|---|---:|---:|---:|---|---|")
    for r in table:
        print("| " + " | ".join(cell(c) for c in r) + " |")
    for name, notes in all_notes:
        print()
        print(f"{name}:")
        for line in notes:
            print(f"    {line}")
    sys.stdout.flush()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
