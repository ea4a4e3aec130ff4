"""Fixtures shared by the integration tests; the helpers themselves live in vorlan_testlib."""

import pytest

import vorlan_testlib


@pytest.fixture(name="test_ca", scope="session")
def fixture_test_ca():
    """The private test CA of this test run (vorlan_testlib.CaFiles: .ca, .cert, .key)."""
    return vorlan_testlib.shared_test_ca()


@pytest.fixture(name="dev_api_factory")
def fixture_dev_api_factory(tmp_path):
    """Starts development APIs with DevApi.start's arguments; stops them all after the test."""
    started = []

    def start(**options):
        api = vorlan_testlib.DevApi.start(tmp_path / f"dev-api-{len(started) + 1}", **options)
        started.append(api)
        return api

    yield start
    for api in started:
        api.stop()


@pytest.fixture(name="dev_api")
def fixture_dev_api(dev_api_factory):
    """A plain-HTTP development API with the built-in demo credential and no users."""
    return dev_api_factory()
