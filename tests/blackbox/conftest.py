"""Fixtures for the black-box tests. Run each file through sandbox_run.py
(ctest does), never directly on the host."""

import pytest

import harness


def pytest_configure(config):
    if not harness.in_sandbox():
        raise pytest.UsageError("black-box tests run inside tests/blackbox/sandbox_run.py")


@pytest.fixture
def app(tmp_path):
    """A fresh app directory with the simulated connector and a test certificate."""
    a = harness.new_app(tmp_path)
    yield a
    a.cleanup()
    harness.unmount_cert()
