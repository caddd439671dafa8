"""Windows and zones around the real time now, for the checks that run
Vorlix on the real clock (the schedulers' jobs, the installed packages, the
image)."""

import time


def window_around(hours_ahead, now=None):
    """A window of an hour whose middle is now in the zone HOURS_AHEAD ahead
    of UTC, as Vorlix's two times."""
    minute = (int(time.time() if now is None else now) // 60 + hours_ahead * 60) % 1440
    return ["%02d:%02d" % divmod((minute + shift) % 1440, 60) for shift in (-30, 30)]


def zone_ahead(hours):
    """A TZ in which the local time is HOURS ahead of UTC."""
    return "VLX%+d" % -hours


def zone_at(clock, now):
    """A TZ in which the local time is CLOCK (HH:MM) at NOW."""
    hour, minute = (int(part) for part in clock.split(":"))
    offset = (int(now) // 60 % 1440 - (hour * 60 + minute) + 2160) % 1440 - 720
    return "VLX%s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)


def an_hour_after(clock):
    """The time HH:MM an hour after CLOCK, on a clock of 24 hours."""
    hour, minute = clock.split(":")
    return "%02d:%s" % ((int(hour) + 1) % 24, minute)
