// The stored files and folders as the account service knows them, by
// identifier, and the walk from a path as the user types it to the item it
// names.
//
//   GET /files/root                                -> Item (the top folder)
//   GET /files/<id>/children?cursor&limit&name     -> ItemPage
//
// Resolve walks from the top, one listing per part of the path: the service
// filters each listing by name, so a lookup normally costs one request a
// part. A name that matches exactly wins at once; otherwise the one item
// that matches without regard to letter case; none, or several that differ
// only in case, are a NotFoundError:
//
//   auto item = apiv2::Resolve(session, ctx, "Photos/2026");
//   if (auto* nf = base::As<apiv2::NotFoundError>(item.error())) ...
//
// Every call goes through Session::Do.
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::apiv2 {

// One stored file or folder.
struct Item {
  std::string id{};          // "id"
  std::string parent_id{};   // "parent_id": the folder holding it
  std::string name{};        // "name"
  std::string path{};        // "path": in the storage
  std::string kind{};        // "kind": "folder", or a kind of file
  int64_t size = 0;          // "size": in bytes
  base::Time modified_at{};  // "modified_at": zero when the service gave none
  bool shared = false;       // "shared": the item has a share
  std::string share_id{};    // "share_id", left out when empty
  std::string permission{};  // "permission": the account's, left out when empty

  bool IsFolder() const { return kind == "folder"; }

  friend bool operator==(const Item&, const Item&) = default;
};

// One page of a folder listing.
struct ItemPage {
  std::vector<Item> items{};                 // "items"
  std::optional<std::string> next_cursor{};  // "next_cursor": none on the last page

  friend bool operator==(const ItemPage&, const ItemPage&) = default;
};

// A path that is not in the storage: Missing was looked for in In (both as
// parts joined with "/"; In is empty at the top). Found with base::As.
struct NotFoundError {
  std::string path;
  std::string missing;
  std::string in;

  // "\"<path>\" is not in Zumro: there is no \"<missing>\" <place>. If you
  // just added it, wait for it to upload (`roverevodo uploads --wait`)",
  // the place "at the top of your Zumro storage" or "in <in>", the texts in
  // quotes as base::Quote writes them.
  std::string Text() const;
};

// The error of a NotFoundError: its Text, with it as payload.
base::Error NotFound(NotFoundError nf);

// The records from JSON, leniently (as plans.h reads its records).
base::Status DecodeJson(const base::Json& v, Item& out);
base::Status DecodeJson(const base::Json& v, ItemPage& out);

// The JSON form: members in the order above, share_id and permission left
// out when empty.
base::Json ToJson(const Item& item);

// The names of a path: split at every "/" and "\", empty parts and "."
// dropped; ".." stays (Resolve refuses it).
std::vector<std::string> SplitPath(std::string_view path);

// GET /files/root: the top folder.
base::Result<Item> Root(Session& session, const base::Context& ctx);

// The child of the folder parent_id called name, page by page (1000 items a
// page, filtered by name at the service): the first exact match at once,
// else the one match without regard to case (in any script: "Été" matches
// "été"), else none. The walk ends when a page has no next cursor, or one
// already sent in this walk (a service that repeats or cycles its cursors
// cannot keep it asking); the matches found so far then decide. A failing
// page is the error.
base::Result<std::optional<Item>> Child(Session& session, const base::Context& ctx,
                                        std::string_view parent_id, std::string_view name);

// The item a path names, walked from the top with Child:
//   "", "/", "." and the like: the top folder (one request).
//   a ".." part: "\"<path>\": \"..\" is not allowed in a Zumro path", and
//     nothing is sent.
//   a file met before the last part: "\"<path>\": \"<walked>\" is a file, not
//     a folder", walked the parts up to that file.
//   a part that is not there: the NotFoundError.
// The errors of the calls come back unchanged.
base::Result<Item> Resolve(Session& session, const base::Context& ctx, std::string_view path);

}  // namespace zumro::apiv2
