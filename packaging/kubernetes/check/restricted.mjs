// The "restricted" Pod Security Standard (its baseline controls included),
// as a namespace labelled pod-security.kubernetes.io/enforce: restricted
// (version latest) applies it to a pod: restrictedProblems returns one
// message per control that the pod breaks, none when it would be admitted.
// The controls: baseline's host process, host namespaces, privileged
// containers, host paths and ports, probes and hooks aimed at other hosts,
// AppArmor, SELinux, /proc mount, seccomp and sysctls; restricted's volume
// types, privilege escalation, non-root, non-root user, seccomp required
// and capabilities (drop ALL, add NET_BIND_SERVICE at most). The profile's
// exemptions for Windows pods are not modelled: a pod is held to the Linux
// rules.
import { containerName, containersOf } from "./pods.mjs";

const allowedVolumeTypes = [
  "configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim", "projected",
  "secret",
];
const safeSysctls = [
  "kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range", "net.ipv4.ip_unprivileged_port_start",
  "net.ipv4.tcp_syncookies", "net.ipv4.ping_group_range", "net.ipv4.ip_local_reserved_ports",
  "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_keepalive_intvl",
  "net.ipv4.tcp_keepalive_probes",
];
const allowedSELinuxTypes = ["", "container_t", "container_init_t", "container_kvm_t", "container_engine_t"];
const allowedSeccomp = ["RuntimeDefault", "Localhost"];
const appArmorAnnotation = "container.apparmor.security.beta.kubernetes.io/";

// The controls that a pod's and a container's securityContext share.
function contextProblems(context, say) {
  if (context.windowsOptions?.hostProcess === true) say("windowsOptions.hostProcess must not be true");
  if (context.runAsUser === 0) say("runAsUser must not be 0 (root)");
  const se = context.seLinuxOptions ?? {};
  if (se.type !== undefined && !allowedSELinuxTypes.includes(se.type)) {
    say(`seLinuxOptions.type ${se.type} is not one of ${allowedSELinuxTypes.filter((t) => t).join(", ")}`);
  }
  if (se.user) say("seLinuxOptions.user must not be set");
  if (se.role) say("seLinuxOptions.role must not be set");
  const appArmor = context.appArmorProfile?.type;
  if (appArmor !== undefined && appArmor !== "RuntimeDefault" && appArmor !== "Localhost") {
    say(`appArmorProfile.type ${appArmor} is neither RuntimeDefault nor Localhost`);
  }
  const seccomp = context.seccompProfile?.type;
  if (seccomp !== undefined && !allowedSeccomp.includes(seccomp)) {
    say(`seccompProfile.type ${seccomp} is neither RuntimeDefault nor Localhost`);
  }
}

export function restrictedProblems(podSpec, metadata) {
  const problems = [];
  const pod = podSpec.securityContext ?? {};
  const sayPod = (message) => problems.push(`restricted profile: ${message}`);

  for (const host of ["hostNetwork", "hostPID", "hostIPC"]) {
    if (podSpec[host] === true) sayPod(`${host} must not be true`);
  }
  for (const volume of podSpec.volumes ?? []) {
    const type = Object.keys(volume).find((key) => key !== "name");
    if (type !== undefined && !allowedVolumeTypes.includes(type)) {
      sayPod(`volume ${volume.name} is of type ${type}; allowed are ${allowedVolumeTypes.join(", ")}`);
    }
  }
  contextProblems(pod, (message) => sayPod(`securityContext.${message}`));
  if (pod.runAsNonRoot === false) sayPod("securityContext.runAsNonRoot must not be false");
  for (const sysctl of pod.sysctls ?? []) {
    if (!safeSysctls.includes(sysctl.name)) sayPod(`sysctl ${sysctl.name} is not in the safe set`);
  }
  for (const [key, value] of Object.entries(metadata.annotations ?? {})) {
    if (key.startsWith(appArmorAnnotation) && value !== "runtime/default" && !value.startsWith("localhost/")) {
      sayPod(`annotation ${key}: ${value} is neither runtime/default nor localhost/...`);
    }
  }

  for (const entry of containersOf(podSpec)) {
    const { container } = entry;
    const context = container.securityContext ?? {};
    const say = (message) => problems.push(`${containerName(entry)}: restricted profile: ${message}`);
    contextProblems(context, (message) => say(`securityContext.${message}`));
    if (context.privileged === true) say("securityContext.privileged must not be true");
    if (context.allowPrivilegeEscalation !== false) {
      say("securityContext.allowPrivilegeEscalation must be false");
    }
    if (context.runAsNonRoot === false || (context.runAsNonRoot !== true && pod.runAsNonRoot !== true)) {
      say("securityContext.runAsNonRoot must be true (here or in the pod's securityContext)");
    }
    if (context.seccompProfile?.type === undefined && pod.seccompProfile?.type === undefined) {
      say("securityContext.seccompProfile.type must be RuntimeDefault or Localhost (here or in the pod's)");
    }
    const capabilities = context.capabilities ?? {};
    if (!(capabilities.drop ?? []).includes("ALL")) say("securityContext.capabilities.drop must hold ALL");
    for (const added of capabilities.add ?? []) {
      if (added !== "NET_BIND_SERVICE") {
        say(`securityContext.capabilities.add may hold only NET_BIND_SERVICE, not ${added}`);
      }
    }
    if (context.procMount !== undefined && context.procMount !== "Default") {
      say(`securityContext.procMount ${context.procMount} is not Default`);
    }
    for (const port of container.ports ?? []) {
      if (port.hostPort) say(`hostPort ${port.hostPort} must not be set`);
    }
    const handlers = {
      livenessProbe: container.livenessProbe,
      readinessProbe: container.readinessProbe,
      startupProbe: container.startupProbe,
      "lifecycle.postStart": container.lifecycle?.postStart,
      "lifecycle.preStop": container.lifecycle?.preStop,
    };
    for (const [name, handler] of Object.entries(handlers)) {
      for (const action of ["httpGet", "tcpSocket"]) {
        if (handler?.[action]?.host) say(`${name}.${action}.host must not be set`);
      }
    }
  }
  return problems;
}
