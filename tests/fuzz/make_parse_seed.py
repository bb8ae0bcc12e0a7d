"""Writes seed inputs of the fuzz_parse target (layout at the top of fuzz_parse.cpp).

    from make_parse_seed import parse_seed
    Path("corpus/fuzz_parse/hestra_two_chips").write_bytes(
        parse_seed("hestra", channels=8, windows=64, samples=64, keys={}, event=event_bytes))

`keys` maps numeric key names to values below 65536, and may hold "stop_word" as a text of
exactly four characters. Run as a script, it rewrites the falkenv3 seeds of the corpus.
"""

from __future__ import annotations

from pathlib import Path

# The order of the model table (src/acq/board_models.cpp).
MODELS = [
    "falkenv3", "dunmerev2", "falkenv3s", "belmorv3", "corvix_dunmere", "corvix_falken",
    "gralionv1_evalr2", "gralionv2_eval", "hestra", "ivorel16", "jastel96",
]
# The order of kKeys in fuzz_parse.cpp.
KEYS = [
    "abs_wind_mask", "chan_shift", "chanmask", "chip_stop_word", "data_mask", "databitmask",
    "datamask", "n_channel_headers", "n_chip_footers", "n_chip_headers", "n_event_footers",
    "n_event_headers", "n_footer_words", "n_footers", "n_last_bits", "n_window_footers",
    "n_window_headers", "num_chips", "package_len", "timing_mask", "timing_shift", "windmask",
]
STOP_WORD_BIT = 22


def parse_seed(model: str, channels: int, windows: int, samples: int, keys: dict, event: bytes) -> bytes:
    assert channels < 256 and windows < 65536 and samples < 256
    mask = 0
    values = b""
    for bit, key in enumerate(KEYS):
        if key in keys:
            mask |= 1 << bit
            values += int(keys[key]).to_bytes(2, "little")
    if "stop_word" in keys:
        text = keys["stop_word"].encode()
        assert len(text) == 4
        mask |= 1 << STOP_WORD_BIT
        values += text
    unknown = set(keys) - set(KEYS) - {"stop_word"}
    assert not unknown, unknown
    head = bytes([MODELS.index(model), channels]) + windows.to_bytes(2, "little") + bytes([samples])
    return head + mask.to_bytes(3, "little") + values + event


def falkenv3_event(channels: int, windows: int, samples: int) -> bytes:
    words = [0, 0, 0]
    for w in range(windows):
        for c in range(channels):
            words.append((c << 9) | (w << 1))
            words.extend(((7 * c + w + s) % 4096) << 1 for s in range(samples))
    words.append(0)
    return b"".join(word.to_bytes(2, "big") for word in words)


if __name__ == "__main__":
    corpus = Path(__file__).parent / "corpus" / "fuzz_parse"
    for old in corpus.glob("event*"):
        old.unlink()
    seeds = {
        "falkenv3_two_channels": parse_seed("falkenv3", 2, 8, 4, {}, falkenv3_event(2, 3, 4)),
        "falkenv3_four_channels_masks": parse_seed(
            "falkenv3", 4, 256, 6, {"chanmask": 1536, "chan_shift": 9}, falkenv3_event(4, 2, 6)),
        "dunmerev2_one_channel": parse_seed("dunmerev2", 1, 16, 8, {}, falkenv3_event(1, 4, 8)),
    }
    for name, data in seeds.items():
        (corpus / name).write_bytes(data)
