#!/usr/bin/env python3
"""Checks the deployment examples in FOLDER (compose.yaml, kubernetes/*.yaml) for what a user who
copies them relies on: the images of this version, the receiver non-root on a read-only root with
its store in a volume and probes on /healthz at the port it listens on, the agent on the host's
network with every setting it names defined. Prints each fault and exits 1 on any.
    check_deploy_examples.py FOLDER VERSION"""
import pathlib
import re
import sys

import yaml

STORE = "/var/lib/nimbrel-receiver"
faults = []


def expect(condition, text):
    if not condition:
        faults.append(text)


def check_locked_down(name, container, pod):
    context = container.get("securityContext", {})
    expect(context.get("readOnlyRootFilesystem") is True, f"{name}: root not read-only")
    expect(context.get("allowPrivilegeEscalation") is False, f"{name}: may escalate privileges")
    expect(context.get("capabilities", {}).get("drop") == ["ALL"], f"{name}: keeps capabilities")
    pod_context = pod.get("securityContext", {})
    expect(pod_context.get("runAsNonRoot") is True and pod_context.get("runAsUser", 0) != 0,
           f"{name}: may run as root")


def check_receiver(documents, version):
    workloads = [d for d in documents if d["kind"] in ("StatefulSet", "Deployment")]
    expect(len(workloads) == 1, "kubernetes: not one receiver workload")
    if not workloads:
        return
    workload = workloads[0]
    pod = workload["spec"]["template"]["spec"]
    container = pod["containers"][0]
    expect(container["image"] == f"nimbrel-receiver:{version}", "receiver: image of another version")
    check_locked_down("receiver", container, pod)
    ports = {p["name"]: p["containerPort"] for p in container.get("ports", [])}
    listen = container["args"][container["args"].index("-listen") + 1]
    expect(int(listen.rsplit(":", 1)[1]) in ports.values(), "receiver: listens on no declared port")
    for probe in ("startupProbe", "livenessProbe", "readinessProbe"):
        get = container.get(probe, {}).get("httpGet", {})
        expect(get.get("path") == "/healthz" and get.get("port") in ports,
               f"receiver: {probe} is not /healthz on its port")
    mounts = {m["mountPath"]: m["name"] for m in container.get("volumeMounts", [])}
    claims = [c["metadata"]["name"] for c in workload["spec"].get("volumeClaimTemplates", [])]
    volumes = [v["name"] for v in pod.get("volumes", [])]
    expect(mounts.get(STORE) in claims + volumes, "receiver: the store is not in a volume")
    services = [d for d in documents if d["kind"] == "Service"]
    expect(any(p["targetPort"] in ports for s in services for p in s["spec"]["ports"]),
           "receiver: no Service reaches its port")


def check_agent(documents, version):
    daemons = [d for d in documents if d["kind"] == "DaemonSet"]
    expect(len(daemons) == 1, "kubernetes: not one agent DaemonSet")
    if not daemons:
        return
    pod = daemons[0]["spec"]["template"]["spec"]
    container = pod["containers"][0]
    expect(container["image"] == f"nimbrel:{version}", "agent: image of another version")
    check_locked_down("agent", container, pod)
    expect(pod.get("hostNetwork") is True, "agent: not on the node's network")
    expect(pod.get("dnsPolicy") == "ClusterFirstWithHostNet", "agent: cluster names do not resolve")
    maps = {d["metadata"]["name"]: d.get("data", {}) for d in documents if d["kind"] == "ConfigMap"}
    env = {e["name"]: e for e in container.get("env", [])}
    for used in re.findall(r"\$\((\w+)\)", " ".join(container["args"])):
        reference = env.get(used, {}).get("valueFrom", {}).get("configMapKeyRef")
        expect(reference is not None and reference["key"] in maps.get(reference["name"], {}),
               f"agent: {used} comes from no ConfigMap key")
    secrets = {v["name"] for v in pod.get("volumes", []) if "secret" in v}
    mounted = [m["mountPath"] for m in container.get("volumeMounts", []) if m["name"] in secrets]
    for variable in ("NIMBREL_CLIENT_CERT", "NIMBREL_CLIENT_KEY"):
        path = env.get(variable, {}).get("value", "")
        expect(any(path.startswith(m + "/") for m in mounted), f"agent: {variable} not in a Secret")


def check_compose(compose, version):
    receiver = compose["services"]["receiver"]
    agent = compose["services"]["agent"]
    expect(receiver["image"] == f"nimbrel-receiver:{version}", "compose: receiver of another version")
    expect(agent["image"] == f"nimbrel:{version}", "compose: agent of another version")
    for name, service in (("receiver", receiver), ("agent", agent)):
        expect(service.get("read_only") is True, f"compose: {name} root not read-only")
        expect(not str(service.get("user", "0")).startswith("0"), f"compose: {name} may run as root")
        expect(service.get("cap_drop") == ["ALL"], f"compose: {name} keeps capabilities")
    listen = receiver["command"][receiver["command"].index("-listen") + 1]
    port = listen.rsplit(":", 1)[1]
    expect(receiver.get("healthcheck", {}).get("test", [])[-1:] == [f"http://127.0.0.1:{port}/healthz"],
           "compose: the health check does not ask /healthz on the receiver's port")
    volume = next((v for v in receiver.get("volumes", []) if v.endswith(":" + STORE)), "")
    expect(volume.split(":")[0] in compose.get("volumes", {}), "compose: the store is not in a volume")
    expect(agent.get("network_mode") == "host", "compose: agent not on the host's network")


def main():
    folder = pathlib.Path(sys.argv[1])
    version = sys.argv[2]
    check_compose(yaml.safe_load((folder / "compose.yaml").read_text()), version)
    documents = []
    for path in sorted((folder / "kubernetes").glob("*.yaml")):
        for document in yaml.safe_load_all(path.read_text()):
            expect({"apiVersion", "kind", "metadata"} <= document.keys(), f"{path}: not a resource")
            documents.append(document)
    check_receiver(documents, version)
    check_agent(documents, version)
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
