"""Writes test pages as WAV files: sine segments, silence and white noise at a chosen SNR."""
import wave

import numpy as np


def segments(rate, parts, amplitude=0.5):
    """parts: (frequency or 0 for silence, seconds) pairs, joined without gaps."""
    out = []
    for freq, seconds in parts:
        n = int(round(rate * seconds))
        t = np.arange(n) / rate
        out.append(amplitude * np.sin(2 * np.pi * freq * t) if freq else np.zeros(n))
    return np.concatenate(out)


def with_noise(signal, snr_db, seed=7):
    """Adds white noise so that signal power / noise power is snr_db over the loud part."""
    rng = np.random.default_rng(seed)
    loud = signal[np.abs(signal) > 0]
    power = np.mean(loud ** 2) if loud.size else 0.25
    noise = rng.normal(0.0, np.sqrt(power / 10 ** (snr_db / 10)), signal.size)
    return signal + noise


def write_wav(path, rate, channels_data):
    """channels_data: one array (mono) or a list of arrays (one per channel)."""
    if isinstance(channels_data, np.ndarray):
        channels_data = [channels_data]
    data = np.stack(channels_data, axis=1)
    pcm = np.clip(np.round(data * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(len(channels_data))
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return path
