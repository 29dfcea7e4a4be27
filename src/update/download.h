// Fetching the package a manifest names, and the digest test of files.
//
// Checker::Download (declared in checker.h) takes the manifest's
// "linux-amd64" artifact and, in this order:
//   no such entry                 -> kErrNoPackage
//   "sha256" not 64 characters    -> "manifest has no valid checksum for linux-amd64"
//   resolves "url" against the manifest's address; the result, and every
//   address a redirect leads to (at most 10), must be https, or plain http
//   when both the feed and that address are on a loopback host
//                                 -> "refusing non-HTTPS update URL <url>"
//   the file name is the percent-decoded last path element of the resolved
//   address; empty, ".", ".." or one holding "/" -> "refusing update file name …"
//   makes the folder, owner-only (0700) even when it was there already, and
//   removes the ".download-" files that downloads killed on the way left;
//   a regular file of that name that already matches the digest is returned
//   without a request (a symbolic link there is never taken)
//   GET with the User-Agent only; a status other than 200
//                                 -> "download <url>: HTTP <status>"
//   streams the body into ".download-XXXXXX" (0600) in the folder while
//   hashing it, at most size + 1 bytes (2 GiB + 1 without a size); a length
//   other than size or another digest -> kErrChecksumMismatch
//   syncs it and renames it over the target.
// A download holds a lock on its temporary file while it runs, so that the
// clean-up of another one leaves it alone.
// No ".download-" file outlives the call, whatever the outcome; an earlier
// package at the target is replaced only by a verified one.
//
// Thread-safe: pure functions over the file system; two downloads into one
// folder use temporary files of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::update {

inline const base::Error kErrNoPackage{"no update package for this platform"};
inline const base::Error kErrChecksumMismatch{"downloaded update does not match its checksum"};
// A FIFO, a device, a folder or a symbolic link where an installer file was
// expected: never opened for reading (a FIFO or a device would block).
inline const base::Error kErrNotRegularFile{"not a regular file"};

// Most bytes of a package without a size.
inline constexpr int64_t kMaxPackageSize = int64_t{2} << 30;

// The rule for every address the updater fetches from, redirects included:
// https, or plain http when both the feed and the address are on a loopback
// host (127.0.0.0/8, [::1]); else "refusing non-HTTPS update URL <url>".
base::Status CheckFetchAddress(std::string_view feed_url, std::string_view url);

// Opens path for reading when it is a regular file, without following a
// symbolic link in its last element and without blocking: anything else fails
// with "open <path>: not a regular file" (kErrNotRegularFile in the chain).
// The descriptor is close-on-exec; the caller closes it.
base::Result<int> OpenRegularFile(std::string_view path);

// Whether the file's SHA-256 equals the hexadecimal digest (either letter
// case), reading the file as a stream. A file that cannot be opened (see
// OpenRegularFile) or read gives that error.
base::Result<bool> FileMatches(std::string_view path, std::string_view sha256_hex);

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits.
base::Result<std::string> HashFile(std::string_view path);

}  // namespace zumro::update
