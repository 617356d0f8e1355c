// A strict RFC 3986 splitter. It validates the characters of each component
// against the grammar and records where the components are; it never rewrites
// the text, so what was configured is what is stored, compared and sent.
#include "platform/base/url.h"

#include <cstddef>
#include <utility>

namespace vantrel {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// True when every character of `text` is unreserved, a sub-delimiter, one of
// `extra`, or part of a well-formed percent escape.
bool isComponent(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "[" ( IPv6address / IPvFuture ) "]". The IPv6 form is checked for its
// character set only; the address itself is the resolver's business.
bool isIpLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.front() == 'v' || inner.front() == 'V') {
    const std::size_t dot = inner.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    for (char c : inner.substr(1, dot - 1)) {
      if (!isHexDigit(c)) return false;
    }
    const std::string_view rest = inner.substr(dot + 1);
    for (char c : rest) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  if (inner.find(':') == std::string_view::npos) return false;
  for (char c : inner) {
    if (!isHexDigit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// An empty port is allowed by the grammar and means "no port".
bool parsePort(std::string_view text, std::optional<int>& port) {
  if (text.empty()) return true;
  if (text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

struct Authority {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<int> port;
};

// authority = [ userinfo "@" ] host [ ":" port ]; user and password are decoded.
std::optional<Authority> splitAuthority(std::string_view authority) {
  Authority result;
  std::string_view hostPort = authority;
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (!isComponent(userInfo, ":")) return std::nullopt;
    const std::size_t colon = userInfo.find(':');
    result.user = percentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) result.password = percentDecode(userInfo.substr(colon + 1));
    hostPort = authority.substr(at + 1);
  }

  // The port follows the last ":" that is not inside an IP literal.
  std::string_view host = hostPort;
  const std::size_t bracket = hostPort.rfind(']');
  const std::size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (!parsePort(hostPort.substr(colon + 1), result.port)) return std::nullopt;
    host = hostPort.substr(0, colon);
  }
  const bool valid = host.starts_with('[') ? isIpLiteral(host) : isComponent(host, "");
  if (!valid) return std::nullopt;
  result.host = std::string(host);
  return result;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  url.text_ = std::string(text);
  std::string_view rest = text;

  // Fragment and query are cut off first: "#" ends everything, "?" ends the
  // hierarchical part.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isComponent(fragment, ":@/?")) return std::nullopt;
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isComponent(query, ":@/?")) return std::nullopt;
    url.query_ = std::string(query);
    rest = rest.substr(0, question);
  }

  // A ":" before any "/" ends the scheme; a relative reference may not have
  // one in its first segment, so a ":" there that does not end a valid scheme
  // makes the text no URI reference at all.
  if (const std::size_t colon = rest.find(':');
      colon != std::string_view::npos && colon < rest.find('/')) {
    const std::string_view scheme = rest.substr(0, colon);
    if (!isScheme(scheme)) return std::nullopt;
    url.scheme_ = std::string(scheme);
    rest = rest.substr(colon + 1);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    auto authority = splitAuthority(rest.substr(0, slash));
    if (!authority) return std::nullopt;
    url.user_ = std::move(authority->user);
    url.password_ = std::move(authority->password);
    url.host_ = std::move(authority->host);
    url.port_ = authority->port;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  if (!isComponent(rest, ":@/")) return std::nullopt;
  url.rawPath_ = std::string(rest);
  url.path_ = percentDecode(rest);
  return url;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vantrel
