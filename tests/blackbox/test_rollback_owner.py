"""The owner ends a probation only by changing something: a different token
saved does (the same token and a manual update that installs nothing do not:
test_rollback_noop.py). Nothing is watched when no proven executable is
kept."""

import pytest

from rollback_case import TOKEN, no_rollback_until, previous, start, update


@pytest.mark.parametrize("case", ["never connected before", "another token saved"])
def test_no_rollback(app, case):
    svc = start(app, old_connects=case != "never connected before")
    new_start = update(app, svc)
    if case == "never connected before":
        assert not previous(app).exists()
    else:
        assert svc.post_token(TOKEN + "x").status == 200
    no_rollback_until(app, svc, new_start)

