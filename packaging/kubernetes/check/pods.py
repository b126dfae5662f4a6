"""Where a document's pods are: a Pod's own pod fields, or the pod template
of a workload, with the metadata that goes with it (the annotations
AppArmor reads), and the containers of those pod fields. The paths below
are the Kubernetes API's field names."""

# kind -> the path of its pod template (empty for a Pod, whose own fields
# describe the pod).
TEMPLATES = {
    "Pod": [],
    "PodTemplate": ["template"],
    "Deployment": ["spec", "template"],
    "ReplicaSet": ["spec", "template"],
    "ReplicationController": ["spec", "template"],
    "StatefulSet": ["spec", "template"],
    "DaemonSet": ["spec", "template"],
    "Job": ["spec", "template"],
    "CronJob": ["spec", "jobTemplate", "spec", "template"],
}

# The kinds whose pods are restarted for ever: their pods' restartPolicy
# can only be Always. A Job's pods must end: OnFailure or Never.
RESTART_POLICIES = {
    "Deployment": ["Always"],
    "ReplicaSet": ["Always"],
    "ReplicationController": ["Always"],
    "StatefulSet": ["Always"],
    "DaemonSet": ["Always"],
    "Job": ["OnFailure", "Never"],
    "CronJob": ["OnFailure", "Never"],
}


def pod_of(data):
    """(where, pod_spec, metadata) for the pod that the document holds, or
    None when it holds none (a Secret, a Service...)."""
    path = TEMPLATES.get(data.get("kind"))
    if path is None:
        return None
    template = data
    for key in path:
        template = template.get(key) if isinstance(template, dict) else None
    if not isinstance(template, dict) or "spec" not in template:
        return None
    where = "spec" if data["kind"] == "Pod" else ".".join([*path, "spec"])
    return where, template["spec"], template.get("metadata", {})


def containers_of(pod_spec):
    """Every container of a pod's fields, as (list, container)."""
    return [
        (name, container)
        for name in ("initContainers", "containers", "ephemeralContainers")
        for container in pod_spec.get(name, [])
    ]


def container_name(entry):
    """"initContainers tokenkeeper": how messages name a container."""
    name, container = entry
    return f"{name} {container['name']}"
