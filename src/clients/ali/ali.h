// The service's log service producer, process-wide: StartProducer at start-up, SendLog from
// any request handler.
//
//   ali::StartProducer();  // reads the alilog section; nothing without an endpoint
//   ali::SendLog("promoter_sale_log", "127.0.0.1", {{"userid", "1001"}, {"num", "5"}});
//
// SendLog queues one record (its time is the call's Unix second) for the configured project
// and topic and returns; the producer batches and sends it in the background (see producer.h
// for batching, retries and the buffer). When the producer refuses a record (its buffer full
// for 60 s, or the producer closed), SendLog writes "SendLog table:%v err:%v alilog:%+v" on
// standard error, one service-log error line with the logstore and the record's fields (for
// reconciliation), counts it (Stats::refused_records) and returns: the caller goes on. The
// alilog section prints with its secret masked.
//
// StartProducer called again makes a new producer that becomes the kept one; the one it
// replaces refuses new records and is closed: it sends what it holds (for up to 2 s), its
// threads end, and it is freed once no SendLog holds it. A SendLog that raced with the
// replacement goes to the new producer.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"

namespace ali {

// Reads config::GetAlilog(); with an empty Endpoint does nothing and writes nothing. Otherwise
// writes "Initializing alilog Producer .... %+v \n" (dated, standard error) and starts the
// producer with the service's settings.
void StartProducer();

// Queues one record; ignored when no producer was started.
void SendLog(const std::string& logstore, const std::string& source,
             const std::map<std::string, std::string>& fields);

// Waits up to `limit` for every record buffered so far to be sent (or finally dropped); an
// error when the limit passed first. No producer: nothing to wait for.
core::Error Flush(std::chrono::milliseconds limit);

// The kept producer's figures for the operations port (all zero without a producer).
struct Stats {
  bool running = false;            // a producer was started
  std::size_t buffered_bytes = 0;  // logs held: buffered, in flight or waiting for a retry
  uint64_t logs_sent = 0;
  uint64_t logs_dropped = 0;     // given up after the retries, or refused by the service
  uint64_t failed_attempts = 0;  // sends that failed (each retried or dropped)
  uint64_t refused_records = 0;  // records SendLog could not queue, over every producer
};
Stats GetStats();

}  // namespace ali
