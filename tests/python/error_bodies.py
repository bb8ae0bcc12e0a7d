"""The JSON error body of a refused request, as tests that do not look at its reason expect it."""

from __future__ import annotations


class ErrorBody(dict):
    """The body of one error kind: equal to an answer that holds this `error_id` and `message`,
    first and in this order, then a non-empty `detail` text, whatever reason that gives (the
    reasons are checked by tests of their own). Shown as the two fixed keys in assertion diffs."""

    def __init__(self, error_id: int, message: str):
        super().__init__(error_id=error_id, message=message)

    def __eq__(self, other) -> bool:
        return (isinstance(other, dict) and list(other) == ["error_id", "message", "detail"]
                and (other["error_id"], other["message"]) == (self["error_id"], self["message"])
                and isinstance(other["detail"], str) and other["detail"] != "")

    def __ne__(self, other) -> bool:
        return not self == other

    __hash__ = None
