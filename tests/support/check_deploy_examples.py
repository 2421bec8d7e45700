#!/usr/bin/env python3
"""Checks the deployment examples in FOLDER (compose.yaml, compose-postgres.yaml with haproxy.cfg,
kubernetes/*.yaml) for what a user who copies them relies on: the images of this version, the
receiver non-root on a read-only root with its store in a volume and probes on /healthz at the
port it listens on, health checks in exec form (the images have no shell), services started again
whatever their status (the agent ends with 0), the compose agent on the project's network
addressing the receiver by its service name on a network named as a host name, the Kubernetes agent on the node's network with every
setting it names defined; on
PostgreSQL two receivers or more, the password from outside the file (.env, a Secret), HAProxy's
servers the receivers checked on /healthz, and the Deployment as locked down and probed as the
StatefulSet. Prints each fault and exits 1 on any.
    check_deploy_examples.py FOLDER VERSION"""
import pathlib
import re
import sys

import yaml

STORE = "/var/lib/nimbrel-receiver"
PROBES = ("startupProbe", "livenessProbe", "readinessProbe")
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


def receiver_container(workload, version):
    """The receiver's container of WORKLOAD after the checks every receiver passes, and its ports."""
    name = workload["metadata"]["name"]
    pod = workload["spec"]["template"]["spec"]
    container = pod["containers"][0]
    expect(container["image"] == f"nimbrel-receiver:{version}", f"{name}: image of another version")
    check_locked_down(name, container, pod)
    ports = {p["name"]: p["containerPort"] for p in container.get("ports", [])}
    listen = container["args"][container["args"].index("-listen") + 1]
    expect(int(listen.rsplit(":", 1)[1]) in ports.values(), f"{name}: listens on no declared port")
    for probe in PROBES:
        get = container.get(probe, {}).get("httpGet", {})
        expect(get.get("path") == "/healthz" and get.get("port") in ports,
               f"{name}: {probe} is not /healthz on its port")
    return container, ports


def check_served(documents, ports, name):
    services = [d for d in documents if d["kind"] == "Service"]
    expect(any(p["targetPort"] in ports for s in services for p in s["spec"]["ports"]),
           f"{name}: no Service reaches its port")


def one(documents, kind, name):
    found = [d for d in documents if d["kind"] == kind]
    expect(len(found) == 1, f"{name}: not one {kind}")
    return found[0] if len(found) == 1 else None


def check_sqlite_receiver(documents, version):
    workload = one(documents, "StatefulSet", "receiver.yaml")
    if workload is None:
        return None
    container, ports = receiver_container(workload, version)
    expect(workload["spec"].get("replicas") == 1, "receiver.yaml: a SQLite file has one receiver")
    mounts = {m["mountPath"]: m["name"] for m in container.get("volumeMounts", [])}
    claims = [c["metadata"]["name"] for c in workload["spec"].get("volumeClaimTemplates", [])]
    volumes = [v["name"] for v in workload["spec"]["template"]["spec"].get("volumes", [])]
    expect(mounts.get(STORE) in claims + volumes, "receiver.yaml: the store is not in a volume")
    check_served(documents, ports, "receiver.yaml")
    return workload


def check_postgres_receiver(documents, version, sqlite_workload):
    workload = one(documents, "Deployment", "receiver-postgres.yaml")
    if workload is None:
        return
    container, ports = receiver_container(workload, version)
    expect(workload["spec"].get("replicas", 1) >= 2, "receiver-postgres.yaml: fewer than 2 receivers")
    env = {e["name"]: e for e in container.get("env", [])}
    database = container["args"][container["args"].index("-db") + 1]
    used = re.fullmatch(r"\$\((\w+)\)", database)
    for variable in ([used.group(1)] if used else []) + ["PGPASSWORD"]:
        expect("secretKeyRef" in env.get(variable, {}).get("valueFrom", {}),
               f"receiver-postgres.yaml: {variable} comes from no Secret")
    expect(used is not None, "receiver-postgres.yaml: -db is not the Secret's URL")
    check_served(documents, ports, "receiver-postgres.yaml")
    if sqlite_workload is None:
        return
    sqlite_pod = sqlite_workload["spec"]["template"]["spec"]
    pod = workload["spec"]["template"]["spec"]
    expect(pod.get("securityContext") == sqlite_pod.get("securityContext"),
           "receiver-postgres.yaml: the pod's security context is not receiver.yaml's")
    sqlite_container = sqlite_pod["containers"][0]
    for key in ("securityContext",) + PROBES:
        expect(container.get(key) == sqlite_container.get(key),
               f"receiver-postgres.yaml: {key} is not receiver.yaml's")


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


def check_compose_locked_down(name, service, image_user="0"):
    expect(service.get("read_only") is True, f"{name}: root not read-only")
    expect(not str(service.get("user", image_user)).startswith("0"), f"{name}: may run as root")
    expect(service.get("cap_drop") == ["ALL"], f"{name}: keeps capabilities")


def compose_receiver_port(name, receiver, version):
    """The port RECEIVER listens on, after the checks every receiver service passes."""
    expect(receiver["image"] == f"nimbrel-receiver:{version}", f"{name}: image of another version")
    check_compose_locked_down(name, receiver)
    listen = receiver["command"][receiver["command"].index("-listen") + 1]
    port = listen.rsplit(":", 1)[1]
    test = receiver.get("healthcheck", {}).get("test", [])
    expect(test[:1] == ["CMD"], f"{name}: the health check needs a shell (not exec form)")
    expect(test[-1:] == [f"http://127.0.0.1:{port}/healthz"],
           f"{name}: the health check does not ask /healthz on the receiver's port")
    expect(receiver.get("restart") in ("always", "unless-stopped"),
           f"{name}: not started again after every end")
    return port


def check_named_network(name, compose):
    """podman's name service (CNI's dnsname) serves only networks named as host names, and
    podman-compose would name the default one PROJECT_default."""
    network = (compose.get("networks") or {}).get("default") or {}
    expect(re.fullmatch(r"[a-z0-9]([a-z0-9-]*[a-z0-9])?", str(network.get("name", ""))) is not None,
           f"{name}: the default network is not named as a host name")


def check_compose(compose, version):
    check_named_network("compose", compose)
    receiver = compose["services"]["receiver"]
    agent = compose["services"]["agent"]
    compose_receiver_port("compose receiver", receiver, version)
    expect(agent["image"] == f"nimbrel:{version}", "compose agent: image of another version")
    check_compose_locked_down("compose agent", agent)
    volume = next((v for v in receiver.get("volumes", []) if v.endswith(":" + STORE)), "")
    expect(volume.split(":")[0] in compose.get("volumes", {}), "compose: the store is not in a volume")
    # podman-compose adds the project's network to every service, which network_mode: host refuses.
    expect("network_mode" not in agent, "compose: agent off the project's network")
    url = agent["command"][agent["command"].index("-url") + 1]
    expect(url.startswith("ws://receiver:"), "compose: agent does not address the receiver by name")
    expect(agent.get("restart") in ("always", "unless-stopped"),
           "compose agent: not started again after it ends with status 0")


def from_environment(value):
    """Whether VALUE is only a required variable of Compose's environment (.env), no literal."""
    return re.fullmatch(r"\$\{\w+:\?[^}]*\}", str(value)) is not None


def check_compose_postgres(compose, balancer_config, version):
    check_named_network("compose-postgres", compose)
    services = compose["services"]
    receivers = {n: s for n, s in services.items() if s["image"].startswith("nimbrel-receiver:")}
    expect(len(receivers) >= 2, "compose-postgres: fewer than 2 receivers")
    postgres = services.get("postgres", {})
    password = postgres.get("environment", {}).get("POSTGRES_PASSWORD")
    expect(from_environment(password), "compose-postgres: the database's password is written in it")
    ports = {}
    for name, receiver in receivers.items():
        ports[name] = compose_receiver_port(f"compose-postgres {name}", receiver, version)
        database = receiver["command"][receiver["command"].index("-db") + 1]
        expect(re.fullmatch(r"postgresql://\w+@postgres(:\d+)?/\w+", database) is not None,
               f"compose-postgres {name}: -db is not a URL of the postgres service with a user only")
        expect(receiver.get("environment", {}).get("PGPASSWORD") == password,
               f"compose-postgres {name}: PGPASSWORD is not the database's password")
        expect(receiver.get("depends_on", {}).get("postgres", {}).get("condition") == "service_healthy",
               f"compose-postgres {name}: starts before the database is ready")
    balancer = services.get("balancer", {})
    check_compose_locked_down("compose-postgres balancer", balancer, image_user="haproxy")
    expect("./haproxy.cfg:/usr/local/etc/haproxy/haproxy.cfg:ro" in balancer.get("volumes", []),
           "compose-postgres balancer: haproxy.cfg is not its configuration")
    servers = dict(re.findall(r"^\s*server\s+\S+\s+([\w-]+):(\d+)", balancer_config, re.M))
    expect(servers == ports, "haproxy.cfg: its servers are not the receivers at their ports")
    expect(re.search(r"^\s*option httpchk$", balancer_config, re.M) and
           re.search(r"^\s*http-check send meth GET uri /healthz ", balancer_config, re.M) and
           re.search(r"^\s*default-server .*\bcheck\b", balancer_config, re.M),
           "haproxy.cfg: the receivers are not checked on /healthz")
    bound = re.findall(r"^\s*bind :(\d+)$", balancer_config, re.M)
    published = [p.rsplit(":", 1)[1] for p in balancer.get("ports", [])]
    expect(bound and bound == published, "compose-postgres balancer: publishes another port")


def kubernetes_documents(path):
    documents = list(yaml.safe_load_all(path.read_text()))
    for document in documents:
        expect({"apiVersion", "kind", "metadata"} <= document.keys(), f"{path}: not a resource")
    return documents


def main():
    folder = pathlib.Path(sys.argv[1])
    version = sys.argv[2]
    check_compose(yaml.safe_load((folder / "compose.yaml").read_text()), version)
    check_compose_postgres(yaml.safe_load((folder / "compose-postgres.yaml").read_text()),
                           (folder / "haproxy.cfg").read_text(), version)
    kubernetes = folder / "kubernetes"
    sqlite_workload = check_sqlite_receiver(kubernetes_documents(kubernetes / "receiver.yaml"), version)
    check_postgres_receiver(kubernetes_documents(kubernetes / "receiver-postgres.yaml"), version,
                            sqlite_workload)
    check_agent(kubernetes_documents(kubernetes / "agent.yaml"), version)
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
