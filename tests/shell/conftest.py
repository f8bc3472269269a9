"""Fixtures shared by the shell's window tests."""
import pytest

from shellkit import port_answers, user_env, wait_for


@pytest.fixture
def env(tmp_path):
    """A throw-away home and XDG folders for one test."""
    return user_env(tmp_path / "home")


@pytest.fixture
def shells():
    """Shells started by a test; killed if the test left one running."""
    started = []
    yield started
    for s in started:
        s.kill()


@pytest.fixture(autouse=True)
def port_is_free():
    assert not port_answers(), "127.0.0.1:8765 is taken: these tests need it to themselves"
    yield
    wait_for(lambda: not port_answers(), 5, what="the test's servers to be gone")
