// The reconnecting subscriber of kelo-sink: keeps one Subscribe stream of a
// topic open through a pubsub::Client for as long as it runs, and hands each
// message's payload on in the order received.
//
// When the stream fails or ends (the broker stopped or went away, the
// network broke), it subscribes again after a pause that doubles from
// `min_backoff` to `max_backoff` and goes back to `min_backoff` once a
// message arrives. An outage is logged twice: one line when the stream is
// lost, one when messages come again; the attempts between are not logged.
// With `durable` the request names that durable consumer
// (protocol::kDurableMetadataKey), so
// a gateway resumes where the last stream left off and the outage loses
// nothing; a plain stream misses what was published while it was away.
// A refusal that trying again cannot mend (INVALID_ARGUMENT,
// FAILED_PRECONDITION such as a durable name bound to another topic,
// PERMISSION_DENIED, UNAUTHENTICATED, UNIMPLEMENTED) ends the run.
//
// Runs on the calling thread; a stop request cancels the stream and the pause
// at once.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "pubsub/client.h"
#include "sink/sink.h"

namespace kelo::sink {

struct SubscriberOptions {
  std::string topic;
  std::string durable;  // empty: a plain subscriber
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  // The acknowledged subscription's window asked for (protocol::Window).
  uint32_t window_messages = protocol::kDefaultWindowMessages;
  uint64_t window_bytes = protocol::kDefaultWindowBytes;
  // The longest the subscriber lets written entries go unacknowledged
  // while it writes.
  std::chrono::milliseconds ack_interval{100};
  // At a stop the acknowledged subscription is half-closed behind the
  // acknowledgements last written, so that they reach the broker, which
  // then ends the stream; how long that may take before the stream is cut.
  std::chrono::milliseconds stop_grace{200};
};

struct SubscriberStats {
  uint64_t subscribes = 0;  // Subscribe (or Receive) calls made
  uint64_t outages = 0;     // streams lost
  uint64_t acks = 0;        // acknowledgements sent
};

// Receives options.topic through `client` (connected) into `sink` over the
// acknowledged subscription, as RunSubscriber keeps a Subscribe stream: the
// same pauses, outage lines and refusals that end the run. Each delivery is
// taken with its publisher, id and number; the subscription is acknowledged
// as far as sink.DoneThrough() after every batch and at least every
// options.ack_interval while writing, so only what was written (or dropped)
// is ever acknowledged. When the window is full of what cannot be finished
// without more (an entry whose last piece lies beyond it), the sink gives
// up its oldest open entry. With a store (sink.store(), the -journal
// output) an entry is done only once stored: what the store stores is
// acknowledged from a thread of the stream's own as it is stored (at most
// every 5 ms), a window full of what is on its way into the journal waits
// for it rather than giving up an entry, and a new stream waits until all
// that the last one wrote is stored (its numbers start again). A broker that
// does not offer the acknowledged
// subscription (UNIMPLEMENTED at once) gets one log line and RunSubscriber.
// A stop half-closes the stream and waits up to options.stop_grace for the
// broker to end it, then cuts it; the pause between streams ends at once.
// Errors: the sink's writer's, or the broker's refusal for good.
platform::Error RunReceiver(pubsub::Client& client, const SubscriberOptions& options, Sink& sink,
                            const std::function<void(std::string_view line)>& log, std::stop_token stop,
                            SubscriberStats* stats = nullptr);

// Subscribes to options.topic through `client` (connected) and calls
// `on_message` with each payload until `stop` is requested (no error), until
// `on_message` returns an error (that error), or until the broker refuses
// the subscription for good ("subscribing to topic \"T\": rpc error: ...").
// `log` gets the outage lines.
platform::Error RunSubscriber(pubsub::Client& client, const SubscriberOptions& options,
                              const std::function<platform::Error(std::string&& payload)>& on_message,
                              const std::function<void(std::string_view line)>& log, std::stop_token stop,
                              SubscriberStats* stats = nullptr);

}  // namespace kelo::sink
