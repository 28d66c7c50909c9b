"""Optional libraries: imported when a feature needs them, or an ImportError
that says what needed them and how to get them."""
from __future__ import annotations

import importlib
from typing import Any


def optional(module: str, what: str, package: str, extra: str) -> Any:
    """The module `module`, or an ImportError naming `what` needs it, the
    package to install and tovrik's extra that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"{what} needs {package}: pip install {package} (or the extra: "
                          f"pip install 'tovrik[{extra}]')") from None
