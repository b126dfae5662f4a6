"""The "restricted" Pod Security Standard (its baseline controls included),
as a namespace labelled pod-security.kubernetes.io/enforce: restricted
(version latest) applies it to a pod: restricted_problems returns one
message per control that the pod breaks, none when it would be admitted.
The controls: baseline's host process, host namespaces, privileged
containers, host paths and ports, probes and hooks aimed at other hosts,
AppArmor, SELinux, /proc mount, seccomp and sysctls; restricted's volume
types, privilege escalation, non-root, non-root user, seccomp required
and capabilities (drop ALL, add NET_BIND_SERVICE at most). The profile's
exemptions for Windows pods are not modelled: a pod is held to the Linux
rules."""

from pods import container_name, containers_of

ALLOWED_VOLUME_TYPES = [
    "configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim", "projected", "secret",
]
SAFE_SYSCTLS = [
    "kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range", "net.ipv4.ip_unprivileged_port_start",
    "net.ipv4.tcp_syncookies", "net.ipv4.ping_group_range", "net.ipv4.ip_local_reserved_ports",
    "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_keepalive_intvl",
    "net.ipv4.tcp_keepalive_probes",
]
ALLOWED_SELINUX_TYPES = ["", "container_t", "container_init_t", "container_kvm_t", "container_engine_t"]
ALLOWED_SECCOMP = ["RuntimeDefault", "Localhost"]
APPARMOR_ANNOTATION = "container.apparmor.security.beta.kubernetes.io/"


def context_problems(context, say):
    """The controls that a pod's and a container's securityContext share."""
    if context.get("windowsOptions", {}).get("hostProcess") is True:
        say("windowsOptions.hostProcess must not be true")
    if context.get("runAsUser") == 0:
        say("runAsUser must not be 0 (root)")
    selinux = context.get("seLinuxOptions", {})
    if "type" in selinux and selinux["type"] not in ALLOWED_SELINUX_TYPES:
        allowed = ", ".join(t for t in ALLOWED_SELINUX_TYPES if t)
        say(f"seLinuxOptions.type {selinux['type']} is not one of {allowed}")
    if selinux.get("user"):
        say("seLinuxOptions.user must not be set")
    if selinux.get("role"):
        say("seLinuxOptions.role must not be set")
    apparmor = context.get("appArmorProfile", {}).get("type")
    if apparmor is not None and apparmor not in ("RuntimeDefault", "Localhost"):
        say(f"appArmorProfile.type {apparmor} is neither RuntimeDefault nor Localhost")
    seccomp = context.get("seccompProfile", {}).get("type")
    if seccomp is not None and seccomp not in ALLOWED_SECCOMP:
        say(f"seccompProfile.type {seccomp} is neither RuntimeDefault nor Localhost")


def restricted_problems(pod_spec, metadata):
    problems = []
    pod = pod_spec.get("securityContext", {})

    def say_pod(message):
        problems.append(f"restricted profile: {message}")

    for host in ("hostNetwork", "hostPID", "hostIPC"):
        if pod_spec.get(host) is True:
            say_pod(f"{host} must not be true")
    for volume in pod_spec.get("volumes", []):
        kind = next((key for key in volume if key != "name"), None)
        if kind is not None and kind not in ALLOWED_VOLUME_TYPES:
            allowed = ", ".join(ALLOWED_VOLUME_TYPES)
            say_pod(f"volume {volume['name']} is of type {kind}; allowed are {allowed}")
    context_problems(pod, lambda message: say_pod(f"securityContext.{message}"))
    if pod.get("runAsNonRoot") is False:
        say_pod("securityContext.runAsNonRoot must not be false")
    for sysctl in pod.get("sysctls", []):
        if sysctl["name"] not in SAFE_SYSCTLS:
            say_pod(f"sysctl {sysctl['name']} is not in the safe set")
    for key, value in metadata.get("annotations", {}).items():
        if key.startswith(APPARMOR_ANNOTATION) and value != "runtime/default" and not value.startswith("localhost/"):
            say_pod(f"annotation {key}: {value} is neither runtime/default nor localhost/...")

    for entry in containers_of(pod_spec):
        container = entry[1]
        context = container.get("securityContext", {})

        def say(message, entry=entry):
            problems.append(f"{container_name(entry)}: restricted profile: {message}")

        context_problems(context, lambda message: say(f"securityContext.{message}"))
        if context.get("privileged") is True:
            say("securityContext.privileged must not be true")
        if context.get("allowPrivilegeEscalation") is not False:
            say("securityContext.allowPrivilegeEscalation must be false")
        if context.get("runAsNonRoot") is False or (
            context.get("runAsNonRoot") is not True and pod.get("runAsNonRoot") is not True
        ):
            say("securityContext.runAsNonRoot must be true (here or in the pod's securityContext)")
        if (
            context.get("seccompProfile", {}).get("type") is None
            and pod.get("seccompProfile", {}).get("type") is None
        ):
            say("securityContext.seccompProfile.type must be RuntimeDefault or Localhost (here or in the pod's)")
        capabilities = context.get("capabilities", {})
        if "ALL" not in capabilities.get("drop", []):
            say("securityContext.capabilities.drop must hold ALL")
        for added in capabilities.get("add", []):
            if added != "NET_BIND_SERVICE":
                say(f"securityContext.capabilities.add may hold only NET_BIND_SERVICE, not {added}")
        if context.get("procMount", "Default") != "Default":
            say(f"securityContext.procMount {context['procMount']} is not Default")
        for port in container.get("ports", []):
            if port.get("hostPort"):
                say(f"hostPort {port['hostPort']} must not be set")
        handlers = {
            "livenessProbe": container.get("livenessProbe"),
            "readinessProbe": container.get("readinessProbe"),
            "startupProbe": container.get("startupProbe"),
            "lifecycle.postStart": container.get("lifecycle", {}).get("postStart"),
            "lifecycle.preStop": container.get("lifecycle", {}).get("preStop"),
        }
        for name, handler in handlers.items():
            for action in ("httpGet", "tcpSocket"):
                if (handler or {}).get(action, {}).get("host"):
                    say(f"{name}.{action}.host must not be set")
    return problems
