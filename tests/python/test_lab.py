"""lab-check: what it reads back from LAVA (recorded replies of lavacli's
--json forms), the job it writes (from a job template or the ssh type's),
how it refuses a template, and how it ends (a stand-in lavacli)."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import pytest

from list_exercises import lab, lava

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "lab-check"
TOKEN = "tok3n-Secret-9f2c81d7"
ADDRESS = f"http://lab:{TOKEN}@127.0.0.1:9/RPC2"

# `lavacli jobs show 4 --json`, a job whose device failed it.
SHOWN = {"id": 4, "description": "list-exercises: armhf (armhf)", "device": "board-armhf-01",
         "device_type": "board-armhf", "health_check": False, "pipeline": True, "health": "Incomplete",
         "state": "Finished", "submitter": "lab", "submit_time": "20261211T02:33:35",
         "start_time": "20261211T02:33:40", "end_time": "20261211T02:35:02", "tags": [],
         "visibility": "Personal", "failure_comment": f"could not reach\n  {ADDRESS}"}


def case(suite: str, name: str, result: str, **metadata: str) -> dict:
    # (As `lavacli results JOB --json` gives each case.)
    return {"id": "1", "job": "4", "level": "", "logged": "2026-12-11 02:34:00", "measurement": "None",
            "unit": "", "url": f"/results/4/{suite}/{name}", "suite": suite, "name": name,
            "result": result, "metadata": {"case": name, "definition": suite, "result": result, **metadata}}


RESULTS = [case("lava", "job", "pass"),
           case("0_list-exercises", "header/toolkit", "pass", reference="Qt_5.15.8"),
           case("0_list-exercises", "header/library", "pass", reference="/usr/lib/libQt5Core.so.5"),
           case("0_list-exercises", "list_size_clear/run", "pass"),
           case("0_list-exercises", "list_pop_front/run", "fail"),
           case("0_list-exercises", "list_read_count/large", "skip"),
           case("0_list-exercises", "run-ptest", "pass")]
FAILED = [case("lava", "job", "fail", error_msg=f"Unable to call {ADDRESS}\n with {TOKEN}", error_type="Infrastructure"),
          case("lava", "validate", "fail", error_msg="a later error")]


def replying(monkeypatch, replies: dict[str, tuple[int, str]], calls: list[list[str]]) -> lava.Lava:
    """A Lava whose lavacli answers REPLIES (by its words after -i NAME)."""
    def captured(args, **_):
        calls.append(args)
        return replies.get(" ".join(args[3:]), (1, "Unknown error"))
    monkeypatch.setattr(lava, "captured", captured)
    server = lava.Lava("lab")
    server.token = TOKEN
    return server


def test_cases_read_back_a_skip_no_pass_headers_no_cases() -> None:
    outcome = lab.read_results(RESULTS)
    assert (outcome.passed, outcome.failed, outcome.cannot_run, outcome.toolkit, outcome.error) == \
        (2, 2, False, "Qt 5.15.8", "")
    assert lab.read_results([*RESULTS, case("0_list-exercises", "run-ptest", "fail")]).cannot_run
    assert lab.read_results(["junk", {"suite": 3, "name": None}]).passed == 0


def test_job_state_health_and_error_read_from_json_redacted(monkeypatch) -> None:
    calls: list[list[str]] = []
    server = replying(monkeypatch, {"jobs show 4 --json": (0, json.dumps(SHOWN)),
                                    "results 4 --json": (0, json.dumps(FAILED))}, calls)
    shown, outcome = server.job("4"), lab.read_results(server.results("4"))
    assert [words[3:] for words in calls] == [["jobs", "show", "4", "--json"], ["results", "4", "--json"]]
    assert (shown["state"], shown["device"]) == ("Finished", "board-armhf-01")
    assert TOKEN not in json.dumps(shown) + outcome.error
    # LAVA's first error, on a line; the server's own comment where it gives none.
    assert lab.verdict("4", shown, outcome) == \
        "job 4 ended Incomplete: Unable to call http://127.0.0.1:9/RPC2 with TOKEN"
    assert lab.verdict("4", shown, lab.Outcome()) == \
        "job 4 ended Incomplete: could not reach http://127.0.0.1:9/RPC2"
    assert lab.verdict("4", {}, lab.Outcome()) == \
        "job 4 ended unknown: LAVA gave no reason (lavacli jobs logs 4)"
    assert lab.verdict("4", {**SHOWN, "health": "Complete"}, lab.Outcome()) == "job 4 ran no case"
    assert lab.verdict("4", {**SHOWN, "health": "Complete"}, lab.read_results(RESULTS)) == ""


def test_errors_instead_of_json_read_as_nothing(monkeypatch) -> None:
    server = replying(monkeypatch, {"jobs show 4 --json": (1, f"Unable to connect: {ADDRESS}"),
                                    "results 4 --json": (0, '{"not": "a list"}')}, [])
    assert server.job("4") == {} and server.results("4") == []


def test_identity_as_lavacli_shows_it() -> None:
    shown = "token: 'x''y: z'\nuri: \"http://127.0.0.1:9/RPC2\"\nusername: lab\n"
    assert lava.identity_fields(shown) == {"token": "x'y: z", "uri": "http://127.0.0.1:9/RPC2", "username": "lab"}
    server = lava.Lava("lab")
    server.token = "x'y: z"
    assert server.redact("at https://lab:x'y: z@host/RPC2 and x'y: z") == "at https://host/RPC2 and TOKEN"


@pytest.fixture
def stand_ins(tmp_path: Path, monkeypatch) -> Path:
    """A build of arm64 that is only its description, a cpack that packs a
    tarball of its own and a lavacli that notes its calls in CALLS and waits
    (while the file WAITING is there) for as long as it is let."""
    bin = tmp_path / "bin"
    bin.mkdir()
    (bin / "cpack").write_text(f'#!/bin/sh\nmkdir -p "$4" && echo run > run-ptest && '
                               f'{shutil.which("tar")} -czf "$4/list-exercises-0.1.0-arm64.tar.gz" run-ptest\n')
    (bin / "lavacli").write_text(f"""#!/bin/sh
shift 2
echo "$*" >>"{tmp_path}/calls"
case "$1 $2" in
identities\\ show) printf 'token: {TOKEN}\\nuri: {ADDRESS}\\n' ;;
system\\ version) echo 2023.01 ;;
jobs\\ submit) cat >"{tmp_path}/job.json"; echo 17 ;;
jobs\\ wait) echo $$ >"{tmp_path}/waiting"; exec sleep 60 ;;
jobs\\ show) echo '{{"state": "Running", "health": "Unknown"}}' ;;
esac
""")
    for tool in bin.iterdir():
        tool.chmod(0o755)
    build = tmp_path / "arm64"
    build.mkdir()
    (build / "build-description.txt").write_text(f"probe={shutil.which('true')}\ndebian_arch=arm64\n")
    monkeypatch.setenv("PATH", f"{bin}:{os.environ['PATH']}")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


def lab_check(stand_ins: Path, *args: str) -> subprocess.Popen:
    return subprocess.Popen([str(SCRIPT), "--identity", "lab", "--device-type", "arm64=board-arm64", *args,
                             str(stand_ins / "arm64")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, cwd=stand_ins)


def job_read(path: Path) -> dict:
    """The job submitted, as the server reads it (YAML)."""
    yaml = pytest.importorskip("yaml")
    return yaml.safe_load(path.read_text())


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_stopped_it_cancels_its_job_and_removes_its_bundle(stand_ins: Path, signum, status) -> None:
    shared = stand_ins / "shared"
    command = lab_check(stand_ins, "--visibility", "public", "--bundles", f"{shared}=https://lab.example/b/")
    deadline = time.monotonic() + 20
    while not (stand_ins / "waiting").exists():
        assert time.monotonic() < deadline and command.poll() is None, command.communicate()[0]
        time.sleep(0.05)
    # The job as submitted: its bundle at the address given, with its SHA-256 and its tarball's.
    job = job_read(stand_ins / "job.json")
    definition = job["actions"][2]["test"]["definitions"][0]
    bundle = shared / definition["repository"].removeprefix("https://lab.example/b/")
    assert (job["visibility"], job["timeouts"]["job"], job["timeouts"]["connection"]) == \
        ("public", {"minutes": 30}, {"minutes": 2})
    assert definition["sha256sum"] == hashlib.sha256(bundle.read_bytes()).hexdigest()
    with tarfile.open(bundle) as archive:
        tarball = archive.extractfile(definition["parameters"]["TARBALL"]).read()
        assert "lava/list-exercises.yaml" in archive.getnames()
    assert definition["parameters"]["TARBALL_SHA256"] == hashlib.sha256(tarball).hexdigest()

    waiting = int((stand_ins / "waiting").read_text())
    command.send_signal(signum)
    out, _ = command.communicate(timeout=30)
    assert command.returncode == status, out
    assert f"lab-check: stopped by {signal.Signals(signum).name}\n" \
           "lab-check: cancelling job 17: lab-check ended before the job did\n" in out
    assert "jobs cancel 17\n" in (stand_ins / "calls").read_text()
    assert not list(shared.iterdir()) and TOKEN not in out
    stat = Path(f"/proc/{waiting}/stat")
    assert not stat.exists() or stat.read_text().rsplit(")", 1)[1].split()[0] == "Z"


def test_a_bundle_not_written_is_said_in_its_row_and_left_nowhere(stand_ins: Path) -> None:
    # A tar that writes a part of the bundle, then fails.
    (stand_ins / "bin" / "tar").write_text("#!/bin/sh\necho part\nexit 2\n")
    (stand_ins / "bin" / "tar").chmod(0o755)
    (stand_ins / "file").write_text("")
    shared = stand_ins / "shared"
    out = {}
    for where in (shared, stand_ins / "file" / "under"):
        command = lab_check(stand_ins, "--bundles", f"{where}=file://{where}")
        out[where], _ = command.communicate(timeout=30)
        assert command.returncode == 1, out[where]
    assert "| `arm64` | - | arm64 | - | - | - | - | did not run: could not write the bundle " \
           f"{shared}/list-exercises-lab-arm64-" in out[shared]
    assert not list(shared.iterdir())
    assert f"| did not run: could not write the bundle {stand_ins}/file/under/" in out[stand_ins / "file" / "under"]
    assert "jobs submit" not in (stand_ins / "calls").read_text()


# A lab's template: two deploys and a boot, every placeholder named, the
# sequence at column 0 or (after a document start) indented.
TEMPLATE = """# Our lab's qemu boards.
- deploy:
    to: downloads
    images:
      tarball: {url: {{ tarball_url }}, sha256sum: {{tarball_sha256}}}  # the build's
- deploy:
    to: tmpfs
    images:
      extra:
        url: {{ bundle_url }}
        sha256sum: {{ bundle_sha256 }}
        labels: [{{ tarball_sha256 }}, x]
- boot:
    method: qemu
    prompts: ["# "]
"""


@pytest.mark.parametrize("text", [TEMPLATE, "---\n" + TEMPLATE.replace("\n", "\n  ").rstrip(" ")],
                         ids=["column 0", "indented"])
def test_a_template_s_actions_filled_for_the_build_then_the_test_action(stand_ins: Path, text: str) -> None:
    (stand_ins / "board.yaml").write_text(text)
    # (An address that, written as it is, YAML would end at ' #'.)
    shared = stand_ins / "shared"
    command = lab_check(stand_ins, "--job-template", f"board-arm64={stand_ins / 'board.yaml'}",
                        "--bundles", f"{shared}=https://lab.example/b #1/")
    deadline = time.monotonic() + 20
    while not (stand_ins / "waiting").exists():
        assert time.monotonic() < deadline and command.poll() is None, command.communicate()[0]
        time.sleep(0.05)
    job = job_read(stand_ins / "job.json")
    published = {path.name: hashlib.sha256(path.read_bytes()).hexdigest() for path in shared.iterdir()}
    command.terminate()
    out, _ = command.communicate(timeout=30)
    assert command.returncode == 143, out
    assert not list(shared.iterdir())

    assert [key for action in job["actions"] for key in action] == ["deploy", "deploy", "boot", "test"]
    test = job["actions"][3]["test"]
    definition = test["definitions"][0]
    tarball_url, bundle_url = job["actions"][0]["deploy"]["images"]["tarball"]["url"], definition["repository"]
    tarball_sha256 = definition["parameters"]["TARBALL_SHA256"]
    # Each file the job names, published for the run, under its own SHA-256.
    assert tarball_url != bundle_url and {tarball_url, bundle_url} == \
        {f"https://lab.example/b #1/{name}" for name in published}
    assert job["actions"][:3] == [
        {"deploy": {"to": "downloads", "images": {"tarball": {"url": tarball_url, "sha256sum": tarball_sha256}}}},
        {"deploy": {"to": "tmpfs", "images": {"extra": {
            "url": bundle_url, "sha256sum": published[bundle_url.rsplit("/", 1)[1]], "labels": [tarball_sha256, "x"]}}}},
        {"boot": {"method": "qemu", "prompts": ["# "]}}]
    assert published[tarball_url.rsplit("/", 1)[1]] == tarball_sha256
    assert definition["sha256sum"] == published[bundle_url.rsplit("/", 1)[1]]
    assert (test["timeout"], definition["path"], definition["parameters"]["TARBALL"]) == \
        ({"minutes": 20}, "lava/list-exercises.yaml", "list-exercises-0.1.0-arm64.tar.gz")
    assert (job["device_type"], job["job_name"], job["visibility"], job["timeouts"]["job"]) == \
        ("board-arm64", "list-exercises: arm64 (arm64)", "personal", {"minutes": 30})


def test_without_a_template_the_ssh_type_s_job_as_it_was() -> None:
    yaml = pytest.importorskip("yaml")
    build = lab.Build(Path('/b/arm "64" \\ #: x'), "arm64", "board-arm64")
    values = {"bundle_url": "file:///b/arm \"64\" \\ #: x/lab-check/b.tar.gz", "bundle_sha256": "1" * 64,
              "tarball_sha256": "2" * 64}
    job = lab.job_definition(build, "public", lab.read_template(str(lab.SSH_TYPE)), values, "t.tar.gz")
    # The job lab-check wrote before it took templates, as JSON.
    assert yaml.safe_load(job) == {
        "device_type": "board-arm64", "job_name": 'list-exercises: arm "64" \\ #: x (arm64)', "priority": "medium",
        "visibility": "public",
        "timeouts": {"job": {"minutes": 30}, "action": {"minutes": 20}, "connection": {"minutes": 2}},
        "actions": [
            {"deploy": {"to": "ssh", "os": "debian", "timeout": {"minutes": 5}}},
            {"boot": {"method": "ssh", "connection": "ssh",
                      "prompts": ["root@[^:]*:[^#]*# ", "# "], "timeout": {"minutes": 5}}},
            {"test": {"timeout": {"minutes": 20}, "definitions": [{
                "from": "url", "repository": values["bundle_url"], "sha256sum": "1" * 64,
                "path": "lava/list-exercises.yaml", "name": "list-exercises",
                "parameters": {"TARBALL": "t.tar.gz", "TARBALL_SHA256": "2" * 64}}]}}]}


@pytest.mark.parametrize("cpu, arch", [("arm64", "arm64"), ("armhf", "arm")])
def test_the_qemu_templates_boot_the_board_image_as_its_row_says(cpu: str, arch: str) -> None:
    yaml = pytest.importorskip("yaml")
    from list_exercises import board_parts, releases
    board = releases.boards()[cpu]
    build = lab.Build(Path(f"/b/{cpu}"), cpu, f"board-qemu-{cpu}")
    values = {"bundle_url": "file:///b/x.tar.gz", "bundle_sha256": "1" * 64, "tarball_sha256": "2" * 64}
    template = lab.read_template(str(lab.SOURCE / "lava" / f"qemu-{cpu}.yaml"))
    job = yaml.safe_load(lab.job_definition(build, "public", template, values, "t.tar.gz"))
    assert job["context"] == {"arch": arch} and [next(iter(action)) for action in job["actions"]] == \
        ["deploy", "boot", "test"]
    deploy, boot = job["actions"][0]["deploy"], job["actions"][1]["boot"]
    images = deploy["images"]
    assert (deploy["to"], boot["method"], boot["media"]) == ("tmpfs", "qemu", "tmpfs")
    assert {name: image["url"] for name, image in images.items()} == {
        name: f"http://SERVER/board-bookworm-{cpu}/{file}" for name, file in
        [("kernel", "vmlinuz"), ("initrd", "initrd.img"), ("rootfs", "disk.img"), ("testdisk", "lava-overlay.tar")]}
    # The kernel's command line scripts/board's, with the console's shell.
    append = images["kernel"]["image_arg"].split(" -append ", 1)[1]
    assert append == f'"{board_parts.kernel_line(board.console, "board.shell")}"'
    assert images["rootfs"]["image_arg"].endswith(f"-device {board.disk},drive=root")
    assert (images["testdisk"]["format"], images["testdisk"]["overlays"]) == ("tar", {"lava": True})
    assert images["testdisk"]["image_arg"].endswith(f"-device {board.disk},drive=lava,serial=lava-overlay")


# Templates refused: the text, and what is said of it (after 'job template
# FILE'). PyYAML's reading is the last case's alone.
REFUSED = [
    ("- deploy:\n    url: {{ tarball_path }}\n", ", line 2: unknown placeholder {{ tarball_path }} (known: "),
    ("- deploy: {to: ssh}\n- boot: {method: ssh}\n- test:\n    definitions: []\n",
     ", line 3: a test action: lab-check adds the job's test action itself"),
    ("- deploy: {to: ssh}\n- {test: {definitions: []}}\n", ", line 2: a test action"),
    ("  -\n    deploy: {to: ssh}\n  -\n    'test': {}\n", ", line 4: a test action"),
    ("- deploy: {to: ssh}\n  test: {}\n", ", line 2: a test action"),
    ("actions:\n  - deploy: {to: ssh}\n", ", line 1: not a YAML sequence of actions"),
    ("- deploy: {to: ssh}\njob_name: mine\n", ", line 2: outside the sequence of actions"),
    ("- deploy: {to: ssh}\n...\n- boot: {}\n", ", line 2: outside the sequence of actions"),
    ("- deploy: {to: ssh}\n- ssh\n", ", line 2: an item that is no action"),
    ('- deploy:\n    url: "{{ bundle_url }}"\n', ", line 2: {{ bundle_url }} is not a whole value"),
    ("- deploy:\n    url: {{ bundle_url }}/x\n", ", line 2: {{ bundle_url }} is not a whole value"),
    ("- deploy:\n    url: {{ bundle_url\n", ", line 2: '{{' that begins no placeholder"),
    ("- deploy:\n\tto: ssh\n", ", line 2: indented with a tab"),
    ("# nothing yet\n\n", ": no action in it"),
    ("context:\n  url: {{ bundle_url }}\n- deploy: {to: ssh}\n", ", line 2: a placeholder in the job's context"),
    ("context:\n  arch: arm64\n  - deploy: {to: ssh}\n", ": no action in it"),
    ("context: [arm64]\n- deploy: {to: ssh}\n", ": not YAML of LAVA's (its context is no mapping)"),
    ("- deploy: {to: ssh\n- boot: {method: ssh}\n", ", line 2: not YAML ("),
]


@pytest.mark.parametrize("text, said", REFUSED, ids=[said.split(": ", 1)[-1][:30] for _, said in REFUSED])
def test_a_template_refused_before_anything_is_packed(stand_ins: Path, monkeypatch, text: str, said: str) -> None:
    template = stand_ins / "board.yaml"
    template.write_text(text)
    command = lab_check(stand_ins, "--job-template", f"board-arm64={template}")
    out, _ = command.communicate(timeout=30)
    assert command.returncode == 2 and f"lab-check: job template {template}{said}" in out, out
    assert not (stand_ins / "calls").exists() and not list((stand_ins / "arm64").iterdir())[1:]
    # The same said without PyYAML, but for what only it reads.
    monkeypatch.setitem(sys.modules, "yaml", None)
    if "not YAML" in said:
        assert lab.read_template(str(template)).names == set()
        return
    with pytest.raises(lab.Failure) as refused:
        lab.read_template(str(template))
    assert refused.value.status == 2 and f"job template {template}{said}" in refused.value.message


@pytest.mark.parametrize("arguments, said", [
    (["--job-template", "board-arm64=/nowhere/board.yaml"],
     "lab-check: cannot read the job template /nowhere/board.yaml (No such file or directory)"),
    (["--job-template", "board-armhf=board.yaml"],
     "lab-check: --job-template board-armhf=board.yaml: no --device-type CPU=board-armhf names the device type"),
    (["--job-template", "board-arm64=board.yaml", "--job-template", "board-arm64=other.yaml"],
     "lab-check: --job-template board-arm64=other.yaml: the device type board-arm64 has a template already "
     "(board.yaml)"),
])
def test_a_template_not_read_or_not_for_a_type_named_refused(stand_ins: Path, arguments, said) -> None:
    (stand_ins / "board.yaml").write_text("- deploy: {to: ssh}\n- boot: {method: ssh}\n")
    command = lab_check(stand_ins, *arguments)
    out, _ = command.communicate(timeout=30)
    assert command.returncode == 2 and said in out, out
    assert not (stand_ins / "calls").exists()
