// Management-file transport and the request envelopes.
//
// The Trelm file system and the Haldo cluster service are driven through
// management files: a client opens the file, writes one XML request,
// rewinds, and reads the XML reply from the same handle. Every request opens
// its own handle, so calls from any thread (and from other processes) run
// side by side; nothing is cached, retried or kept between calls.
//
// Paths given here are the system's fixed paths ("/_admin/..."); they are
// resolved through platform::Path(), so a sandbox root applies.
//
// `op` names the caller's operation for the log context of the lines written
// on its behalf (module "UPL-AGENT"); it never changes what is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace manage {

using Qlogop = std::string_view;

// Written in the same write as the request, directly in front of it, on the
// file system's and the cluster service's request files.
inline constexpr std::string_view kVirtualIOPrefix = "<virtualIO><datastream name=\"command\"/></virtualIO>";

// A reply longer than this is refused: the peers' replies are a few
// kilobytes, and a runaway reply must not exhaust memory.
inline constexpr size_t kMaxReplyBytes = 16u << 20;

// The transport (package-internal): opens `path` read-write (no create, no
// truncate), writes prefix + request with exactly one write, rewinds, reads
// to the end in 4096-byte blocks and closes the handle on every path. Errors:
// the open, write and read errors; a short write gives the vornerr
// ErrInternalError "Error writing request to file"; a reply over
// kMaxReplyBytes gives an error naming the limit.
errs::error doCmdRequest(std::string_view path, Qlogop op, std::string_view request, std::string_view prefix,
                         std::string* reply);
// The same with the caller's bound on the reply, for replies that grow with
// a volume (the scanner's event lists).
errs::error doCmdRequestBounded(std::string_view path, Qlogop op, std::string_view request, std::string_view prefix,
                                size_t max_reply, std::string* reply);

// The transport on the cluster configuration file with the virtualIO
// prefix; the reply is returned raw. Its short write is "Error writing
// request to VFS file".
errs::error DoVFSRequest(Qlogop op, std::string_view request, std::string* reply);

// Sends `xml` inside "trelmRequest" to the file system and returns the raw
// content of the reply's "trelmReply" element.
errs::error DoTrelmRequest(Qlogop op, std::string_view xml, std::string* content);

// Sends `xml` inside "haldoRequest" to the cluster file `path` and returns
// the raw content of the reply's "haldoReply" element.
errs::error DoHaldoRequest(std::string_view path, Qlogop op, std::string_view xml, std::string* content);

// Sends `xml` inside "volume" through DoTrelmRequest and returns the raw
// content of the "volume" element of the file system's answer.
errs::error DoVolumeRequest(Qlogop op, std::string_view xml, std::string* content);

}  // namespace manage
