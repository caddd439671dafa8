#pragma once

#include <span>
#include <string_view>

// How the POSIX platform tells a TZ that names a zone from one that names
// none. Given a name whose zone file it cannot find, the C library says
// nothing and answers for UTC; Vorlix, whose whole answer is the local time,
// refuses to answer for a zone nobody asked for. And since glibc and musl
// read some values of TZ each its own way, the C library is handed one that
// both read alike. Everything here works on the text alone; posix.cpp looks
// for the file.
namespace vorlix::platform {

// What a value of TZ asks for, as far as its text tells.
enum class ZoneRequest {
    system_zone,  // unset: the system's zone, UTC when there is none
    rule,         // a POSIX rule, such as "EST5EDT" or "<+0530>-5:30", a name that means UTC,
                  // or empty or ":" alone, which mean UTC
    zone_file,    // a name that only a zone file can give a meaning to
};

// tz may be null (TZ is not set).
ZoneRequest zone_request(const char* tz);

// Whether text is a whole POSIX TZ rule:
//   std offset [dst [offset] [,start[/time],end[/time]]]
// with names of three or more letters, or of letters, digits, "+" and "-"
// between "<" and ">"; offsets [+-]hh[:mm[:ss]]; dates Jn, n or Mm.w.d.
bool is_posix_rule(std::string_view text);

// Whether the name means UTC by itself ("UTC", "Etc/GMT", "Zulu"): the C
// library answers right for these with no zone file installed.
bool names_utc(std::string_view name);

// The zone file that a TZ value names (a leading ":" dropped): an absolute
// path as it stands, else the name under TZDIR or, when that is unset or
// empty, under the zone folder of glibc and musl. Written into buffer with a
// closing NUL; empty when it does not fit.
std::string_view zone_file_path(std::string_view tz, const char* tzdir, std::span<char> buffer);

// The rule that the C library is handed for a TZ of the rule kind, written
// so that glibc and musl read it alike, without a leading ":" (musl reads
// ":VLX-9" as a file name): "UTC0" for an empty TZ, ":" alone or a name
// that means UTC (glibc would read those from a zone file, "Universal" for
// an empty TZ, where one is installed), and a rule with daylight saving time
// but no dates of its own completed with the dates that glibc and the zone
// database assume, ",M3.2.0,M11.1.0" (musl would keep daylight saving time
// all year). Written into buffer with a closing NUL; empty when it does not
// fit, which the caller must treat as a zone it cannot answer for, since
// musl reads a TZ past 4 KiB as UTC.
std::string_view rule_for_c_library(std::string_view tz, std::span<char> buffer);

// Whether bytes are a whole zone file that glibc and musl read alike: its
// header's counts agree with its size, every transition names a type that
// it has, and every type an abbreviation that it has; from version 2 on,
// the second header and block as well, and a rule for the times after the
// last transition between line feeds; and no leap seconds (the zones under
// right/ have both: no rule, and leap seconds). The C library reads the
// counts as they stand, and musl's reads past the file where they lie.
bool is_whole_zone_file(std::string_view bytes);

}  // namespace vorlix::platform
