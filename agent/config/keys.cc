/*
 * Holds the static table that ties each dotted key path to a typed accessor for its field, and
 * splits such paths into parts. Code that walks the table gets it from Keys and uses PathParts to
 * find the records around a key.
 */
#include "agent/config/keys.h"

namespace kelo::config {
namespace {

// The accessor of a member of Configuration: FIELD(PProf.Port).
#define FIELD(member) [](Configuration& c) -> auto& { return c.member; }

// The accessor's return type must match the key type exactly: an IntKey on a std::string field
// does not compile. Order matters too: a pprof key placed after the uploader keys would make the
// dump write a second pprof object.
constexpr Key kKeys[] = {
    {"pprof.enable", BoolKey{FIELD(PProf.Enable)}},
    {"pprof.host", TextKey{FIELD(PProf.Host)}},
    {"pprof.port", IntKey{FIELD(PProf.Port)}},

    {"kelo_link_client.host", TextKey{FIELD(KeloLinkClient.Host)}},
    {"kelo_link_client.port", IntKey{FIELD(KeloLinkClient.Port)}},
    {"kelo_link_client.publish_timeout", DurationKey{FIELD(KeloLinkClient.PublishTimeout)}},
    {"kelo_link_client.ca_file", TextKey{FIELD(KeloLinkClient.CaFile)}},
    {"kelo_link_client.cert_file", TextKey{FIELD(KeloLinkClient.CertFile)}},
    {"kelo_link_client.key_file", TextKey{FIELD(KeloLinkClient.KeyFile)}},
    {"kelo_link_client.stream", BoolKey{FIELD(KeloLinkClient.Stream)}},
    {"kelo_link_client.compression", TextKey{FIELD(KeloLinkClient.Compression)}},

    {"uploader.log.enabled", BoolKey{FIELD(Uploader.Log.Enabled)}},
    {"uploader.log.journal.path", TextKey{FIELD(Uploader.Log.Journal.Path)}},
    {"uploader.log.journal.since", DurationKey{FIELD(Uploader.Log.Journal.Since)}},
    {"uploader.log.journal.num_from_tail", UintKey{FIELD(Uploader.Log.Journal.NumFromTail)}},
    {"uploader.log.journal.cursor", TextKey{FIELD(Uploader.Log.Journal.Cursor)}},
    {"uploader.log.journal.matches", TextMapKey{FIELD(Uploader.Log.Journal.Matches)}},
    {"uploader.log.journal.state_file", TextKey{FIELD(Uploader.Log.Journal.StateFile)}},
    {"uploader.log.journal.max_field_bytes", IntKey{FIELD(Uploader.Log.Journal.MaxFieldBytes)}},
    {"uploader.log.window.duration", DurationKey{FIELD(Uploader.Log.Window.Duration)}},
    {"uploader.log.window.max_batch", IntKey{FIELD(Uploader.Log.Window.MaxBatch)}},
    {"uploader.log.window.messages_per_second", IntKey{FIELD(Uploader.Log.Window.MessagesPerSecond)}},
    {"uploader.log.upload_topic", TextKey{FIELD(Uploader.Log.UploadTopic)}},
    {"uploader.log.quiet", BoolKey{FIELD(Uploader.Log.Quiet)}},

    {"downloader", EmptyRecordKey{}},
};

#undef FIELD

}  // namespace

// The span and the paths in it refer to static storage, so callers may keep views of them.
std::span<const Key> Keys() { return kKeys; }

// There is at least one part, so callers may use back() unchecked: an empty path gives one empty
// part. The parts are views into the characters of path, which must outlive them.
std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    // For the last part dot is npos, and substr cuts the resulting huge count to the end of the
    // path.
    parts.push_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace kelo::config
