"""The board models the server knows: GET /server/models, and what a data format with a
model outside that list does (accepted, logged as unknown, shown as unknown)."""

from __future__ import annotations

import requests

# Every model string an acquisition's params may name, in the order the server lists them.
KNOWN = ["falkenv3", "dunmerev2", "falkenv3s", "belmorv3", "corvix_dunmere", "corvix_falken",
         "gralionv1_evalr2", "gralionv2_eval", "hestra", "ivorel16", "jastel96"]


def test_models_lists_every_model_with_its_parser_keys_and_defaults(server_url):
    r = requests.get(f"{server_url}/server/models", timeout=10)
    assert r.status_code == 200
    models = {entry["model"]: entry for entry in r.json()}
    assert list(models) == KNOWN

    falkenv3 = models["falkenv3"]
    assert (falkenv3["record"], falkenv3["parser"], falkenv3["packager"], falkenv3["timing"]) == (
        "Falkenv3Event", True, "default", False)
    defaults = {p["name"]: (p["default"], p["bits"]) for p in falkenv3["parameters"]}
    assert defaults == {"chan_shift": (9, 16), "chanmask": (1536, 16), "databitmask": (8191, 16),
                        "n_event_headers": (3, 64), "n_footers": (2, 64), "n_last_bits": (1, 64),
                        "n_window_headers": (1, 64), "windmask": (510, 16)}
    assert models["dunmerev2"]["parameters"] == falkenv3["parameters"]
    assert models["dunmerev2"]["record"] == "Dunmerev2Event"

    # Both Gralion boards are cut by the packet-merging packager; only the first one's events
    # have a format to parse, and only they carry timing values.
    assert [(models[m]["packager"], models[m]["timing"]) for m in ("gralionv1_evalr2", "gralionv2_eval")] == [
        ("gralion", True), ("gralion", False)]
    assert models["gralionv2_eval"]["parser"] is False and models["gralionv2_eval"]["parameters"] == []
    for entry in models.values():
        if entry["parser"]:
            assert entry["parameters"], entry["model"]


def test_an_unknown_model_is_accepted_but_logged_and_reported_as_unknown(server_url, capfd):
    def recording():
        return requests.get(f"{server_url}/server/debug-info", timeout=10).json()["recording"]

    assert (recording()["model"], recording()["model_known"]) == (None, None)
    capfd.readouterr()
    for model, known in [("Falkenv3", False), ("falkenv3", True), ("gralionv2_eval", True), ("board x", False)]:
        r = requests.put(f"{server_url}/server/data-format",
                         params={"model": model, "events": "face", "answers": "cafe"}, timeout=10)
        assert (r.status_code, r.json()) == (200, None)
        assert (recording()["model"], recording()["model_known"]) == (model, known)
    warnings = [line for line in capfd.readouterr().out.splitlines() if "Unknown board model" in line]
    assert len(warnings) == 2, warnings
    assert " WARN " in warnings[0] and "set_packager_configuration" in warnings[0]
    assert 'Unknown board model "Falkenv3"' in warnings[0]
    assert "Known models: " + ", ".join(KNOWN) in warnings[0]
    assert 'Unknown board model "board x"' in warnings[1]
