#!/usr/bin/env bash
# Fails on any #include "..." that points upward or sideways against the table
# "Folders and the way dependencies point" in ARCHITECTURE.md.
#   src/<part>/...      may include its own part and the parts its row names;
#   tests/<part>/...    may include what src/<part> may, its own test folder,
#                       tests/support/ and the support/ folder of the tests of
#                       any part src/<part> may include; tests/shell, tests/e2e and tests/fleet
#                       test the whole program (main's row), as do tests/packaging; tests/tools
#                       the test servers;
#   tests/support/...   may include only its own row's parts (see the table);
#   tools/...           may include only utils (the servers link nothing else).
# Inside siem/: siem/format/ includes no protocol folder and nothing of net/;
# no protocol folder (siem/tcp/, siem/relp/, ...) includes another's; outside
# siem/ and its tests, no file includes a protocol folder.
# Prints one line per offending include and exits 1; exits 0 when all is well.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 - "$@" <<'PY'
import os, re, subprocess, sys

def parse_table():
    rows = {}
    with open("ARCHITECTURE.md", encoding="utf-8") as f:
        for line in f:
            if not line.startswith("| `src/") and not line.startswith("| `tests/"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            names = re.findall(r"`([^`]+)`", cells[0])
            deps = cells[-1]
            for name in names:
                part = part_of_table_path(name)
                if deps in ("nothing",):
                    rows[part] = set()
                elif deps == "everything":
                    rows[part] = None
                else:
                    rows[part] = {d.strip() for d in deps.split(",") if d.strip()}
    return rows

def part_of_table_path(path):
    # "src/utils/" -> utils; "src/definitions.*" -> definitions; "src/main.cpp" -> main;
    # "tests/support/" -> tests/support
    if path.startswith("tests/"):
        return path.rstrip("/")
    rest = path[len("src/"):]
    if rest.endswith("/"):
        return rest[:-1]
    return re.sub(r"\..*$", "", rest)

rows = parse_table()
errors = []
if "tests/support" not in rows:
    errors.append("ARCHITECTURE.md: no row for tests/support/")

def src_part(rel):
    # rel: path below src/
    head, _, tail = rel.partition("/")
    return head if tail else re.sub(r"\..*$", "", head)

def allowed(part, target):
    if target == part:
        return True
    deps = rows.get(part, set())
    return deps is None or target in deps

def describe(part):
    deps = rows.get(part, set())
    if deps is None:
        return "everything"
    return ", ".join(sorted(deps)) or "nothing"

files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard",
                        "src", "tests", "tools"],
                       check=True, capture_output=True, text=True).stdout.split()
files = [f for f in files if re.search(r"\.(cpp|hpp|h|cc)$", f)]

for rel in sorted({src_part(f[len("src/"):]) for f in files if f.startswith("src/")}):
    if rel not in rows:
        errors.append(f"src/{rel}: no row in ARCHITECTURE.md's table")

TEST_AS = {"shell": "main", "e2e": "main", "fleet": "main", "packaging": "main", "tools": "tools"}
rows.setdefault("tools", {"utils"})

include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
for path in files:
    top, _, rest = path.partition("/")
    if top == "src":
        part, test_folder = src_part(rest), None
    elif top == "tests":
        folder = rest.split("/", 1)[0]
        if folder == "support":
            part, test_folder = "tests/support", "support"
        else:
            part, test_folder = TEST_AS.get(folder, folder), folder
    else:
        part, test_folder = "tools", None
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = include_re.match(line)
            if not m:
                continue
            name = m.group(1)
            where = f"{path}:{number}: includes {name}"
            if os.path.exists(os.path.join(os.path.dirname(path), name)) and ".." not in name:
                continue  # beside the file: its own folder
            if top == "tests" and os.path.exists(os.path.join("tests", name)):
                owner = name.split("/", 1)[0]
                # Another folder's test support is open to the tests of a part
                # that may depend on that folder.
                lower_support = (name.startswith(f"{owner}/support/")
                                 and allowed(part, TEST_AS.get(owner, owner)))
                if owner not in (test_folder, "support") and not lower_support:
                    errors.append(f"{where}, the tests of {owner}/ (only {test_folder}/, "
                                  "support/ and the support/ of the parts below are open to "
                                  "these tests)")
                continue
            if os.path.exists(os.path.join("src", name)):
                target = src_part(name)
                if not allowed(part, target):
                    errors.append(f"{where}, but {part} may depend only on: {describe(part)}")
                continue
            if top != "tools":
                errors.append(f"{where}, which is neither beside it nor under src/ or tests/")

# Inside siem/: format/ is record-to-line text work and includes no transport
# (no protocol folder, nothing of net/); no protocol folder includes another's;
# and outside siem/ (its own tests aside) nothing names a protocol folder:
# senders are reached through siem/sender_factory.hpp.
siem_root = os.path.join("src", "siem")
protocols = sorted(d for d in os.listdir(siem_root)
                   if os.path.isdir(os.path.join(siem_root, d)) and d != "format")

def siem_folder(name):
    # "siem/tcp/x.hpp" -> "tcp"; "siem/log_batch.hpp" -> None
    parts = name.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "siem" else None

for path in files:
    in_siem_src = path.startswith("src/siem/")
    own = siem_folder(path[len("src/"):]) if in_siem_src else None
    in_siem_tests = path.startswith("tests/siem/")
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = include_re.match(line)
            if not m:
                continue
            name = m.group(1)
            where = f"{path}:{number}: includes {name}"
            target = siem_folder(name)
            if own == "format" and (target in protocols or name.startswith("net/")):
                errors.append(f"{where}, but siem/format/ holds no I/O: it includes no protocol "
                              f"folder ({', '.join('siem/' + p + '/' for p in protocols)}) "
                              "and nothing of net/")
            elif own in protocols and target in protocols and target != own:
                errors.append(f"{where}, but a protocol folder (siem/{own}/) includes no other "
                              "protocol's folder")
            elif not in_siem_src and not in_siem_tests and target in protocols:
                errors.append(f"{where}, but outside siem/ senders are reached through "
                              "siem/sender_factory.hpp, never a protocol folder")

for e in errors:
    print(e)
if errors:
    print(f"check-includes: {len(errors)} include(s) against ARCHITECTURE.md", file=sys.stderr)
    sys.exit(1)
print("check-includes: every include follows ARCHITECTURE.md")
PY
