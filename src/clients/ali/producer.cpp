/*
 * Moves each log from the calling thread into an open batch and passes sealed batches to the
 * sender. Send encodes the log, charges its encoded size to the buffer and then adds it to a
 * batch; the charge stays until the sender sends or drops that batch. Flush and Retire both take
 * all open batches and enqueue them, but Retire closes the open batches first. Close builds on
 * Retire, then waits and stops the sender.
 */
#include "clients/ali/producer.h"

#include <mutex>
#include <utility>

#include "clients/ali/batches.h"
#include "clients/ali/sender.h"
#include "core/clock.h"
#include "core/text.h"

namespace ali {

using std::chrono::milliseconds;

const core::Error& Producer::ErrClosed() {
  static const core::Error err = core::Error::New("the log producer is closed");
  return err;
}

struct Producer::Impl {
  Impl(std::string endpoint_, Credentials credentials_, ProducerOptions options)
      : endpoint(std::move(endpoint_)),
        credentials(std::move(credentials_)),
        opt(std::move(options)),
        buffer(opt.total_size_bytes),
        open(opt.max_batch_size, opt.max_batch_count),
        sender(endpoint, credentials, opt, open, buffer, counters) {}

  // The sender keeps references to these members, so an Impl must stay at one address. Declaration
  // order matters too: buffer and open are built from opt.
  const std::string endpoint;
  const Credentials credentials;
  const ProducerOptions opt;
  Buffer buffer;
  OpenBatches open;
  Counters counters;
  Sender sender;  // last: its threads read the members above
  std::once_flag close_once;

  // The route with its shard hash adjusted to the buckets, then its grouping key.
  void Key(const Route& route, std::string& adjusted_hash, Route& adjusted, std::string& key) {
    adjusted = route;
    // Adjusting before the grouping lets keys that fall in the same bucket share a batch. The
    // adjusted route only views adjusted_hash, so the caller keeps that string alive as long as
    // the route.
    if (!route.shard_hash.empty()) {
      adjusted_hash = AdjustShardHash(route.shard_hash, opt.buckets);
      adjusted.shard_hash = adjusted_hash;
    }
    BatchKey(adjusted, key);
  }

  // Counts `size` bytes against the buffer, waiting up to max_block for room.
  core::Error Reserve(std::size_t size) {
    // Such a record could never fit, so it fails now instead of waiting out max_block.
    if (size > opt.total_size_bytes) {
      return core::Error::New(
          text::Sprintf("the log record of %d bytes is larger than the whole "
                        "buffer of %d bytes",
                        size, opt.total_size_bytes));
    }
    if (buffer.Reserve(size, core::SteadyNow() + opt.max_block, open.closed_flag())) return {};
    // A failed reservation means either a close or a time-out; the closed flag tells them apart.
    if (open.closed()) return ErrClosed();
    return core::Error::New(
        text::Sprintf("no room in the log buffer of %d bytes after waiting "
                      "%dms",
                      opt.total_size_bytes, opt.max_block.count()));
  }
};

Producer::Producer(std::string endpoint, Credentials credentials, ProducerOptions options)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(credentials),
                                   std::move(options))) {}

Producer::~Producer() { Close(milliseconds(0)); }

core::Error Producer::Start() {
  Impl& s = *impl_;
  if (s.sender.started() || s.open.closed()) {
    return core::Error::New("the log producer is already started or closed");
  }
  return s.sender.Start();
}

core::Error Producer::Send(const Route& route, uint32_t time,
                           const std::map<std::string, std::string>& fields) {
  Impl& s = *impl_;
  if (s.open.closed()) return ErrClosed();
  // Kept per thread so that their capacity is reused from one call to the next.
  thread_local std::string entry, scratch, key;
  EncodeLogEntry(entry, scratch, time, fields);
  std::string adjusted_hash;
  Route adjusted;
  s.Key(route, adjusted_hash, adjusted, key);
  if (core::Error err = s.Reserve(entry.size())) return err;
  Batches sealed;
  bool created = false;
  if (!s.open.Add(adjusted, key, entry, core::SteadyNow(), sealed, created)) {
    // Retire has sealed (or is sealing) this shard: the log would be left behind.
    s.buffer.Release(entry.size());
    return ErrClosed();
  }
  // Read before Enqueue, which empties the list. A log that merely joins an existing batch needs
  // no wake-up.
  const bool wake = created || !sealed.empty();  // a new age deadline, or work
  s.sender.Enqueue(sealed);
  if (wake) s.sender.Wake();
  return {};
}

core::Error Producer::Flush(milliseconds limit) {
  Impl& s = *impl_;
  Batches all = s.open.TakeAll();
  s.sender.Enqueue(all);
  s.sender.Wake();
  if (!s.buffer.WaitEmpty(limit)) {
    return core::Error::New(
        text::Sprintf("%d bytes of logs still held after %dms", s.buffer.used(), limit.count()));
  }
  return {};
}

void Producer::Retire() {
  Impl& s = *impl_;
  // Closing comes before taking, so that no log can join an open batch after TakeAll has passed.
  s.open.Close();
  Batches all = s.open.TakeAll();
  s.sender.Enqueue(all);
  // Sends blocked in Reserve wake, see the closed flag and return ErrClosed instead of waiting out
  // max_block.
  s.buffer.WakeWaiters();
  s.sender.Wake();
}

void Producer::Close(milliseconds limit) {
  Impl& s = *impl_;
  // Only the first call's limit counts; the destructor's zero limit has no effect after an
  // explicit Close.
  std::call_once(s.close_once, [&] {
    Retire();
    // Without a sender thread nothing would drain the buffer, and the wait would just use up the
    // limit.
    if (s.sender.started()) {
      (void)s.buffer.WaitEmpty(limit);
      s.sender.Stop();
    }
  });
}

Producer::Stats Producer::GetStats() const {
  const Impl& s = *impl_;
  const Counters& c = s.counters;
  // Each counter is loaded on its own, so the figures may come from slightly different moments
  // while the sender runs.
  Stats st;
  st.requests = c.requests.load();
  st.failed_attempts = c.failed_attempts.load();
  st.batches_sent = c.batches_sent.load();
  st.logs_sent = c.logs_sent.load();
  st.batches_dropped = c.batches_dropped.load();
  st.logs_dropped = c.logs_dropped.load();
  st.bytes_sent = c.bytes_sent.load();
  st.buffered_bytes = s.buffer.used();
  return st;
}

}  // namespace ali
