"""The Debian package, built from the build folder with CPack and installed on this computer."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest


def pytest_addoption(parser):
    parser.addoption("--build", action="store", required=True, help="the CMake build folder")


def installed():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "halvora"], capture_output=True, text=True)
    return "installed" in result.stdout and "not-installed" not in result.stdout


@pytest.fixture(scope="session")
def deb(request):
    """Builds the package. The tests install and purge it, so they run only as root, and never
    on a computer where Halvora is installed already or has its data: that would be a station's."""
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        pytest.skip("installing a package needs root and apt-get")
    if installed() or Path("/var/lib/halvora").exists() or Path("/var/log/halvora").exists():
        pytest.skip("Halvora is installed on this computer (or its data is there): not touched")
    build = Path(request.config.getoption("--build")).resolve()
    for old in build.glob("halvora_*.deb"):
        old.unlink()
    subprocess.run(["cpack", "-G", "DEB"], cwd=build, check=True, capture_output=True)
    packages = list(build.glob("halvora_*.deb"))
    assert len(packages) == 1, packages
    yield packages[0]
    if installed():
        subprocess.run(["apt-get", "purge", "-y", "-q", "halvora"], capture_output=True)
