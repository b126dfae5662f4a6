#!/usr/bin/python3
"""The check refuses broken copies of the manifest: each row of the table
replaces one piece of the manifest's text (which must occur in it exactly
once, so that a row cannot silently stop applying) and names a fragment of
the refusal that the check must print for that copy. The manifest itself
must pass, and so must the copies of a second table, which change it
within what is allowed. All copies go to one run of the check, which names
the file on each line it prints.

Usage: check_test.py MANIFEST.yaml"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check.py")

# Pieces of the manifest that the rows replace or add to.
POD_SPEC = "      automountServiceAccountToken: false\n"
POD_CONTEXT = "      securityContext:\n        runAsNonRoot: true\n"
POD_SECCOMP = "        seccompProfile: { type: RuntimeDefault }\n"
SIDECAR_CONTEXT = "            runAsGroup: 65532\n"
SIDECAR_CAPABILITIES = (
    "            allowPrivilegeEscalation: false\n            capabilities: { drop: [ALL] }\n      containers:\n"
)
OUT = "{ name: OUT, value: /run/token/token }"
VENDOR_IMAGE = "          image: vendor/app:1.4\n"
VENDOR_MOUNT = "            - { name: token, mountPath: /run/token, readOnly: true }\n"
VENDOR_CONTEXT = (
    "          securityContext:\n            allowPrivilegeEscalation: false\n            capabilities: { drop: [ALL] }\n"
)
POD_LABELS = "      labels: { app.kubernetes.io/name: vendor-app }\n    spec:\n"
APPARMOR = "container.apparmor.security.beta.kubernetes.io/"
MAX_AGE = '/run/token/token, "38880"]'
# token-ready's limit on the liveness probe's maximum age: ten years.
MAX_AGE_LIMIT = 10 * 366 * 24 * 3600


def after(anchor, added):
    return [anchor, anchor + added]


def with_max_age(seconds):
    return [MAX_AGE, MAX_AGE.replace('"38880"', json.dumps(seconds))]


# [what, [text in the manifest, its replacement], a fragment of the refusal]
ROWS = [
    # Enumerations and what the API server takes.
    ["init container restartPolicy Alway", ["restartPolicy: Always\n", "restartPolicy: Alway\n"],
     "initContainers tokenkeeper: restartPolicy Alway: an init container takes only Always"],
    ["pod restartPolicy Alway", after(POD_SPEC, "      restartPolicy: Alway\n"),
     "spec/restartPolicy must be equal to one of the allowed values"],
    ["Deployment pod restartPolicy Never", after(POD_SPEC, "      restartPolicy: Never\n"),
     "restartPolicy Never: a Deployment's pods take only Always"],
    ["restartPolicy on an application container", after(VENDOR_IMAGE, "          restartPolicy: Always\n"),
     "containers vendor: restartPolicy may be set on init containers only"],
    ["imagePullPolicy IfNotPresnt", ["IfNotPresent", "IfNotPresnt"],
     "imagePullPolicy must be equal to one of the allowed values"],
    ["terminationMessagePolicy FallbackToLogs", ["OnError\n", "\n"],
     "terminationMessagePolicy must be equal to one of the allowed values"],
    ["seccomp type Runtimedefault", ["type: RuntimeDefault", "type: Runtimedefault"],
     "seccompProfile/type must be equal to one of the allowed values"],
    # File modes.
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
    # The token file and the shared volume.
    ["OUT beside the mount", [OUT, OUT.replace("/run/token/token", "/run/tokens/token")],
     "initContainers tokenkeeper: OUT /run/tokens/token is in no volume mount of the container"],
    ["the sidecar's mountPath differs from OUT's directory",
     ["- { name: token, mountPath: /run/token }", "- { name: token, mountPath: /run/tok }"],
     "OUT /run/token/token is in no volume mount of the container"],
    ["OUT below the emptyDir", [OUT, OUT.replace("/run/token/token", "/run/token/new/token")],
     "its directory /run/token/new does not exist in the emptyDir mounted at /run/token"],
    ["OUT relative", [OUT, OUT.replace("/run/token/token", "token")], "OUT token is not an absolute path"],
    ["OUT in the key's read-only mount", [OUT, OUT.replace("/run/token/token", "/etc/tokenkeeper/token")],
     "OUT /etc/tokenkeeper/token is in the read-only mount /etc/tokenkeeper"],
    ["the reader mounts the token read-write", [VENDOR_MOUNT, VENDOR_MOUNT.replace(", readOnly: true", "")],
     "containers vendor mounts volume token read-write"],
    ["the reader mounts the token file by subPath",
     [VENDOR_MOUNT, VENDOR_MOUNT.replace("/run/token,", "/run/token/token, subPath: token,")],
     "containers vendor mounts volume token with a subPath"],
    ["no reader mounts the token", [VENDOR_MOUNT, VENDOR_MOUNT.replace("name: token", "name: machine-key")],
     "OUT /run/token/token is on volume token, which no other container mounts"],
    ["the startup probe looks elsewhere",
     ["[/usr/bin/token-ready, /run/token/token]", "[/usr/bin/token-ready, /run/token/tokn]"],
     "startupProbe runs token-ready on /run/token/tokn, not on OUT /run/token/token"],
    ["the liveness probe has no bound", [', /run/token/token, "38880"]', ", /run/token/token]"],
     "livenessProbe runs token-ready without a maximum age"],
    *[[f"the liveness probe's maximum age {json.dumps(seconds)}", with_max_age(seconds),
       f"livenessProbe runs token-ready with the maximum age {json.dumps(seconds)}, not a whole number"]
      for seconds in ["3888O", "0", str(MAX_AGE_LIMIT + 1), "99999999999999999999", "+38880", " 38880",
                      "38880 ", "3.888e4", ""]],
    *[[f"the liveness probe's maximum age {json.dumps(seconds)}, under 300 s", with_max_age(seconds),
       f"livenessProbe runs token-ready with the maximum age {json.dumps(seconds)}, under 300 s"]
      for seconds in ["60", "299", "0299", "1"]],
    ["the liveness probe with a word too many", [MAX_AGE, '/run/token/token, "38880", "60"]'],
     "livenessProbe runs token-ready with 3 arguments; it takes FILE [MAX_AGE_SECONDS]"],
    ["the startup probe with a maximum age token-ready refuses",
     ["[/usr/bin/token-ready, /run/token/token] }", '[/usr/bin/token-ready, /run/token/token, "0"] }'],
     'startupProbe runs token-ready with the maximum age "0", not a whole number'],
    ["no liveness probe", ["          livenessProbe:\n", "          readinessProbe:\n"],
     "initContainers tokenkeeper: no livenessProbe runs token-ready"],
    ["no startup probe", ["          startupProbe:\n", "          readinessProbe:\n"],
     "initContainers tokenkeeper: no startupProbe runs token-ready"],
    ["the termination message from the file alone", ["FallbackToLogsOnError", "File"],
     "initContainers tokenkeeper: terminationMessagePolicy is not FallbackToLogsOnError"],
    # The restricted profile.
    ["the reader without a securityContext", [VENDOR_CONTEXT, ""],
     "containers vendor: restricted profile: securityContext.allowPrivilegeEscalation must be false"],
    ["the reader keeps its capabilities", [VENDOR_CONTEXT, ""],
     "containers vendor: restricted profile: securityContext.capabilities.drop must hold ALL"],
    ["allowPrivilegeEscalation true", [VENDOR_CONTEXT, VENDOR_CONTEXT.replace("false", "true")],
     "containers vendor: restricted profile: securityContext.allowPrivilegeEscalation must be false"],
    ["drop NET_RAW instead of ALL", [SIDECAR_CAPABILITIES, SIDECAR_CAPABILITIES.replace("[ALL]", "[NET_RAW]")],
     "initContainers tokenkeeper: restricted profile: securityContext.capabilities.drop must hold ALL"],
    ["add NET_ADMIN", [SIDECAR_CAPABILITIES, SIDECAR_CAPABILITIES.replace("{ drop", "{ add: [NET_ADMIN], drop")],
     "capabilities.add may hold only NET_BIND_SERVICE, not NET_ADMIN"],
    ["a container's runAsNonRoot false", ["            runAsNonRoot: true\n", "            runAsNonRoot: false\n"],
     "initContainers tokenkeeper: restricted profile: securityContext.runAsNonRoot must be true"],
    ["no runAsNonRoot for the reader", [POD_CONTEXT, "      securityContext:\n"],
     "containers vendor: restricted profile: securityContext.runAsNonRoot must be true"],
    ["the pod's runAsNonRoot false", [POD_CONTEXT, POD_CONTEXT.replace("true", "false")],
     "restricted profile: securityContext.runAsNonRoot must not be false"],
    ["runAsUser 0", ["runAsUser: 65532", "runAsUser: 0"],
     "initContainers tokenkeeper: restricted profile: securityContext.runAsUser must not be 0"],
    ["pod runAsUser 0", after(POD_CONTEXT, "        runAsUser: 0\n"),
     "restricted profile: securityContext.runAsUser must not be 0"],
    ["seccomp Unconfined", [POD_SECCOMP, "        seccompProfile: { type: Unconfined }\n"],
     "restricted profile: securityContext.seccompProfile.type Unconfined is neither RuntimeDefault nor Localhost"],
    ["no seccomp profile", [POD_SECCOMP, ""],
     "containers vendor: restricted profile: securityContext.seccompProfile.type must be RuntimeDefault or Localhost"],
    ["privileged", after(SIDECAR_CONTEXT, "            privileged: true\n"),
     "restricted profile: securityContext.privileged must not be true"],
    ["hostNetwork", after(POD_SPEC, "      hostNetwork: true\n"), "restricted profile: hostNetwork must not be true"],
    ["hostPID", after(POD_SPEC, "      hostPID: true\n"), "restricted profile: hostPID must not be true"],
    ["hostIPC", after(POD_SPEC, "      hostIPC: true\n"), "restricted profile: hostIPC must not be true"],
    ["a hostPath volume", ["emptyDir: { medium: Memory, sizeLimit: 1Mi }", "hostPath: { path: /run/token }"],
     "restricted profile: volume token is of type hostPath"],
    ["an nfs volume", ["emptyDir: { medium: Memory, sizeLimit: 1Mi }", "nfs: { server: nfs.example.com, path: /token }"],
     "restricted profile: volume token is of type nfs"],
    ["a hostPort", after(VENDOR_IMAGE, "          ports: [{ containerPort: 8080, hostPort: 8080 }]\n"),
     "containers vendor: restricted profile: hostPort 8080 must not be set"],
    ["a probe of another host",
     after(VENDOR_IMAGE, "          livenessProbe: { tcpSocket: { host: 10.0.0.1, port: 22 } }\n"),
     "containers vendor: restricted profile: livenessProbe.tcpSocket.host must not be set"],
    ["procMount Unmasked", after(SIDECAR_CONTEXT, "            procMount: Unmasked\n"),
     "restricted profile: securityContext.procMount Unmasked is not Default"],
    ["an unsafe sysctl", after(POD_CONTEXT, '        sysctls: [{ name: kernel.msgmax, value: "65536" }]\n'),
     "restricted profile: sysctl kernel.msgmax is not in the safe set"],
    ["SELinux type spc_t", after(SIDECAR_CONTEXT, "            seLinuxOptions: { type: spc_t }\n"),
     "restricted profile: securityContext.seLinuxOptions.type spc_t"],
    ["SELinux user", after(POD_CONTEXT, "        seLinuxOptions: { user: system_u }\n"),
     "restricted profile: securityContext.seLinuxOptions.user must not be set"],
    ["AppArmor Unconfined", after(SIDECAR_CONTEXT, "            appArmorProfile: { type: Unconfined }\n"),
     "restricted profile: securityContext.appArmorProfile.type Unconfined"],
    ["AppArmor annotation unconfined",
     [POD_LABELS, POD_LABELS.replace("\n", f"\n      annotations: {{ {APPARMOR}vendor: unconfined }}\n", 1)],
     f"annotation {APPARMOR}vendor: unconfined is neither runtime/default nor localhost/"],
    ["a Windows host process", after(SIDECAR_CONTEXT, "            windowsOptions: { hostProcess: true }\n"),
     "restricted profile: securityContext.windowsOptions.hostProcess must not be true"],
    # Fields the API does not have: the check's own sentence, naming where.
    ["a misspelt container field", ["imagePullPolicy: IfNotPresent", "imagePullPolcy: IfNotPresent"],
     "spec.template.spec.initContainers[0]: imagePullPolcy is not a field of Container in the Kubernetes API"],
    ["a misspelt probe field", ["periodSeconds: 60", "periodSecnds: 60"],
     "spec.template.spec.initContainers[0].livenessProbe: periodSecnds is not a field of Probe in the Kubernetes API"],
    ["a field the pod does not have", after(POD_SPEC, "      restartPolcy: Always\n"),
     "spec.template.spec: restartPolcy is not a field of PodSpec in the Kubernetes API"],
]

# Files that hold no document, each refused alone (a run with nothing else
# in it must not pass).
EMPTIES = [
    ["an empty file", ""],
    ["only a comment", "# the manifest\n"],
    ["only document markers", "---\n---\n"],
]

# [what, [text in the manifest, its replacement]]: copies that must pass.
ACCEPTED = [
    ["the liveness probe's maximum age at token-ready's limit", with_max_age(str(MAX_AGE_LIMIT))],
    ["the liveness probe's maximum age of 300 s", with_max_age("300")],
    ["the liveness probe's maximum age with leading zeros", with_max_age("0038880")],
]


def main(manifest, check):
    with open(manifest, encoding="utf-8") as f:
        text = f.read()
    failed = []

    def fail(message):
        print(f"FAIL: {message}", file=sys.stderr)
        failed.append(message)

    with tempfile.TemporaryDirectory(prefix="k8s-check-test-") as scratch:

        def write(name, content):
            path = os.path.join(scratch, f"{name}.yaml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            return path

        def copy(what, change, name):
            old, new = change
            if text.count(old) != 1:
                fail(f"{what}: the manifest holds {json.dumps(old)} {text.count(old)} times, not once")
            return write(name, text.replace(old, new, 1))

        intact = write("intact", text)
        rows = [copy(what, change, f"row{i}") for i, (what, change, _) in enumerate(ROWS)]
        accepted = [copy(what, change, f"accepted{i}") for i, (what, change) in enumerate(ACCEPTED)]
        run = subprocess.run([*check, intact, *rows, *accepted], capture_output=True, text=True, check=False)
        printed = run.stderr.split("\n")

        def lines_of(file):
            return [line for line in printed if line.startswith(f"k8s-check: {file}#")]

        if run.returncode != 1:
            fail(f"the check exited with status {run.returncode}, not 1:\n{run.stderr}")
        for line in lines_of(intact):
            fail(f"the manifest itself is refused: {line}")
        for (what, _), file in zip(ACCEPTED, accepted):
            for line in lines_of(file):
                fail(f"{what}: refused: {line}")
        for (what, _, expected), file in zip(ROWS, rows):
            lines = lines_of(file)
            if not any(expected in line for line in lines):
                shown = "\n  ".join(lines) or "nothing"
                fail(f'{what}: no refusal with "{expected}"; the check printed:\n  {shown}')
        for i, (what, content) in enumerate(EMPTIES):
            file = write(f"empty{i}", content)
            alone = subprocess.run([*check, file], capture_output=True, text=True, check=False)
            if alone.returncode != 1:
                fail(f"{what}: the check exited with status {alone.returncode}, not 1")
            if f"k8s-check: {file}: holds no Kubernetes document" not in alone.stderr:
                fail(f'{what}: no refusal with "holds no Kubernetes document"; the check printed:\n  {alone.stderr}')
    if failed:
        return 1
    print(
        f"check_test: the manifest and {len(ACCEPTED)} allowed copies pass, and each of {len(ROWS)} broken "
        f"copies and {len(EMPTIES)} files without a document is refused"
    )
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: check_test.py MANIFEST.yaml", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], [CHECK]))
