/*
 * Reads and writes the settings as one JSON object. Load always gives usable settings: it starts
 * from the defaults, decodes the file over them and repairs values that cannot be used, with any
 * error returned beside the settings. Save builds the object key by key and replaces the file
 * through WriteFileAtomic. A key has to be spelled alike in Decode and Save, or its value is lost
 * on the way round.
 */
#include "config/settings.h"

#include "base/file.h"
#include "base/json.h"
#include "config/atomic_file.h"

namespace zumro::config {
namespace {

base::Status Decode(std::string_view text, Settings& s) {
  base::Result<base::Json> v = base::ParseJson(text);
  if (!v) return base::Fail(v.error());
  // The file was first written by a program that matched keys regardless of case.
  base::JsonReader r(*v, {.fold_case = true});
  r.Read("email", s.email)
      .Read("mode", s.mode)
      .Read("mount_point", s.mount_point)
      .Read("auto_mount", s.auto_mount)
      .Read("auto_start", s.auto_start)
      .Read("auto_update", s.auto_update)
      .Read("update_channel", s.update_channel)
      .Read("cache_max_size", s.cache_max_size)
      .Read("transfers", s.transfers)
      .Read("credential_store", s.credential_store)
      .Read("api_url", s.api_url)
      .Read("badge_notifications", s.badge_notifications);
  return r.status();
}

}  // namespace

Settings Defaults() { return Settings{}; }

LoadResult Load(std::string_view path_view) {
  const std::string path(path_view);
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    // A missing file is the normal state before the first Save, so it is not reported as an error.
    if (base::IsNotExist(data.error())) return {Defaults(), std::nullopt};
    return {Defaults(), base::Wrap(data.error(), "read settings")};
  }
  Settings s = Defaults();
  if (base::Status st = Decode(*data, s); !st) {
    // Returns fresh defaults instead of s, which may be half filled when decoding stops.
    return {Defaults(), base::Wrap(st.error(), "parse settings " + path)};
  }
  const Settings defaults = Defaults();
  // A file may hold an empty string or a number such as 0 or -3, which decodes without error, so
  // these three are checked afterwards.
  if (s.update_channel.empty()) s.update_channel = defaults.update_channel;
  if (s.transfers < 1) s.transfers = defaults.transfers;
  if (s.cache_max_size.empty()) s.cache_max_size = defaults.cache_max_size;
  return {std::move(s), std::nullopt};
}

base::Status Save(std::string_view path, const Settings& s) {
  base::Json obj = base::Json::object();
  base::SetIfNotEmpty(obj, "email", s.email);
  base::SetIfNotEmpty(obj, "mode", s.mode);
  base::SetIfNotEmpty(obj, "mount_point", s.mount_point);
  // The switches are written even when false, so the file records the choice and a later change of
  // default does not alter it.
  obj["auto_mount"] = s.auto_mount;
  obj["auto_start"] = s.auto_start;
  obj["auto_update"] = s.auto_update;
  base::SetIfNotEmpty(obj, "update_channel", s.update_channel);
  base::SetIfNotEmpty(obj, "cache_max_size", s.cache_max_size);
  base::SetIfNotZero(obj, "transfers", s.transfers);
  base::SetIfNotEmpty(obj, "credential_store", s.credential_store);
  base::SetIfNotEmpty(obj, "api_url", s.api_url);
  obj["badge_notifications"] = s.badge_notifications;
  base::Result<std::string> text = base::EncodeJson(obj, {.indent = true, .final_newline = true});
  if (!text) return base::Fail(text.error());
  return WriteFileAtomic(path, *text, 0600);
}

}  // namespace zumro::config
