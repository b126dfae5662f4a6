// tokenkeeper's sidecar and its readers: for each container whose
// environment sets OUT, the token file must land on a volume that other
// containers see, and its probes must look at that file.
//
// - OUT is absolute, and its directory lies in a volume mount of the
//   container (the longest mountPath that contains it), mounted read-write;
//   on an emptyDir, which starts empty, the directory is the mountPath
//   itself, since nothing makes a directory below it.
// - Another container mounts that volume, read-only (the token's
//   directory must be writable by the sidecar alone) and without subPath
//   (a subPath mount never shows a file that a rename replaced).
// - Its startup and liveness probes run token-ready on OUT, the liveness
//   probe with a maximum age, without which it never fails while the file
//   exists. token-ready takes only a maximum age of 1 s to ten years in
//   decimal digits alone, and on any other the probe always fails. The
//   liveness bound is at least four fifths of the token's lifetime plus
//   5 minutes, so one under 300 s is wrong for every lifetime: it restarts
//   a sidecar that works. Its log is its termination message
//   (FallbackToLogsOnError).
import { basename, posix } from "node:path";
import { containerName, containersOf } from "./pods.mjs";

// token-ready's bound on MAX_AGE_SECONDS (kMaxAgeLimit in
// packaging/token-ready/token_ready.c).
const maxAgeLimit = 10 * 366 * 24 * 3600;
// The least liveness bound: the 5 minutes a mint may take.
const leastLivenessBound = 300;

// Whether token-ready takes text as MAX_AGE_SECONDS. Past 2^53 a Number is
// no longer exact, but by then it is far above the limit.
function takenMaxAge(text) {
  if (typeof text !== "string" || !/^[0-9]+$/.test(text)) return false;
  const seconds = Number(text);
  return seconds >= 1 && seconds <= maxAgeLimit;
}

function clean(path) {
  const normal = posix.normalize(path);
  return normal.length > 1 && normal.endsWith("/") ? normal.slice(0, -1) : normal;
}

function contains(mountPath, dir) {
  const mount = clean(mountPath);
  return mount === "/" || dir === mount || dir.startsWith(`${mount}/`);
}

function outProblems(podSpec, entry, out, say) {
  if (!posix.isAbsolute(out)) return say(`OUT ${out} is not an absolute path`);
  const dir = posix.dirname(clean(out));
  const mount = (entry.container.volumeMounts ?? [])
    .filter((m) => contains(m.mountPath, dir))
    .sort((a, b) => clean(b.mountPath).length - clean(a.mountPath).length)[0];
  if (mount === undefined) {
    return say(`OUT ${out} is in no volume mount of the container, so no other container sees it`);
  }
  if (mount.readOnly === true) say(`OUT ${out} is in the read-only mount ${mount.mountPath}`);
  const volume = (podSpec.volumes ?? []).find((v) => v.name === mount.name);
  if (volume?.emptyDir !== undefined && dir !== clean(mount.mountPath)) {
    say(`OUT ${out}: its directory ${dir} does not exist in the emptyDir mounted at ${mount.mountPath}`);
  }
  const readers = containersOf(podSpec).filter((other) => other.container !== entry.container);
  let shared = false;
  for (const reader of readers) {
    for (const m of reader.container.volumeMounts ?? []) {
      if (m.name !== mount.name) continue;
      shared = true;
      const who = `${containerName(reader)} mounts volume ${m.name}`;
      if (m.readOnly !== true) say(`${who} read-write; only the sidecar may write the token's directory`);
      if (m.subPath !== undefined || m.subPathExpr !== undefined) {
        say(`${who} with a subPath, which never shows a replaced token`);
      }
    }
  }
  if (!shared) say(`OUT ${out} is on volume ${mount.name}, which no other container mounts`);
}

function probeProblems(container, out, say) {
  const runsTokenReady = {};
  for (const kind of ["startupProbe", "livenessProbe", "readinessProbe"]) {
    const command = container[kind]?.exec?.command ?? [];
    if (command.length === 0 || basename(command[0]) !== "token-ready") continue;
    runsTokenReady[kind] = true;
    if (command[1] !== out) say(`${kind} runs token-ready on ${command[1]}, not on OUT ${out}`);
    if (command.length > 3) {
      say(`${kind} runs token-ready with ${command.length - 1} arguments; it takes FILE [MAX_AGE_SECONDS], so it always fails`);
    } else if (kind === "livenessProbe" && command.length < 3) {
      say("livenessProbe runs token-ready without a maximum age, so it never fails while the file exists");
    } else if (command.length === 3 && !takenMaxAge(command[2])) {
      say(
        `${kind} runs token-ready with the maximum age ${JSON.stringify(command[2])}, ` +
          `not a whole number of seconds from 1 to ${maxAgeLimit} in decimal digits, so it always fails`,
      );
    } else if (kind === "livenessProbe" && Number(command[2]) < leastLivenessBound) {
      say(
        `livenessProbe runs token-ready with the maximum age ${JSON.stringify(command[2])}, under ` +
          `${leastLivenessBound} s: the bound is at least four fifths of the token's lifetime plus 5 minutes, ` +
          "so this one restarts a sidecar that works",
      );
    }
  }
  if (!runsTokenReady.startupProbe) {
    say("no startupProbe runs token-ready, so the application starts before the first token");
  }
  if (!runsTokenReady.livenessProbe) {
    say("no livenessProbe runs token-ready, so a token file that stopped being refreshed goes unnoticed");
  }
  if (container.terminationMessagePolicy !== "FallbackToLogsOnError") {
    say("terminationMessagePolicy is not FallbackToLogsOnError, so kubectl describe does not show why it failed");
  }
}

export function sidecarProblems(podSpec) {
  const problems = [];
  for (const entry of containersOf(podSpec)) {
    const out = (entry.container.env ?? []).find((e) => e.name === "OUT")?.value;
    if (out === undefined) continue;
    const say = (message) => problems.push(`${containerName(entry)}: ${message}`);
    outProblems(podSpec, entry, out, say);
    probeProblems(entry.container, out, say);
  }
  return problems;
}
