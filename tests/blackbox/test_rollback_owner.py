"""No rollback when the tunnel was not healthy before the update, and none
after the owner acted (a token save) during the probation."""

import pytest

from rollback_case import TOKEN, no_rollback_until, start, update


@pytest.mark.parametrize("case", ["never connected before", "token saved during probation"])
def test_no_rollback(app, case):
    svc = start(app, old_connects=case != "never connected before")
    new_start = update(app, svc)
    if case == "token saved during probation":
        assert svc.post_token(TOKEN + "x").status == 200
    no_rollback_until(app, svc, new_start)
