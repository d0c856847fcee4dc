"""Fixtures for the black-box tests. Run each file through sandbox_run.py
(ctest does), never directly on the host."""

import pytest

import harness

# What a sanitizer build writes to the service's standard error (its log)
# when it finds a fault; the service may well keep running afterwards.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "WARNING: ThreadSanitizer", "runtime error:")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "mainpath: a main path, run again as on old kernels (-m mainpath)")
    config.addinivalue_line(
        "markers", "emulated: run under emulation by the cross build too, with the main paths")
    if not harness.in_sandbox():
        raise pytest.UsageError("black-box tests run inside tests/blackbox/sandbox_run.py")


@pytest.fixture
def app(tmp_path):
    """A fresh app directory with the simulated connector and a test certificate."""
    a = harness.new_app(tmp_path)
    yield a
    a.cleanup()
    harness.unmount_cert()
    for svc in a.services:
        log = svc.log()
        for mark in SANITIZER_REPORTS:
            assert mark not in log, f"sanitizer report in the service log:\n{log[-20000:]}"


@pytest.fixture
def receiver(app):
    """The local alert receivers (ntfy, Telegram, webhooks, a push monitor)."""
    from receiver import Receiver
    r = Receiver(app.root / "receiver")
    yield r
    r.stop()


@pytest.fixture
def mail_server(app):
    """A real mail server (aiosmtpd) under mail.example, with STARTTLS and AUTH."""
    from mail import MailServer
    m = MailServer(app.root / "mail")
    yield m
    m.stop()
