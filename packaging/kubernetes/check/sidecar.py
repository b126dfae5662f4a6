"""tokenkeeper's sidecar and its readers: for each container whose
environment sets OUT, the token file must land on a volume that other
containers see, and its probes must look at that file.

- OUT is absolute, and its directory lies in a volume mount of the
  container (the longest mountPath that contains it), mounted read-write;
  on an emptyDir, which starts empty, the directory is the mountPath
  itself, since nothing makes a directory below it.
- Another container mounts that volume, read-only (the token's directory
  must be writable by the sidecar alone) and without subPath (a subPath
  mount never shows a file that a rename replaced).
- Its startup and liveness probes run token-ready on OUT, the liveness
  probe with a maximum age, without which it never fails while the file
  exists. token-ready takes only a maximum age of 1 s to ten years in
  decimal digits alone, and on any other the probe always fails. The
  liveness bound is at least four fifths of the token's lifetime plus
  5 minutes, so one under 300 s is wrong for every lifetime: it restarts
  a sidecar that works. Its log is its termination message
  (FallbackToLogsOnError)."""

import json
import posixpath
import re

from pods import container_name, containers_of

# token-ready's bound on MAX_AGE_SECONDS (kMaxAgeLimit in
# packaging/token-ready/token_ready.c).
MAX_AGE_LIMIT = 10 * 366 * 24 * 3600
# The least liveness bound: the 5 minutes a mint may take.
LEAST_LIVENESS_BOUND = 300


def taken_max_age(text):
    """Whether token-ready takes text as MAX_AGE_SECONDS."""
    return isinstance(text, str) and re.fullmatch("[0-9]+", text) is not None and 1 <= int(text) <= MAX_AGE_LIMIT


def clean(path):
    # As node's posix.normalize: "//x" stays apart from "/x" only at the start.
    normal = posixpath.normpath(path)
    return "/" + normal.lstrip("/") if normal.startswith("//") else normal


def contains(mount_path, directory):
    mount = clean(mount_path)
    return mount == "/" or directory == mount or directory.startswith(f"{mount}/")


def out_problems(pod_spec, entry, out, say):
    if not posixpath.isabs(out):
        say(f"OUT {out} is not an absolute path")
        return
    directory = posixpath.dirname(clean(out))
    mounts = [m for m in entry[1].get("volumeMounts", []) if contains(m["mountPath"], directory)]
    if not mounts:
        say(f"OUT {out} is in no volume mount of the container, so no other container sees it")
        return
    mount = max(mounts, key=lambda m: len(clean(m["mountPath"])))
    if mount.get("readOnly") is True:
        say(f"OUT {out} is in the read-only mount {mount['mountPath']}")
    volume = next((v for v in pod_spec.get("volumes", []) if v["name"] == mount["name"]), {})
    if "emptyDir" in volume and directory != clean(mount["mountPath"]):
        say(f"OUT {out}: its directory {directory} does not exist in the emptyDir mounted at {mount['mountPath']}")
    shared = False
    for reader in containers_of(pod_spec):
        if reader[1] is entry[1]:
            continue
        for m in reader[1].get("volumeMounts", []):
            if m["name"] != mount["name"]:
                continue
            shared = True
            who = f"{container_name(reader)} mounts volume {m['name']}"
            if m.get("readOnly") is not True:
                say(f"{who} read-write; only the sidecar may write the token's directory")
            if "subPath" in m or "subPathExpr" in m:
                say(f"{who} with a subPath, which never shows a replaced token")
    if not shared:
        say(f"OUT {out} is on volume {mount['name']}, which no other container mounts")


def probe_problems(container, out, say):
    runs_token_ready = set()
    for kind in ("startupProbe", "livenessProbe", "readinessProbe"):
        command = (container.get(kind) or {}).get("exec", {}).get("command", [])
        if not command or posixpath.basename(command[0]) != "token-ready":
            continue
        runs_token_ready.add(kind)
        if len(command) < 2 or command[1] != out:
            said = command[1] if len(command) > 1 else "undefined"
            say(f"{kind} runs token-ready on {said}, not on OUT {out}")
        if len(command) > 3:
            say(
                f"{kind} runs token-ready with {len(command) - 1} arguments; it takes FILE [MAX_AGE_SECONDS], "
                "so it always fails"
            )
        elif kind == "livenessProbe" and len(command) < 3:
            say("livenessProbe runs token-ready without a maximum age, so it never fails while the file exists")
        elif len(command) == 3 and not taken_max_age(command[2]):
            say(
                f"{kind} runs token-ready with the maximum age {json.dumps(command[2])}, "
                f"not a whole number of seconds from 1 to {MAX_AGE_LIMIT} in decimal digits, so it always fails"
            )
        elif kind == "livenessProbe" and int(command[2]) < LEAST_LIVENESS_BOUND:
            say(
                f"livenessProbe runs token-ready with the maximum age {json.dumps(command[2])}, under "
                f"{LEAST_LIVENESS_BOUND} s: the bound is at least four fifths of the token's lifetime plus "
                "5 minutes, so this one restarts a sidecar that works"
            )
    if "startupProbe" not in runs_token_ready:
        say("no startupProbe runs token-ready, so the application starts before the first token")
    if "livenessProbe" not in runs_token_ready:
        say("no livenessProbe runs token-ready, so a token file that stopped being refreshed goes unnoticed")
    if container.get("terminationMessagePolicy") != "FallbackToLogsOnError":
        say("terminationMessagePolicy is not FallbackToLogsOnError, so kubectl describe does not show why it failed")


def sidecar_problems(pod_spec):
    problems = []
    for entry in containers_of(pod_spec):
        out = next((e.get("value") for e in entry[1].get("env", []) if e["name"] == "OUT"), None)
        if out is None:
            continue

        def say(message, entry=entry):
            problems.append(f"{container_name(entry)}: {message}")

        out_problems(pod_spec, entry, out, say)
        probe_problems(entry[1], out, say)
    return problems
