"""Installs pyrelay the way a user does and checks what the user gets: `prefix` installs the build
into a scratch prefix with cmake --install, `wheel` packs the wheel and pip-installs it offline
into a virtual environment that sees Debian's NumPy. Either way a clean interpreter, with the build
folder out of reach, imports the module from there and passes a read through the test server; the
module's run-time search path is relative; without its library the import fails with ImportError.
The wheel's binaries are stripped and carry no path of the machine that built them.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile

LIBS_FOLDER = "kvr_pyrelay.libs"
RUNPATH = "$ORIGIN:$ORIGIN/../" + LIBS_FOLDER
MODULE_NAME = "__init__" + sysconfig.get_config_var("EXT_SUFFIX")


def run(*command, check=True, **options):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **options)
    if check and result.returncode != 0:
        sys.exit(f"step failed: {command}\n{result.stdout}\n{result.stderr}")
    return result


def runpath(module):
    dynamic = run("readelf", "-d", module).stdout
    paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dynamic)
    assert paths == [RUNPATH], f"{module}: search path {paths}, expected [{RUNPATH}]"


def stripped_and_without_paths(binary, machine_paths):
    sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run("readelf", "-S", "-W", binary).stdout, re.MULTILINE)
    assert sections, f"{binary}: no sections read"
    unstripped = [name for name in sections if name == ".symtab" or name.startswith(".debug")]
    assert not unstripped, f"{binary}: not stripped, has {unstripped}"
    content = pathlib.Path(binary).read_bytes()
    for path in machine_paths:
        assert os.fsencode(str(path)) not in content, f"{binary} holds the build machine's path {path}"


def clean_environment(extra=None):
    # Nothing of the test's own environment (PYTHONPATH to the build, LD_LIBRARY_PATH) leaks in.
    return {"PATH": "/usr/bin:/bin", **(extra or {})}


class User:
    """Runs the user script with a given interpreter command from a scratch working folder."""

    def __init__(self, args, interpreter, environment, site):
        self.args = args
        self.interpreter = interpreter
        self.environment = environment
        self.site = site

    def import_only(self):
        return run(*self.interpreter, self.args.user_script, "--import-only", check=False,
                   env=self.environment, cwd=self.args.work_dir)

    def pass_a_read(self):
        result = run("sh", self.args.server_runner, self.args.test_server, *self.interpreter,
                     self.args.user_script, env=self.environment, cwd=self.args.work_dir)
        lines = result.stdout.splitlines()
        assert lines[0] == str(self.site / "pyrelay" / MODULE_NAME), f"imported {lines[0]}, not from {self.site}"
        assert re.fullmatch(r"installed_read_7 [ACGT]+", lines[1]), result.stdout

    def expect_import_error_without_library(self):
        shutil.rmtree(self.site / LIBS_FOLDER)
        result = self.import_only()
        assert result.returncode != 0, result.stdout
        assert "ImportError: libseq_relay.so" in result.stderr, result.stderr


def check_prefix(args):
    # The build tree's module is the form tests load: same relative search path.
    runpath(args.build_dir / "python" / "pyrelay" / MODULE_NAME)
    prefix = args.work_dir / "prefix"
    run(args.cmake, "--install", args.build_dir, "--prefix", prefix)
    site = prefix / args.python_folder
    runpath(site / "pyrelay" / MODULE_NAME)
    user = User(args, [args.python, "-s", "-P"], clean_environment({"PYTHONPATH": str(site)}), site)
    user.pass_a_read()

    # The search path's first folder is the module's own.
    library = next((site / LIBS_FOLDER).iterdir())
    beside = shutil.copy(library, site / "pyrelay")
    shutil.rmtree(site / LIBS_FOLDER)
    assert user.import_only().returncode == 0
    pathlib.Path(beside).unlink()
    (site / LIBS_FOLDER).mkdir()
    user.expect_import_error_without_library()


def check_wheel(args):
    wheel_dir = args.work_dir / "wheel"
    run(args.cmake, f"-DOUT_DIR={wheel_dir}", *args.wheel_arguments)
    (wheel,) = wheel_dir.glob("kvr_pyrelay-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    payload = sorted(name for name in names if ".dist-info/" not in name)
    assert payload == [f"{LIBS_FOLDER}/libseq_relay.so.0", f"pyrelay/{MODULE_NAME}"], names
    machine_paths = {path for folder in (args.source_dir, args.build_dir) for path in (folder, folder.resolve())}

    venv = args.work_dir / "venv"
    run(args.python, "-m", "venv", "--system-site-packages", venv)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-index", "--no-cache-dir", wheel, env=clean_environment())
    site = pathlib.Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").stdout.strip())
    runpath(site / "pyrelay" / MODULE_NAME)
    for name in payload:
        stripped_and_without_paths(site / name, machine_paths)
    user = User(args, [python, "-I"], clean_environment(), site)
    user.pass_a_read()
    user.expect_import_error_without_library()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["prefix", "wheel"])
    parser.add_argument("--source-dir", type=pathlib.Path, required=True)
    parser.add_argument("--build-dir", type=pathlib.Path, required=True)
    parser.add_argument("--work-dir", type=pathlib.Path, required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--python-folder", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--test-server", required=True)
    parser.add_argument("--server-runner", required=True)
    parser.add_argument("--user-script", default=str(pathlib.Path(__file__).with_name("pyrelay_user.py")))
    # After "--": the -D and -P arguments of cmake that pack the wheel.
    separator = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
    args = parser.parse_args(sys.argv[1:separator])
    args.wheel_arguments = sys.argv[separator + 1:]
    shutil.rmtree(args.work_dir, ignore_errors=True)
    args.work_dir.mkdir(parents=True)
    {"prefix": check_prefix, "wheel": check_wheel}[args.mode](args)
    shutil.rmtree(args.work_dir)


if __name__ == "__main__":
    main()
