// Url: an absolute web address split into its serialised parts.
//
// parse_url() turns text into a Url the way browsers do, so that addresses
// compared or rebuilt here mean the same thing they mean to a web page.
#ifndef TESSEL_DESKTOP_URL_H_
#define TESSEL_DESKTOP_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/result.h"

namespace tessel {

struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded as serialised
  std::string password;
  // Serialised host: a domain in ASCII lower case, IPv4 dotted decimal, IPv6
  // "[...]" compressed, an opaque host as written. nullopt when the URL has no
  // host; "" for an empty host (e.g. file:///x).
  std::optional<std::string> host;
  std::optional<uint16_t> port;         // nullopt when absent or the scheme's default
  std::string path;                     // opaque path, or the "/a/b" list form
  std::optional<std::string> query;     // without '?'; present-but-empty is ""
  std::optional<std::string> fragment;  // without '#'; present-but-empty is ""

  // The whole URL as text.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and for blob URLs
  // that wrap an http or https URL); "null" otherwise.
  std::string origin() const;
  // The host, or "" when there is none.
  std::string hostname() const;
};

// Parses `input` as an absolute URL (there is no base to resolve against).
// Leading and trailing controls and spaces are ignored, tabs and newlines
// removed, and invalid UTF-8 is read as U+FFFD.
Result<Url> parse_url(std::string_view input);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_URL_H_
