"""The runtime probe as a program of its own, and the sidecar's strict CUDA diagnostic
that runs it in child processes."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import conftest


def probe(*args):
    run = subprocess.run([sys.executable, str(conftest.SIDECARS / "auto_tagger_runtime_probe.py"), *args],
                         capture_output=True, text=True)
    return run


def last_report(text):
    decoder = json.JSONDecoder()
    first, end = decoder.raw_decode(text)
    return first, json.loads(text[end:]) if text[end:].strip() else None


def test_inventory_prints_an_early_line_then_the_report(machine):
    machine.set(cuda=True)
    run = probe("--inventory-only", "--debug-info")
    assert run.returncode == 0, run.stderr
    early, full = last_report(run.stdout)
    assert early["runtime"]["ort_import"] == "pending"
    assert full["inventory_only"] is True
    runtime = full["runtime"]
    assert runtime["ort_import"] == "succeeded" and runtime["onnxruntime"] == "1.23.2"
    assert runtime["preload"] == {"attempted": True, "succeeded": True, "error": None}
    assert runtime["available_providers"] == ["CUDAExecutionProvider", "CPUExecutionProvider"]
    assert "stand-in build" in runtime["ort_debug_output"]
    assert runtime["nvidia_smi"] == {"available": False, "output": None, "error": "nvidia-smi not found"} or \
        runtime["nvidia_smi"]["available"]

    machine.set(import_error="libonnxruntime.so: cannot open shared object file")
    failed = probe("--inventory-only")
    assert failed.returncode == 1
    _, report = last_report(failed.stdout)
    assert report["runtime"]["ort_import"] == "failed"
    assert "cannot open shared object" in report["runtime"]["ort_import_error"]


def test_usage_error_exits_2(machine):
    run = probe("--provider", "cpu")
    assert run.returncode == 2
    assert "model is required unless --inventory-only is used" in run.stderr


@pytest.mark.parametrize("config, args, exit_code, cuda_nodes, strict, error", [
    ({"cuda": True}, ["--strict-on-zero-cuda"], 0, 4, False, None),
    ({}, [], 0, 0, False, None),  # all on the CPU, no strict flag: still 0
    ({}, ["--strict-on-zero-cuda"], 1, 0, True, None),
    ({}, ["--disable-cpu-fallback"], 1, 0, False, "CUDAExecutionProvider is not available on this machine"),
    ({"cuda": True}, ["--provider", "cpu", "--strict-on-zero-cuda"], 0, 0, False, None),
])
def test_probe_stages_and_exit_codes(machine, model_dir, tmp_path, config, args, exit_code, cuda_nodes, strict,
                                     error):
    machine.set(**config)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    smi = bin_dir / "nvidia-smi"
    smi.write_text("#!/bin/sh\necho 'Stand-in GPU, 555.42, 8.9, 24564 MiB'\n")
    smi.chmod(0o755)
    run = subprocess.run([sys.executable, str(conftest.SIDECARS / "auto_tagger_runtime_probe.py"),
                          str(model_dir / "model.onnx"), *args], capture_output=True, text=True,
                         env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert run.returncode == exit_code, run.stderr
    report = json.loads(run.stdout)
    assert report["model"]["name"] == "model" and len(report["model"]["sha256"]) == 64
    if error is None:
        assert report["model"]["input_shape"] == ["batch", 448, 448, 3]
    assert report["execution"]["provider_node_counts"].get("CUDAExecutionProvider", 0) == cuda_nodes
    assert report["execution"]["error"] == error
    assert (report["strict_stage"] is not None) == strict
    assert report["runtime"]["nvidia_smi"]["output"] == "Stand-in GPU, 555.42, 8.9, 24564 MiB"
    cpu_only = "--provider" in args
    assert report["runtime"]["preload"]["attempted"] is not cpu_only
    if strict:
        assert report["strict_stage"]["requested_providers"] == [["CUDAExecutionProvider", {"device_id": 0}]]
        assert report["strict_stage"]["execution"]["error_type"] == "RuntimeError"
    assert not list(tmp_path.glob("varnica-runtime-probe-*"))


def test_output_is_cleaned_bounded_and_its_report_found(sidecar):
    app, _ = sidecar()
    noise = b"\xff\xfe" + "CUDA failure 35\n".encode("utf-16-le")
    assert app.normalize_output(noise) == "CUDA failure 35\n"
    assert app.normalize_output(b"ok \xff\n") == "ok \ufffd\n"
    long = "a" * 40000 + "b" * 30000
    bounded = app.bound_text(long)
    assert len(bounded) == 65536
    assert bounded == "a" * 32750 + "\n... diagnostic output omitted ...\n" + "a" * 2751 + "b" * 30000
    assert app.bound_text("short") == "short"
    assert app.trailing_report('{"early": 1}\nnoise {\n{"full": {"x": 2}}\n') == {"full": {"x": 2}}
    with pytest.raises(json.JSONDecodeError) as failure:
        app.trailing_report("no report [1]")
    assert str(failure.value) == "No trailing JSON report found: line 1 column 1 (char 0)"
    highlights = app.highlight_lines(["CUDA error\nplain\ncuda error\n", "  CUDA error  \nORT failed\n"])
    assert highlights == "CUDA error\ncuda error\nORT failed"


def loaded_sidecar(sidecar, picture, **env):
    app, client = sidecar(**env)
    assert client.post("/predict", json={"file_path": str(picture("red.png"))}).status_code == 200
    return app, client


def test_diagnostic_before_a_prediction_answers_503(sidecar):
    _, client = sidecar()
    answer = client.post("/runtime-diagnostic")
    assert (answer.status_code, answer.json()) == (503, {"detail": "No loaded Auto Tagger model to probe"})


def test_diagnostic_verifies_cuda(sidecar, machine, picture):
    machine.set(cuda=True)
    _, client = loaded_sidecar(sidecar, picture)
    report = client.post("/runtime-diagnostic").json()
    assert (report["status"], report["exit_code"], report["strict_stage"]) == ("completed", 0, None)
    assert report["inventory"]["status"] == "completed"
    assert report["inventory"]["probe"]["runtime"]["ort_import"] == "succeeded"
    assert report["probe"]["execution"]["provider_node_counts"] == {"CUDAExecutionProvider": 4}
    assert report["primary"]["probe"] == report["probe"]


def test_diagnostic_without_cuda_runs_the_strict_stage(sidecar, machine, picture):
    _, client = loaded_sidecar(sidecar, picture)
    machine.set(noise=True)
    report = client.post("/runtime-diagnostic").json()
    assert report["status"] == "failed"
    assert report["primary"]["status"] == "completed" and report["primary"]["exit_code"] == 0
    assert report["strict_stage"]["status"] == "failed" and report["strict_stage"]["exit_code"] == 1
    assert report["exit_code"] == 1
    assert "CUDAExecutionProvider is not available" in report["strict_stage"]["probe"]["execution"]["error"]
    for stage in (report["inventory"], report["primary"], report["strict_stage"]):
        assert "cudnn noise: Could not load library" in stage["stderr"]
        assert "\x00" not in stage["stdout"] + stage["stderr"]
    assert "cudnn noise: Could not load library" in report["highlights"]


def test_a_hung_probe_is_killed_with_its_group_and_a_second_call_gets_409(sidecar, machine, picture, tmp_path,
                                                                        monkeypatch):
    app, client = loaded_sidecar(sidecar, picture)
    pid_file = tmp_path / "helper.pid"
    machine.set(hang=True, hang_pid_file=str(pid_file))
    monkeypatch.setattr(app, "RUNTIME_DIAGNOSTIC_DEADLINE", 8.0)
    answers = {}
    first = threading.Thread(target=lambda: answers.update(first=client.post("/runtime-diagnostic")))
    first.start()
    deadline = time.monotonic() + 60
    while not (pid_file.exists() and pid_file.read_text()):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    second = client.post("/runtime-diagnostic")
    assert (second.status_code, second.json()) == (409, {"detail": "CUDA diagnostic is already running"})
    # The probe's group is left where the program's stop finds it, for as long as it runs.
    group, start = (tmp_path / "addon" / "runtime-diagnostic.pid").read_text().split()
    assert int(group) == os.getpgid(int(pid_file.read_text())) != os.getpgrp()
    assert start == open(f"/proc/{group}/stat").read().rsplit(")", 1)[1].split()[19]
    first.join()
    assert not (tmp_path / "addon" / "runtime-diagnostic.pid").exists()
    report = answers["first"].json()
    assert report["primary"]["status"] == "timed_out" and report["primary"]["exit_code"] is None
    assert report["primary"]["timeout_seconds"] > 0
    assert report["status"] == "failed" and report["strict_stage"] is None
    helper = int(pid_file.read_text())
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/{helper}") and open(f"/proc/{helper}/stat").read().split()[2] != "Z":
        assert time.monotonic() < deadline, "the probe's helper outlived the time limit"
        time.sleep(0.01)
    assert app.DIAGNOSTIC_LOCK.acquire(blocking=False)  # released after the run
    app.DIAGNOSTIC_LOCK.release()
