/*
 * Parses the head of an HTTP request, answers questions about its headers and formats complete
 * responses as text. It does no input or output: ParseRequestHead takes a head that has already
 * been read, and FormatResponse returns the bytes to send. HasBody and KeepAlive rest on the
 * headers that ParseRequestHead stored, and KeepAlive also on the version.
 */
#include "wire/rpc/http.h"

#include <strings.h>

#include <cctype>
#include <ctime>

namespace rpc {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because the views need not end in a null byte, and strncasecmp must
  // not read past the shorter one.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "HTTP/1.1" -> 1, 1.
bool ParseVersion(std::string_view v, int* major, int* minor) {
  // Exactly eight characters with one digit on each side of the dot, so "HTTP/1.10" is refused.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[5])) ||
      !std::isdigit(static_cast<unsigned char>(v[7])))
    return false;
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

// Used for methods and header names: control characters, spaces, bytes from 127 up and separators
// are refused, and so is an empty name.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || c == ':' || c == '"' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
        c == ']' || c == '{' || c == '}')
      return false;
  }
  return true;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  // The first header of that name wins. A missing header and one with an empty value both give "".
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

bool HttpRequest::HasBody() const {
  const std::string te = Header("Transfer-Encoding");
  // A transfer coding other than "identity" means a body whatever Content-Length says. The length
  // is compared as text and not parsed, so "00" counts as a body.
  if (!te.empty() && !EqualFold(te, "identity")) return true;
  const std::string cl = Header("Content-Length");
  return !cl.empty() && cl != "0";
}

bool HttpRequest::KeepAlive() const {
  const std::string c = Header("Connection");
  // HTTP/1.1 connections stay open unless the peer says "close"; for other versions the peer has
  // to ask for "keep-alive".
  if (major == 1 && minor >= 1) return !EqualFold(c, "close");
  return EqualFold(c, "keep-alive");
}

// `req` should be a new object, because headers are added to those it already holds. After an
// error it may be partly filled.
errs::error ParseRequestHead(std::string_view head, HttpRequest* req) {
  const size_t nl = head.find('\n');
  if (nl == std::string_view::npos) return errs::New("malformed HTTP request");
  const std::string_view line = Trim(head.substr(0, nl));
  const size_t s1 = line.find(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6. Whatever follows the second one must be the
  // version, so a target with a space in it fails there.
  const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return errs::New("malformed HTTP request \"" + std::string(line) + "\"");
  req->method = std::string(line.substr(0, s1));
  req->target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  if (!IsToken(req->method)) return errs::New("invalid method \"" + req->method + "\"");
  if (!ParseVersion(line.substr(s2 + 1), &req->major, &req->minor))
    return errs::New("malformed HTTP version \"" + std::string(line.substr(s2 + 1)) + "\"");
  if (req->target.empty() || req->target[0] != '/') {
    // CONNECT names a host in proxy use; everything this listener serves is a path.
    if (!(req->method == "CONNECT" || req->target == "*")) return errs::New("invalid URI \"" + req->target + "\"");
  }
  // "/debug/rpc?x=1" gives the path "/debug/rpc". Without a question mark find returns npos, and
  // substr takes the whole target.
  req->path = req->target.substr(0, req->target.find('?'));
  std::string_view rest = head.substr(nl + 1);
  while (!rest.empty()) {
    const size_t e = rest.find('\n');
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
    if (h.empty()) break;
    const size_t colon = h.find(':');
    // The name has to be a token right up to the colon. That refuses "Host : x", and also
    // continuation lines, which begin with a space.
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon)))
      return errs::New("malformed MIME header line: " + std::string(h));
    req->headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
  }
  return nullptr;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string FormatResponse(const HttpRequest& req, const HttpReply& reply, bool close) {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Versions other than 1.1 and later 1.x are answered as HTTP/1.0.
  const bool v11 = req.major == 1 && req.minor >= 1;
  std::string out = v11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(reply.status) + " " + std::string(StatusText(reply.status)) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Date: " + std::string(date) + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // This only announces the close; ending the connection is up to the caller.
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD answer carries the Content-Length of the full body but not the body itself.
  if (req.method != "HEAD") out += reply.body;
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersands written by the replacements are not escaped again.
  // UTF-8 text passes through unchanged, since the bytes of its multi-byte characters never equal
  // one of these five. Quotes are replaced too, which allows the result inside quoted attribute
  // values.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace rpc
