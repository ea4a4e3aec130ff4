"""The end-to-end tests share the helpers of the integration tests (vorlan_testlib)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))
