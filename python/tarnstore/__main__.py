"""``python -m tarnstore``: see ``tarnstore._cli``."""

from ._cli import main

raise SystemExit(main())
