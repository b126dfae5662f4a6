// The check refuses broken copies of the manifest: each row of the table
// replaces one piece of the manifest's text (which must occur in it exactly
// once, so that a row cannot silently stop applying) and names a fragment
// of the refusal that the check must print for that copy. The manifest
// itself must pass, and so must the copies of a second table, which change
// it within what is allowed. All copies go to one run of the check, which
// names the file on each line it prints.
//
// Usage: node check_test.mjs MANIFEST.yaml
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const manifest = process.argv[2];
if (manifest === undefined) {
  console.error("usage: node check_test.mjs MANIFEST.yaml");
  process.exit(2);
}
if (!existsSync(join(here, "node_modules"))) {
  console.error("FAIL: the schema check is not installed: run scripts/install-deps.sh package");
  process.exit(1);
}

// Pieces of the manifest that the rows replace or add to.
const podSpec = "      automountServiceAccountToken: false\n";
const podContext = "      securityContext:\n        runAsNonRoot: true\n";
const podSeccomp = "        seccompProfile: { type: RuntimeDefault }\n";
const sidecarContext = "            runAsGroup: 65532\n";
const sidecarCapabilities =
  "            allowPrivilegeEscalation: false\n            capabilities: { drop: [ALL] }\n      containers:\n";
const out = "{ name: OUT, value: /run/token/token }";
const vendorImage = "          image: vendor/app:1.4\n";
const vendorMount = "            - { name: token, mountPath: /run/token, readOnly: true }\n";
const vendorContext =
  "          securityContext:\n            allowPrivilegeEscalation: false\n            capabilities: { drop: [ALL] }\n";
const podLabels = "      labels: { app.kubernetes.io/name: vendor-app }\n    spec:\n";
const appArmor = "container.apparmor.security.beta.kubernetes.io/";
const after = (anchor, added) => [anchor, anchor + added];
const maxAge = '/run/token/token, "38880"]';
const withMaxAge = (seconds) => [maxAge, maxAge.replace('"38880"', JSON.stringify(seconds))];
// token-ready's limit on the liveness probe's maximum age: ten years.
const maxAgeLimit = 10 * 366 * 24 * 3600;

// [what, [text in the manifest, its replacement], a fragment of the refusal]
const rows = [
  // Enumerations and what the API server takes.
  ["init container restartPolicy Alway", ["restartPolicy: Always\n", "restartPolicy: Alway\n"],
    "initContainers tokenkeeper: restartPolicy Alway: an init container takes only Always"],
  ["pod restartPolicy Alway", after(podSpec, "      restartPolicy: Alway\n"),
    "spec/restartPolicy must be equal to one of the allowed values"],
  ["Deployment pod restartPolicy Never", after(podSpec, "      restartPolicy: Never\n"),
    "restartPolicy Never: a Deployment's pods take only Always"],
  ["restartPolicy on an application container", after(vendorImage, "          restartPolicy: Always\n"),
    "containers vendor: restartPolicy may be set on init containers only"],
  ["imagePullPolicy IfNotPresnt", ["IfNotPresent", "IfNotPresnt"],
    "imagePullPolicy must be equal to one of the allowed values"],
  ["terminationMessagePolicy FallbackToLogs", ["OnError\n", "\n"],
    "terminationMessagePolicy must be equal to one of the allowed values"],
  ["seccomp type Runtimedefault", ["type: RuntimeDefault", "type: Runtimedefault"],
    "seccompProfile/type must be equal to one of the allowed values"],
  // File modes.
  ["defaultMode 0999", ["defaultMode: 288", "defaultMode: 0999"], "defaultMode: 0999 is not an octal number"],
  ["defaultMode 0999, read as 999", ["defaultMode: 288", "defaultMode: 0999"],
    "defaultMode 999 is not a file mode from 0 to 0777"],
  ["defaultMode 0488, in range but not octal", ["defaultMode: 288", "defaultMode: 0488"],
    "defaultMode: 0488 is not an octal number"],
  ["defaultMode 644 meant as octal", ["defaultMode: 288", "defaultMode: 644"],
    "defaultMode 644 is not a file mode from 0 to 0777"],
  ["defaultMode -1", ["defaultMode: 288", "defaultMode: -1"], "defaultMode -1 is not a file mode"],
  ["defaultMode 0o440, a string in YAML 1.1", ["defaultMode: 288", "defaultMode: 0o440"],
    "defaultMode must be integer"],
  ["item mode 01000", after("            secretName: vendor-machine-key\n",
    "            items: [{ key: key.pem, path: key.pem, mode: 01000 }]\n"),
    "volume machine-key: secret.items[0].mode 512 is not a file mode"],
  // The token file and the shared volume.
  ["OUT beside the mount", [out, out.replace("/run/token/token", "/run/tokens/token")],
    "initContainers tokenkeeper: OUT /run/tokens/token is in no volume mount of the container"],
  ["the sidecar's mountPath differs from OUT's directory", 
    ["- { name: token, mountPath: /run/token }", "- { name: token, mountPath: /run/tok }"],
    "OUT /run/token/token is in no volume mount of the container"],
  ["OUT below the emptyDir", [out, out.replace("/run/token/token", "/run/token/new/token")],
    "its directory /run/token/new does not exist in the emptyDir mounted at /run/token"],
  ["OUT relative", [out, out.replace("/run/token/token", "token")],
    "OUT token is not an absolute path"],
  ["OUT in the key's read-only mount", [out, out.replace("/run/token/token", "/etc/tokenkeeper/token")],
    "OUT /etc/tokenkeeper/token is in the read-only mount /etc/tokenkeeper"],
  ["the reader mounts the token read-write", [vendorMount, vendorMount.replace(", readOnly: true", "")],
    "containers vendor mounts volume token read-write"],
  ["the reader mounts the token file by subPath", 
    [vendorMount, vendorMount.replace("/run/token,", "/run/token/token, subPath: token,")],
    "containers vendor mounts volume token with a subPath"],
  ["no reader mounts the token", 
    [vendorMount, vendorMount.replace("name: token", "name: machine-key")],
    "OUT /run/token/token is on volume token, which no other container mounts"],
  ["the startup probe looks elsewhere", 
    ["[/usr/bin/token-ready, /run/token/token]", "[/usr/bin/token-ready, /run/token/tokn]"],
    "startupProbe runs token-ready on /run/token/tokn, not on OUT /run/token/token"],
  ["the liveness probe has no bound", [", /run/token/token, \"38880\"]", ", /run/token/token]"],
    "livenessProbe runs token-ready without a maximum age"],
  ...["3888O", "0", String(maxAgeLimit + 1), "99999999999999999999", "+38880", " 38880", "38880 ", "3.888e4", ""]
    .map((seconds) => [`the liveness probe's maximum age ${JSON.stringify(seconds)}`, withMaxAge(seconds),
      `livenessProbe runs token-ready with the maximum age ${JSON.stringify(seconds)}, not a whole number`]),
  ...["60", "299", "0299", "1"]
    .map((seconds) => [`the liveness probe's maximum age ${JSON.stringify(seconds)}, under 300 s`, withMaxAge(seconds),
      `livenessProbe runs token-ready with the maximum age ${JSON.stringify(seconds)}, under 300 s`]),
  ["the liveness probe with a word too many", [maxAge, '/run/token/token, "38880", "60"]'],
    "livenessProbe runs token-ready with 3 arguments; it takes FILE [MAX_AGE_SECONDS]"],
  ["the startup probe with a maximum age token-ready refuses",
    ["[/usr/bin/token-ready, /run/token/token] }", "[/usr/bin/token-ready, /run/token/token, \"0\"] }"],
    "startupProbe runs token-ready with the maximum age \"0\", not a whole number"],
  ["no liveness probe", ["          livenessProbe:\n", "          readinessProbe:\n"],
    "initContainers tokenkeeper: no livenessProbe runs token-ready"],
  ["no startup probe", ["          startupProbe:\n", "          readinessProbe:\n"],
    "initContainers tokenkeeper: no startupProbe runs token-ready"],
  ["the termination message from the file alone", ["FallbackToLogsOnError", "File"],
    "initContainers tokenkeeper: terminationMessagePolicy is not FallbackToLogsOnError"],
  // The restricted profile.
  ["the reader without a securityContext", [vendorContext, ""],
    "containers vendor: restricted profile: securityContext.allowPrivilegeEscalation must be false"],
  ["the reader keeps its capabilities", [vendorContext, ""],
    "containers vendor: restricted profile: securityContext.capabilities.drop must hold ALL"],
  ["allowPrivilegeEscalation true", [vendorContext, vendorContext.replace("false", "true")],
    "containers vendor: restricted profile: securityContext.allowPrivilegeEscalation must be false"],
  ["drop NET_RAW instead of ALL", [sidecarCapabilities, sidecarCapabilities.replace("[ALL]", "[NET_RAW]")],
    "initContainers tokenkeeper: restricted profile: securityContext.capabilities.drop must hold ALL"],
  ["add NET_ADMIN", [sidecarCapabilities, sidecarCapabilities.replace("{ drop", "{ add: [NET_ADMIN], drop")],
    "capabilities.add may hold only NET_BIND_SERVICE, not NET_ADMIN"],
  ["a container's runAsNonRoot false", ["            runAsNonRoot: true\n", "            runAsNonRoot: false\n"],
    "initContainers tokenkeeper: restricted profile: securityContext.runAsNonRoot must be true"],
  ["no runAsNonRoot for the reader", [podContext, "      securityContext:\n"],
    "containers vendor: restricted profile: securityContext.runAsNonRoot must be true"],
  ["the pod's runAsNonRoot false", [podContext, podContext.replace("true", "false")],
    "restricted profile: securityContext.runAsNonRoot must not be false"],
  ["runAsUser 0", ["runAsUser: 65532", "runAsUser: 0"],
    "initContainers tokenkeeper: restricted profile: securityContext.runAsUser must not be 0"],
  ["pod runAsUser 0", after(podContext, "        runAsUser: 0\n"),
    "restricted profile: securityContext.runAsUser must not be 0"],
  ["seccomp Unconfined", [podSeccomp, "        seccompProfile: { type: Unconfined }\n"],
    "restricted profile: securityContext.seccompProfile.type Unconfined is neither RuntimeDefault nor Localhost"],
  ["no seccomp profile", [podSeccomp, ""],
    "containers vendor: restricted profile: securityContext.seccompProfile.type must be RuntimeDefault or Localhost"],
  ["privileged", after(sidecarContext, "            privileged: true\n"),
    "restricted profile: securityContext.privileged must not be true"],
  ["hostNetwork", after(podSpec, "      hostNetwork: true\n"), "restricted profile: hostNetwork must not be true"],
  ["hostPID", after(podSpec, "      hostPID: true\n"), "restricted profile: hostPID must not be true"],
  ["hostIPC", after(podSpec, "      hostIPC: true\n"), "restricted profile: hostIPC must not be true"],
  ["a hostPath volume", ["emptyDir: { medium: Memory, sizeLimit: 1Mi }", "hostPath: { path: /run/token }"],
    "restricted profile: volume token is of type hostPath"],
  ["an nfs volume", ["emptyDir: { medium: Memory, sizeLimit: 1Mi }", "nfs: { server: nfs.example.com, path: /token }"],
    "restricted profile: volume token is of type nfs"],
  ["a hostPort", after(vendorImage, "          ports: [{ containerPort: 8080, hostPort: 8080 }]\n"),
    "containers vendor: restricted profile: hostPort 8080 must not be set"],
  ["a probe of another host", after(vendorImage, "          livenessProbe: { tcpSocket: { host: 10.0.0.1, port: 22 } }\n"),
    "containers vendor: restricted profile: livenessProbe.tcpSocket.host must not be set"],
  ["procMount Unmasked", after(sidecarContext, "            procMount: Unmasked\n"),
    "restricted profile: securityContext.procMount Unmasked is not Default"],
  ["an unsafe sysctl", after(podContext, "        sysctls: [{ name: kernel.msgmax, value: \"65536\" }]\n"),
    "restricted profile: sysctl kernel.msgmax is not in the safe set"],
  ["SELinux type spc_t", after(sidecarContext, "            seLinuxOptions: { type: spc_t }\n"),
    "restricted profile: securityContext.seLinuxOptions.type spc_t"],
  ["SELinux user", after(podContext, "        seLinuxOptions: { user: system_u }\n"),
    "restricted profile: securityContext.seLinuxOptions.user must not be set"],
  ["AppArmor Unconfined", after(sidecarContext, "            appArmorProfile: { type: Unconfined }\n"),
    "restricted profile: securityContext.appArmorProfile.type Unconfined"],
  ["AppArmor annotation unconfined",
    [podLabels, podLabels.replace("\n", `\n      annotations: { ${appArmor}vendor: unconfined }\n`)],
    `annotation ${appArmor}vendor: unconfined is neither runtime/default nor localhost/`],
  ["a Windows host process", after(sidecarContext, "            windowsOptions: { hostProcess: true }\n"),
    "restricted profile: securityContext.windowsOptions.hostProcess must not be true"],
  // Fields the API does not have: the check's own sentence, naming where.
  ["a misspelt container field", ["imagePullPolicy: IfNotPresent", "imagePullPolcy: IfNotPresent"],
    "spec.template.spec.initContainers[0]: imagePullPolcy is not a field of Container in the Kubernetes API"],
  ["a misspelt probe field", ["periodSeconds: 60", "periodSecnds: 60"],
    "spec.template.spec.initContainers[0].livenessProbe: periodSecnds is not a field of Probe in the Kubernetes API"],
  ["a field the pod does not have", after(podSpec, "      restartPolcy: Always\n"),
    "spec.template.spec: restartPolcy is not a field of PodSpec in the Kubernetes API"],
];

// Files that hold no document, each refused alone (a run with nothing
// else in it must not pass).
const empties = [
  ["an empty file", ""],
  ["only a comment", "# the manifest\n"],
  ["only document markers", "---\n---\n"],
];

// [what, [text in the manifest, its replacement]]: copies that must pass.
const accepted = [
  ["the liveness probe's maximum age at token-ready's limit", withMaxAge(String(maxAgeLimit))],
  ["the liveness probe's maximum age of 300 s", withMaxAge("300")],
  ["the liveness probe's maximum age with leading zeros", withMaxAge("0038880")],
];

const text = readFileSync(manifest, "utf8");
const dir = mkdtempSync(join(tmpdir(), "k8s-check-test-"));
let failed = 0;
const fail = (message) => {
  console.error(`FAIL: ${message}`);
  failed++;
};
try {
  const files = [join(dir, "intact.yaml")];
  writeFileSync(files[0], text);
  const copy = (what, [from, to], name) => {
    const count = text.split(from).length - 1;
    if (count !== 1) fail(`${what}: the manifest holds ${JSON.stringify(from)} ${count} times, not once`);
    const file = join(dir, `${name}.yaml`);
    writeFileSync(file, text.replace(from, to));
    return file;
  };
  rows.forEach(([what, change], i) => files.push(copy(what, change, `row${i}`)));
  const acceptedFiles = accepted.map(([what, change], i) => copy(what, change, `accepted${i}`));
  const run = spawnSync(process.execPath, [join(here, "check.mjs"), ...files, ...acceptedFiles], {
    encoding: "utf8",
  });
  const printed = run.stderr.split("\n");
  // Every refusal is the check's own sentence, never the compiler's.
  for (const line of printed.filter((l) => /\bTS[0-9]{4}\b|error TS/.test(l))) {
    fail(`the check shows the compiler's words: ${line}`);
  }
  const linesOf = (file) => printed.filter((line) => line.startsWith(`k8s-check: ${file}#`));
  if (run.status !== 1) fail(`the check exited with status ${run.status}, not 1:\n${run.stderr}`);
  for (const line of linesOf(files[0])) fail(`the manifest itself is refused: ${line}`);
  accepted.forEach(([what], i) => {
    for (const line of linesOf(acceptedFiles[i])) fail(`${what}: refused: ${line}`);
  });
  rows.forEach(([what, , expected], i) => {
    const lines = linesOf(files[i + 1]);
    if (!lines.some((line) => line.includes(expected))) {
      fail(`${what}: no refusal with "${expected}"; the check printed:\n  ${lines.join("\n  ") || "nothing"}`);
    }
  });
  empties.forEach(([what, content], i) => {
    const file = join(dir, `empty${i}.yaml`);
    writeFileSync(file, content);
    const alone = spawnSync(process.execPath, [join(here, "check.mjs"), file], { encoding: "utf8" });
    if (alone.status !== 1) fail(`${what}: the check exited with status ${alone.status}, not 1`);
    if (!alone.stderr.includes(`k8s-check: ${file}: holds no Kubernetes document`)) {
      fail(`${what}: no refusal with "holds no Kubernetes document"; the check printed:\n  ${alone.stderr}`);
    }
  });
} finally {
  rmSync(dir, { recursive: true, force: true });
}
if (failed > 0) process.exit(1);
console.log(
  `check_test: the manifest and ${accepted.length} allowed copies pass, ` +
    `and each of ${rows.length} broken copies and ${empties.length} files without a document is refused`,
);
