// Where a document's pods are: a Pod's own pod fields, or the pod template
// of a workload, with the metadata that goes with it (the annotations
// AppArmor reads), and the containers of those pod fields. The paths below
// are the Kubernetes API's field names.

// kind -> the path of its pod template (empty for a Pod, whose own fields
// describe the pod).
const templates = {
  Pod: [],
  PodTemplate: ["template"],
  Deployment: ["spec", "template"],
  ReplicaSet: ["spec", "template"],
  ReplicationController: ["spec", "template"],
  StatefulSet: ["spec", "template"],
  DaemonSet: ["spec", "template"],
  Job: ["spec", "template"],
  CronJob: ["spec", "jobTemplate", "spec", "template"],
};

// The kinds whose pods are restarted for ever: their pods' restartPolicy
// can only be Always. A Job's pods must end: OnFailure or Never.
export const restartPolicies = {
  Deployment: ["Always"],
  ReplicaSet: ["Always"],
  ReplicationController: ["Always"],
  StatefulSet: ["Always"],
  DaemonSet: ["Always"],
  Job: ["OnFailure", "Never"],
  CronJob: ["OnFailure", "Never"],
};

// Returns { where, podSpec, metadata } for the pod that the document holds,
// or null when it holds none (a Secret, a Service...).
export function podOf(data) {
  const path = templates[data.kind];
  if (path === undefined) return null;
  let template = data;
  for (const key of path) template = template?.[key];
  if (template?.spec === undefined) return null;
  const where = data.kind === "Pod" ? "spec" : [...path, "spec"].join(".");
  return { where, podSpec: template.spec, metadata: template.metadata ?? {} };
}

// Every container of a pod's fields, with the list it is in.
export function containersOf(podSpec) {
  const all = [];
  for (const list of ["initContainers", "containers", "ephemeralContainers"]) {
    for (const container of podSpec[list] ?? []) all.push({ list, container });
  }
  return all;
}

// "initContainers tokenkeeper": how messages name a container.
export function containerName({ list, container }) {
  return `${list} ${container.name}`;
}
