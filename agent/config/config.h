// The agent's configuration: the record tree filled once at start-up from one
// YAML file, environment overrides and two command-line options, then only
// read. Keys not in the file keep their zero values; there are no defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace kelo::config {

// `pprof`: the diagnostics listener.
struct PProf {
  bool Enable = false;   // pprof.enable
  std::string Host;      // pprof.host (empty: all interfaces)
  int64_t Port = 0;      // pprof.port

  // "host:port"; an empty host gives ":port".
  std::string Address() const;
};

// `kelo_link_client`: the broker.
struct KeloLinkClient {
  std::string Host;                          // kelo_link_client.host
  int64_t Port = 0;                          // kelo_link_client.port
  platform::Duration PublishTimeout = 0;     // kelo_link_client.publish_timeout (dump only)
  // The CA bundle trusted for the broker; empty: $SSL_CERT_FILE, else the
  // system's bundle.
  std::string CaFile;                        // kelo_link_client.ca_file
  // The client certificate chain and its private key (PEM), both or
  // neither; empty: no client certificate is presented.
  std::string CertFile;                      // kelo_link_client.cert_file
  std::string KeyFile;                       // kelo_link_client.key_file
  // Publish over the publish stream (many messages in flight, acknowledged
  // cumulatively) instead of one unary Publish at a time; a broker without
  // the stream gets unary publishes.
  bool Stream = false;                       // kelo_link_client.stream
  // How published messages are compressed on the wire: "gzip", or empty
  // for none; any other name fails start-up (ConnectBroker).
  std::string Compression;                   // kelo_link_client.compression

  // "host:port"; an empty host gives ":port".
  std::string BrokerAddress() const;
};

// `uploader.log.journal`: which journal to read and from where.
struct Journal {
  std::string Path;                 // empty: the local system journal
  platform::Duration Since = 0;     // start at now + Since (nanoseconds)
  uint64_t NumFromTail = 0;         // start this many entries before the end
  std::string Cursor;               // start at this cursor
  // Field filters, keys as folded to lower case by the loader; absent when the
  // file has no `matches` key (the dump prints null).
  std::optional<std::map<std::string, std::string>> Matches;
  // If not empty: the file where the journal position is saved, and resumed
  // from after a restart (Since, NumFromTail and Cursor then apply only
  // while the file does not exist yet).
  std::string StateFile;
  // Field values longer than this are cut to at most this many bytes;
  // 0: no limit.
  int64_t MaxFieldBytes = 0;
};

// `uploader.log.window`.
struct LogUploaderWindow {
  platform::Duration Duration = 0;  // carried and dumped only
  int64_t MaxBatch = 0;             // capacity of the chunk bus
  // Messages a second at most, kept as a spacing of 1/N s between them;
  // 0: the documented 10.
  int64_t MessagesPerSecond = 0;
};

// `uploader.log`: the log uploader's settings.
struct LogUploader {
  bool Enabled = false;
  config::Journal Journal;
  LogUploaderWindow Window;
  std::string UploadTopic;
  // Log a summary every 10 s instead of every published message.
  bool Quiet = false;
};

// `uploader`.
struct Uploader {
  LogUploader Log;
};

// `downloader`: no fields; dumps as {}.
struct Downloader {};

struct Configuration {
  config::PProf PProf;
  config::KeloLinkClient KeloLinkClient;
  config::Uploader Uploader;
  config::Downloader Downloader;
};

// Values a key holds that no part can work with, one line each naming the
// key and the value: a port outside 1-65535 ("kelo_link_client.port: 70000
// is not a port (1-65535)"); kelo_link_client.port 0 is left to
// EmptySettingsWarning, pprof.port 0 is refused only with pprof.enable. The
// start ends with status 2 on any of them.
std::vector<std::string> ValueProblems(const Configuration& c);

// One warning line naming each of kelo_link_client.host, kelo_link_client.port
// and uploader.log.upload_topic left empty (0), with the broker address and
// topic they make; "" when all three are set. The agent starts anyway.
std::string EmptySettingsWarning(const Configuration& c);

// What NewConfiguration found beyond the record.
struct LoadReport {
  bool Check = false;  // -check was given
  // The lines logged after the dump: UnknownKeys, then EmptySettingsWarning
  // when it is not empty.
  std::vector<std::string> Warnings;
};

// The process-wide configuration: empty until NewConfiguration fills it.
extern Configuration Config;

// Fills `c` from the command line, the configuration file and the
// environment, then logs the effective configuration as indented JSON (one
// log message). `argv[0]` is the program name; the options -cp (directory)
// and -cn (file name stem; empty keeps the default) follow, their defaults in
// CommandLine (command_line.h).
//
// -h or -help prints the usage to standard error and ends the process with
// status 0; an undefined option or a missing value prints an error line and
// the usage and ends it with status 2. Every other failure is returned:
//   "fail to read the configuration file: ..."  (not found, unreadable, not YAML)
//   "fail to unmarshal the configuration file: ..."  (a value the field cannot take)
// and leaves `c` untouched. After the dump, each unknown key and the empty
// settings warning are logged, one warning line each, and put in `report`
// when it is given. Called once, at start-up, before any other task.
platform::Error NewConfiguration(Configuration& c, int argc, const char* const argv[],
                                 LoadReport* report = nullptr);

}  // namespace kelo::config
