"""Headless Chromium driven over its DevTools pipe, for page tests that must run a script
inside a page (as the page's own code would) and see the status of every response the page
received, including those its scripts cannot read (no-cors requests to another origin)."""

from __future__ import annotations

import json
import os
import select
import subprocess
import time


class DevToolsError(AssertionError):
    pass


class Browser:
    def __init__(self, chromium: str, profile: str, extra_args: tuple[str, ...] = ()):
        # Chromium reads commands from descriptor 3 and writes answers to descriptor 4.
        commands_in, self._commands = os.pipe()
        self._answers, answers_out = os.pipe()

        def wire():
            os.dup2(commands_in, 3)
            os.dup2(answers_out, 4)

        self._proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--disable-default-apps", "--remote-debugging-pipe",
             f"--user-data-dir={profile}", *extra_args, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=wire)
        os.close(commands_in)
        os.close(answers_out)
        self._next_id = 0
        self._pending = b""
        self.events: list[dict] = []

    def close(self):
        os.close(self._commands)
        os.close(self._answers)
        self._proc.kill()
        self._proc.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_message(self, deadline: float) -> dict:
        while b"\0" not in self._pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._answers], [], [], max(left, 0))
            if not ready:
                raise DevToolsError("no answer from Chromium in time")
            chunk = os.read(self._answers, 1 << 16)
            if not chunk:
                raise DevToolsError("Chromium closed its DevTools pipe")
            self._pending += chunk
        message, _, self._pending = self._pending.partition(b"\0")
        return json.loads(message)

    def call(self, method: str, params: dict | None = None, session: str | None = None,
             timeout: float = 20) -> dict:
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self._commands, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message["result"]
            self.events.append(message)

    def open(self, url: str, timeout: float = 20) -> str:
        """A new tab showing `url`, loaded; returns its session id."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Network.enable", session=session)
        self.call("Page.enable", session=session)
        self.call("Page.navigate", {"url": url}, session=session)
        deadline = time.monotonic() + timeout
        while not any(e.get("method") == "Page.loadEventFired" and e.get("sessionId") == session
                      for e in self.events):
            self.events.append(self._read_message(deadline))
        return session

    def evaluate(self, session: str, expression: str, timeout: float = 20):
        """The value of `expression` in the page, awaited when it is a promise."""
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session=session, timeout=timeout)
        if "exceptionDetails" in result:
            raise DevToolsError(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def responses(self, session: str) -> list[tuple[str, int]]:
        """(URL, status) of every response the page has received so far."""
        # Events that arrived while nothing was being awaited.
        try:
            while True:
                self.events.append(self._read_message(time.monotonic()))
        except DevToolsError:
            pass
        return [(e["params"]["response"]["url"], e["params"]["response"]["status"])
                for e in self.events
                if e.get("method") == "Network.responseReceived" and e.get("sessionId") == session]
